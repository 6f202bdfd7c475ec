// Board media, the pure part: what kind a file is, how it is picked, where a stored file lives,
// how a picture's frame and proportions work, what an upload failure says, and a document's
// stamp, size and address. No I/O here.
import { isCaseFileId, type BoardObject, type Kind } from './schema'

export type PickKind = 'image' | 'video' | 'document'
export type MediaKind = 'image' | 'video' | 'document'

export interface PickRule {
  accept: string
  title: string
  filterName: string
  extensions: readonly string[]
}

export const pickTable: Readonly<Record<PickKind, PickRule>> = {
  image: { accept: 'image/*', title: 'Select Image', filterName: 'Image Files', extensions: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg'] },
  video: { accept: 'video/*', title: 'Select Video', filterName: 'Video Files', extensions: ['mp4', 'webm', 'ogg', 'mov', 'avi', 'mkv'] },
  document: {
    accept: '',
    title: 'Select Document',
    filterName: 'Documents',
    extensions: ['pdf', 'txt', 'md', 'rtf', 'csv', 'doc', 'docx', 'odt', 'xls', 'xlsx', 'ods', 'ppt', 'pptx', 'odp', 'zip'],
  },
}

/** The pick of a kind that needs a file, or null. */
export const pickOf = (kind: Kind): PickKind | null =>
  kind === 'image' || kind === 'pinMap' ? 'image' : kind === 'video' ? 'video' : kind === 'document' ? 'document' : null

/** The extension after the last dot (not a leading one), lower-cased; '' when none. */
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.')
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : ''
}

/** The kind of a dropped, pasted or chosen file, by its MIME type, else by its extension. */
export function fileKind(name: string, mime: string): MediaKind {
  const type = mime.trim().toLowerCase()
  if (type.startsWith('video/')) return 'video'
  if (type.startsWith('image/')) return 'image'
  if (type && type !== 'application/octet-stream') return 'document'
  const ext = extensionOf(name)
  if (pickTable.video.extensions.includes(ext)) return 'video'
  if (pickTable.image.extensions.includes(ext)) return 'image'
  return 'document'
}

/** Why the document button refuses a file, or null when it takes it. */
export function documentRefusal(name: string, mime: string): string | null {
  const kind = fileKind(name, mime)
  if (kind === 'image') return 'That file is an image. Place it with ADD IMAGE.'
  if (kind === 'video') return 'That file is a video. Place it with ADD VIDEO.'
  return null
}

/** A desktop path as the dialog gives it: `file://` URLs decoded, `/C:` becomes `C:`. */
export function desktopPath(path: string): string {
  let p = path
  if (/^file:\/\//i.test(p)) {
    p = p.replace(/^file:\/\/(localhost)?/i, '')
    try {
      p = decodeURIComponent(p)
    } catch {
      // a stray % stays as typed
    }
  }
  return p.replace(/^\/([A-Za-z]:)/, '$1')
}

/** The file name of a path: the part after the last slash or backslash. */
export const baseName = (path: string) => path.split(/[\\/]/).pop() ?? ''

/** The media URL of a stored file; `folderId` null is the index's store. */
export function mediaUrl(folderId: string | null, kind: string, id: string): string {
  const e = encodeURIComponent
  return folderId === null ? `/media/index/${e(kind)}/${e(id)}` : `/media/folders/${e(folderId)}/${e(kind)}/${e(id)}`
}

/** The stored file a record shows: `content`, else `filePath`. */
export const mediaOf = (o: BoardObject): string => (typeof o.content === 'string' && o.content ? o.content : typeof o.filePath === 'string' ? o.filePath : '')

/**
 * The address to load a media URL from, or null when it must show nothing: only the host's own
 * media (and data: or blob: URLs the page made) are shown, since any device can write a record's
 * or a card's path; in the desktop window they go to the host's base address. The index's
 * photographs carry "v=2", so a browser drops renditions it cached before they were regenerated.
 */
export function displayUrl(url: string, desktopBase: string | null = null): string | null {
  if (/^(data|blob):/i.test(url)) return url
  if (!url.startsWith('/media/')) return null
  const versioned = url.startsWith('/media/index/') ? `${url}${url.includes('?') ? '&' : '?'}v=2` : url
  return desktopBase ? `${desktopBase.replace(/\/+$/, '')}${versioned}` : versioned
}

export interface Insets {
  top: number
  right: number
  bottom: number
  left: number
}

/** The insets between a picture record's box and its picture, by frame style. */
export function frameInsets(frameStyle: string): Insets {
  if (frameStyle === 'evidence') return { top: 30, right: 10, bottom: 10, left: 10 }
  if (frameStyle === 'polaroid') return { top: 28, right: 8, bottom: 32, left: 8 }
  return { top: 28, right: 8, bottom: 8, left: 8 }
}

export const mapMargin = (width: number) => 0.018 * width

type Box = { width: number; height: number }
type Spot = { x: number; y: number }

/** Where a map pin stored at fractions of the picture sits in the map's own box. */
export function mapPinSpot(box: Box, pin: Spot): Spot {
  const m = mapMargin(box.width)
  return { x: m + pin.x * (box.width - 2 * m), y: m + pin.y * (box.height - 2 * m) }
}

