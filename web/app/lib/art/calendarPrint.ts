// The wall calendar's print: a small screen print of loud shapes in three inks, drawn from the
// shown year and month alone so every device hangs the same picture for a month. The page draws
// the shapes as SVG elements; nothing here builds markup.
import { mulberry32 } from '~/lib/hash'

export const PRINT_WIDTH = 240
export const PRINT_HEIGHT = 170
export const PRINT_PAPER = '#ebe2cb'

export type PrintInk = 'red' | 'black' | 'third'
export type Point = readonly [number, number]

export type PrintShape =
  | { kind: 'polygon'; points: Point[]; opacity: number }
  | { kind: 'disc'; cx: number; cy: number; r: number; opacity: number }
  | { kind: 'ring'; cx: number; cy: number; r: number; stroke: number; opacity: number }
  | { kind: 'line'; x1: number; y1: number; x2: number; y2: number; stroke: number; opacity: number }

export interface PrintLayer {
  ink: PrintInk
  colour: string
  /** the plate's misregistration */
  dx: number
  dy: number
  shapes: PrintShape[]
}

export interface CalendarPrint {
  width: number
  height: number
  paper: string
  layers: PrintLayer[]
}

const RED = '#c4372b'
const BLACK = '#22201d'
const THIRD_INKS = ['#d6a23f', '#2d4f7d', '#2f7266', '#8a3f27'] as const

const LARGE = ['bands', 'sun', 'wedges', 'rays'] as const
const SMALL = ['hatch', 'type', 'dots', 'rings', 'arc', 'checker'] as const
type Motif = (typeof LARGE)[number] | (typeof SMALL)[number]
const DRAW_ORDER: readonly Motif[] = ['bands', 'sun', 'arc', 'hatch', 'wedges', 'rays', 'type', 'dots', 'checker', 'rings']

const r1 = (v: number) => Math.round(v * 10) / 10
const pt = (x: number, y: number): Point => [r1(x), r1(y)]

class Draw {
  private next: () => number
  constructor(seed: number) {
    this.next = mulberry32(seed)
  }
  u(): number {
    return this.next()
  }
  range(a: number, b: number): number {
    return a + this.next() * (b - a)
  }
  int(a: number, b: number): number {
    return Math.floor(this.range(a, b + 1))
  }
  chance(p: number): boolean {
    return this.next() < p
  }
  ink(): PrintInk {
    return (['red', 'black', 'third'] as const)[Math.floor(this.next() * 3)]!
  }
  opacity(): number {
    // two decimals: at one decimal the range would collapse to 0.9 and 1
    return Math.round(this.range(0.86, 0.96) * 100) / 100
  }
  shuffle<T>(list: readonly T[]): T[] {
    const out = [...list]
    for (let i = out.length - 1; i >= 1; i--) {
      const j = Math.floor(this.next() * (i + 1))
      ;[out[i], out[j]] = [out[j]!, out[i]!]
    }
    return out
  }
}

type Emit = (ink: PrintInk, shape: PrintShape) => void

/** The corners of a w x h rectangle centred at (cx, cy), turned by `angle` radians. */
function turnedRect(cx: number, cy: number, w: number, h: number, angle: number): Point[] {
  const c = Math.cos(angle)
  const s = Math.sin(angle)
  return [
    [-w / 2, -h / 2],
    [w / 2, -h / 2],
    [w / 2, h / 2],
    [-w / 2, h / 2],
  ].map(([x, y]) => pt(cx + x! * c - y! * s, cy + x! * s + y! * c))
}

/** The part of the line through (px, py) along (dx, dy) inside an axis-aligned box, or null. */
function clipLine(px: number, py: number, dx: number, dy: number, x0: number, y0: number, x1: number, y1: number) {
  let lo = -Infinity
  let hi = Infinity
  for (const [p, d, a, b] of [
    [px, dx, x0, x1],
    [py, dy, y0, y1],
  ] as const) {
    if (Math.abs(d) < 1e-9) {
      if (p < a || p > b) return null
      continue
    }
    const t1 = (a - p) / d
    const t2 = (b - p) / d
    lo = Math.max(lo, Math.min(t1, t2))
    hi = Math.min(hi, Math.max(t1, t2))
  }
  if (hi - lo < 1e-6) return null
  return { x1: px + dx * lo, y1: py + dy * lo, x2: px + dx * hi, y2: py + dy * hi }
}

