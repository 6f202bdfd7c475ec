import { defineStore } from 'pinia'
import { desktopBridge } from '~/lib/desktop'
import { errorText, withRetries } from '~/lib/errors'
import { httpBaseFor, normalizeSession, type HostSession } from '~/lib/session'
import { officeScope, setOfficeScope } from '~/lib/storage'

export interface ServedHereRecord {
  path: string
  officeName: string
  pid: number
  holderVersion: string
  appVersion: string
  httpPort: number | null
  url: string | null
  holderKind: 'desktop' | 'server'
}

export class ServedHereError extends Error {
  constructor(readonly record: ServedHereRecord) {
    super('This office is open in another Vardel on this computer.')
  }
}

export function normalizeServedHere(raw: unknown): ServedHereRecord | null {
  if (!raw || typeof raw !== 'object') return null
  const o = raw as Record<string, unknown>
  const text = (v: unknown) => (typeof v === 'string' ? v : '')
  return {
    path: text(o.path),
    officeName: text(o.officeName),
    pid: typeof o.pid === 'number' ? o.pid : 0,
    holderVersion: text(o.holderVersion),
    appVersion: text(o.appVersion),
    httpPort: typeof o.httpPort === 'number' ? o.httpPort : null,
    url: typeof o.url === 'string' && o.url ? o.url : null,
    holderKind: o.holderKind === 'server' ? 'server' : 'desktop',
  }
}

async function fetchJson(path: string, limitMs: number): Promise<unknown> {
  const controller = new AbortController()
  const timer = setTimeout(() => controller.abort(), limitMs)
  try {
    const reply = await fetch(path, { signal: controller.signal, cache: 'no-store' })
    if (!reply.ok) throw new Error(`The host answered with an error (${reply.status}).`)
    return await reply.json()
  } finally {
    clearTimeout(timer)
  }
}

/** Deletes the offline media cache; its entries belong to the office that was open. */
export async function clearMediaCache(): Promise<void> {
  try {
    if (typeof caches !== 'undefined') await caches.delete('vardel-media')
  } catch {
    // nothing to clear
  }
}

async function readOnceDesktop(): Promise<unknown> {
  try {
    return await desktopBridge.invoke('get_host_session')
  } catch (failure) {
    let status: unknown = null
    try {
      status = await desktopBridge.invoke('office_status')
    } catch {
      // the session's own failure is the one to report
    }
    const s = status as { state?: string } | null
    if (s && s.state === 'servedHere') {
      const record = normalizeServedHere((s as Record<string, unknown>).servedHere ?? s)
      if (record) throw new ServedHereError(record)
    }
    throw failure
  }
}

let running: Promise<HostSession> | null = null

export const useHostSession = defineStore('hostSession', {
  state: () => ({
    status: 'idle' as 'idle' | 'loading' | 'ready' | 'error',
    error: null as string | null,
    session: null as HostSession | null,
    officeClosed: false,
    servedHere: null as ServedHereRecord | null,
  }),
  getters: {
    isReady: (s) => s.status === 'ready' && s.session !== null,
    officeId: (s) => s.session?.officeId ?? null,
    officeName: (s) => s.session?.officeName ?? null,
    officeShade: (s) => s.session?.officeShade ?? null,
    officeCabinet: (s) => s.session?.officeCabinet ?? null,
  },
  actions: {
    load(): Promise<HostSession> {
      if (!running) {
        running = this.readSession().finally(() => {
          running = null
        })
      }
      return running
    },

    async readSession(): Promise<HostSession> {
      this.status = 'loading'
      this.error = null
      try {
        const raw = desktopBridge.isDesktop
          ? await withRetries(readOnceDesktop, 60, 250, 'The host has not started yet.', (e) => e instanceof ServedHereError)
          : await withRetries(() => fetchJson('/api/session', 10000), 20, 150, 'The host did not answer.')
        const session = normalizeSession(raw)
        this.noteOffice(session.officeId)
        this.session = session
        this.status = 'ready'
        return session
      } catch (failure) {
        if (failure instanceof ServedHereError) this.servedHere = failure.record
        this.status = 'error'
        this.error = errorText(failure, 'The host did not answer.')
        throw failure
      }
    },

    noteOffice(officeId: string | null | undefined): boolean {
      const next = officeId || null
      const held = this.session?.officeId || null
      if (held && next !== held) {
        this.officeClosed = true
        void clearMediaCache()
        return false
      }
      const before = officeScope()
      if (setOfficeScope(next) && before) void clearMediaCache()
      return true
    },

    noteServedHere(record: unknown): void {
      if (this.session) return
      const r = normalizeServedHere(record)
      if (r) this.servedHere = r
    },

    async refreshHealth(): Promise<boolean> {
      if (!this.session) return true
      let raw: unknown
      try {
        raw = desktopBridge.isDesktop ? await desktopBridge.invoke('get_host_session') : await fetchJson('/api/session', 3000)
      } catch {
        return !!desktopBridge.isDesktop
      }
      const fresh = normalizeSession(raw)
      if (this.noteOffice(fresh.officeId) && this.session) {
        const o = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>
        this.session = {
          ...this.session,
          persistenceDegraded: fresh.persistenceDegraded,
          officeName: typeof o.officeName === 'string' ? fresh.officeName : this.session.officeName,
          officeShade: fresh.officeShade,
          officeCabinet: fresh.officeCabinet,
        }
      }
      return true
    },
  },
})

/** The store, after a load when it holds no session yet. */
export async function ensureSession() {
  const store = useHostSession()
  if (!store.isReady) {
    try {
      await store.load()
    } catch {
      // the store keeps the failure's text
    }
  }
  return store
}

export function hostHttpBase(): string {
  const store = useHostSession()
  return httpBaseFor(store.session, desktopBridge.isDesktop, window.location)
}

export async function hostWsUrl(): Promise<string | null> {
  try {
    const store = await ensureSession()
    return store.session?.wsUrl || null
  } catch {
    return null
  }
}
