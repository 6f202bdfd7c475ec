// The cabinet's furniture: which case files share a bank and which piece of furniture each bank
// is. Every device must lay out the same row for one office, so the row comes from the office id
// and the list alone, never from anything kept on the device.
import { fnv1a, hashUnit } from '~/lib/hash'

export type WorkingPattern = 'catalog' | 'steel' | 'shelf'
export type CabinetPattern = WorkingPattern | 'plan'
export type Wing = 'working' | 'archive'

/** A placement range on a drawer front: min + unit x span (rem). */
export interface Scatter {
  insetMin: number
  insetSpan: number
  topMin: number
  topSpan: number
}

export interface PatternInfo {
  id: CabinetPattern
  name: string
  capacity: number
  /** the top of a drawer shows when it comes out: it slides, or its lid lifts, or it does neither */
  top: 'slides' | 'lid' | 'none'
  fileInTop: boolean
  controls: 'tabs' | 'seal'
  sides: 'either' | 'right' | 'none'
  postit: Scatter | null
  mapSeal: Scatter | null
  tape: { rightMin: number; rightSpan: number } | null
}

export const PATTERNS: Readonly<Record<CabinetPattern, PatternInfo>> = {
  catalog: {
    id: 'catalog', name: 'Card catalog', capacity: 8, top: 'slides', fileInTop: true, controls: 'tabs', sides: 'either',
    postit: { insetMin: 1.2, insetSpan: 4.8, topMin: 0.5, topSpan: 2 },
    mapSeal: { insetMin: 1.4, insetSpan: 5, topMin: 2.3, topSpan: 0.7 },
    tape: { rightMin: 1.2, rightSpan: 6.5 },
  },
  steel: {
    id: 'steel', name: 'Steel cabinet', capacity: 8, top: 'slides', fileInTop: true, controls: 'tabs', sides: 'either',
    postit: { insetMin: 0.5, insetSpan: 1.4, topMin: 0.5, topSpan: 1.2 },
    mapSeal: { insetMin: 0.7, insetSpan: 1.8, topMin: 3.4, topSpan: 1.2 },
    tape: { rightMin: 0.6, rightSpan: 4 },
  },
  shelf: {
    id: 'shelf', name: 'Archive shelf', capacity: 8, top: 'lid', fileInTop: false, controls: 'tabs', sides: 'right',
    postit: { insetMin: 1, insetSpan: 3, topMin: 1.45, topSpan: 0.4 },
    mapSeal: { insetMin: 7, insetSpan: 3, topMin: 1.55, topSpan: 0.4 },
    tape: { rightMin: 1, rightSpan: 6 },
  },
  plan: {
    id: 'plan', name: 'Plan chest', capacity: 15, top: 'none', fileInTop: false, controls: 'seal', sides: 'none',
    postit: null, mapSeal: null, tape: null,
  },
}

export const WORKING_PATTERNS: readonly WorkingPattern[] = ['catalog', 'steel', 'shelf']

export const isWorkingPattern = (v: unknown): v is WorkingPattern =>
  typeof v === 'string' && (WORKING_PATTERNS as readonly string[]).includes(v)

export interface Bank<F> {
  wing: Wing
  pattern: CabinetPattern
  /** place in its wing from 0, the bank with the newest case files first */
  index: number
  /** newest first */
  folders: F[]
  home: boolean
}

/**
 * Cuts a newest-first list into banks from its oldest end: full banks of `capacity` behind, the
 * newest remainder in front. A new case file so joins the front bank at its top and never moves
 * the others.
 */
export function splitBanks<F>(newestFirst: readonly F[], capacity: number): F[][] {
  if (newestFirst.length === 0) return []
  const front = newestFirst.length % capacity || capacity
  const banks = [newestFirst.slice(0, front)]
  for (let at = front; at < newestFirst.length; at += capacity) banks.push(newestFirst.slice(at, at + capacity))
  return banks
}

/** The working patterns of `count` banks, from the oldest bank (0) towards the home bank. */
export function patternRow(count: number, officeId: string | null | undefined, officeCabinet: unknown): WorkingPattern[] {
  const row: WorkingPattern[] = []
  let at = WORKING_PATTERNS.indexOf(isWorkingPattern(officeCabinet) ? officeCabinet : 'catalog')
  for (let k = 0; k < count; k++) {
    if (k > 0) {
      const u = hashUnit(fnv1a(`${officeId ?? ''}:bank:${k}`), 1)
      at = (at + 1 + Math.floor(u * 2)) % WORKING_PATTERNS.length
    }
    row.push(WORKING_PATTERNS[at]!)
  }
  return row
}

/** The whole run, in the order shown: working banks (home first), then the plan chests. */
export function layoutBanks<F extends { archived: boolean }>(
  newestFirst: readonly F[],
  officeId: string | null | undefined,
  officeCabinet: unknown,
): Bank<F>[] {
  const working = splitBanks(newestFirst.filter((f) => !f.archived), PATTERNS.catalog.capacity)
  if (working.length === 0) working.push([])
  const archived = splitBanks(newestFirst.filter((f) => f.archived), PATTERNS.plan.capacity)
  // the row runs from the oldest bank, which is shown last
  const row = patternRow(working.length, officeId, officeCabinet).reverse()
  return [
    ...working.map((folders, index) => ({ wing: 'working' as const, pattern: row[index]!, index, folders, home: index === 0 })),
    ...archived.map((folders, index) => ({ wing: 'archive' as const, pattern: 'plan' as const, index, folders, home: false })),
  ]
}
