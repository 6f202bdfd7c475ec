// Where pins sit and how threads between them are drawn and hit. Threads are derived state:
// the stored pin names only decide which threads are duplicates; the drawn ends are always the
// nearest pair of pins, so a thread stays sensible however its records are moved or turned.
import { mapPinSpot } from './media'
import { kindInfo, type Kind, type MapPin } from './schema'

export interface Point {
  x: number
  y: number
}
export interface PinnedRecord {
  id: string
  type: Kind
  x: number
  y: number
  width: number
  height: number
  scaleX: number
  scaleY: number
  rotation: number
  pins?: MapPin[]
}
export type Side = 'left' | 'right'
export interface Pin {
  /** the stored name: `<id>-pin-top-<side>` for corner pins, the entry id for map pins */
  name: string
  side: Side | null
  point: Point
}

export const pinName = (recordId: string, side: Side) => `${recordId}-pin-top-${side}`

/** A point of the record's own frame on the board: scaled, then turned about the top-left corner. */
export function toBoardFrame(o: PinnedRecord, local: Point): Point {
  const sx = local.x * o.scaleX
  const sy = local.y * o.scaleY
  const r = (o.rotation * Math.PI) / 180
  const c = Math.cos(r)
  const s = Math.sin(r)
  return { x: o.x + sx * c - sy * s, y: o.y + sx * s + sy * c }
}

export function toRecordFrame(o: PinnedRecord, p: Point): Point {
  const r = (-o.rotation * Math.PI) / 180
  const dx = p.x - o.x
  const dy = p.y - o.y
  const c = Math.cos(r)
  const s = Math.sin(r)
  return { x: (dx * c - dy * s) / (o.scaleX || 1), y: (dx * s + dy * c) / (o.scaleY || 1) }
}

export function covers(o: PinnedRecord, p: Point): boolean {
  const l = toRecordFrame(o, p)
  return l.x >= 0 && l.y >= 0 && l.x <= o.width && l.y <= o.height
}

/** The record's corner pins (one or two); a pin map has none. */
export function cornerPins(o: PinnedRecord): Pin[] {
  const layout = kindInfo[o.type]?.pins
  if (!layout) return []
  const xs = layout.anchors.map((a) => (a.from === 'left' ? a.dx : a.from === 'right' ? o.width - a.dx : o.width / 2))
  if (xs.length === 1 || xs[0] === xs[1]) {
    return [{ name: pinName(o.id, 'right'), side: 'right', point: toBoardFrame(o, { x: xs[xs.length - 1]!, y: layout.y }) }]
  }
  return [
    { name: pinName(o.id, 'left'), side: 'left', point: toBoardFrame(o, { x: xs[0]!, y: layout.y }) },
    { name: pinName(o.id, 'right'), side: 'right', point: toBoardFrame(o, { x: xs[1]!, y: layout.y }) },
  ]
}

export function mapPins(o: PinnedRecord): Pin[] {
  if (o.type !== 'pinMap') return []
  // pins sit on the picture, which keeps a margin of 0.018 of the width on every side
  return (o.pins ?? []).map((p) => ({ name: p.id, side: null, point: toBoardFrame(o, mapPinSpot(o, p)) }))
}

export const pinsOf = (o: PinnedRecord): Pin[] => (o.type === 'pinMap' ? mapPins(o) : cornerPins(o))

/** The pins a thread's end may use: the named map pin of a pin map, else the corner pins. */
function endCandidates(o: PinnedRecord, pinId: string): Pin[] {
  if (o.type === 'pinMap') return mapPins(o).filter((p) => p.name === pinId)
  return cornerPins(o)
}

export interface Ends {
  from: Point
  to: Point
  fromSide: Side | null
  toSide: Side | null
}

/** The nearest pair of pins; a right pin of a two-pin record costs 12 units more. */
export function chooseEnds(a: PinnedRecord, aPin: string, b: PinnedRecord, bPin: string): Ends | null {
  const ca = endCandidates(a, aPin)
  const cb = endCandidates(b, bPin)
  const penalty = (o: PinnedRecord, p: Pin, n: number) => (n === 2 && p.side === 'right' ? 12 : 0)
  let best: Ends | null = null
  let bestCost = Infinity
  for (const p of ca) {
    for (const q of cb) {
      const cost = Math.hypot(q.point.x - p.point.x, q.point.y - p.point.y) + penalty(a, p, ca.length) + penalty(b, q, cb.length)
      if (cost < bestCost) {
        bestCost = cost
        best = { from: p.point, to: q.point, fromSide: p.side, toSide: q.side }
      }
    }
  }
  return best
}

