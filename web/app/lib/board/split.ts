// Moving a selection of records to a new case file: which records and threads go, where the two
// link cards sit, which crossing threads fold into one, and the new board's whole first document.
// Pure: the caller reads the open board and applies the plan.
import * as Y from 'yjs'
import {
  DEFAULT_COLOUR,
  isFolderCard,
  noteFragmentName,
  refreshFolderCard,
  roots,
  createObject,
  snapPoint,
  tiltFor,
  type BoardConnection,
  type BoardObject,
} from './schema'
import { nearerPin, pinPoint, toBoardFrame, type PinnedRecord, type Point } from './threads'

export const LINK_CARD = { width: 240, height: 160 } as const
/** Where the moved records' top-left corner lands on the new board: right of its case-file card. */
export const MOVED_ORIGIN: Point = { x: 560, y: 360 }
/** The back link card's place on the new board: below its case-file card. */
export const BACK_LINK_AT: Point = { x: 120, y: 610 }
export const SEED_ID_LENGTH = 10
const OFFSET_STEP = 20

type End = 'source' | 'target'

export interface CrossingThread {
  id: string
  /** which end of the thread sits on a moved record */
  moving: End
}

export interface NewEnd {
  thread: string
  end: End
  objectId: string
  pinId: string
}

export interface SplitPlan {
  moved: string[]
  internal: string[]
  crossing: CrossingThread[]
  here: { link: Point; rewire: NewEnd[]; collapse: string[] }
  there: { backLink: Point | null; offset: Point; rewire: NewEnd[]; collapse: string[] }
}

export interface SplitSource {
  /** the records in the map's order */
  objects: readonly BoardObject[]
  connections: readonly BoardConnection[]
  zOrder: readonly string[]
}

export interface PlanInput {
  selected: readonly string[]
  linkId: string
  backLinkId: string
  /** where the link card goes on this board; else centred on the moved records */
  at?: Point | null
}

const other = (e: End): End => (e === 'source' ? 'target' : 'source')
const endId = (t: BoardConnection, e: End) => (e === 'source' ? t.sourceObjectId : t.targetObjectId)
const endPin = (t: BoardConnection, e: End) => (e === 'source' ? t.sourcePinId : t.targetPinId)
const roundTo = (v: number, step: number) => Math.round(v / step) * step + 0

/** Where a thread's end sits: the map pin of a pin map, else the record's centre. */
function endPoint(o: BoardObject, pinId: string): Point {
  if (o.type === 'pinMap') {
    const p = pinPoint(o as PinnedRecord, pinId)
    if (p) return p
  }
  return toBoardFrame(o as PinnedRecord, { x: o.width / 2, y: o.height / 2 })
}

const endKey = (o: BoardObject | undefined, t: BoardConnection, e: End) =>
  o?.type === 'pinMap' ? `${endId(t, e)}\u0000${endPin(t, e)}` : endId(t, e)

/** In each group of threads (same end, same material) the oldest stays; gives the others. */
function collapsing(threads: readonly BoardConnection[], key: (t: BoardConnection) => string): Set<string> {
  const groups = new Map<string, BoardConnection[]>()
  for (const t of threads) {
    const k = `${key(t)}\u0000${t.style}`
    const g = groups.get(k)
    if (g) g.push(t)
    else groups.set(k, [t])
  }
  const out = new Set<string>()
  for (const g of groups.values()) {
    const sorted = [...g].sort((a, b) => a.createdAt.getTime() - b.createdAt.getTime() || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0))
    for (const t of sorted.slice(1)) out.add(t.id)
  }
  return out
}

function linkRecord(id: string, at: Point): PinnedRecord {
  return { id, type: 'folderLink', x: at.x, y: at.y, ...LINK_CARD, scaleX: 1, scaleY: 1, rotation: tiltFor(id, 'folderLink') }
}

