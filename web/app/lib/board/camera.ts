// The board camera's maths. A view is the screen offset of the board origin and a zoom: a board
// point p is drawn at p x zoom - offset. The view lives inside a region that grows with the
// records and never rises above the ceiling (board y = 0). The ceiling may come down as far as
// the foot of the page's chrome (`top`, screen pixels): on a phone the toolbar and chips cover
// a fifth of the window, and records near the ceiling must still be shown whole below them.
// Everything here is pure so the page's gestures and animations stay thin and the rules can be
// tested without a browser.

export interface View {
  x: number
  y: number
  zoom: number
}
export interface Size {
  width: number
  height: number
}
export interface Rect {
  minX: number
  minY: number
  maxX: number
  maxY: number
}
export interface Point {
  x: number
  y: number
}

export const MIN_ZOOM = 0.1
export const MAX_ZOOM = 5
export const OVERSHOOT = 120
export const REGION_GROWTH = 1000

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v))

export function union(a: Rect | null, b: Rect | null): Rect | null {
  if (!a) return b
  if (!b) return a
  return { minX: Math.min(a.minX, b.minX), minY: Math.min(a.minY, b.minY), maxX: Math.max(a.maxX, b.maxX), maxY: Math.max(a.maxY, b.maxY) }
}

/** The records' bounding box: width and height times scale, rotation ignored. */
export function contentBounds(
  records: ReadonlyArray<{ x: number; y: number; width: number; height: number; scaleX?: number; scaleY?: number }>,
): Rect | null {
  let r: Rect | null = null
  for (const o of records) {
    const w = o.width * (o.scaleX ?? 1)
    const h = o.height * (o.scaleY ?? 1)
    r = union(r, { minX: o.x, minY: o.y, maxX: o.x + w, maxY: o.y + h })
  }
  return r
}

/** The content part of the region: the bounds widened sideways and below, its top at 0. */
export function padContent(bounds: Rect, container: Size): Rect {
  const side = Math.max(0.5 * container.width, 400)
  const below = Math.max(0.5 * container.height, 400)
  return { minX: bounds.minX - side, minY: 0, maxX: bounds.maxX + side, maxY: bounds.maxY + below }
}

export function baseRegion(container: Size): Rect {
  return { minX: -0.75 * container.width, minY: 0, maxX: 1.5 * container.width, maxY: 1.5 * container.height }
}

export function cameraRegion(content: Rect | null, container: Size): Rect {
  const r = union(baseRegion(container), content)!
  return { ...r, minY: Math.max(0, r.minY) }
}

export function growRegion(content: Rect | null, container: Size, side: 'left' | 'right' | 'bottom'): Rect {
  const r = content ?? baseRegion(container)
  if (side === 'left') return { ...r, minX: r.minX - REGION_GROWTH }
  if (side === 'right') return { ...r, maxX: r.maxX + REGION_GROWTH }
  return { ...r, maxY: r.maxY + REGION_GROWTH }
}

export function zoomLimits(region: Rect, container: Size): { min: number; max: number } {
  const w = region.maxX - region.minX
  const h = region.maxY - region.minY
  const fit = w > 0 && h > 0 ? Math.min(container.width / w, container.height / h) : MIN_ZOOM
  return { min: clamp(fit, MIN_ZOOM, MAX_ZOOM), max: MAX_ZOOM }
}

export const clampZoom = (zoom: number, region: Rect, container: Size) => {
  const l = zoomLimits(region, container)
  return clamp(zoom, l.min, l.max)
}

function clampAxis(offset: number, min: number, max: number, zoom: number, size: number, origin: number, before: number, after: number, lead = 0) {
  let lo = min * zoom - lead
  let hi = max * zoom - size
  if (lo > hi) lo = hi = lo + (hi - lo) * origin
  return clamp(offset, lo - before, hi + after)
}

/** The lowest offset `y` may take: the ceiling drawn `top` pixels down, just under the chrome. */
export const ceilingOffset = (top: number) => (top > 0 ? -top : 0)

/**
 * Keeps a view inside the region; with `overshoot` it may lie 120 px past every side but the top.
 * The region's top may sit `top` pixels down the window (at the chrome's foot), never lower.
 */
export function clampView(view: View, region: Rect, container: Size, overshoot = false, top = 0): View {
  const o = overshoot ? OVERSHOOT : 0
  const lead = Math.max(0, top)
  const x = clampAxis(view.x, region.minX, region.maxX, view.zoom, container.width, 0.5, o, o)
  const y = clampAxis(view.y, region.minY, region.maxY, view.zoom, container.height, 0, 0, o, lead)
  return { x, y: Math.max(ceilingOffset(top), y), zoom: view.zoom }
}