const motifs: Record<Motif, (r: Draw, emit: Emit) => void> = {
  bands(r, emit) {
    const n = r.int(1, 2)
    for (let i = 0; i < n; i++) {
      const thick = r.range(9, 34)
      const cx = r.range(40, 200)
      const cy = r.range(30, 140)
      const deg = r.range(16, 42) * (r.chance(0.5) ? -1 : 1)
      const ink = i === 0 ? r.ink() : 'black'
      emit(ink, { kind: 'polygon', points: turnedRect(cx, cy, 420, thick, (deg * Math.PI) / 180), opacity: r.opacity() })
    }
  },
  sun(r, emit) {
    const radius = r.range(26, 58)
    const cx = r.chance(0.5) ? r.range(40, 100) : r.range(140, 200)
    const cy = r.range(30, 80)
    const ink = r.chance(0.6) ? 'red' : 'third'
    emit(ink, { kind: 'disc', cx: r1(cx), cy: r1(cy), r: r1(radius), opacity: r.opacity() })
    if (r.chance(0.6)) {
      const ring = radius + r.range(6, 14)
      const stroke = r.range(1.2, 2.6)
      emit('black', { kind: 'ring', cx: r1(cx), cy: r1(cy), r: r1(ring), stroke: r1(stroke), opacity: r.opacity() })
    }
  },
  wedges(r, emit) {
    const n = r.int(4, 6)
    const ax = r.range(12, 228)
    const ay = r.range(12, 158)
    for (let i = 0; i < n; i++) {
      const length = r.range(60, 170)
      const tx = r.range(10, 230)
      const ty = r.range(10, 160)
      const half = r.range(0.12, 0.45)
      const ink = r.ink()
      const a = Math.atan2(ty - ay, tx - ax)
      emit(ink, {
        kind: 'polygon',
        points: [
          pt(ax, ay),
          pt(ax + Math.cos(a - half) * length, ay + Math.sin(a - half) * length),
          pt(ax + Math.cos(a + half) * length, ay + Math.sin(a + half) * length),
        ],
        opacity: r.opacity(),
      })
    }
  },
  rays(r, emit) {
    const n = r.int(5, 11)
    const edge = r.int(0, 3)
    const out = r.range(-25, 150)
    const along = r.range(0.1, 0.9)
    const [ox, oy] =
      edge === 0 ? [along * PRINT_WIDTH, -out]
      : edge === 1 ? [PRINT_WIDTH + out, along * PRINT_HEIGHT]
      : edge === 2 ? [along * PRINT_WIDTH, PRINT_HEIGHT + out]
      : [-out, along * PRINT_HEIGHT]
    const distance = Math.max(1, Math.hypot(120 - ox, 85 - oy))
    const fan = 2 * Math.atan(130 / distance) * r.range(0.55, 1.15)
    const ink: PrintInk = r.chance(0.5) ? 'black' : 'third'
    const base = Math.atan2(85 - oy, 120 - ox)
    for (let i = 0; i < n; i++) {
      const a = base + fan * (i / (n - 1) - 0.5)
      const reach = distance + r.range(80, 220)
      const half = r.range(1.5, 8) / 2
      const ex = ox + Math.cos(a) * reach
      const ey = oy + Math.sin(a) * reach
      const nx = -Math.sin(a) * half
      const ny = Math.cos(a) * half
      emit(ink, { kind: 'polygon', points: [pt(ox, oy), pt(ex + nx, ey + ny), pt(ex - nx, ey - ny)], opacity: r.opacity() })
    }
  },
  hatch(r, emit) {
    const n = r.int(1, 2)
    for (let i = 0; i < n; i++) {
      const w = r.range(40, 110)
      const h = r.range(28, 80)
      const x = r.range(0, PRINT_WIDTH - w)
      const y = r.range(0, PRINT_HEIGHT - h)
      const gap = r.range(3, 5.5)
      const deg = [0, 45, -45, 90][r.int(0, 3)]!
      const stroke = r.range(0.8, 1.6)
      const ink: PrintInk = r.chance(0.7) ? 'black' : 'third'
      const opacity = r.opacity()
      const a = (deg * Math.PI) / 180
      const [dx, dy] = [Math.cos(a), Math.sin(a)]
      const [nx, ny] = [-dy, dx]
      const cx = x + w / 2
      const cy = y + h / 2
      const reach = Math.hypot(w, h) / 2
      for (let off = -reach; off <= reach; off += gap) {
        const seg = clipLine(cx + nx * off, cy + ny * off, dx, dy, x, y, x + w, y + h)
        if (seg) emit(ink, { kind: 'line', x1: r1(seg.x1), y1: r1(seg.y1), x2: r1(seg.x2), y2: r1(seg.y2), stroke: r1(stroke), opacity })
      }
    }
  },
  type(r, emit) {
    const n = r.int(4, 7)
    const x = r.range(12, 150)
    const y = r.range(12, PRINT_HEIGHT - 12 - (n - 1) * 7 - 3.6)
    for (let i = 0; i < n; i++) {
      const length = r.range(28, 78)
      const top = y + i * 7
      emit('black', {
        kind: 'polygon',
        points: [pt(x, top), pt(x + length, top), pt(x + length, top + 3.6), pt(x, top + 3.6)],
        opacity: r.opacity(),
      })
    }
  },
  dots(r, emit) {
    const cols = r.int(3, 6)
    const rows = r.int(3, 5)
    const radius = r.range(1.4, 2.4)
    const ink: PrintInk = r.chance(0.5) ? 'red' : 'third'
    const x = r.range(12, PRINT_WIDTH - 12 - (cols - 1) * 7)
    const y = r.range(12, PRINT_HEIGHT - 12 - (rows - 1) * 7)
    for (let i = 0; i < cols; i++)
      for (let j = 0; j < rows; j++)
        emit(ink, { kind: 'disc', cx: r1(x + i * 7), cy: r1(y + j * 7), r: r1(radius), opacity: r.opacity() })
  },
  rings(r, emit) {
    const n = r.int(2, 3)
    for (let i = 0; i < n; i++) {
      const cx = r.range(20, 220)
      const cy = r.range(20, 150)
      const radius = r.range(8, 24)
      const stroke = r.range(1, 2.2)
      const ink = r.ink()
      emit(ink, { kind: 'ring', cx: r1(cx), cy: r1(cy), r: r1(radius), stroke: r1(stroke), opacity: r.opacity() })
    }
  },
  arc(r, emit) {
    const n = r.int(1, 2)
    for (let i = 0; i < n; i++) {
      const cx = r.range(30, 210)
      const cy = r.range(30, 140)
      const outer = r.range(34, 76)
      const inner = outer - r.range(7, 18)
      const start = r.range(0, 2 * Math.PI)
      const sweep = r.range(0.45, 1.25) * Math.PI
      const ink = r.ink()
      const steps = Math.ceil(sweep / 0.12)
      const points: Point[] = []
      for (let s = 0; s <= steps; s++) {
        const a = start + (sweep * s) / steps
        points.push(pt(cx + Math.cos(a) * outer, cy + Math.sin(a) * outer))
      }
      for (let s = steps; s >= 0; s--) {
        const a = start + (sweep * s) / steps
        points.push(pt(cx + Math.cos(a) * inner, cy + Math.sin(a) * inner))
      }
      emit(ink, { kind: 'polygon', points, opacity: r.opacity() })
    }
  },
  checker(r, emit) {
    const cols = r.int(3, 6)
    const rows = r.int(2, 4)
    const side = r.range(6, 10)
    const deg = [0, 0, 45, -30][r.int(0, 3)]!
    const px = r.range(30, 210)
    const py = r.range(24, 146)
    const ink = r.ink()
    const a = (deg * Math.PI) / 180
    for (let i = 0; i < cols; i++)
      for (let j = 0; j < rows; j++) {
        if ((i + j) % 2 !== 0) continue
        // the board is centred on its pivot and turned about it
        const lx = (i + 0.5 - cols / 2) * side
        const ly = (j + 0.5 - rows / 2) * side
        const cx = px + lx * Math.cos(a) - ly * Math.sin(a)
        const cy = py + lx * Math.sin(a) + ly * Math.cos(a)
        emit(ink, { kind: 'polygon', points: turnedRect(cx, cy, side, side, a), opacity: r.opacity() })
      }
  },
}

