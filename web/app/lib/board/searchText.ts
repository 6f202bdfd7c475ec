// The text the board search sees of each record: the strings its kind offers, joined by blanks,
// white space collapsed.
import { eventKinds, sheetClaims, type BoardObject, type Slot, type TodoItem } from './schema'

/** The file name in a media URL: the last segment of its path, before any query, decoded. */
export function fileNameOf(url: unknown): string {
  if (typeof url !== 'string' || !url) return ''
  const path = url.split(/[?#]/)[0]!
  const last = path.split('/').pop() ?? ''
  try {
    return decodeURIComponent(last)
  } catch {
    return last
  }
}

const str = (v: unknown) => (typeof v === 'string' ? v : '')
const list = <T>(v: unknown) => (Array.isArray(v) ? (v as T[]) : [])

/** The strings of a record that the search matches, by kind; `noteText` is a note's body. */
function strings(o: BoardObject, noteText: string): string[] {
  const file = str(o.filePath) || str(o.content)
  switch (o.type) {
    case 'text':
      return [str(o.heading), noteText]
    case 'label':
      return [str(o.content)]
    case 'image':
      return [fileNameOf(file), str(o.filePath), str(o.content), str(o.caption)]
    case 'video':
      return [fileNameOf(file), fileNameOf(o.thumbnailPath), str(o.filePath), str(o.content), str(o.thumbnailPath), str(o.caption)]
    case 'folder':
    case 'folderLink':
      return [str(o.name), str(o.folderId), str(o.content)]
    case 'contactCard':
      return [str(o.name), str(o.role)]
    case 'poll':
      return [str(o.heading), ...list<unknown>(o.options).map(str)]
    case 'todo':
      return [str(o.heading), ...list<TodoItem>(o.items).map((t) => str(t.text))]
    case 'event':
      return [str(o.heading), str(o.content), str(o.date), eventKinds.find((k) => k.value === o.eventType)?.label ?? '']
    case 'signup':
      return [str(o.heading), ...list<Slot>(o.slots).flatMap((s) => [str(s.label), str(s.when)]), ...sheetClaims(o).map((c) => str(c.name))]
    case 'document':
      return [str(o.heading), str(o.fileName), str(o.filePath)]
    case 'pinMap':
      return [str(o.heading), fileNameOf(file), str(o.filePath)]
  }
}

export function searchText(o: BoardObject, noteText = ''): string {
  return strings(o, noteText)
    .filter((s) => s.trim() !== '')
    .join(' ')
    .replace(/\s+/g, ' ')
    .trim()
}