/** Plans the move of the selected records; null when fewer than two of them can move. */
export function planMove(source: SplitSource, input: PlanInput): SplitPlan | null {
  const byId = new Map(source.objects.map((o) => [o.id, o]))
  const chosen = new Set(input.selected.filter((id) => byId.has(id) && !isFolderCard(byId.get(id)!)))
  const moved: string[] = []
  for (const id of source.zOrder) if (chosen.has(id) && !moved.includes(id)) moved.push(id)
  for (const o of source.objects) if (chosen.has(o.id) && !moved.includes(o.id)) moved.push(o.id)
  if (moved.length < 2) return null
  const movedSet = new Set(moved)

  const internal: string[] = []
  const crossingThreads: Array<BoardConnection & { moving: End }> = []
  for (const t of source.connections) {
    const s = movedSet.has(t.sourceObjectId)
    const d = movedSet.has(t.targetObjectId)
    if (s && d) internal.push(t.id)
    else if (s && byId.has(t.targetObjectId)) crossingThreads.push({ ...t, moving: 'source' })
    else if (d && byId.has(t.sourceObjectId)) crossingThreads.push({ ...t, moving: 'target' })
  }

  let minX = Infinity
  let minY = Infinity
  let maxX = -Infinity
  let maxY = -Infinity
  for (const id of moved) {
    const o = byId.get(id)!
    minX = Math.min(minX, o.x)
    minY = Math.min(minY, o.y)
    maxX = Math.max(maxX, o.x + o.width * (o.scaleX || 1))
    maxY = Math.max(maxY, o.y + o.height * (o.scaleY || 1))
  }
  const link = snapPoint(
    input.at ?? { x: (minX + maxX) / 2 - LINK_CARD.width / 2, y: (minY + maxY) / 2 - LINK_CARD.height / 2 },
  )
  const offset = { x: roundTo(MOVED_ORIGIN.x - minX, OFFSET_STEP), y: roundTo(MOVED_ORIGIN.y - minY, OFFSET_STEP) }
  const backLink = crossingThreads.length > 0 ? { ...BACK_LINK_AT } : null

  const collapseHere = collapsing(crossingThreads, (t) => endKey(byId.get(endId(t, other(t.moving))), t, other(t.moving)))
  const collapseThere = collapsing(crossingThreads, (t) => endKey(byId.get(endId(t, t.moving)), t, t.moving))

  const hereCard = linkRecord(input.linkId, link)
  const thereCard = backLink ? linkRecord(input.backLinkId, backLink) : null
  const rewireHere: NewEnd[] = []
  const rewireThere: NewEnd[] = []
  for (const t of crossingThreads) {
    const stay = other(t.moving)
    if (!collapseHere.has(t.id)) {
      const toward = endPoint(byId.get(endId(t, stay))!, endPin(t, stay))
      rewireHere.push({ thread: t.id, end: t.moving, objectId: input.linkId, pinId: nearerPin(hereCard, toward)! })
    }
    if (thereCard && !collapseThere.has(t.id)) {
      const p = endPoint(byId.get(endId(t, t.moving))!, endPin(t, t.moving))
      const toward = { x: p.x + offset.x, y: p.y + offset.y }
      rewireThere.push({ thread: t.id, end: stay, objectId: input.backLinkId, pinId: nearerPin(thereCard, toward)! })
    }
  }

  return {
    moved,
    internal,
    crossing: crossingThreads.map((t) => ({ id: t.id, moving: t.moving })),
    here: { link, rewire: rewireHere, collapse: [...collapseHere] },
    there: { backLink, offset, rewire: rewireThere, collapse: [...collapseThere] },
  }
}

// ---------------------------------------------------------------------------------------------
// The new board's document

const MEDIA_URL = /^\/media\/folders\/([0-9a-z]{1,64})\/(images|videos|files)\/([0-9a-z]{1,64})(?=$|[?#])/

/** A case file's media URL under another case file, with its query kept; null for any other text. */
export function rewriteMediaUrl(url: string, folderId: string): { url: string; source: string } | null {
  const m = MEDIA_URL.exec(url)
  if (!m) return null
  const rest = url.slice(m[0].length)
  return { url: `/media/folders/${folderId}/${m[2]}/${m[3]}${rest}`, source: m[0] }
}

const isPlainObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && Object.getPrototypeOf(v) === Object.prototype

function copyValue(v: unknown, folderId: string, media: Set<string>): unknown {
  if (typeof v === 'string') {
    const r = rewriteMediaUrl(v, folderId)
    if (!r) return v
    media.add(r.source)
    return r.url
  }
  if (v instanceof Y.AbstractType) return v.clone()
  if (v instanceof Uint8Array) return new Uint8Array(v)
  if (Array.isArray(v)) return v.map((x) => copyValue(x, folderId, media))
  if (isPlainObject(v)) return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, copyValue(x, folderId, media)]))
  return v
}

export interface CaseFileFacts {
  id: string
  name: string
  color: string
}

export interface SeedInput {
  plan: SplitPlan
  /** the open board's document, read only */
  doc: Y.Doc
  folder: CaseFileFacts
  /** the open board's case file, for the back link card */
  back: CaseFileFacts
  backLinkId: string
}