/** Where the camera settles after a gesture: zoom raised to the lower limit, strictly inside. */
export function reconcileTarget(view: View, region: Rect, container: Size, top = 0): View {
  const { min } = zoomLimits(region, container)
  let v = view
  if (view.zoom < min) v = zoomAbout(view, { x: container.width / 2, y: container.height / 2 }, min)
  return clampView(v, region, container, false, top)
}

export const viewsDiffer = (a: View, b: View) =>
  Math.abs(a.x - b.x) > 0.5 || Math.abs(a.y - b.y) > 0.5 || Math.abs(a.zoom - b.zoom) > 0.000001

export const toBoard = (view: View, screen: Point): Point => ({ x: (screen.x + view.x) / view.zoom, y: (screen.y + view.y) / view.zoom })
export const toScreen = (view: View, p: Point): Point => ({ x: p.x * view.zoom - view.x, y: p.y * view.zoom - view.y })

/** The view at `zoom` that keeps the board point under `screen` where it is. */
export function zoomAbout(view: View, screen: Point, zoom: number): View {
  const p = toBoard(view, screen)
  return { x: p.x * zoom - screen.x, y: p.y * zoom - screen.y, zoom }
}

/** The view at `zoom` that puts board point `p` under screen point `screen`. */
export const placeUnder = (p: Point, screen: Point, zoom: number): View => ({ x: p.x * zoom - screen.x, y: p.y * zoom - screen.y, zoom })

/** Zoom factor of one wheel event: a trackpad pinch is fine-grained, a mouse wheel coarse. */
export function wheelZoom(zoom: number, deltaY: number, fine: boolean): number {
  if (fine) return zoom * Math.exp(-clamp(deltaY, -10, 10) * 0.01)
  return zoom * Math.exp(-clamp(deltaY, -100, 100) * 0.0012 * (1 + Math.log10(Math.max(1, zoom))))
}

/** A trackpad pinch: Ctrl without Cmd, pixel deltas, small steps. */
export const isFinePinch = (e: { ctrlKey: boolean; metaKey: boolean; deltaMode: number; deltaY: number }) =>
  e.ctrlKey && !e.metaKey && e.deltaMode === 0 && Math.abs(e.deltaY) < 50

export function wheelPan(e: { deltaX: number; deltaY: number; deltaMode: number; shiftKey: boolean }): Point {
  const unit = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? 400 : 1
  let dx = e.deltaX * unit
  let dy = e.deltaY * unit
  if (e.shiftKey && dx === 0) {
    dx = dy
    dy = 0
  }
  return { x: dx, y: dy }
}

// ---------------------------------------------------------------------------------------------
// Framing

export const FRAME_INSET = 80

/**
 * The view that shows `bounds` in the window less its insets (`inset` on each side, plus
 * `topExtra` at the top: the chrome's height, which is also as far as the ceiling comes down),
 * at most at `maxZoom`, centred.
 */
export function fitView(bounds: Rect, container: Size, topExtra = 0, limits = { min: MIN_ZOOM, max: MAX_ZOOM }, inset = FRAME_INSET, maxZoom = 1): View {
  let left = inset
  let right = inset
  let top = inset + topExtra
  let bottom = inset
  if (left + right > container.width / 3) {
    const f = container.width / 3 / (left + right)
    left *= f
    right *= f
  }
  if (top + bottom > container.height / 3) {
    const f = container.height / 3 / (top + bottom)
    top *= f
    bottom *= f
  }
  // shrinking never tucks the box under the chrome
  top = Math.max(top, Math.min(topExtra, container.height / 2))
  const w = Math.max(1, bounds.maxX - bounds.minX)
  const h = Math.max(1, bounds.maxY - bounds.minY)
  const fit = Math.min((container.width - left - right) / w, (container.height - top - bottom) / h)
  const zoom = clamp(Math.min(fit, maxZoom), limits.min, limits.max)
  const cx = (bounds.minX + bounds.maxX) / 2
  const cy = (bounds.minY + bounds.maxY) / 2
  const sx = left + (container.width - left - right) / 2
  const sy = top + (container.height - top - bottom) / 2
  return { x: cx * zoom - sx, y: Math.max(ceilingOffset(topExtra), cy * zoom - sy), zoom }
}

/** Whether `bounds` lies inside the window below its `top` pixels with `margin` to spare on every side. */
export function rectInView(bounds: Rect, view: View, container: Size, margin: number, top = 0): boolean {
  const a = toScreen(view, { x: bounds.minX, y: bounds.minY })
  const b = toScreen(view, { x: bounds.maxX, y: bounds.maxY })
  return a.x >= margin && a.y >= Math.max(0, top) + margin && b.x <= container.width - margin && b.y <= container.height - margin
}

/** A lone card shown at zoom 1, its left edge 80 px in and its bottom 40 px above the window's. */
export function leftAlignedView(card: Rect, container: Size, top = 0): View {
  return { x: card.minX - 80, y: Math.max(ceilingOffset(top), card.maxY - (container.height - 40)), zoom: 1 }
}

