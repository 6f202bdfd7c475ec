import { defineStore } from 'pinia'
import { desktopBridge } from '~/lib/desktop'
import { errorText } from '~/lib/errors'
import { useHostSession } from './hostSession'

export interface OfficeListEntry {
  id: string
  name: string
  path: string
  open: boolean
  missing: boolean
  problem: string | null
  syncWarning: string | null
  shade: string | null
  cabinet: string | null
}

export interface LocationReport {
  path: string
  isOffice: boolean
  notEmpty: boolean
  nestedIn: string | null
  syncWarning: string | null
}

const BROWSER_REFUSAL = 'Choose offices in the desktop app on the host.'

async function call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!desktopBridge.isDesktop) throw new Error(BROWSER_REFUSAL)
  try {
    return await desktopBridge.invoke<T>(command, args)
  } catch (e) {
    throw new Error(errorText(e))
  }
}

export const officesApi = {
  list: () => call<{ offices: OfficeListEntry[]; openId: string | null }>('list_offices'),
  status: () => call<{ state: string; [k: string]: unknown }>('office_status'),
  switchTo: (id: string) => call<unknown>('switch_office', { id }),
  openAt: (path: string) => call<unknown>('open_office_at', { path }),
  create: (parentDir: string, name: string) => call<unknown>('create_office', { parentDir, name }),
  inspect: (parentDir: string, name: string) => call<LocationReport>('inspect_office_location', { parentDir, name }),
  rename: (id: string, name: string) => call<string>('rename_office', { id, name }),
  setShade: (id: string, shade: string | null) => call<string | null>('set_office_shade', { id, shade }),
  setCabinet: (id: string, cabinet: string | null) => call<string | null>('set_office_cabinet', { id, cabinet }),
  forget: (id: string) => call<null>('forget_office', { id }),
}

export function reloadIntoOpenOffice(): void {
  window.location.assign('/')
}

export const useOffice = defineStore('office', {
  state: () => ({
    status: 'idle' as 'idle' | 'loading' | 'ready' | 'error',
    error: null as string | null,
    offices: [] as OfficeListEntry[],
    openId: null as string | null,
    switching: false,
    requestedPath: null as string | null,
  }),
  getters: {
    open: (s) => s.offices.find((o) => o.id === s.openId) ?? null,
  },
  actions: {
    async refresh() {
      if (!desktopBridge.isDesktop) {
        this.status = 'ready'
        return
      }
      this.status = 'loading'
      this.error = null
      try {
        const list = await officesApi.list()
        this.offices = Array.isArray(list?.offices) ? list.offices : []
        this.openId = typeof list?.openId === 'string' ? list.openId : null
        this.status = 'ready'
      } catch (e) {
        this.status = 'error'
        this.error = errorText(e)
      }
    },

    async runSwitch(operation: () => Promise<unknown>) {
      if (this.switching) return
      this.switching = true
      this.error = null
      try {
        await operation()
        reloadIntoOpenOffice()
      } catch (e) {
        await this.refresh()
        this.error = errorText(e)
        this.switching = false
      }
    },
    switchTo(id: string) {
      return this.runSwitch(() => officesApi.switchTo(id))
    },
    openAt(path: string) {
      return this.runSwitch(() => officesApi.openAt(path))
    },
    create(parentDir: string, name: string) {
      return this.runSwitch(() => officesApi.create(parentDir, name))
    },
    async locateAndOpen() {
      try {
        const dir = await desktopBridge.pickDirectory('Locate an office')
        if (dir) await this.openAt(dir)
      } catch (e) {
        this.error = errorText(e)
      }
    },
    async inspect(parentDir: string, name: string): Promise<LocationReport | null> {
      try {
        return await officesApi.inspect(parentDir, name)
      } catch (e) {
        this.error = errorText(e)
        return null
      }
    },
    async edit(operation: () => Promise<unknown>, id: string, rereadSession: boolean) {
      this.error = null
      try {
        await operation()
        await this.refresh()
        if (rereadSession && id === this.openId) {
          try {
            await useHostSession().load()
          } catch {
            // the session store shows its own failure
          }
        }
      } catch (e) {
        this.error = errorText(e)
      }
    },
    rename(id: string, name: string) {
      return this.edit(() => officesApi.rename(id, name), id, false)
    },
    forget(id: string) {
      return this.edit(() => officesApi.forget(id), id, false)
    },
    setShade(id: string, shade: string | null) {
      return this.edit(() => officesApi.setShade(id, shade), id, true)
    },
    setCabinet(id: string, cabinet: string | null) {
      return this.edit(() => officesApi.setCabinet(id, cabinet), id, true)
    },
    noteRequest(path: string) {
      this.error = null
      this.requestedPath = path
    },
    dismissRequest() {
      this.requestedPath = null
    },
    acceptRequest() {
      if (this.requestedPath) return this.openAt(this.requestedPath)
    },
  },
})