export interface SeedDoc {
  update: Uint8Array
  media: string[]
}

/** The back link's name and colour: from the cabinet's list, else this board's card, else defaults. */
export function backFacts(
  boardId: string,
  listed: { name: string; color: string } | null | undefined,
  card: BoardObject | null | undefined,
): CaseFileFacts {
  if (listed) return { id: boardId, name: listed.name, color: listed.color }
  if (card) return { id: boardId, name: String(card.name ?? '') || 'Untitled', color: String(card.color ?? '') || DEFAULT_COLOUR }
  return { id: boardId, name: 'Untitled', color: DEFAULT_COLOUR }
}

/** Builds the new board's first content as one update, with the media files it needs copied. */
export function buildSeedDoc(input: SeedInput): SeedDoc {
  const { plan, doc, folder } = input
  const src = roots(doc)
  const seed = new Y.Doc()
  const media = new Set<string>()
  try {
    const dst = roots(seed)
    seed.transact(() => {
      // made first, so its zIndex is 0
      const card = refreshFolderCard(seed, folder, null)
      if (plan.there.backLink) {
        createObject(
          seed,
          {
            id: input.backLinkId,
            type: 'folderLink',
            ...plan.there.backLink,
            ...LINK_CARD,
            rotation: tiltFor(input.backLinkId, 'folderLink'),
            zIndex: 1,
            folderId: input.back.id,
            name: input.back.name,
            color: input.back.color,
          },
          null,
          () => input.backLinkId,
        )
      }
      for (const id of plan.moved) {
        const from = src.objects.get(id)
        if (!(from instanceof Y.Map)) continue
        const m = new Y.Map<unknown>()
        for (const [k, v] of from.entries()) {
          if (k === 'x' && typeof v === 'number') m.set(k, v + plan.there.offset.x)
          else if (k === 'y' && typeof v === 'number') m.set(k, v + plan.there.offset.y)
          else m.set(k, copyValue(v, folder.id, media))
        }
        dst.objects.set(id, m)
        if (from.get('type') === 'text') {
          const body = doc.getXmlFragment(noteFragmentName(id))
          const copy = seed.getXmlFragment(noteFragmentName(id))
          const children = body.toArray().map((c) => (c as Y.XmlElement | Y.XmlText).clone())
          if (children.length > 0) copy.insert(0, children)
        }
      }
      const rewired = new Map(plan.there.rewire.map((r) => [r.thread, r]))
      const collapsed = new Set(plan.there.collapse)
      const threads = [...plan.internal, ...plan.crossing.filter((c) => !collapsed.has(c.id)).map((c) => c.id)]
      for (const id of threads) {
        const from = src.connections.get(id)
        if (!(from instanceof Y.Map)) continue
        const m = new Y.Map<unknown>()
        for (const [k, v] of from.entries()) m.set(k, copyValue(v, folder.id, media))
        const r = rewired.get(id)
        if (r) {
          m.set(r.end === 'source' ? 'sourceObjectId' : 'targetObjectId', r.objectId)
          m.set(r.end === 'source' ? 'sourcePinId' : 'targetPinId', r.pinId)
        }
        dst.connections.set(id, m)
      }
      dst.zOrder.delete(0, dst.zOrder.length)
      dst.zOrder.push([card, ...(plan.there.backLink ? [input.backLinkId] : []), ...plan.moved.filter((id) => dst.objects.has(id))])
    })
    return { update: Y.encodeStateAsUpdate(seed), media: [...media] }
  } finally {
    seed.destroy()
  }
}

// ---------------------------------------------------------------------------------------------
// The new case file's id

const ID_ALPHABET = '0123456789abcdefghijklmnopqrstuvwxyz'

/**
 * A case-file id from random bytes: one character per byte, the byte mod 36, with 252..255
 * passed over so every character is equally likely. Null when the bytes run out first.
 */
export function seedId(bytes: ArrayLike<number>): string | null {
  let out = ''
  for (let i = 0; i < bytes.length && out.length < SEED_ID_LENGTH; i++) {
    const b = bytes[i]! & 0xff
    if (b >= 252) continue
    out += ID_ALPHABET[b % 36]
  }
  return out.length === SEED_ID_LENGTH ? out : null
}

export function newSeedId(random: (n: number) => Uint8Array = (n) => crypto.getRandomValues(new Uint8Array(n))): string {
  for (;;) {
    const id = seedId(random(32))
    if (id) return id
  }
}
