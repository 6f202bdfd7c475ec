// Copies a photograph for a card into the index's media: a file input and an upload in a
// browser, the native dialog and an import in the desktop window. Kept small and local until the
// board's upload routine (which serves both scopes) takes it over.
import { mediaUrl, uploadSentence } from '~/lib/board/media'
import { desktopBridge } from '~/lib/desktop'
import { errorText } from '~/lib/errors'
import { ensureSession, hostHttpBase } from '~/stores/hostSession'

export interface MediaResult {
  success: boolean
  filePath?: string
  fileName?: string
  mime?: string
  size?: number
  mediaId?: string
  kind?: string
  error?: string
}

const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg']
const UPLOAD_TIMEOUT_MS = 120_000

/** The host's reply to an upload or import as a result. */
export function mediaResultOf(reply: unknown): MediaResult {
  const r = (reply && typeof reply === 'object' ? reply : {}) as Record<string, unknown>
  if (typeof r.id !== 'string' || typeof r.kind !== 'string') return { success: false, error: 'The host did not take the file.' }
  return {
    success: true,
    filePath: mediaUrl(null, r.kind, r.id),
    fileName: typeof r.fileName === 'string' ? r.fileName : undefined,
    mime: typeof r.mime === 'string' ? r.mime : undefined,
    size: typeof r.size === 'number' ? r.size : undefined,
    mediaId: r.id,
    kind: r.kind,
  }
}

function pickBrowserImage(): Promise<File | null> {
  return new Promise((resolve) => {
    const input = document.createElement('input')
    input.type = 'file'
    input.accept = 'image/*'
    input.style.display = 'none'
    let settled = false
    const done = (file: File | null) => {
      if (settled) return
      settled = true
      input.remove()
      resolve(file)
    }
    input.addEventListener('change', () => done(input.files?.[0] ?? null))
    input.addEventListener('cancel', () => done(null))
    document.body.appendChild(input)
    input.click()
  })
}

function upload(file: File): Promise<MediaResult> {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest()
    xhr.open('POST', `${hostHttpBase()}/api/index/media`)
    xhr.timeout = UPLOAD_TIMEOUT_MS
    xhr.onload = () => {
      if (xhr.status < 200 || xhr.status > 299) return resolve({ success: false, error: uploadSentence({ status: xhr.status }) })
      try {
        resolve(mediaResultOf(JSON.parse(xhr.responseText)))
      } catch {
        resolve({ success: false, error: 'The host did not take the file.' })
      }
    }
    xhr.onerror = () => resolve({ success: false, error: uploadSentence({ network: true }) })
    xhr.ontimeout = () => resolve({ success: false, error: uploadSentence({ timeout: true }) })
    const form = new FormData()
    form.append('file', file, file.name)
    xhr.send(form)
  })
}

/** Picks an image and copies it to the index's media; null when the pick was cancelled. */
export async function pickAndIngestPortrait(): Promise<MediaResult | null> {
  if (desktopBridge.isDesktop) {
    const path = await desktopBridge.pickFile({
      title: 'Select Image',
      filters: [{ name: 'Image Files', extensions: IMAGE_EXTENSIONS }],
    })
    if (!path) return null
    await ensureSession()
    try {
      return mediaResultOf(await desktopBridge.invoke('import_index_media', { filePath: path }))
    } catch (failure) {
      return { success: false, error: errorText(failure, 'The host did not take the file.') }
    }
  }
  const file = await pickBrowserImage()
  if (!file) return null
  await ensureSession()
  return upload(file)
}