// ---------------------------------------------------------------------------------------------
// Animated moves

export const easeInOutCubic = (t: number) => (t < 0.5 ? 4 * t * t * t : 1 - Math.pow(-2 * t + 2, 3) / 2)
export const easeOutCubic = (t: number) => 1 - Math.pow(1 - t, 3)
export const easeInCubic = (t: number) => t * t * t

export function lerpView(a: View, b: View, t: number): View {
  return { x: a.x + (b.x - a.x) * t, y: a.y + (b.y - a.y) * t, zoom: a.zoom + (b.zoom - a.zoom) * t }
}

const centreOf = (v: View, c: Size): Point => ({ x: (v.x + c.width / 2) / v.zoom, y: (v.y + c.height / 2) / v.zoom })
const viewAtCentre = (p: Point, zoom: number, c: Size): View => ({ x: p.x * zoom - c.width / 2, y: p.y * zoom - c.height / 2, zoom })

/** A jump worth flying: the zoom changes by more than 1.4 times or the centre moves a window's size. */
export function isLargeJump(from: View, to: View, container: Size): boolean {
  const ratio = Math.max(from.zoom / to.zoom, to.zoom / from.zoom)
  const a = centreOf(from, container)
  const b = centreOf(to, container)
  const screenDist = Math.hypot(b.x - a.x, b.y - a.y) * Math.min(from.zoom, to.zoom)
  return ratio > 1.4 || screenDist > Math.max(container.width, container.height)
}

const RHO = Math.SQRT2

/**
 * The smooth zoom-and-pan path of van Wijk and Nuij between two views: gives the view at t in
 * [0, 1] and the path's natural duration in ms, clamped to 220..650.
 */
export function smoothPath(from: View, to: View, container: Size): { at: (t: number) => View; duration: number } {
  const p0 = centreOf(from, container)
  const p1 = centreOf(to, container)
  const w0 = container.width / from.zoom
  const w1 = container.width / to.zoom
  const dx = p1.x - p0.x
  const dy = p1.y - p0.y
  const d2 = dx * dx + dy * dy
  const rho2 = RHO * RHO
  let S: number
  let at: (t: number) => View
  if (d2 < 1e-12) {
    S = Math.log(w1 / w0) / RHO
    at = (t) => viewAtCentre({ x: p0.x + t * dx, y: p0.y + t * dy }, container.width / (w0 * Math.exp(RHO * t * S)), container)
  } else {
    const d1 = Math.sqrt(d2)
    const b0 = (w1 * w1 - w0 * w0 + rho2 * rho2 * d2) / (2 * w0 * rho2 * d1)
    const b1 = (w1 * w1 - w0 * w0 - rho2 * rho2 * d2) / (2 * w1 * rho2 * d1)
    const r0 = Math.log(Math.sqrt(b0 * b0 + 1) - b0)
    const r1 = Math.log(Math.sqrt(b1 * b1 + 1) - b1)
    S = (r1 - r0) / RHO
    at = (t) => {
      const s = t * S
      const c0 = Math.cosh(r0)
      const u = (w0 / (rho2 * d1)) * (c0 * Math.tanh(RHO * s + r0) - Math.sinh(r0))
      const w = (w0 * c0) / Math.cosh(RHO * s + r0)
      return viewAtCentre({ x: p0.x + u * dx, y: p0.y + u * dy }, container.width / w, container)
    }
  }
  const duration = clamp(Math.abs(S) * 1000 * (RHO / Math.SQRT2), 220, 650)
  return {
    at: (t) => (t >= 1 ? { ...to } : t <= 0 ? { ...from } : at(t)),
    duration: Number.isFinite(duration) ? duration : 220,
  }
}

/** A move to a target view: the smooth path for large jumps, an ease-in-out curve otherwise. */
export function planMove(from: View, to: View, container: Size, ms = 260): { at: (t: number) => View; duration: number } {
  if (isLargeJump(from, to, container)) return smoothPath(from, to, container)
  return { at: (t) => lerpView(from, to, easeInOutCubic(clamp(t, 0, 1))), duration: ms }
}

// ---------------------------------------------------------------------------------------------
// Panning and coasting

export interface Velocity {
  vx: number
  vy: number
}

/** Smooths the pointer's velocity with a half-life of 16 ms. */
export function smoothVelocity(v: Velocity, sample: Velocity, dtMs: number): Velocity {
  const a = 1 - Math.pow(0.5, Math.max(0, dtMs) / 16)
  return { vx: v.vx + (sample.vx - v.vx) * a, vy: v.vy + (sample.vy - v.vy) * a }
}