/** The fractions of the picture under a point of the map's own box, clamped to 0..1. */
export function mapPinFractions(box: Box, at: Spot): Spot {
  const m = mapMargin(box.width)
  const clamp = (v: number) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0)
  return { x: clamp((at.x - m) / (box.width - 2 * m)), y: clamp((at.y - m) / (box.height - 2 * m)) }
}

/** The picture's width / height: the stored size, else the box's picture area, at least 0.01. */
export function pictureRatio(o: { type: string; width: number; height: number; originalWidth?: unknown; originalHeight?: unknown; frameStyle?: unknown }): number {
  const ow = Number(o.originalWidth)
  const oh = Number(o.originalHeight)
  if (ow > 0 && oh > 0) return ow / oh
  if (o.type === 'pinMap') {
    const m = mapMargin(o.width)
    return Math.max(0.01, (o.width - 2 * m) / (o.height - 2 * m))
  }
  const i = frameInsets(String(o.frameStyle ?? ''))
  return Math.max(0.01, (o.width - i.left - i.right) / (o.height - i.top - i.bottom))
}

/** The record height that keeps the picture's ratio at `width`. */
export function heightForWidth(type: string, frameStyle: string, ratio: number, width: number): number {
  if (type === 'pinMap') {
    const m = mapMargin(width)
    return Math.round((width - 2 * m) / ratio + 2 * m)
  }
  const i = frameInsets(frameStyle)
  return Math.round((width - i.left - i.right) / ratio + i.top + i.bottom)
}

/** The record width that keeps the picture's ratio at `height`. */
export function widthForHeight(type: string, frameStyle: string, ratio: number, height: number): number {
  if (type === 'pinMap') return Math.round(height / ((1 - 0.036) / ratio + 0.036))
  const i = frameInsets(frameStyle)
  return Math.round((height - i.top - i.bottom) * ratio + i.left + i.right)
}

/** The change a device writes when it first sees a picture of `w` x `h` pixels, or null. */
export function measuredSize(o: BoardObject, w: number, h: number): Record<string, number> | null {
  if (!(w > 0 && h > 0)) return null
  if (Number(o.originalWidth) > 0 && Number(o.originalHeight) > 0) return null
  const ratio = w / h
  return { originalWidth: w, originalHeight: h, aspectRatio: ratio, height: heightForWidth(o.type, String(o.frameStyle ?? ''), ratio, o.width) }
}

export type UploadFailure = { status: number } | { network: true } | { timeout: true } | { message: string }

/** The sentence for a failed upload. */
export function uploadSentence(f: UploadFailure): string {
  if ('status' in f) {
    if (f.status === 413) return 'File is too large (max 100 MB)'
    if (f.status === 507) return 'The host refused the upload. Its disk is nearly full.'
    return `The host refused the upload (${f.status})`
  }
  if ('network' in f) return 'The host did not answer'
  if ('timeout' in f) return 'The host took too long to answer'
  return f.message || 'The host did not take the file.'
}

const MIME_STAMPS: Record<string, string> = { 'application/pdf': 'PDF', 'text/plain': 'TXT', 'text/csv': 'CSV', 'text/markdown': 'MD' }

/** A document's type stamp: its short extension in capitals, else by MIME type, else FILE. */
export function documentStamp(fileName: string, mime: string): string {
  const ext = extensionOf(fileName)
  if (/^[a-z0-9]{1,5}$/.test(ext)) return ext.toUpperCase()
  return MIME_STAMPS[mime.split(';')[0]!.trim().toLowerCase()] ?? 'FILE'
}

/** A size in bytes as people read it: 999 B, 12 KB, 1.5 MB. */
export function documentSize(bytes: number): string {
  const n = Number.isFinite(bytes) && bytes > 0 ? bytes : 0
  if (n < 1000) return `${Math.floor(n)} B`
  const units = ['KB', 'MB', 'GB']
  let v = n / 1000
  let u = 0
  while (v >= 1000 && u < units.length - 1) {
    v /= 1000
    u++
  }
  const shown = v < 10 ? String(Math.round(v * 10) / 10).replace(/\.0$/, '') : String(Math.round(v))
  return `${shown} ${units[u]}`
}

/** Whether a document opens (pdf, txt, md, csv) rather than being saved. */
export const documentOpens = (fileName: string) => ['pdf', 'txt', 'md', 'csv'].includes(extensionOf(fileName))

/**
 * The address of a document's original file, or null. Only a stored file of a case file is
 * opened or saved: any device can write the record's path, and another address opened in a tab
 * (a `javascript:` URL above all) would run on the host's own origin.
 */
export function documentAddress(mediaPath: string, fileName: string): string | null {
  const m = /^\/media\/folders\/([^/?#]+)\/(images|videos|files)\/([^/?#]+)(\?[^#]*)?$/.exec(mediaPath)
  if (!m || !isCaseFileId(m[1]!) || !isCaseFileId(m[3]!)) return null
  const query = [`original=1`, ...(fileName ? [`name=${encodeURIComponent(fileName)}`] : [])].join('&')
  return `${mediaPath}${m[4] ? '&' : '?'}${query}`
}
