// The board document: one shared Yjs document per case file. Every page and the host read the
// same keys, so this module is the only place that knows them. Nothing in the document is
// trusted: each value is read through a rule with a default, so a malformed record never stops a
// board from opening, and writes touch only the keys that really change.
import * as Y from 'yjs'
import { fnv1a } from '../hash'

// ---------------------------------------------------------------------------------------------
// Record kinds

export type Kind =
  | 'text'
  | 'label'
  | 'image'
  | 'video'
  | 'folder'
  | 'pinMap'
  | 'document'
  | 'poll'
  | 'todo'
  | 'signup'
  | 'event'
  | 'folderLink'
  | 'contactCard'

/** A pin's horizontal place: the centre, a distance from the left, or from the right edge. */
export type Anchor = { from: 'left' | 'right' | 'centre'; dx: number }
export interface PinLayout {
  anchors: Anchor[]
  y: number
}

export type KindPick = 'none' | 'image' | 'video' | 'document' | 'folder' | 'contact'

export interface KindInfo {
  kind: Kind
  label: string
  icon: string
  slug: string
  box: { width: number; height: number }
  fixedSize: boolean
  flat: boolean
  rigid: boolean
  pins: PinLayout | null
  spawnable: boolean
  pick: KindPick
  takesPins: boolean
  addTip: string
  tally: { one: string; many: string } | null
  readonly: readonly string[]
}

const two = (dx: number, y: number): PinLayout => ({
  anchors: [
    { from: 'left', dx },
    { from: 'right', dx },
  ],
  y,
})
const oneRight = (dx: number, y: number): PinLayout => ({ anchors: [{ from: 'right', dx }], y })
const oneCentre = (y: number): PinLayout => ({ anchors: [{ from: 'centre', dx: 0 }], y })

