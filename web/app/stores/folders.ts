import { defineStore } from 'pinia'
import { errorText } from '~/lib/errors'
import { readEventType, readRepeat } from '~/lib/board/schema'
import { hostHttpBase } from './hostSession'

export interface Folder {
  id: string
  name: string
  color: string
  createdAt: number
  archived: boolean
}

export interface FolderEvent {
  date: string
  repeat: 'none' | 'weekly' | 'monthly' | 'yearly'
  eventType: 'gathering' | 'workshop' | 'meeting' | 'deadline'
}

export interface FolderStats {
  objectCount: number
  noteCount: number
  mediaCount: number
  pinMapCount: number
  pollCount: number
  todoCount: number
  linkCount: number
  eventCount: number
  signupCount: number
  documentCount: number
  contactCount: number
  connectionCount: number
  lastUpdatedAt: number
  events: FolderEvent[]
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v)
const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0)
const DATE_FORM = /^\d{4}-\d{2}-\d{2}$/

export function normalizeFolder(raw: unknown): Folder | null {
  if (!isObj(raw) || typeof raw.id !== 'string' || raw.id === '') return null
  return {
    id: raw.id,
    name: typeof raw.name === 'string' ? raw.name : '',
    color: typeof raw.color === 'string' ? raw.color : '',
    createdAt: count(raw.createdAt),
    archived: raw.archived === true,
  }
}

export function normalizeStats(raw: unknown): FolderStats {
  const o = isObj(raw) ? raw : {}
  const events = Array.isArray(o.events) ? o.events : []
  return {
    objectCount: count(o.objectCount),
    noteCount: count(o.noteCount),
    mediaCount: count(o.mediaCount),
    pinMapCount: count(o.pinMapCount),
    pollCount: count(o.pollCount),
    todoCount: count(o.todoCount),
    linkCount: count(o.linkCount),
    eventCount: count(o.eventCount),
    signupCount: count(o.signupCount),
    documentCount: count(o.documentCount),
    contactCount: count(o.contactCount),
    connectionCount: count(o.connectionCount),
    lastUpdatedAt: count(o.lastUpdatedAt),
    events: events
      .filter((e): e is Record<string, unknown> => isObj(e) && typeof e.date === 'string' && DATE_FORM.test(e.date))
      .map((e) => ({ date: e.date as string, repeat: readRepeat(e.repeat), eventType: readEventType(e.eventType) })),
  }
}

/** Newest first; Array.prototype.sort is stable, so equal times keep their order. */
export const sortFolders = (list: Folder[]) => [...list].sort((a, b) => b.createdAt - a.createdAt)

/** A request the host refused (`status`) or did not answer (`status` null). */
export class HostRequestFailure extends Error {
  constructor(
    message: string,
    readonly status: number | null,
  ) {
    super(message)
  }
}

async function request(method: string, path: string, body?: BodyInit, json = true, limitMs = 10000): Promise<unknown> {
  const url = `${hostHttpBase()}${path}`
  const controller = new AbortController()
  const timer = setTimeout(() => controller.abort(), limitMs)
  let reply: Response
  try {
    reply = await fetch(url, {
      method,
      body,
      headers: json && body !== undefined ? { 'Content-Type': 'application/json' } : undefined,
      signal: controller.signal,
      cache: 'no-store',
    })
  } catch (e) {
    if (controller.signal.aborted) throw new HostRequestFailure(`${method} ${url} timed out after ${limitMs / 1000} seconds.`, null)
    throw new HostRequestFailure(`${method} ${url} got no response (${errorText(e, 'network failure')}).`, null)
  } finally {
    clearTimeout(timer)
  }
  if (!reply.ok) throw new HostRequestFailure(`${method} ${url} failed: ${reply.status} ${reply.statusText}`.trim(), reply.status)
  const text = await reply.text()
  return text === '' ? null : JSON.parse(text)
}

/** The host's case-file API. */
export const foldersApi = {
  async getAll(): Promise<Folder[]> {
    const raw = await request('GET', '/api/folders')
    return (Array.isArray(raw) ? raw : []).map(normalizeFolder).filter((f): f is Folder => f !== null)
  },
  async getStats(): Promise<Record<string, FolderStats>> {
    const raw = await request('GET', '/api/folders/stats')
    const out: Record<string, FolderStats> = {}
    if (isObj(raw)) for (const [id, s] of Object.entries(raw)) out[id] = normalizeStats(s)
    return out
  },
  async create(name: string, color: string): Promise<Folder> {
    return normalizeFolder(await request('POST', '/api/folders', JSON.stringify({ name, color })))!
  },
  async createSeeded(id: string, name: string, color: string, media: unknown, update: Uint8Array): Promise<Folder> {
    const form = new FormData()
    form.append('meta', JSON.stringify({ id, name, color, media }))
    form.append('update', new Blob([update as BlobPart], { type: 'application/octet-stream' }), 'update')
    return normalizeFolder(await request('POST', '/api/folders/seeded', form, false, 120000))!
  },
  async update(id: string, fields: Partial<Pick<Folder, 'name' | 'color' | 'archived'>>): Promise<Folder> {
    return normalizeFolder(await request('PATCH', '/api/folders', JSON.stringify({ id, ...fields })))!
  },
  async remove(id: string): Promise<void> {
    await request('DELETE', '/api/folders', JSON.stringify({ id }))
  },
  async getById(id: string): Promise<Folder | null> {
    return (await this.getAll()).find((f) => f.id === id) ?? null
  },
}

let loading: Promise<void> | null = null

export const useFolders = defineStore('folders', {
  state: () => ({
    status: 'idle' as 'idle' | 'loading' | 'ready' | 'error',
    error: null as string | null,
    folders: [] as Folder[],
    stats: {} as Record<string, FolderStats>,
  }),
  getters: {
    isReady: (s) => s.status === 'ready',
  },
  actions: {
    refresh(): Promise<void> {
      if (loading) return loading.then(() => undefined)
      this.status = 'loading'
      this.error = null
      loading = foldersApi
        .getAll()
        .then((list) => {
          this.folders = sortFolders(list)
          this.status = 'ready'
        })
        .catch((e) => {
          this.status = 'error'
          this.error = errorText(e, 'The case files did not load.')
        })
        .finally(() => {
          loading = null
        })
      return loading
    },
    async refreshStats(): Promise<void> {
      try {
        this.stats = await foldersApi.getStats()
      } catch {
        // the old statistics stay
      }
    },
    insert(folder: Folder): Folder {
      this.folders = sortFolders([...this.folders.filter((f) => f.id !== folder.id), folder])
      return folder
    },
    async createFolder(name: string, color: string): Promise<Folder> {
      return this.insert(await foldersApi.create(name, color))
    },
    async createSeeded(fields: { id: string; name: string; color: string; media: unknown; update: Uint8Array }): Promise<Folder> {
      return this.insert(await foldersApi.createSeeded(fields.id, fields.name, fields.color, fields.media, fields.update))
    },
    async updateFolder(id: string, fields: Partial<Pick<Folder, 'name' | 'color' | 'archived'>>): Promise<Folder> {
      const answer = await foldersApi.update(id, fields)
      const rest = this.folders.filter((f) => f.id !== id)
      this.folders = sortFolders([...rest, answer])
      return answer
    },
    async deleteFolder(id: string): Promise<void> {
      await foldersApi.remove(id)
      this.folders = this.folders.filter((f) => f.id !== id)
    },
  },
})