export function calendarPrint(year: number, month: number): CalendarPrint {
  const seed = Number((BigInt(year * 12 + month) * BigInt(2654435761)) % BigInt(4294967296))
  const r = new Draw((seed + 4294967296) % 4294967296)
  const third = THIRD_INKS[(((month + year) % 4) + 4) % 4]!
  const layers: Record<PrintInk, PrintLayer> = {
    red: { ink: 'red', colour: RED, dx: 0, dy: 0, shapes: [] },
    third: { ink: 'third', colour: third, dx: 0, dy: 0, shapes: [] },
    black: { ink: 'black', colour: BLACK, dx: 0, dy: 0, shapes: [] },
  }
  const chosen = new Set<Motif>([
    ...r.shuffle(LARGE).slice(0, r.int(2, 3)),
    ...r.shuffle(SMALL).slice(0, r.int(3, 4)),
  ])
  const emit: Emit = (ink, shape) => layers[ink].shapes.push(shape)
  for (const motif of DRAW_ORDER) if (chosen.has(motif)) motifs[motif](r, emit)
  for (const ink of ['red', 'third'] as const) {
    layers[ink].dx = r1(r.range(-1.6, 1.6))
    layers[ink].dy = r1(r.range(-1.6, 1.6))
  }
  return { width: PRINT_WIDTH, height: PRINT_HEIGHT, paper: PRINT_PAPER, layers: [layers.red, layers.third, layers.black] }
}
