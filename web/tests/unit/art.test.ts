import { describe, expect, test } from 'vitest'
import { calendarPrint, type PrintShape } from '~/lib/art/calendarPrint'
import { codeCells, CODE_SIZE, finderCells, posterCode } from '~/lib/art/poster'
import { clockDigits, displaySegments, litSegments } from '~/lib/art/sevenSegment'

function numbers(shape: PrintShape): number[] {
  switch (shape.kind) {
    case 'polygon':
      return shape.points.flat()
    case 'disc':
      return [shape.cx, shape.cy, shape.r]
    case 'ring':
      return [shape.cx, shape.cy, shape.r, shape.stroke]
    case 'line':
      return [shape.x1, shape.y1, shape.x2, shape.y2, shape.stroke]
  }
}

describe('the calendar print', () => {
  test('equal for equal input, different for consecutive months', () => {
    expect(calendarPrint(2027, 2)).toEqual(calendarPrint(2027, 2))
    expect(calendarPrint(2027, 2)).not.toEqual(calendarPrint(2027, 3))
    expect(calendarPrint(2027, 11)).not.toEqual(calendarPrint(2028, 0))
  })

  test.each([
    [2026, 0],
    [2027, 2],
    [2027, 11],
    [2031, 6],
    [1999, 4],
  ])('%i-%i: coordinates to one decimal, opacities in [0.86, 0.96]', (year, month) => {
    const print = calendarPrint(year, month)
    expect(print).toMatchObject({ width: 240, height: 170, paper: '#ebe2cb' })
    const shapes = print.layers.flatMap((l) => l.shapes)
    expect(shapes.length).toBeGreaterThan(5)
    for (const s of shapes) {
      for (const v of numbers(s)) expect(Math.round(v * 10) / 10).toBe(v)
      expect(s.opacity).toBeGreaterThanOrEqual(0.86)
      expect(s.opacity).toBeLessThanOrEqual(0.96)
    }
  })

  test('the red and third plates move by at most 1.6; black stays', () => {
    for (let m = 0; m < 12; m++) {
      const [red, third, black] = calendarPrint(2027, m).layers
      expect([red!.ink, third!.ink, black!.ink]).toEqual(['red', 'third', 'black'])
      for (const v of [red!.dx, red!.dy, third!.dx, third!.dy]) expect(Math.abs(v)).toBeLessThanOrEqual(1.6)
      expect([black!.dx, black!.dy]).toEqual([0, 0])
    }
  })

  test('the third ink turns with month and year', () => {
    const third = (y: number, m: number) => calendarPrint(y, m).layers[1]!.colour
    expect([third(2028, 0), third(2028, 1), third(2028, 2), third(2028, 3)]).toEqual(['#d6a23f', '#2d4f7d', '#2f7266', '#8a3f27'])
  })
})

describe('the poster code', () => {
  test('a finder is a 7 x 7 ring with a 3 x 3 centre and a light ring between', () => {
    const dark = new Set(finderCells().map((c) => `${c.col},${c.row}`))
    expect(dark.size).toBe(24 + 9)
    expect(dark.has('0,0') && dark.has('6,6') && dark.has('3,3') && dark.has('2,4')).toBe(true)
    expect(dark.has('1,1') || dark.has('1,3') || dark.has('5,3')).toBe(false)
  })

  test('the finders stand in three corners and no drawn cell falls in a corner', () => {
    const code = posterCode()
    expect(code.finders).toEqual([
      { col: 0, row: 0 },
      { col: 14, row: 0 },
      { col: 0, row: 14 },
    ])
    for (const { col, row } of code.cells) {
      expect(col < 8 && row < 8).toBe(false)
      expect(col >= 13 && row < 8).toBe(false)
      expect(col < 8 && row >= 13).toBe(false)
    }
  })

  test('cells follow the sequence, advanced once per cell before its test', () => {
    let x = 7
    const want: string[] = []
    for (let col = 0; col < CODE_SIZE; col++)
      for (let row = 0; row < CODE_SIZE; row++) {
        if ((col < 8 || col >= 13) && row < 8) continue
        if (col < 8 && row >= 13) continue
        x = Number((BigInt(x) * 1103515245n + 12345n) % 4294967296n)
        if (x / 4294967296 > 0.52) want.push(`${col},${row}`)
      }
    expect(codeCells().map((c) => `${c.col},${c.row}`)).toEqual(want)
    // the first cell outside the corners is column 0, row 8: (7 * 1103515245 + 12345) mod 2^32 = 3429651764
    expect(3429651764 / 4294967296).toBeGreaterThan(0.52)
    expect(codeCells()[0]).toEqual({ col: 0, row: 8 })
  })
})

describe('seven-segment digits', () => {
  test.each([
    ['0', 'abcdef'],
    ['1', 'bc'],
    ['2', 'abdeg'],
    ['3', 'abcdg'],
    ['4', 'bcfg'],
    ['5', 'acdfg'],
    ['6', 'acdefg'],
    ['7', 'abc'],
    ['8', 'abcdefg'],
    ['9', 'abcdfg'],
    [':', ''],
  ])('%s lights %s', (digit, lit) => {
    expect([...litSegments(digit)].sort().join('')).toBe(lit)
  })

  test('four digits of seven segments each stay on the 62 x 22 face', () => {
    const digits = displaySegments('2359')
    expect(digits).toHaveLength(4)
    expect(digits.map((d) => d.filter((s) => s.lit).length)).toEqual([5, 5, 5, 6])
    for (const s of digits.flat())
      for (const [x, y] of s.points) {
        expect(x).toBeGreaterThanOrEqual(0)
        expect(x).toBeLessThanOrEqual(62)
        expect(y).toBeGreaterThanOrEqual(0)
        expect(y).toBeLessThanOrEqual(22)
      }
  })

  test('the clock reads local 24-hour time', () => {
    expect(clockDigits(new Date(2027, 2, 10, 9, 7).getTime())).toBe('0907')
    expect(clockDigits(new Date(2027, 2, 10, 23, 59).getTime())).toBe('2359')
  })
})
