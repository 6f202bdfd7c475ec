// The index of people as plain records: how a card is read from the shared document (any device
// can write anything there, so every value goes through a rule), how a change is turned into the
// few keys it must write, the merge of an editor's save with what others saved meanwhile, and the
// two searches. No Yjs and no framework here; the store applies what these functions decide.
import Fuse from 'fuse.js'

export const LINE_KINDS = ['phone', 'signal', 'email', 'address', 'handle', 'other'] as const
export type LineKind = (typeof LINE_KINDS)[number]

export const LINE_LABELS: Record<LineKind, string> = {
  phone: 'Phone',
  signal: 'Signal',
  email: 'Email',
  address: 'Address',
  handle: 'Handle',
  other: 'Other',
}

export const NAME_LIMIT = 60
export const FIELD_LIMIT = 120
export const LINE_PREFIX = 'line:'

export interface CardLine {
  id: string
  kind: LineKind
  value: string
  createdAt: number
}

export interface CardRecord {
  id: string
  name: string
  role: string
  org: string
  dept: string
  note: string
  photoPath: string
  lines: Record<string, CardLine>
  createdAt: number
  updatedAt: number
}

/** The text fields an editor may change, with the limit each is written under. */
export const TEXT_FIELDS = ['name', 'role', 'org', 'dept', 'note'] as const
export type TextField = (typeof TEXT_FIELDS)[number]
const EDITABLE = [...TEXT_FIELDS, 'photoPath'] as const

export interface CardPatch {
  name?: string
  role?: string
  org?: string
  dept?: string
  note?: string
  photoPath?: string
  lines?: Record<string, CardLine>
}

export function blankCard(id = ''): CardRecord {
  return { id, name: '', role: '', org: '', dept: '', note: '', photoPath: '', lines: {}, createdAt: 0, updatedAt: 0 }
}

/** Trimmed, then cut to `limit` UTF-16 code units. */
export function clip(text: string, limit: number): string {
  return text.trim().slice(0, limit)
}

export function limitOf(field: TextField): number {
  return field === 'name' ? NAME_LIMIT : FIELD_LIMIT
}

const text = (v: unknown) => (typeof v === 'string' ? v : '')
const time = (v: unknown, now: number) => (typeof v === 'number' && !Number.isNaN(v) ? v : now)

export function lineKind(value: unknown): LineKind {
  return (LINE_KINDS as readonly unknown[]).includes(value) ? (value as LineKind) : 'other'
}

/** One contact line from its key and stored value, or null when it does not read (removed lines included). */
export function readLine(key: string, value: unknown): CardLine | null {
  if (!key.startsWith(LINE_PREFIX) || key.length === LINE_PREFIX.length) return null
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null
  const v = value as Record<string, unknown>
  if (typeof v.value !== 'string') return null
  return {
    id: key.slice(LINE_PREFIX.length),
    kind: lineKind(v.kind),
    value: v.value,
    createdAt: typeof v.createdAt === 'number' && !Number.isNaN(v.createdAt) ? v.createdAt : 0,
  }
}

/** A card from its stored entries (a shared map's `toJSON()` or any plain object). */
export function readCardEntries(id: string, entries: Record<string, unknown>, now = Date.now()): CardRecord {
  const lines: Record<string, CardLine> = {}
  for (const [key, value] of Object.entries(entries)) {
    const line = readLine(key, value)
    if (line) lines[line.id] = line
  }
  return {
    id,
    name: text(entries.name),
    role: text(entries.role),
    org: text(entries.org),
    dept: text(entries.dept),
    note: text(entries.note),
    photoPath: text(entries.photoPath),
    lines,
    createdAt: time(entries.createdAt, now),
    updatedAt: time(entries.updatedAt, now),
  }
}

/** The lines of a card in display order: oldest first, then by id. */
export function orderedLines(card: Pick<CardRecord, 'lines'>): CardLine[] {
  return Object.values(card.lines).sort((a, b) => a.createdAt - b.createdAt || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0))
}

export function storedLine(line: CardLine): CardLine {
  return { id: line.id, kind: line.kind, value: line.value, createdAt: line.createdAt }
}

function sameLine(a: CardLine | undefined, b: CardLine): boolean {
  return !!a && a.id === b.id && a.kind === b.kind && a.value === b.value && a.createdAt === b.createdAt
}

/**
 * The entries a new card is written with: the name clipped, the other texts clipped (empty when
 * absent), `photoPath` as given, both times, one entry per line. Null when the name is blank.
 */
