// Awareness states arrive from other devices unchecked; pages only ever see the sanitised form.
import { normalizeColour } from './colour'

export interface Point {
  x: number
  y: number
}
export interface Size {
  width: number
  height: number
}
export interface View {
  x: number
  y: number
  zoom: number
}
export interface PresenceUser {
  id: string
  name: string
  color: string
}
export interface PresenceState {
  user?: PresenceUser
  pointer?: Point | null
  selection?: { objects: string[] } | null
  drag?: { objects: Record<string, Point> } | null
  resize?: { objects: Record<string, Size> } | null
  view?: View | null
}

const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v)
const isNum = (v: unknown): v is number => typeof v === 'number' && !Number.isNaN(v)

function entries<T>(value: unknown, a: string, b: string): Record<string, T> | undefined {
  if (!isObject(value) || !isObject(value.objects)) return undefined
  const out: Record<string, T> = {}
  for (const [id, entry] of Object.entries(value.objects)) {
    if (!isObject(entry) || !isNum(entry[a]) || !isNum(entry[b])) return undefined
    out[id] = { [a]: entry[a], [b]: entry[b] } as T
  }
  return out
}

export function sanitizePresence(state: unknown): PresenceState {
  const out: PresenceState = {}
  if (!isObject(state)) return out
  const u = state.user
  if (isObject(u) && typeof u.id === 'string' && typeof u.name === 'string' && typeof u.color === 'string') {
    out.user = { id: u.id, name: u.name, color: u.color }
  }
  if (state.pointer === null) out.pointer = null
  else if (isObject(state.pointer) && isNum(state.pointer.x) && isNum(state.pointer.y)) {
    out.pointer = { x: state.pointer.x, y: state.pointer.y }
  }
  const sel = state.selection
  if (sel === null) out.selection = null
  else if (isObject(sel) && Array.isArray(sel.objects) && sel.objects.every((o) => typeof o === 'string')) {
    out.selection = { objects: [...(sel.objects as string[])] }
  }
  if (state.drag === null) out.drag = null
  else {
    const d = entries<Point>(state.drag, 'x', 'y')
    if (d) out.drag = { objects: d }
  }
  if (state.resize === null) out.resize = null
  else {
    const r = entries<Size>(state.resize, 'width', 'height')
    if (r) out.resize = { objects: r }
  }
  const v = state.view
  if (v === null) out.view = null
  else if (
    isObject(v) &&
    Number.isFinite(v.x) &&
    Number.isFinite(v.y) &&
    Number.isFinite(v.zoom) &&
    (v.zoom as number) > 0
  ) {
    out.view = { x: v.x as number, y: v.y as number, zoom: v.zoom as number }
  }
  return out
}

export interface RemoteUser {
  clientId: number
  id?: string
  name?: string
  color?: string
  pointer: Point | null
  selection: { objects: string[] } | null
  drag: { objects: Record<string, Point> } | null
  resize: { objects: Record<string, Size> } | null
  view: View | null
}

/**
 * The other people on a board, from the awareness states. States of this device's own user
 * (this tab, and other tabs with the same identity) are left out. Every colour is normalised.
 */
export function buildRemoteUsers(
  states: Map<number, unknown>,
  ownUserId: string | null,
  colourFor: (id: string, announced: string) => string,
): RemoteUser[] {
  const list: RemoteUser[] = []
  for (const [clientId, raw] of states) {
    const s = sanitizePresence(raw)
    if (s.user && ownUserId && s.user.id === ownUserId) continue
    const remote: RemoteUser = {
      clientId,
      pointer: s.pointer ?? null,
      selection: s.selection ?? null,
      drag: s.drag ?? null,
      resize: s.resize ?? null,
      view: s.view ?? null,
    }
    if (s.user) {
      remote.id = s.user.id
      remote.name = s.user.name
      remote.color = s.user.id ? colourFor(s.user.id, s.user.color) : normalizeColour(s.user.color)
    }
    list.push(remote)
  }
  return list
}

/**
 * Passes on at most one value per animation frame, the latest winning. clear() cancels a pending
 * value and passes null at once. Without animation frames (static rendering) values pass at once.
 */
export function frameCoalescer<T>(
  sink: (value: T | null) => void,
  raf: ((cb: () => void) => number) | null = typeof requestAnimationFrame === 'function'
    ? (cb) => requestAnimationFrame(cb)
    : null,
  caf: ((id: number) => void) | null = typeof cancelAnimationFrame === 'function'
    ? (id) => cancelAnimationFrame(id)
    : null,
) {
  let pending: T | null = null
  let frame: number | null = null
  return {
    push(value: T) {
      if (!raf) {
        sink(value)
        return
      }
      pending = value
      if (frame === null) {
        frame = raf(() => {
          frame = null
          const v = pending
          pending = null
          if (v !== null) sink(v)
        })
      }
    },
    clear() {
      if (frame !== null && caf) caf(frame)
      frame = null
      pending = null
      sink(null)
    },
  }
}
