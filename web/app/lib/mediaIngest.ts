// Getting a file into the host's media store: choosing it (the desktop dialog or a file input),
// then an HTTP upload from a browser or an import command in the desktop window. The scope says
// whose store: a case file's, or the index's (its photographs use the same routine).
import { desktopBridge } from '~/lib/desktop'
import { baseName, desktopPath, mediaUrl, pickTable, uploadSentence, type PickKind } from '~/lib/board/media'
import { errorText } from '~/lib/errors'

export type MediaScope = { folderId: string } | 'index'

/** A chosen file: a browser file, or a path in the desktop window. */
export type ChosenFile = { kind: 'browser'; file: File; name: string; mime: string } | { kind: 'desktop'; path: string; name: string; mime: string }

export type MediaResult =
  | { success: true; filePath: string; fileName: string; mime: string; size: number; mediaId: string; kind: string }
  | { success: false; error: string }

export const UPLOAD_TIMEOUT_MS = 120_000

/** Asks for a file of a pick kind; gives null when none was chosen. Call it within the click. */
export function pickMedia(pick: PickKind): Promise<ChosenFile | null> {
  const rule = pickTable[pick]
  if (desktopBridge.isDesktop) {
    return desktopBridge
      .pickFile({ title: rule.title, filters: [{ name: rule.filterName, extensions: [...rule.extensions] }] })
      .then((p) => {
        if (!p) return null
        const path = desktopPath(p)
        return { kind: 'desktop' as const, path, name: baseName(path), mime: '' }
      })
  }
  return new Promise((resolve) => {
    const input = document.createElement('input')
    input.type = 'file'
    if (rule.accept) input.accept = rule.accept
    input.style.display = 'none'
    let done = false
    const finish = (f: File | null) => {
      if (done) return
      done = true
      input.remove()
      resolve(f ? { kind: 'browser', file: f, name: f.name, mime: f.type } : null)
    }
    input.addEventListener('change', () => finish(input.files?.[0] ?? null))
    input.addEventListener('cancel', () => finish(null))
    document.body.append(input)
    input.click()
  })
}

const uploadPath = (scope: MediaScope) => (scope === 'index' ? '/api/index/media' : `/api/folders/${encodeURIComponent(scope.folderId)}/media`)

interface StoredReply {
  id?: unknown
  kind?: unknown
  fileName?: unknown
  mime?: unknown
  size?: unknown
}

function fromReply(scope: MediaScope, raw: StoredReply, fallbackName: string): MediaResult {
  const id = typeof raw.id === 'string' ? raw.id : ''
  const kind = typeof raw.kind === 'string' ? raw.kind : ''
  if (!id || !kind) return { success: false, error: 'The host did not take the file.' }
  return {
    success: true,
    filePath: mediaUrl(scope === 'index' ? null : scope.folderId, kind, id),
    fileName: typeof raw.fileName === 'string' && raw.fileName ? raw.fileName : fallbackName,
    mime: typeof raw.mime === 'string' ? raw.mime : '',
    size: typeof raw.size === 'number' && raw.size >= 0 ? raw.size : 0,
    mediaId: id,
    kind,
  }
}

/** Uploads a browser file as the multipart field `file`; `base` is the host's HTTP base address. */
export function uploadFile(base: string, scope: MediaScope, file: File, onProgress: (fraction: number) => void = () => {}): Promise<MediaResult> {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest()
    xhr.open('POST', `${base.replace(/\/+$/, '')}${uploadPath(scope)}`)
    xhr.timeout = UPLOAD_TIMEOUT_MS
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && e.total > 0) onProgress(Math.min(1, e.loaded / e.total))
    }
    const fail = (error: string) => resolve({ success: false, error })
    xhr.onload = () => {
      if (xhr.status < 200 || xhr.status > 299) return fail(uploadSentence({ status: xhr.status }))
      try {
        resolve(fromReply(scope, JSON.parse(xhr.responseText) as StoredReply, file.name))
      } catch {
        fail('The host did not take the file.')
      }
    }
    xhr.onerror = () => fail(uploadSentence({ network: true }))
    xhr.ontimeout = () => fail(uploadSentence({ timeout: true }))
    xhr.onabort = () => fail(uploadSentence({ message: '' }))
    const body = new FormData()
    body.append('file', file, file.name)
    try {
      xhr.send(body)
    } catch (e) {
      fail(uploadSentence({ message: errorText(e, '') }))
    }
  })
}

/** Imports a local file in the desktop window. */
export async function importPath(scope: MediaScope, path: string): Promise<MediaResult> {
  try {
    const reply =
      scope === 'index'
        ? await desktopBridge.invoke<StoredReply>('import_index_media', { filePath: path })
        : await desktopBridge.invoke<StoredReply>('import_media', { folderId: scope.folderId, filePath: path })
    return fromReply(scope, reply ?? {}, baseName(path))
  } catch (e) {
    return { success: false, error: errorText(e, 'The host did not take the file.') }
  }
}

/** Copies a chosen file into the scope's store. */
export function ingest(base: () => string, scope: MediaScope, chosen: ChosenFile, onProgress?: (fraction: number) => void): Promise<MediaResult> {
  if (chosen.kind === 'desktop') return importPath(scope, chosen.path)
  let address: string
  try {
    address = base()
  } catch (e) {
    return Promise.resolve({ success: false, error: errorText(e, 'The host did not take the file.') })
  }
  return uploadFile(address, scope, chosen.file, onProgress)
}