export function newCardEntries(name: string, fields: CardPatch & { createdAt?: number; updatedAt?: number }, now: number): Array<[string, unknown]> | null {
  const clean = clip(name, NAME_LIMIT)
  if (!clean) return null
  const out: Array<[string, unknown]> = [['name', clean]]
  for (const f of TEXT_FIELDS) if (f !== 'name') out.push([f, clip(typeof fields[f] === 'string' ? fields[f]! : '', FIELD_LIMIT)])
  out.push(['photoPath', typeof fields.photoPath === 'string' ? fields.photoPath : ''])
  out.push(['createdAt', typeof fields.createdAt === 'number' ? fields.createdAt : now])
  out.push(['updatedAt', typeof fields.updatedAt === 'number' ? fields.updatedAt : now])
  for (const [id, line] of Object.entries(fields.lines ?? {})) out.push([LINE_PREFIX + id, storedLine({ ...line, id })])
  return out
}

/**
 * The keys an update writes to a card that reads as `current`. A removed line becomes null under
 * its key rather than a deleted key, so a removal and a concurrent edit of that line resolve like
 * any two writes of one key. `updatedAt` moves even for an empty patch.
 */
export function updateEntries(current: CardRecord, patch: CardPatch, now: number): Array<[string, unknown]> {
  const out: Array<[string, unknown]> = []
  for (const f of TEXT_FIELDS) {
    const v = patch[f]
    if (typeof v === 'string') out.push([f, clip(v, limitOf(f))])
  }
  if (typeof patch.photoPath === 'string') out.push(['photoPath', patch.photoPath])
  if (patch.lines && typeof patch.lines === 'object') {
    for (const [id, line] of Object.entries(patch.lines)) {
      const next = storedLine({ ...line, id })
      if (!sameLine(current.lines[id], next)) out.push([LINE_PREFIX + id, next])
    }
    for (const id of Object.keys(current.lines)) if (!(id in patch.lines)) out.push([LINE_PREFIX + id, null])
  }
  out.push(['updatedAt', now])
  return out
}

const blank = (line: CardLine | undefined) => !line || line.value.trim() === ''

/**
 * The patch a save sends: the fields this editor changed from its base, so what others saved
 * meanwhile to fields untouched here stays; and the lines from the card as it is now, less the
 * ones this editor removed (unless someone filled a line that was blank when the editor opened),
 * with the lines edited here put in.
 */
export function mergeEdit(base: CardRecord, edited: CardRecord, current: CardRecord): CardPatch {
  const patch: CardPatch = {}
  for (const f of EDITABLE) if (edited[f] !== base[f]) patch[f] = edited[f]
  const lines: Record<string, CardLine> = {}
  for (const [id, line] of Object.entries(current.lines)) {
    const inBase = base.lines[id]
    if (!inBase || id in edited.lines || (blank(inBase) && !blank(line))) lines[id] = line
  }
  for (const [id, line] of Object.entries(edited.lines)) {
    const was = base.lines[id]
    if (!was || !sameLine(was, { ...line, id })) lines[id] = { ...line, id }
  }
  patch.lines = lines
  return patch
}

const collator = typeof Intl !== 'undefined' ? new Intl.Collator(undefined, { sensitivity: 'base' }) : null

/** Name order by the device's language rules, ignoring case and accents; older first on a tie. */
export function compareCards(a: CardRecord, b: CardRecord): number {
  const byName = collator ? collator.compare(a.name, b.name) : a.name.toLowerCase().localeCompare(b.name.toLowerCase())
  return byName || a.createdAt - b.createdAt
}

/** The first card, in the order given, whose name equals `name` trimmed, ignoring case. */
export function findByName<T extends { name: string }>(cards: Iterable<T>, name: string): T | null {
  const wanted = name.trim().toLowerCase()
  if (!wanted) return null
  for (const c of cards) if (c.name.toLowerCase() === wanted) return c
  return null
}

const lineValues = (card: CardRecord) => Object.values(card.lines).map((l) => l.value)

/** The pickers' finder: tolerant of misspelling, best match first; an empty query gives the list as it came. */
export function cardFinder(cards: CardRecord[]): (query: string) => CardRecord[] {
  const fuse = new Fuse(cards, {
    keys: [
      { name: 'name', weight: 3 },
      { name: 'org', weight: 1.5 },
      { name: 'role', weight: 1 },
      { name: 'dept', weight: 1 },
      { name: 'lines', weight: 0.5, getFn: lineValues },
    ],
    threshold: 0.35,
    ignoreLocation: true,
  })
  return (query: string) => {
    const q = query.trim()
    return q ? fuse.search(q).map((r) => r.item) : cards
  }
}

/** The index page's search: plain containment, ignoring case, over the texts a reader sees. */
export function matchesQuery(card: CardRecord, query: string): boolean {
  const q = query.trim().toLowerCase()
  if (!q) return true
  return [card.name, card.role, card.org, card.dept, ...lineValues(card)].some((t) => t.toLowerCase().includes(q))
}

/** "1 card", "{n} cards", or "{shown} of {total}" while a query hides some. */
export function cardCountText(shown: number, total: number): string {
  if (shown < total) return `${shown} of ${total}`
  return total === 1 ? '1 card' : `${total} cards`
}