/** The pin of `o` nearer to `p`; the left one wins a tie. */
export function nearerPin(o: PinnedRecord, p: Point): string | null {
  const pins = cornerPins(o)
  if (pins.length === 0) return null
  let best = pins[0]!
  let bestD = Math.hypot(best.point.x - p.x, best.point.y - p.y)
  for (const q of pins.slice(1)) {
    const d = Math.hypot(q.point.x - p.x, q.point.y - p.y)
    if (d < bestD) {
      best = q
      bestD = d
    }
  }
  // a lone pin is shown under the right name, but a thread tied by choosing carries the left one
  return pins.length === 1 ? pinName(o.id, 'left') : best.name
}

export function pinPoint(o: PinnedRecord, name: string): Point | null {
  if (o.type === 'pinMap') return mapPins(o).find((p) => p.name === name)?.point ?? null
  const pins = cornerPins(o)
  if (pins.length === 1 && (name === pinName(o.id, 'left') || name === pinName(o.id, 'right'))) return pins[0]!.point
  return pins.find((p) => p.name === name)?.point ?? null
}

// ---------------------------------------------------------------------------------------------
// Curves

export interface Curve {
  from: Point
  control: Point
  to: Point
  path: string
}

const r1 = (v: number) => Math.round(v * 10) / 10

function sagCurve(a: Point, b: Point, sagFactor: number, sagMin: number, sagMax: number, slack: number): Curve {
  const dx = b.x - a.x
  const dy = b.y - a.y
  const len = Math.hypot(dx, dy)
  if (len <= 13) {
    const m = { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 }
    return { from: m, control: m, to: m, path: `M${r1(m.x)} ${r1(m.y)}Q${r1(m.x)} ${r1(m.y)} ${r1(m.x)} ${r1(m.y)}` }
  }
  const control = { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 + Math.min(sagMax, Math.max(sagMin, len * sagFactor)) }
  if (slack > 0) {
    const s = dx > 0 || (dx === 0 && dy < 0) ? 1 : -1
    control.x += ((slack * 14 * -dy) / len) * s
    control.y += ((slack * 14 * dx) / len) * s
  }
  const toward = (p: Point) => {
    const ex = control.x - p.x
    const ey = control.y - p.y
    const d = Math.hypot(ex, ey) || 1
    return { x: p.x + (ex / d) * 6.5, y: p.y + (ey / d) * 6.5 }
  }
  const from = toward(a)
  const to = toward(b)
  return {
    from,
    control,
    to,
    path: `M${r1(from.x)} ${r1(from.y)}Q${r1(control.x)} ${r1(control.y)} ${r1(to.x)} ${r1(to.y)}`,
  }
}

/** A thread's sagging curve; parallel threads (slack n) fan out by 14 units each. */
export const threadCurve = (a: Point, b: Point, slack = 0) => sagCurve(a, b, 0.03, 1.5, 10, slack)
/** The short string between a record's two pins when both hold threads. */
export const headRunCurve = (a: Point, b: Point) => sagCurve(a, b, 0.01, 0.5, 4, 0)
export const curveMidpoint = (c: Curve): Point => ({ x: (c.from.x + 2 * c.control.x + c.to.x) / 4, y: (c.from.y + 2 * c.control.y + c.to.y) / 4 })

// ---------------------------------------------------------------------------------------------
// Threads on a board

export interface ThreadInput {
  id: string
  sourceObjectId: string
  targetObjectId: string
  sourcePinId: string
  targetPinId: string
  style: string
}

export interface DrawnThread {
  id: string
  style: string
  ends: Ends
  slack: number
  curve: Curve
  source: string
  target: string
}

export interface HeadRun {
  recordId: string
  style: string
  curve: Curve
}

const endKey = (recordId: string, side: Side | null, pinId: string) => (side ? `${recordId}:${side}` : `${recordId}#${pinId}`)

function geometryKey(o: PinnedRecord, pinId: string): string {
  const base = `${o.x},${o.y},${o.width},${o.height},${o.scaleX},${o.scaleY},${o.rotation},${o.type}`
  if (o.type !== 'pinMap') return base
  const p = (o.pins ?? []).find((q) => q.id === pinId)
  return `${base},${p ? `${p.x},${p.y}` : '-'}`
}

/**
 * Threads' geometry, recomputed only for threads whose ends moved: a board with many threads stays
 * smooth while one record is dragged.
 */
export class ThreadGeometry {
  private ends = new Map<string, { key: string; ends: Ends | null }>()
  private curves = new Map<string, { from: Point; to: Point; slack: number; curve: Curve }>()
  private heads = new Map<string, { key: string; curve: Curve }>()