function info(
  kind: Kind,
  label: string,
  box: [number, number],
  pins: PinLayout | null,
  tally: [string, string] | null,
  more: Partial<KindInfo> = {},
): KindInfo {
  return {
    kind,
    label,
    icon: kind === 'text' ? 'note' : kind,
    slug: kind === 'contactCard' ? 'contact' : kind.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`),
    box: { width: box[0], height: box[1] },
    fixedSize: false,
    flat: false,
    rigid: false,
    pins,
    spawnable: true,
    pick: 'none',
    takesPins: false,
    addTip: `Add ${label}`,
    tally: tally ? { one: tally[0], many: tally[1] } : null,
    readonly: [],
    ...more,
  }
}

/** The thirteen kinds in registry order, which is also the toolbar's and the tallies' order. */
export const recordKinds: readonly KindInfo[] = [
  info('text', 'text note', [200, 150], two(12, 12), ['note', 'notes']),
  info('label', 'label', [320, 80], two(24, 12), ['label', 'labels']),
  info('image', 'image', [300, 200], two(24, 12), ['photo', 'photos'], { pick: 'image' }),
  info('video', 'video', [400, 225], two(24, 12), ['clip', 'clips'], { rigid: true, pick: 'video' }),
  info('folder', 'folder', [280, 190], oneRight(30, 38), null, { rigid: true, spawnable: false }),
  info('pinMap', 'pin map', [768, 576], null, ['map', 'maps'], { flat: true, rigid: true, pick: 'image', takesPins: true }),
  info('document', 'document', [224, 164], two(24, 34), ['document', 'documents'], {
    fixedSize: true,
    pick: 'document',
    readonly: ['filePath', 'fileName', 'mime', 'size'],
  }),
  info('poll', 'poll', [260, 200], two(12, 12), ['poll', 'polls']),
  info('todo', 'to-do list', [260, 220], two(12, 12), ['list', 'lists']),
  info('signup', 'sign-up sheet', [320, 152], oneCentre(14), ['sign-up sheet', 'sign-up sheets'], { rigid: true }),
  info('event', 'event', [300, 280], two(24, 12), ['notice', 'notices']),
  info('folderLink', 'link card', [240, 160], oneRight(30, 38), ['linked file', 'linked files'], {
    rigid: true,
    pick: 'folder',
    addTip: 'Link another board',
  }),
  info('contactCard', 'contact card', [150, 176], oneCentre(14), ['person', 'people'], {
    fixedSize: true,
    rigid: true,
    pick: 'contact',
    addTip: 'Place a contact card',
  }),
]

export const kindInfo: Readonly<Record<Kind, KindInfo>> = Object.fromEntries(
  recordKinds.map((k) => [k.kind, k]),
) as Record<Kind, KindInfo>

export const isKind = (v: unknown): v is Kind => typeof v === 'string' && Object.hasOwn(kindInfo, v)
export const spawnableKinds: readonly Kind[] = recordKinds.filter((k) => k.spawnable).map((k) => k.kind)
export const flatKinds: ReadonlySet<Kind> = new Set(recordKinds.filter((k) => k.flat).map((k) => k.kind))
export const rigidKinds: ReadonlySet<Kind> = new Set(recordKinds.filter((k) => k.rigid).map((k) => k.kind))

export const HANDWRITING_STACK =
  "'Caveat', 'Feltpen', 'Linotype Feltpen', 'Segoe Print', 'Bradley Hand', Chilanka, TSCu_Comic, casual, cursive"
export const TYPEWRITER_STACK =
  "'Courier Prime', 'Prestige 12 Pitch', 'Nimbus Mono PS', 'Courier New', monospace"
const withoutFirstFont = (stack: string) => stack.slice(stack.indexOf(',') + 1).trim()
export const RETIRED_STACKS: readonly string[] = [
  'Inter, system-ui, sans-serif',
  withoutFirstFont(HANDWRITING_STACK),
  withoutFirstFont(TYPEWRITER_STACK),
]

export const DEFAULT_COLOUR = '#c8d4c0'
export const INK_GRAPHITE = '#1f2937'
export const threadStyles = ['red', 'twine', 'chalk', 'dashed'] as const
export type ThreadStyle = (typeof threadStyles)[number]
export const eventKinds = [
  { value: 'gathering', label: 'Gathering' },
  { value: 'workshop', label: 'Workshop' },
  { value: 'meeting', label: 'Meeting' },
  { value: 'deadline', label: 'Deadline' },
] as const
export const eventRepeats = [
  { value: 'none', label: 'Once' },
  { value: 'weekly', label: 'Every week' },
  { value: 'monthly', label: 'Every month' },
  { value: 'yearly', label: 'Every year' },
] as const
export const PLACES_MIN = 1
export const PLACES_MAX = 24
export const GRID = 20

/** A case file's id (and so its board's): 1 to 64 lowercase letters and digits. */
export const isCaseFileId = (id: string) => /^[0-9a-z]{1,64}$/.test(id)
export const MIN_WIDTH = 80
export const MIN_HEIGHT = 60

// ---------------------------------------------------------------------------------------------
// Small read rules

const isObj = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v) && !(v instanceof Y.AbstractType)
export const isNum = (v: unknown): v is number => typeof v === 'number' && !Number.isNaN(v)
const num = (v: unknown, d: number) => (isNum(v) ? v : d)
const str = (v: unknown, d = '') => (typeof v === 'string' ? v : d)
const oneOf = <T extends string>(v: unknown, list: readonly T[], d: T): T =>
  typeof v === 'string' && (list as readonly string[]).includes(v) ? (v as T) : d

export function clampPlaces(v: unknown): number {
  if (typeof v !== 'number' || !Number.isFinite(v)) return 1
  return Math.min(PLACES_MAX, Math.max(PLACES_MIN, Math.round(v)))
}

export function readEventType(v: unknown): 'gathering' | 'workshop' | 'meeting' | 'deadline' {
  if (v === 'work') return 'workshop'
  if (v === 'open') return 'deadline'
  return oneOf(v, ['gathering', 'workshop', 'meeting', 'deadline'] as const, 'gathering')
}
export const readRepeat = (v: unknown) => oneOf(v, ['none', 'weekly', 'monthly', 'yearly'] as const, 'none')

function readFont(v: unknown, d: string): string {
  if (typeof v !== 'string' || RETIRED_STACKS.includes(v)) return d
  return v
}

// ---------------------------------------------------------------------------------------------
// Dates (events here, the cabinet's calendar)

const DATE_RE = /^(\d{4})-(\d{2})-(\d{2})$/
const TIME_RE = /^([01]\d|2[0-3]):[0-5]\d$/

export function parseDate(text: unknown): Date | null {
  if (typeof text !== 'string') return null
  const m = DATE_RE.exec(text)
  if (!m) return null
  const [y, mo, d] = [Number(m[1]), Number(m[2]) - 1, Number(m[3])]
  const date = new Date(y, mo, d)
  date.setFullYear(y)
  if (date.getFullYear() !== y || date.getMonth() !== mo || date.getDate() !== d) return null
  return date
}
export const isValidDate = (text: unknown) => parseDate(text) !== null
export const isValidTime = (text: unknown) => typeof text === 'string' && TIME_RE.test(text)
const pad = (n: number, w: number) => String(n).padStart(w, '0')
export const formatDate = (d: Date) => `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1, 2)}-${pad(d.getDate(), 2)}`
const dayOf = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate())
function makeDay(y: number, m: number, d: number): Date | null {
  const date = new Date(y, m, d)
  date.setFullYear(y)
  return date.getMonth() === ((m % 12) + 12) % 12 && date.getDate() === d ? date : null
}

/** The first day on or after `from` on which an event falls, or null once it has passed. */
export function nextOccurrence(date: string, repeat: string, from: Date): string | null {
  const start = parseDate(date)
  if (!start) return null
  const d0 = dayOf(from)
  if (start >= d0) return formatDate(start)
  switch (readRepeat(repeat)) {
    case 'none':
      return null
    case 'weekly': {
      const diff = (start.getDay() - d0.getDay() + 7) % 7
      return formatDate(new Date(d0.getFullYear(), d0.getMonth(), d0.getDate() + diff))
    }
    case 'yearly':
      for (let i = 0; i < 8; i++) {
        const c = makeDay(d0.getFullYear() + i, start.getMonth(), start.getDate())
        if (c && c >= d0) return formatDate(c)
      }
      return null
    case 'monthly':
      for (let i = 0; i < 12; i++) {
        const y = d0.getFullYear() + Math.floor((d0.getMonth() + i) / 12)
        const m = (d0.getMonth() + i) % 12
        const c = makeDay(y, m, start.getDate())
        if (c && c >= d0) return formatDate(c)
      }
      return null
  }
}

/** "today", "tomorrow", "in 5 days", "in 2 months", "in 1 year"; null for a past day. */
export function relativeDay(today: Date, date: string): string | null {
  const d = parseDate(date)
  if (!d) return null
  const t = dayOf(today)
  if (d < t) return null
  const days = Math.round((d.getTime() - t.getTime()) / 86400000)
  if (days === 0) return 'today'
  if (days === 1) return 'tomorrow'
  let months = (d.getFullYear() - t.getFullYear()) * 12 + d.getMonth() - t.getMonth()
  const moved = new Date(t.getFullYear(), t.getMonth() + months, t.getDate())
  if (moved > d) months -= 1
  if (months < 1) return `in ${days} days`
  if (months < 12) return `in ${months} month${months === 1 ? '' : 's'}`
  const years = Math.floor(months / 12)
  return `in ${years} year${years === 1 ? '' : 's'}`
}

// ---------------------------------------------------------------------------------------------
// Entry families

export interface MapPin {
  id: string
  x: number
  y: number
  color: string
  createdAt: number
}
export interface Vote {
  clientId: string
  selectedOptions: number[]
}
export interface TodoItem {
  id: string
  text: string
  done: boolean
  createdAt: number
  checkedBy?: string
}
export interface Slot {
  id: string
  label: string
  when: string
  places: number
  createdAt: number
}
export interface Claim {
  id: string
  slotId: string
  name: string
  at: number
  by: string
  contactId?: string
}

interface Family<E> {
  field: string
  prefix: string
  read(value: Record<string, unknown>, id: string): E | null
  store(entry: E): Record<string, unknown>
  idOf(entry: E): string
}

const pinFamily: Family<MapPin> = {
  field: 'pins',
  prefix: 'pin:',
  read(v, id) {
    if (!isNum(v.x) || !isNum(v.y) || v.x < 0 || v.x > 1 || v.y < 0 || v.y > 1) return null
    return { id, x: v.x, y: v.y, color: str(v.color, DEFAULT_COLOUR), createdAt: num(v.createdAt, 0) }
  },
  store: (e) => ({
    id: e.id,
    x: Math.min(1, Math.max(0, e.x)),
    y: Math.min(1, Math.max(0, e.y)),
    color: e.color,
    createdAt: e.createdAt,
  }),
  idOf: (e) => e.id,
}
const itemFamily: Family<TodoItem> = {
  field: 'items',
  prefix: 'item:',
  read(v, id) {
    if (typeof v.text !== 'string') return null
    const item: TodoItem = { id, text: v.text, done: v.done === true, createdAt: num(v.createdAt, 0) }
    if (typeof v.checkedBy === 'string' && v.checkedBy !== '') item.checkedBy = v.checkedBy
    return item
  },
  store(e) {
    const o: Record<string, unknown> = { id: e.id, text: e.text, done: e.done, createdAt: e.createdAt }
    if (e.checkedBy) o.checkedBy = e.checkedBy
    return o
  },
  idOf: (e) => e.id,
}
const slotFamily: Family<Slot> = {
  field: 'slots',
  prefix: 'slot:',
  read(v, id) {
    if (typeof v.label !== 'string') return null
    return { id, label: v.label, when: str(v.when), places: clampPlaces(v.places), createdAt: num(v.createdAt, 0) }
  },
  store: (e) => ({ id: e.id, label: e.label, when: e.when, places: clampPlaces(e.places), createdAt: e.createdAt }),
  idOf: (e) => e.id,
}
const claimFamily: Family<Claim> = {
  field: 'claims',
  prefix: 'claim:',
  read(v, id) {
    if (typeof v.slotId !== 'string' || v.slotId === '') return null
    if (typeof v.name !== 'string' || v.name.trim() === '') return null
    const c: Claim = { id, slotId: v.slotId, name: v.name.trim(), at: num(v.at, 0), by: str(v.by) }
    if (typeof v.contactId === 'string' && v.contactId !== '') c.contactId = v.contactId
    return c
  },
  store(e) {
    const o: Record<string, unknown> = { id: e.id, slotId: e.slotId, name: e.name, at: e.at, by: e.by }
    if (e.contactId) o.contactId = e.contactId
    return o
  },
  idOf: (e) => e.id,
}

function readFamily<E>(raw: RawRecord, fam: Family<E>): E[] {
  const out: E[] = []
  for (const key of raw.keys()) {
    if (!key.startsWith(fam.prefix) || key.length === fam.prefix.length) continue
    const v = raw.get(key)
    if (!isObj(v)) continue
    const e = fam.read(v, key.slice(fam.prefix.length))
    if (e) out.push(e)
  }
  return out
}

/** A selection kept to integers in [0, n) without duplicates, in first-seen order. */
export function cleanSelection(v: unknown, n: number): number[] {
  if (!Array.isArray(v)) return []
  const out: number[] = []
  for (const i of v) if (Number.isInteger(i) && i >= 0 && i < n && !out.includes(i)) out.push(i)
  return out
}

function readVotes(raw: RawRecord, optionCount: number): Vote[] {
  const votes = new Map<string, number[]>()
  const retired = raw.get('votes')
  const retiredList = Array.isArray(retired) ? retired : isObj(retired) ? Object.values(retired) : []
  for (const v of retiredList) {
    if (!isObj(v) || typeof v.clientId !== 'string' || v.clientId === '') continue
    const sel = cleanSelection(v.selectedOptions, optionCount)
    if (sel.length > 0) votes.set(v.clientId, sel)
  }
  for (const key of raw.keys()) {
    if (!key.startsWith('vote:')) continue
    const user = key.slice(5)
    if (user === '') continue
    const v = raw.get(key)
    const sel = isObj(v) ? cleanSelection(v.selectedOptions, optionCount) : []
    if (sel.length > 0) votes.set(user, sel)
    else votes.delete(user)
  }
  return [...votes].map(([clientId, selectedOptions]) => ({ clientId, selectedOptions }))
}

// ---------------------------------------------------------------------------------------------
// Records

/** What the reader needs of a stored record: a Y.Map, or a plain Map in tests. */
export interface RawRecord {
  get(key: string): unknown
  keys(): IterableIterator<string>
}

export interface BoardObject {
  id: string
  type: Kind
  x: number
  y: number
  width: number
  height: number
  content: string
  rotation: number
  scaleX: number
  scaleY: number
  zIndex: number
  createdAt: Date
  updatedAt: Date
  // kind fields (present according to the kind)
  [field: string]: unknown
}

type FieldRule =
  | { key: string; plain: (v: unknown) => unknown; def: () => unknown }
  | { key: string; optional: (v: unknown) => unknown }
  | { key: string; family: Family<any> }
  | { key: 'votes'; votes: true }

const plain = (key: string, read: (v: unknown, d: unknown) => unknown, d: unknown): FieldRule => ({
  key,
  plain: (v) => read(v, d),
  def: () => (Array.isArray(d) ? [...d] : isObj(d) ? { ...d } : d),
})
const optionalString = (key: string): FieldRule => ({ key, optional: (v) => (typeof v === 'string' ? v : undefined) })
const rNum = (v: unknown, d: unknown) => num(v, d as number)
const rStr = (v: unknown, d: unknown) => str(v, d as string)
const rBool = (v: unknown, d: unknown) => (typeof v === 'boolean' ? v : d)
const rEnum = (list: readonly string[]) => (v: unknown, d: unknown) => oneOf(v, list, d as string)
const mediaKeys = (): FieldRule[] => [
  plain('filePath', rStr, ''),
  plain('originalWidth', rNum, 0),
  plain('originalHeight', rNum, 0),
  plain('aspectRatio', rNum, 0),
]
const folderKeys = (): FieldRule[] => [plain('folderId', rStr, ''), plain('name', rStr, ''), plain('color', rStr, DEFAULT_COLOUR)]

export const kindFields: Readonly<Record<Kind, readonly FieldRule[]>> = {
  text: [
    plain('fontSize', (v, d) => (isNum(v) ? (v === 14 ? 19 : v) : d), 19),
    plain('fontFamily', (v, d) => readFont(v, d as string), HANDWRITING_STACK),
    plain('textColor', rStr, INK_GRAPHITE),
    plain('frameStyle', rEnum(['sticky', 'card', 'evidence', 'polaroid']), 'sticky'),
    plain('autoResize', rBool, true),
    optionalString('heading'),
  ],
  label: [
    plain('fontSize', rNum, 26),
    plain('fontFamily', (v, d) => readFont(v, d as string), TYPEWRITER_STACK),
    plain('textColor', rStr, INK_GRAPHITE),
  ],
  image: [...mediaKeys(), plain('frameStyle', rEnum(['none', 'polaroid', 'evidence']), 'polaroid'), optionalString('caption')],
  video: [
    ...mediaKeys(),
    plain('duration', rNum, 0),
    plain('currentTime', rNum, 0),
    plain('volume', rNum, 1),
    plain('isPlaying', rBool, false),
    optionalString('thumbnailPath'),
    plain('frameStyle', rEnum(['screen', 'evidence']), 'screen'),
    optionalString('caption'),
  ],
  folder: folderKeys(),
  folderLink: folderKeys(),
  pinMap: [...mediaKeys(), plain('heading', rStr, ''), { key: 'pins', family: pinFamily }],
  document: [
    plain('filePath', rStr, ''),
    plain('fileName', rStr, ''),
    plain('mime', rStr, ''),
    plain('size', (v) => (isNum(v) && v >= 0 ? v : 0), 0),
    plain('heading', rStr, ''),
  ],
  poll: [
    plain('heading', rStr, 'New Poll'),
    plain('options', (v) => (Array.isArray(v) ? v.filter((o): o is string => typeof o === 'string') : []), []),
    plain('mode', rEnum(['single', 'multi']), 'single'),
    { key: 'votes', votes: true },
  ],
  todo: [plain('heading', rStr, 'To-Do'), { key: 'items', family: itemFamily }],
  signup: [plain('heading', rStr, ''), { key: 'slots', family: slotFamily }, { key: 'claims', family: claimFamily }],
  event: [
    plain('heading', rStr, ''),
    plain('eventType', (v) => readEventType(v), 'gathering'),
    plain('date', (v) => (isValidDate(v) ? v : ''), ''),
    plain('time', (v) => (isValidTime(v) ? v : ''), ''),
    plain('repeat', (v) => readRepeat(v), 'none'),
  ],
  contactCard: [plain('contactId', rStr, ''), plain('name', rStr, ''), plain('role', rStr, ''), plain('photoPath', rStr, '')],
}

const MEDIA_CONTENT: ReadonlySet<Kind> = new Set(['image', 'video', 'pinMap', 'document'])
export const COMMON_KEYS = ['x', 'y', 'width', 'height', 'content', 'rotation', 'scaleX', 'scaleY', 'zIndex'] as const

const toDate = (v: unknown, now: number) => new Date(isNum(v) ? v : now)

/** Builds the in-memory record from its stored map; never throws. */
export function readObject(id: string, raw: RawRecord | unknown, now: number = Date.now()): BoardObject {
  const r: RawRecord = isRaw(raw) ? raw : emptyRaw
  const type: Kind = isKind(r.get('type')) ? (r.get('type') as Kind) : 'text'
  const k = kindInfo[type]
  const obj: BoardObject = {
    id,
    type,
    x: num(r.get('x'), 0),
    y: num(r.get('y'), 0),
    width: k.fixedSize ? k.box.width : num(r.get('width'), k.box.width),
    height: k.fixedSize ? k.box.height : num(r.get('height'), k.box.height),
    content: str(r.get('content')),
    rotation: num(r.get('rotation'), 0),
    scaleX: num(r.get('scaleX'), 1),
    scaleY: num(r.get('scaleY'), 1),
    zIndex: num(r.get('zIndex'), 0),
    createdAt: toDate(r.get('createdAt'), now),
    updatedAt: toDate(r.get('updatedAt'), now),
  }
  for (const f of kindFields[type]) {
    if ('plain' in f) obj[f.key] = f.plain(r.get(f.key))
    else if ('optional' in f) {
      const v = f.optional(r.get(f.key))
      if (v !== undefined) obj[f.key] = v
    } else if ('family' in f) obj[f.key] = readFamily(r, f.family)
    else obj.votes = readVotes(r, (obj.options as string[]).length)
  }
  // finish: media records carry their URL under either key
  if (MEDIA_CONTENT.has(type)) {
    if (typeof r.get('filePath') !== 'string') obj.filePath = obj.content
    if (obj.content === '') obj.content = obj.filePath as string
  }
  return obj
}

const emptyRaw: RawRecord = { get: () => undefined, keys: () => [][Symbol.iterator]() }
function isRaw(v: unknown): v is RawRecord {
  return !!v && typeof (v as RawRecord).get === 'function' && typeof (v as RawRecord).keys === 'function'
}

/** Claims that sit on an existing slot of the sheet. */
export const sheetClaims = (o: BoardObject) => {
  const slots = new Set(((o.slots as Slot[]) ?? []).map((s) => s.id))
  return ((o.claims as Claim[]) ?? []).filter((c) => slots.has(c.slotId))
}

// ---------------------------------------------------------------------------------------------
// Threads

export interface BoardConnection {
  id: string
  sourceObjectId: string
  targetObjectId: string
  sourcePinId: string
  targetPinId: string
  style: ThreadStyle
  createdAt: Date
  updatedAt: Date
}

export function readConnection(id: string, raw: RawRecord | unknown, now: number = Date.now()): BoardConnection {
  const r: RawRecord = isRaw(raw) ? raw : emptyRaw
  return {
    id,
    sourceObjectId: str(r.get('sourceObjectId')),
    targetObjectId: str(r.get('targetObjectId')),
    sourcePinId: str(r.get('sourcePinId')),
    targetPinId: str(r.get('targetPinId')),
    style: oneOf(r.get('style'), threadStyles, 'red'),
    createdAt: toDate(r.get('createdAt'), now),
    updatedAt: toDate(r.get('updatedAt'), now),
  }
}

// ---------------------------------------------------------------------------------------------
// Stacking

/** `zOrder` without repeats, each id at its last occurrence. */
export function dedupeOrder(order: readonly unknown[]): string[] {
  const seen = new Set<string>()
  const out: string[] = []
  for (let i = order.length - 1; i >= 0; i--) {
    const id = order[i]
    if (typeof id !== 'string' || seen.has(id)) continue
    seen.add(id)
    out.push(id)
  }
  return out.reverse()
}

/** Back-to-front draw order; `objects` in the map's order. */
export function drawOrder(objects: readonly BoardObject[], zOrder: readonly unknown[]): BoardObject[] {
  let list: BoardObject[]
  if (zOrder.length === 0) {
    list = [...objects].sort((a, b) => a.zIndex - b.zIndex)
  } else {
    const byId = new Map(objects.map((o) => [o.id, o]))
    list = []
    const placed = new Set<string>()
    for (const id of dedupeOrder(zOrder)) {
      const o = byId.get(id)
      if (o) {
        list.push(o)
        placed.add(id)
      }
    }
    for (const o of objects) if (!placed.has(o.id)) list.push(o)
  }
  return [...list.filter((o) => flatKinds.has(o.type)), ...list.filter((o) => !flatKinds.has(o.type))]
}

// ---------------------------------------------------------------------------------------------
// Tilt

/** A small tilt from the record's id, the same on every device; rigid kinds stand straight. */
export function tiltFor(id: string, kind: Kind): number {
  if (rigidKinds.has(kind)) return 0
  const t = (((fnv1a(id) % 1000) / 999) * 2 - 1) * 1.5
  return Math.round(t * 100) / 100
}

// ---------------------------------------------------------------------------------------------
// Writing

export interface ObjectInput {
  id?: string
  type: Kind
  x?: number
  y?: number
  width?: number
  height?: number
  content?: string
  rotation?: number
  zIndex?: number
  createdAt?: number | Date
  updatedAt?: number | Date
  [field: string]: unknown
}

const ms = (v: unknown): unknown => (v instanceof Date ? v.getTime() : v)

function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true
  if (Array.isArray(a) && Array.isArray(b)) return a.length === b.length && a.every((x, i) => sameValue(x, b[i]))
  if (isObj(a) && isObj(b)) {
    const ka = Object.keys(a)
    const kb = Object.keys(b)
    return ka.length === kb.length && ka.every((k) => Object.hasOwn(b, k) && sameValue(a[k], b[k]))
  }
  return false
}

export const roots = (doc: Y.Doc) => ({
  objects: doc.getMap<Y.Map<unknown>>('objects'),
  connections: doc.getMap<Y.Map<unknown>>('connections'),
  zOrder: doc.getArray<string>('zOrder'),
})
export const noteFragmentName = (id: string) => `note:${id}`

/** Writes a new record in one transaction; gives its id. */
export function createObject(
  doc: Y.Doc,
  input: ObjectInput,
  origin: unknown,
  newId: () => string,
  now: number = Date.now(),
): string {
  const id = input.id ?? newId()
  const type: Kind = isKind(input.type) ? input.type : 'text'
  const k = kindInfo[type]
  const { objects, zOrder } = roots(doc)
  doc.transact(() => {
    const m = new Y.Map<unknown>()
    const set = (key: string, v: unknown) => m.set(key, v)
    set('type', type)
    set('x', isNum(input.x) ? input.x : 0)
    set('y', isNum(input.y) ? Math.max(0, input.y) : 0)
    set('width', isNum(input.width) ? input.width : k.box.width)
    set('height', isNum(input.height) ? input.height : k.box.height)
    const content = typeof input.content === 'string' ? input.content : ''
    set('content', content)
    set('rotation', isNum(input.rotation) ? input.rotation : 0)
    set('scaleX', 1)
    set('scaleY', 1)
    set('zIndex', isNum(input.zIndex) ? input.zIndex : zOrder.length)
    set('createdAt', isNum(ms(input.createdAt)) ? ms(input.createdAt) : now)
    set('updatedAt', isNum(ms(input.updatedAt)) ? ms(input.updatedAt) : now)
    for (const f of kindFields[type]) {
      const given = input[f.key]
      if ('plain' in f) {
        if (f.key === 'filePath') set('filePath', typeof given === 'string' ? given : content)
        else set(f.key, given !== undefined ? given : f.def())
      } else if ('optional' in f) {
        if (given !== undefined && given !== null) set(f.key, given)
      } else if ('family' in f) {
        for (const e of Array.isArray(given) ? given : []) set(f.family.prefix + f.family.idOf(e), f.family.store(e))
      } else {
        for (const v of Array.isArray(given) ? (given as Vote[]) : []) {
          if (typeof v.clientId === 'string') set(`vote:${v.clientId}`, { clientId: v.clientId, selectedOptions: [...v.selectedOptions] })
        }
        set('votes', isObj(input.retiredVotes) || Array.isArray(input.retiredVotes) ? input.retiredVotes : {})
      }
    }
    objects.set(id, m)
    if (type === 'text') doc.getXmlFragment(noteFragmentName(id))
    if (!zOrder.toArray().includes(id)) zOrder.push([id])
  }, origin)
  return id
}

export interface ObjectChange {
  id: string
  changes: Record<string, unknown>
}

function allowed(obj: BoardObject, key: string, changes: Record<string, unknown>): boolean {
  const k = kindInfo[obj.type]
  if (!kindFields[obj.type].some((f) => f.key === key)) return false
  if (k.readonly.includes(key)) return false
  // a poll's question set is frozen once anyone has voted
  if (obj.type === 'poll' && (key === 'options' || key === 'mode')) {
    void changes
    return (obj.votes as Vote[]).length === 0
  }
  return true
}

function writeFamily<E>(m: Y.Map<unknown>, fam: Family<E>, before: E[], after: unknown): boolean {
  if (!Array.isArray(after)) return false
  let wrote = false
  const old = new Map(before.map((e) => [fam.idOf(e), fam.store(e)]))
  const seen = new Set<string>()
  for (const e of after as E[]) {
    const id = fam.idOf(e)
    if (typeof id !== 'string' || id === '') continue
    seen.add(id)
    const stored = fam.store(e)
    if (!sameValue(old.get(id), stored)) {
      m.set(fam.prefix + id, stored)
      wrote = true
    }
  }
  for (const id of old.keys()) {
    if (!seen.has(id)) {
      m.set(fam.prefix + id, null)
      wrote = true
    }
  }
  return wrote
}

function writeVotes(m: Y.Map<unknown>, before: Vote[], after: unknown): boolean {
  if (!Array.isArray(after)) return false
  let wrote = false
  const old = new Map(before.map((v) => [v.clientId, v.selectedOptions]))
  const seen = new Set<string>()
  for (const v of after as Vote[]) {
    if (!v || typeof v.clientId !== 'string' || v.clientId === '') continue
    seen.add(v.clientId)
    const sel = Array.isArray(v.selectedOptions) ? [...v.selectedOptions] : []
    if (!sameValue(old.get(v.clientId), sel)) {
      m.set(`vote:${v.clientId}`, { clientId: v.clientId, selectedOptions: sel })
      wrote = true
    }
  }
  for (const id of old.keys()) {
    if (!seen.has(id)) {
      m.set(`vote:${id}`, null)
      wrote = true
    }
  }
  return wrote
}

/**
 * Writes only the keys that change, for every listed record, in one transaction; a record that
 * no longer exists is skipped. `updatedAt` moves once per record that changed.
 */
export function updateObjects(doc: Y.Doc, list: readonly ObjectChange[], origin: unknown, now: number = Date.now()): number {
  const { objects } = roots(doc)
  let changed = 0
  doc.transact(() => {
    for (const { id, changes } of list) {
      const m = objects.get(id)
      if (!(m instanceof Y.Map)) continue
      const obj = readObject(id, m, now)
      let wrote = false
      for (const [key, rawValue] of Object.entries(changes)) {
        let value = ms(rawValue)
        if ((COMMON_KEYS as readonly string[]).includes(key)) {
          if (key === 'content' ? typeof value !== 'string' : !isNum(value)) continue
          if (key === 'y') value = Math.max(0, value as number)
          if (m.get(key) !== value) {
            m.set(key, value)
            wrote = true
          }
          continue
        }
        if (!allowed(obj, key, changes)) continue
        const rule = kindFields[obj.type].find((f) => f.key === key)!
        if ('family' in rule) wrote = writeFamily(m, rule.family, obj[key] as unknown[], value) || wrote
        else if ('votes' in rule) wrote = writeVotes(m, obj.votes as Vote[], value) || wrote
        else if ('optional' in rule) {
          if (value === undefined || value === null) {
            if (m.has(key)) {
              m.delete(key)
              wrote = true
            }
          } else if (!sameValue(obj[key], value)) {
            m.set(key, value)
            wrote = true
          }
        } else if (!sameValue(obj[key], value)) {
          m.set(key, value)
          wrote = true
        }
      }
      if (wrote) {
        m.set('updatedAt', now)
        changed++
      }
    }
  }, origin)
  return changed
}

/** Deletes records with their threads and their places in the order; note bodies stay. */
export function deleteObjects(doc: Y.Doc, ids: readonly string[], origin: unknown): void {
  const { objects, connections, zOrder } = roots(doc)
  const gone = new Set(ids)
  doc.transact(() => {
    for (const id of ids) objects.delete(id)
    for (const [cid, c] of [...connections.entries()]) {
      const t = readConnection(cid, c)
      if (gone.has(t.sourceObjectId) || gone.has(t.targetObjectId)) connections.delete(cid)
    }
    const arr = zOrder.toArray()
    for (let i = arr.length - 1; i >= 0; i--) if (gone.has(arr[i]!)) zOrder.delete(i, 1)
  }, origin)
}

/** Removes one pin of a pin map and every thread tied to it. */
export function deleteMapPin(doc: Y.Doc, mapId: string, pinId: string, origin: unknown, now: number = Date.now()): void {
  const { objects, connections } = roots(doc)
  doc.transact(() => {
    const m = objects.get(mapId)
    if (!(m instanceof Y.Map) || !m.has(`pin:${pinId}`)) return
    m.set(`pin:${pinId}`, null)
    m.set('updatedAt', now)
    for (const [cid, c] of [...connections.entries()]) {
      const t = readConnection(cid, c)
      if ((t.sourceObjectId === mapId && t.sourcePinId === pinId) || (t.targetObjectId === mapId && t.targetPinId === pinId)) {
        connections.delete(cid)
      }
    }
  }, origin)
}

/** Moves a record to the top of the stack (only when present and not already there). */
export function bringToFront(doc: Y.Doc, id: string, origin: unknown): boolean {
  const { objects, zOrder } = roots(doc)
  if (!objects.has(id)) return false
  const arr = zOrder.toArray()
  if (arr.length > 0 && arr[arr.length - 1] === id && arr.indexOf(id) === arr.length - 1) return false
  doc.transact(() => {
    for (let i = arr.length - 1; i >= 0; i--) if (arr[i] === id) zOrder.delete(i, 1)
    zOrder.push([id])
  }, origin)
  return true
}

export interface ConnectionInput {
  sourceObjectId: string
  targetObjectId: string
  sourcePinId: string
  targetPinId: string
  style?: ThreadStyle
}

export function createConnection(
  doc: Y.Doc,
  input: ConnectionInput,
  origin: unknown,
  newId: () => string,
  now: number = Date.now(),
): string {
  const id = newId()
  const { connections } = roots(doc)
  doc.transact(() => {
    const m = new Y.Map<unknown>()
    m.set('sourceObjectId', input.sourceObjectId)
    m.set('targetObjectId', input.targetObjectId)
    m.set('sourcePinId', input.sourcePinId)
    m.set('targetPinId', input.targetPinId)
    m.set('style', oneOf(input.style, threadStyles, 'red'))
    m.set('createdAt', now)
    m.set('updatedAt', now)
    connections.set(id, m)
  }, origin)
  return id
}

export function updateConnection(
  doc: Y.Doc,
  id: string,
  changes: Partial<Record<keyof BoardConnection, unknown>>,
  origin: unknown,
  now: number = Date.now(),
): boolean {
  const m = roots(doc).connections.get(id)
  if (!(m instanceof Y.Map)) return false
  doc.transact(() => {
    for (const [key, v] of Object.entries(changes)) {
      if (key === 'id' || key === 'createdAt') continue
      m.set(key, ms(v))
    }
    m.set('updatedAt', now)
  }, origin)
  return true
}

export function deleteConnections(doc: Y.Doc, ids: readonly string[], origin: unknown): void {
  const { connections } = roots(doc)
  doc.transact(() => {
    for (const id of ids) connections.delete(id)
  }, origin)
}

/**
 * Writes the board's own case-file card: made at its fixed place, or moved back there with the
 * case file's current id, name and colour.
 */
export function refreshFolderCard(
  doc: Y.Doc,
  folder: { id: string; name: string; color: string },
  origin: unknown,
  now: number = Date.now(),
): string {
  const id = `folder-${folder.id}`
  const place = { x: 120, y: 360, width: 280, height: 190 }
  if (roots(doc).objects.has(id)) {
    updateObjects(doc, [{ id, changes: { ...place, folderId: folder.id, name: folder.name, color: folder.color } }], origin, now)
  } else {
    createObject(doc, { id, type: 'folder', ...place, folderId: folder.id, name: folder.name, color: folder.color }, origin, () => id, now)
  }
  return id
}

export const isFolderCard = (o: { id: string; type: string }) => o.type === 'folder' && o.id.startsWith('folder-')

// ---------------------------------------------------------------------------------------------
// Snapping and the ceiling

export const snap = (v: number, grid = GRID) => Math.round(v / grid) * grid
export const snapPoint = (p: { x: number; y: number }, grid = GRID) => ({ x: snap(p.x, grid), y: Math.max(0, snap(p.y, grid)) })
