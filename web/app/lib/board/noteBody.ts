// Reading a note's rich-text body for drawing without an editor: the fragment becomes a small
// tree of known nodes and marked text runs, each run with its offset in the body's plain text
// (the text search sees), so highlights can be placed run by run. Nothing here builds HTML.
import * as Y from 'yjs'

export type NoteNode =
  | { kind: 'element'; type: string; attrs: Record<string, unknown>; children: NoteNode[] }
  | { kind: 'text'; text: string; marks: Record<string, unknown>; start: number }

/** Link schemes a note may open; anything else (javascript:, data:, schemeless text) stays text. */
const LINK_SCHEMES = new Set(['http:', 'https:', 'mailto:', 'tel:'])

/** The address a link mark may carry, or null when it must show as plain text. */
export function safeHref(href: unknown): string | null {
  if (typeof href !== 'string') return null
  const text = href.trim()
  // the scheme must be spelled out: a relative or schemeless address is not a link
  const m = /^([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(text)
  if (!m) return null
  try {
    const u = new URL(text)
    return LINK_SCHEMES.has(u.protocol) && m[1]!.toLowerCase() + ':' === u.protocol ? text : null
  } catch {
    return null
  }
}

/** The note body's plain text: every run in order, a line break after every element. */
export function readNote(frag: Y.XmlFragment): { nodes: NoteNode[]; text: string } {
  let offset = 0
  const parts: string[] = []
  const walk = (n: Y.XmlElement | Y.XmlText | Y.XmlFragment | Y.XmlHook): NoteNode[] => {
    if (n instanceof Y.XmlText) {
      const out: NoteNode[] = []
      for (const d of n.toDelta() as Array<{ insert?: unknown; attributes?: Record<string, unknown> }>) {
        if (typeof d.insert !== 'string') continue
        out.push({ kind: 'text', text: d.insert, marks: d.attributes ?? {}, start: offset })
        parts.push(d.insert)
        offset += d.insert.length
      }
      return out
    }
    if (n instanceof Y.XmlElement) {
      const children = (n.toArray() as Array<Y.XmlElement | Y.XmlText>).flatMap(walk)
      parts.push('\n')
      offset += 1
      return [{ kind: 'element', type: n.nodeName, attrs: n.getAttributes() as Record<string, unknown>, children }]
    }
    if (n instanceof Y.XmlFragment) return (n.toArray() as Array<Y.XmlElement | Y.XmlText>).flatMap(walk)
    return []
  }
  const nodes = walk(frag)
  return { nodes, text: parts.join('') }
}

/** Whether a body's text is blank once markup is gone. */
export const isBlankBody = (text: string) => text.trim() === ''

const levenshtein = (a: string, b: string): number => {
  const row = Array.from({ length: b.length + 1 }, (_, i) => i)
  for (let i = 1; i <= a.length; i++) {
    let prev = row[0]!
    row[0] = i
    for (let j = 1; j <= b.length; j++) {
      const cur = row[j]!
      row[j] = Math.min(row[j]! + 1, row[j - 1]! + 1, prev + (a[i - 1] === b[j - 1] ? 0 : 1))
      prev = cur
    }
  }
  return row[b.length]!
}

/**
 * The ranges of `text` to highlight for `query` (trimmed, at least 2 characters): every
 * case-insensitive occurrence; when there is none and `fuzzy` is set (the record matched on a
 * misspelling), the words within a letter or two of the query instead.
 */
export function highlightRanges(text: string, query: string, fuzzy = false): Array<[number, number]> {
  const q = query.trim().toLowerCase()
  if (q.length < 2) return []
  const lower = text.toLowerCase()
  const out: Array<[number, number]> = []
  for (let i = lower.indexOf(q); i !== -1; i = lower.indexOf(q, i + q.length)) out.push([i, i + q.length])
  if (out.length > 0 || !fuzzy) return out
  const allowed = Math.max(1, Math.floor(q.length * 0.35))
  for (const m of lower.matchAll(/[\p{L}\p{N}]+/gu)) {
    const w = m[0]
    if (Math.abs(w.length - q.length) <= allowed && levenshtein(w, q) <= allowed) out.push([m.index!, m.index! + w.length])
  }
  return out
}

/** Splits a run starting at `start` into plain and highlighted pieces. */
export function splitRun(text: string, start: number, ranges: ReadonlyArray<[number, number]>): Array<{ text: string; hit: boolean }> {
  const pieces: Array<{ text: string; hit: boolean }> = []
  let at = 0
  for (const [a, b] of ranges) {
    const from = Math.max(a - start, at)
    const to = Math.min(b - start, text.length)
    if (to <= from) continue
    if (from > at) pieces.push({ text: text.slice(at, from), hit: false })
    pieces.push({ text: text.slice(from, to), hit: true })
    at = to
  }
  if (at < text.length) pieces.push({ text: text.slice(at), hit: false })
  return pieces
}