  compute(threads: readonly ThreadInput[], records: ReadonlyMap<string, PinnedRecord>): { threads: DrawnThread[]; heads: HeadRun[] } {
    const live = new Set<string>()
    const resolved: Array<{ t: ThreadInput; ends: Ends }> = []
    for (const t of threads) {
      const a = records.get(t.sourceObjectId)
      const b = records.get(t.targetObjectId)
      if (!a || !b) continue
      live.add(t.id)
      const key = `${geometryKey(a, t.sourcePinId)}|${geometryKey(b, t.targetPinId)}`
      let e = this.ends.get(t.id)
      if (!e || e.key !== key) {
        e = { key, ends: chooseEnds(a, t.sourcePinId, b, t.targetPinId) }
        this.ends.set(t.id, e)
      }
      if (e.ends) resolved.push({ t, ends: e.ends })
    }
    for (const id of [...this.ends.keys()]) if (!live.has(id)) this.ends.delete(id)

    const groups = new Map<string, number>()
    const out: DrawnThread[] = []
    const atPins = new Map<string, { left: string[]; right: string[] }>()
    for (const { t, ends } of resolved) {
      const ka = endKey(t.sourceObjectId, ends.fromSide, t.sourcePinId)
      const kb = endKey(t.targetObjectId, ends.toSide, t.targetPinId)
      const g = [ka, kb].sort().join('|')
      const slack = groups.get(g) ?? 0
      groups.set(g, slack + 1)
      let c = this.curves.get(t.id)
      if (!c || c.slack !== slack || !samePoint(c.from, ends.from) || !samePoint(c.to, ends.to)) {
        c = { from: ends.from, to: ends.to, slack, curve: threadCurve(ends.from, ends.to, slack) }
        this.curves.set(t.id, c)
      }
      out.push({ id: t.id, style: t.style, ends, slack, curve: c.curve, source: t.sourceObjectId, target: t.targetObjectId })
      for (const [rid, side] of [
        [t.sourceObjectId, ends.fromSide],
        [t.targetObjectId, ends.toSide],
      ] as const) {
        if (!side) continue
        const entry = atPins.get(rid) ?? { left: [], right: [] }
        entry[side].push(t.style)
        atPins.set(rid, entry)
      }
    }
    for (const id of [...this.curves.keys()]) if (!live.has(id)) this.curves.delete(id)

    const heads: HeadRun[] = []
    const headLive = new Set<string>()
    for (const [rid, m] of atPins) {
      if (m.left.length === 0 || m.right.length === 0) continue
      const o = records.get(rid)!
      const pins = cornerPins(o)
      if (pins.length !== 2) continue
      headLive.add(rid)
      const key = geometryKey(o, '')
      let h = this.heads.get(rid)
      if (!h || h.key !== key) {
        h = { key, curve: headRunCurve(pins[0]!.point, pins[1]!.point) }
        this.heads.set(rid, h)
      }
      heads.push({ recordId: rid, style: m.left.find((s) => m.right.includes(s)) ?? 'red', curve: h.curve })
    }
    for (const id of [...this.heads.keys()]) if (!headLive.has(id)) this.heads.delete(id)
    return { threads: out, heads }
  }
}

const samePoint = (a: Point, b: Point) => a.x === b.x && a.y === b.y

// ---------------------------------------------------------------------------------------------
// Hitting pins and refusing threads

export const PIN_REACH = 7.35

/**
 * The pin under a press that landed on a thread: records searched from the top of the draw order
 * down; a record whose body covers the point ends the search without a pin.
 */
export function pinUnder(
  orderedBackToFront: readonly PinnedRecord[],
  p: Point,
  reach: number = PIN_REACH,
  skipMapId: string | null = null,
): { recordId: string; pin: string } | null {
  for (let i = orderedBackToFront.length - 1; i >= 0; i--) {
    const o = orderedBackToFront[i]!
    if (o.id === skipMapId) continue
    for (const pin of pinsOf(o)) {
      if (Math.hypot(pin.point.x - p.x, pin.point.y - p.y) <= reach) return { recordId: o.id, pin: pin.name }
    }
    if (covers(o, p)) return null
  }
  return null
}

/** The pin a touch released over a record ties to: a pin under the finger, else the nearer one. */
export function pinForDrop(o: PinnedRecord, p: Point, from: Point, reach: number = PIN_REACH): string | null {
  for (const pin of pinsOf(o)) if (Math.hypot(pin.point.x - p.x, pin.point.y - p.y) <= reach) return pin.name
  return nearerPin(o, from)
}

export type Refusal = 'same-record' | 'duplicate' | null

/** Why a pending thread cannot be tied off at this pin, or null when it can. */
export function threadRefusal(
  pending: { sourceObjectId: string; sourcePinId: string },
  target: { objectId: string; pinId: string; type: Kind },
  existing: ReadonlyArray<{ sourceObjectId: string; sourcePinId: string; targetObjectId: string; targetPinId: string }>,
): Refusal {
  if (pending.sourceObjectId === target.objectId) {
    if (target.type !== 'pinMap' || pending.sourcePinId === target.pinId) return 'same-record'
  }
  const dup = existing.some(
    (c) =>
      c.sourceObjectId === pending.sourceObjectId &&
      c.sourcePinId === pending.sourcePinId &&
      c.targetObjectId === target.objectId &&
      c.targetPinId === target.pinId,
  )
  return dup ? 'duplicate' : null
}
