// What a drawer shows besides its name, computed from the host's statistics of its board. The
// scatter (where a note sits, how a tape leans) comes from the case-file id, so every device
// dresses one drawer the same way.
import { nextOccurrence } from '~/lib/board/schema'
import { fnv1a, hashUnit } from '~/lib/hash'
import type { FolderEvent, FolderStats } from '~/stores/folders'
import { PATTERNS, type CabinetPattern } from './banks'

export type Side = 'left' | 'right'

export interface DrawerDecor {
  wear: number
  dust: number
  tape: { text: string; rightRem: number; tiltDeg: number } | null
  postit: {
    text: string
    side: Side
    insetRem: number
    topRem: number
    tiltDeg: number
    repeating: boolean
    eventType: FolderEvent['eventType']
  } | null
  mapSticker: { side: Side; insetRem: number; topRem: number; tiltDeg: number } | null
  mark: { xPct: number; yPct: number }
  shift: number
}

export const PLAIN_DECOR: Readonly<DrawerDecor> = Object.freeze({
  wear: 0,
  dust: 0,
  tape: null,
  postit: null,
  mapSticker: null,
  mark: Object.freeze({ xPct: 50, yPct: 50 }),
  shift: 0,
})

const DAY_MS = 86_400_000
const DUST_FREE_DAYS = 14
const DUST_FULL_DAYS = 120
export const MONTHS_SHORT = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'] as const

/** The counts a tape may name, in the order they are weighed; a later one wins only when larger. */
const TAPE_WORDS: ReadonlyArray<readonly [keyof FolderStats, string]> = [
  ['noteCount', 'FIELD NOTES'],
  ['mediaCount', 'EXHIBITS'],
  ['pinMapCount', 'CHARTS'],
  ['pollCount', 'BALLOTS'],
  ['todoCount', 'CHECKLISTS'],
  ['linkCount', 'CROSS-REFS'],
  ['eventCount', 'NOTICES'],
  ['signupCount', 'ROTAS'],
  ['documentCount', 'PAPERS'],
]

const clamp01 = (v: number) => Math.min(1, Math.max(0, v))

export function tapeWord(stats: FolderStats): string {
  let word = 'SUNDRIES'
  let best = 0
  for (const [key, text] of TAPE_WORDS) {
    const n = stats[key] as number
    if (n > best) {
      best = n
      word = text
    }
  }
  return word
}

/** The tape's possible texts; which one shows is chosen by the id's hash. */
export function tapeCandidates(stats: FolderStats, h: number): string[] {
  const word = tapeWord(stats)
  const letter = String.fromCharCode(65 + ((h >>> 8) % 26))
  const list = [`${stats.objectCount} ${word}`, `${word} · ${stats.objectCount}`, `REF ${10 + (h % 89)}-${letter}`]
  if (stats.connectionCount >= 4) list.push(`${stats.connectionCount} THREADS`)
  return list
}

export function dustFor(stats: FolderStats, createdAt: number, now: number): number {
  const idleDays = Math.max(0, now - Math.max(stats.lastUpdatedAt, createdAt)) / DAY_MS
  return clamp01((idleDays - DUST_FREE_DAYS) / (DUST_FULL_DAYS - DUST_FREE_DAYS))
}

/** The soonest coming day of any event (the first event on ties), with the event. */
export function nextEvent(events: readonly FolderEvent[], today: Date): { date: string; event: FolderEvent } | null {
  let best: { date: string; event: FolderEvent } | null = null
  for (const event of events) {
    const date = nextOccurrence(event.date, event.repeat, today)
    if (date !== null && (best === null || date < best.date)) best = { date, event }
  }
  return best
}

/** "MAR 7" for "2027-03-07". */
export function noteDate(date: string): string {
  const [, m, d] = date.split('-')
  return `${MONTHS_SHORT[Number(m) - 1]} ${Number(d)}`
}

export function decorFor(
  folder: { id: string; createdAt: number },
  stats: FolderStats | undefined,
  pattern: CabinetPattern,
  now: number,
): DrawerDecor {
  const info = PATTERNS[pattern]
  if (pattern === 'plan') return { ...PLAIN_DECOR, dust: 1 }
  const h = fnv1a(folder.id)
  const U = (n: number) => hashUnit(h, n)
  const mark = { xPct: 20 + U(11) * 60, yPct: 30 + U(12) * 40 }
  const shift = U(13) * 2 - 1
  if (!stats) return { ...PLAIN_DECOR, mark, shift }

  let tape: DrawerDecor['tape'] = null
  if (stats.objectCount >= 3 && info.tape) {
    const candidates = tapeCandidates(stats, h)
    tape = {
      text: candidates[Math.floor(U(3) * candidates.length)]!,
      rightRem: info.tape.rightMin + U(1) * info.tape.rightSpan,
      tiltDeg: -3 + U(2) * 4.5,
    }
  }

  const leftByHash = U(4) < 0.5
  let postit: DrawerDecor['postit'] = null
  const next = nextEvent(stats.events, new Date(now))
  if (next && info.postit) {
    postit = {
      text: noteDate(next.date),
      side: info.sides === 'right' || !leftByHash ? 'right' : 'left',
      insetRem: info.postit.insetMin + U(5) * info.postit.insetSpan,
      topRem: info.postit.topMin + U(6) * info.postit.topSpan,
      tiltDeg: -7 + U(7) * 13,
      repeating: next.event.repeat !== 'none',
      eventType: next.event.eventType,
    }
  }

  let mapSticker: DrawerDecor['mapSticker'] = null
  if (stats.pinMapCount > 0 && info.mapSeal) {
    mapSticker = {
      side: info.sides === 'right' || leftByHash ? 'right' : 'left',
      insetRem: info.mapSeal.insetMin + U(8) * info.mapSeal.insetSpan,
      topRem: info.mapSeal.topMin + U(9) * info.mapSeal.topSpan,
      tiltDeg: -14 + U(10) * 28,
    }
  }

  return {
    wear: Math.min(1, stats.objectCount / 16),
    dust: dustFor(stats, folder.createdAt, now),
    tape,
    postit,
    mapSticker,
    mark,
    shift,
  }
}