/** The velocity a flick coasts with, or null when the release does not coast. */
export function coastStart(v: Velocity, msSinceLastMove: number, touch: boolean, reducedMotion: boolean): Velocity | null {
  if (!touch || reducedMotion || msSinceLastMove > 100) return null
  const speed = Math.hypot(v.vx, v.vy)
  if (speed < 0.1) return null
  const k = speed > 3 ? 3 / speed : 1
  return { vx: v.vx * k, vy: v.vy * k }
}

/** One coasting frame: the distance to pan and the velocity after it; null when it stops. */
export function coastStep(v: Velocity, dtMs: number, outside: boolean): { dx: number; dy: number; v: Velocity } | null {
  const decay = Math.pow(outside ? 0.5 : 0.92, dtMs / 16)
  const next = { vx: v.vx * decay, vy: v.vy * decay }
  if (Math.hypot(next.vx, next.vy) < 0.01) return null
  return { dx: next.vx * dtMs, dy: next.vy * dtMs, v: next }
}
export const COAST_MAX_MS = 1500

// ---------------------------------------------------------------------------------------------
// Following another person's view

/** The viewport that shows a peer's shared centre and zoom in this window. */
export function followTarget(peer: View, container: Size, top = 0): View {
  const zoom = clamp(peer.zoom, MIN_ZOOM, MAX_ZOOM)
  const v = viewAtCentre({ x: peer.x, y: peer.y }, zoom, container)
  return { ...v, y: Math.max(ceilingOffset(top), v.y) }
}

export const viewArrived = (a: View, b: View) =>
  Math.abs(a.x - b.x) <= 0.5 && Math.abs(a.y - b.y) <= 0.5 && Math.abs(Math.log(a.zoom / b.zoom)) <= 0.001

/** One chase frame: closes 1 - exp(-dt/70) of the gap in the centre and in the log of the zoom. */
export function followStep(current: View, target: View, dtMs: number, container: Size, top = 0): View {
  const f = 1 - Math.exp(-dtMs / 70)
  const a = centreOf(current, container)
  const b = centreOf(target, container)
  const zoom = Math.exp(Math.log(current.zoom) + (Math.log(target.zoom) - Math.log(current.zoom)) * f)
  const v = viewAtCentre({ x: a.x + (b.x - a.x) * f, y: a.y + (b.y - a.y) * f }, zoom, container)
  return { ...v, y: Math.max(ceilingOffset(top), v.y) }
}

/** The view as it is shared: the window's centre in board units to 0.1, the zoom to 4 decimals. */
export function sharedView(view: View, container: Size): View {
  const c = centreOf(view, container)
  return { x: Math.round(c.x * 10) / 10, y: Math.round(c.y * 10) / 10, zoom: Math.round(view.zoom * 10000) / 10000 }
}

// ---------------------------------------------------------------------------------------------
// Edge scrolling

export const edgeZone = (coarse: boolean) => (coarse ? 72 : 56)

/** How deep the pointer is in each edge zone, -1..1 (negative toward the left or the top). */
export function edgeStrength(pointer: Point, container: Size, zone: number): Point {
  const axis = (p: number, size: number) => {
    if (size < 2 * zone) return 0
    if (p < zone) return -clamp((zone - p) / zone, 0, 1)
    if (p > size - zone) return clamp((p - (size - zone)) / zone, 0, 1)
    return 0
  }
  return { x: axis(pointer.x, container.width), y: axis(pointer.y, container.height) }
}

/** Screen pixels to pan this frame for one axis's strength after `inZoneMs` in the zone. */
export function edgeScrollStep(strength: number, inZoneMs: number, frameMs: number): number {
  if (strength === 0 || inZoneMs < 160) return 0
  const ramp = easeInCubic(Math.min(1, (inZoneMs - 160) / 200))
  return strength * 900 * (Math.min(frameMs, 50) / 1000) * ramp
}

// ---------------------------------------------------------------------------------------------
// Edge ticks

export interface Tick {
  start: number
  length: number
}

/** Where off-screen records lie, per axis; null on an axis where every record fits. */
export function edgeTicks(bounds: Rect | null, view: View, container: Size): { x: Tick | null; y: Tick | null } {
  if (!bounds) return { x: null, y: null }
  const axis = (min: number, max: number, offset: number, size: number): Tick | null => {
    const start = min * view.zoom - offset
    const end = max * view.zoom - offset
    if (start >= 0 && end <= size) return null
    const span = Math.max(1e-9, end - start)
    const visible = clamp((Math.min(end, size) - Math.max(start, 0)) / span, 0, 1)
    const before = clamp(-start / span, 0, 1)
    const length = Math.max(24, visible * size)
    return { start: Math.max(0, Math.min(before * size, size - length)), length }
  }
  return { x: axis(bounds.minX, bounds.maxX, view.x, container.width), y: axis(bounds.minY, bounds.maxY, view.y, container.height) }
}
