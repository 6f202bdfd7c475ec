import { describe, expect, test } from 'vitest'
import { displayUrl } from '~/lib/board/media'
import {
  CARD_STOCK,
  INKS,
  INK_PAIRS,
  contrastRatio,
  designKey,
  designOf,
  fitWidths,
  initialsOf,
  markOf,
  nameInk,
  nudgeOf,
  tiltOf,
} from '~/lib/index/press'

const org = (o: string) => ({ org: o, dept: '', name: '' })

describe('the design', () => {
  test('an organisation and the same name in other case and blanks get one design', () => {
    const a = designOf(org('Riverside Tenants Union'))
    const b = designOf(org(' riverside   tenants union '))
    expect(b).toEqual(a)
    expect(a).toMatchObject({ seed: 'riverside tenants union', layout: 'embossed', inks: ['navy', 'rust'], nameInk: 'accent' })
    expect(markOf(a)).toEqual({ construction: 'fan', initials: 'RTU', inks: [INKS.navy, INKS.rust], count: 8, spread: 0.43, flip: true })
  })

  test('without an organisation the department decides, then the name', () => {
    expect(designKey({ org: ' ', dept: 'Night  SHIFT', name: 'Ada' })).toBe('night shift')
    expect(designKey({ org: '', dept: '', name: ' Ada ' })).toBe('ada')
    expect(designKey({ org: '', dept: '', name: '' })).toBe('')
    expect(designOf({ org: '', dept: 'Night Shift', name: 'Ada' })).toEqual(designOf(org('night shift')))
  })

  test.each(INK_PAIRS.map(([k, a]) => [k, a] as const))('nameInk of %s with %s', (key, accent) => {
    const expected = key !== accent && contrastRatio(INKS[accent], CARD_STOCK) >= 4.5 ? 'accent' : 'key'
    expect(nameInk(key, accent)).toBe(expected)
  })

  test('the contrast rule at its edges: red passes at 4.53, gold fails, an equal pair prints in the key', () => {
    expect(contrastRatio(INKS.red, CARD_STOCK).toFixed(2)).toBe('4.53')
    expect(contrastRatio(CARD_STOCK, INKS.red)).toBeCloseTo(contrastRatio(INKS.red, CARD_STOCK), 12)
    expect(INK_PAIRS.map(([k, a]) => nameInk(k, a))).toEqual(['accent', 'key', 'accent', 'key', 'accent', 'key', 'accent', 'key', 'accent'])
  })
})

describe('the mark', () => {
  test.each([
    ['the company of bakers', 'B'],
    ['&&&', 'X'],
    ['', 'X'],
    ['acme corp. ltd', 'A'],
    ['local 12 of the ibew', 'L1I'],
    ['north east south west', 'NES'],
    ['(riverside) "tenants"', 'RT'],
    ['élan vital', 'ÉV'],
  ])('initials of %j are %j', (key, initials) => {
    expect(initialsOf(key)).toBe(initials)
  })

  test('emboss prints two lower-case initials', () => {
    const mark = markOf(designOf(org('Mutual Aid Network')))
    expect(mark.construction).toBe('emboss')
    expect(mark.initials).toBe('ma')
  })

  test('counts stay within each construction range, spreads within 0..1', () => {
    const ranges: Record<string, [number, number]> = { swoosh: [1, 1], orbit: [1, 2], arrows: [2, 2], triskelion: [1, 2], fan: [6, 9], emboss: [1, 1], stripes: [5, 7], hourglass: [2, 3], bars: [4, 7], sunburst: [9, 16] }
    const seen = new Set<string>()
    for (let i = 0; i < 400; i++) {
      const m = markOf(designOf(org(`group ${i}`)))
      seen.add(m.construction)
      const [lo, hi] = ranges[m.construction]!
      expect(m.count).toBeGreaterThanOrEqual(lo)
      expect(m.count).toBeLessThanOrEqual(hi)
      expect(m.spread).toBeGreaterThanOrEqual(0)
      expect(m.spread).toBeLessThanOrEqual(1)
    }
    expect(seen.size).toBe(10)
  })
})

describe('placement and fitting', () => {
  test('tilt stays within ±1.2 with two decimals, nudge in {-1, 0, 1}', () => {
    const nudges = new Set<number>()
    for (let i = 0; i < 500; i++) {
      const name = `Person ${i}`
      const t = tiltOf(name)
      expect(Math.abs(t)).toBeLessThanOrEqual(1.2)
      expect(Math.round(t * 100) / 100).toBe(t)
      nudges.add(nudgeOf(name))
    }
    expect([...nudges].sort()).toEqual([-1, 0, 1])
    expect(tiltOf('Ada')).toBe(tiltOf('Ada'))
  })

  test.each([
    ['Riverside Tenants Union', 23, 13],
    ['  Ada   Lovelace ', 12, 8],
    ['Bakers', 6, 6],
    ['', 1, 1],
    ['a bb ccc dddd', 13, 8],
  ])('fitting widths of %j are %i and %i', (text, one, two) => {
    expect(fitWidths(text)).toEqual({ one, two })
  })
})

describe('the media address rule', () => {
  test.each([
    ['', null, null],
    ['javascript:alert(1)', null, null],
    ['https://elsewhere.example/x.jpg', null, null],
    ['//elsewhere.example/x.jpg', null, null],
    ['media/index/images/a', null, null],
    ['data:image/png;base64,AAAA', 'http://127.0.0.1:3883', 'data:image/png;base64,AAAA'],
    ['blob:http://h/1', null, 'blob:http://h/1'],
    ['/media/index/images/abc', null, '/media/index/images/abc?v=2'],
    ['/media/index/images/abc', 'http://127.0.0.1:3883', 'http://127.0.0.1:3883/media/index/images/abc?v=2'],
    ['/media/folders/f1/images/abc', null, '/media/folders/f1/images/abc'],
  ])('%j with base %j gives %j', (path, base, src) => {
    expect(displayUrl(path, base)).toBe(src)
  })
})
