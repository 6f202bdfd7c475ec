// The alarm clock's display: four seven-segment digits on a 62 x 22 face, as polygons the clock
// component draws.
import type { Point } from './calendarPrint'

export const DISPLAY_WIDTH = 62
export const DISPLAY_HEIGHT = 22
export const DIGIT_X = [4, 17, 36, 49] as const
const SLANT_DEG = 6
const DIGIT_W = 9
const DIGIT_H = 16
const TOP = 3
const T = 2 // segment thickness

export type Segment = 'a' | 'b' | 'c' | 'd' | 'e' | 'f' | 'g'
export const SEGMENTS: readonly Segment[] = ['a', 'b', 'c', 'd', 'e', 'f', 'g']

const LIT: Record<string, string> = {
  '0': 'abcdef',
  '1': 'bc',
  '2': 'abdeg',
  '3': 'abcdg',
  '4': 'bcfg',
  '5': 'acdfg',
  '6': 'acdefg',
  '7': 'abc',
  '8': 'abcdefg',
  '9': 'abcdfg',
}

/** The lit segments of a digit character; nothing for anything else. */
export function litSegments(digit: string): Set<Segment> {
  return new Set((LIT[digit] ?? '') as Iterable<Segment>)
}

const r2 = (v: number) => Math.round(v * 100) / 100
const slant = Math.tan((SLANT_DEG * Math.PI) / 180)

/** Leans a point right with height about the display's foot, as a real display's glass does. */
const lean = (x: number, y: number): Point => [r2(x + (DISPLAY_HEIGHT - y) * slant), r2(y)]

function bar(x0: number, y0: number, x1: number, y1: number): Point[] {
  // a horizontal or vertical bar with pointed ends
  const h = T / 2
  if (y0 === y1)
    return [lean(x0, y0), lean(x0 + h, y0 - h), lean(x1 - h, y0 - h), lean(x1, y0), lean(x1 - h, y0 + h), lean(x0 + h, y0 + h)]
  return [lean(x0, y0), lean(x0 + h, y0 + h), lean(x0 + h, y1 - h), lean(x0, y1), lean(x0 - h, y1 - h), lean(x0 - h, y0 + h)]
}

function segmentShape(s: Segment, x: number): Point[] {
  const l = x + T / 2
  const r = x + DIGIT_W - T / 2
  const top = TOP + T / 2
  const mid = TOP + DIGIT_H / 2
  const foot = TOP + DIGIT_H - T / 2
  switch (s) {
    case 'a': return bar(l + 0.4, top, r - 0.4, top)
    case 'b': return bar(r, top + 0.4, r, mid - 0.4)
    case 'c': return bar(r, mid + 0.4, r, foot - 0.4)
    case 'd': return bar(l + 0.4, foot, r - 0.4, foot)
    case 'e': return bar(l, mid + 0.4, l, foot - 0.4)
    case 'f': return bar(l, top + 0.4, l, mid - 0.4)
    case 'g': return bar(l + 0.4, mid, r - 0.4, mid)
  }
}

export interface DigitSegment {
  segment: Segment
  lit: boolean
  points: Point[]
}

/** Every segment of the four digits of `hhmm`, lit or not. */
export function displaySegments(hhmm: string): DigitSegment[][] {
  return DIGIT_X.map((x, i) => {
    const lit = litSegments(hhmm[i] ?? '')
    return SEGMENTS.map((segment) => ({ segment, lit: lit.has(segment), points: segmentShape(segment, x) }))
  })
}

/** The colon's two dots, between the second and third digit. */
export function colonDots(): { cx: number; cy: number; r: number }[] {
  const x = (DIGIT_X[1] + DIGIT_W + DIGIT_X[2]) / 2
  return [TOP + DIGIT_H * 0.32, TOP + DIGIT_H * 0.7].map((y) => {
    const [cx, cy] = lean(x, y)
    return { cx, cy, r: 1.1 }
  })
}

/** "0907" for 09:07 local time. */
export function clockDigits(ms: number): string {
  const d = new Date(ms)
  return `${String(d.getHours()).padStart(2, '0')}${String(d.getMinutes()).padStart(2, '0')}`
}
