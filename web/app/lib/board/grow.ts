// Growing a record to fit its content: it grows, it never shrinks by itself, and near-identical
// requests (a measurement that wobbles by a pixel) are not written again.

export interface GrowState {
  /** The last height asked for, or null once the record became shorter than it. */
  last: number | null
}

/** The height to write for content needing `needed` units in a record `current` high, or null. */
export function planGrow(state: GrowState, current: number, needed: number): number | null {
  if (state.last !== null && current < state.last) state.last = null
  if (!(needed > current)) return null
  if (state.last !== null && Math.abs(needed - state.last) <= 1) return null
  state.last = needed
  return needed
}
