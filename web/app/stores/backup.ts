import { defineStore } from 'pinia'
import { desktopBridge } from '~/lib/desktop'
import { errorText } from '~/lib/errors'
import { readScoped, writeScoped } from '~/lib/storage'
import { useWallClock } from './wallClock'

export type Cadence = 'manual' | 'hourly' | 'fourHourly' | 'daily'
export type BackupFormat = 'markdown' | 'json'

export interface BackupPrefs {
  /** any stored text is kept; only the four known ones set a reminder */
  cadence: string
  format: BackupFormat
}

export interface BackupRecord {
  iso: string
  ms: number
  targetDir: string
  format: string
  exportedCount: number
  skippedCount: number
  partialCount: number
  indexIncluded?: boolean
  indexPartial?: boolean
}

export interface BackupResult {
  targetDir: string
  exported: unknown[]
  skipped: string[]
  partial: string[]
  indexPath: string | null
  indexPartial: boolean
}

export const PREFS_KEY = 'vardel.backup.prefs'
export const LAST_KEY = 'vardel.backup.last'
export const DEFAULT_PREFS: Readonly<BackupPrefs> = Object.freeze({ cadence: 'manual', format: 'markdown' })

export const CADENCES: ReadonlyArray<{ value: Cadence; label: string }> = [
  { value: 'manual', label: 'Manual only' },
  { value: 'hourly', label: 'Hourly' },
  { value: 'fourHourly', label: 'Every 4 hours' },
  { value: 'daily', label: 'Daily' },
]

const INTERVALS: Record<string, number> = { hourly: 3_600_000, fourHourly: 14_400_000, daily: 86_400_000 }

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v)

function parse(raw: string | null): unknown {
  if (raw === null) return null
  try {
    return JSON.parse(raw)
  } catch {
    return null
  }
}

export function readPrefs(raw: string | null): BackupPrefs {
  const o = parse(raw)
  if (!isObj(o)) return { ...DEFAULT_PREFS }
  return {
    cadence: typeof o.cadence === 'string' ? o.cadence : 'manual',
    format: o.format === 'json' ? 'json' : 'markdown',
  }
}

export function readRecord(raw: string | null): BackupRecord | null {
  const o = parse(raw)
  if (!isObj(o) || typeof o.ms !== 'number' || !Number.isFinite(o.ms)) return null
  const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0)
  const record: BackupRecord = {
    iso: typeof o.iso === 'string' ? o.iso : new Date(o.ms).toISOString(),
    ms: o.ms,
    targetDir: typeof o.targetDir === 'string' ? o.targetDir : '',
    format: typeof o.format === 'string' ? o.format : 'markdown',
    exportedCount: n(o.exportedCount),
    skippedCount: n(o.skippedCount),
    partialCount: n(o.partialCount),
  }
  if (typeof o.indexIncluded === 'boolean') record.indexIncluded = o.indexIncluded
  if (typeof o.indexPartial === 'boolean') record.indexPartial = o.indexPartial
  return record
}

export function recordFrom(answer: BackupResult, format: string, now: number): BackupRecord {
  return {
    iso: new Date(now).toISOString(),
    ms: now,
    targetDir: typeof answer.targetDir === 'string' ? answer.targetDir : '',
    format,
    exportedCount: Array.isArray(answer.exported) ? answer.exported.length : 0,
    skippedCount: Array.isArray(answer.skipped) ? answer.skipped.length : 0,
    partialCount: Array.isArray(answer.partial) ? answer.partial.length : 0,
    indexIncluded: typeof answer.indexPath === 'string' && answer.indexPath !== '',
    indexPartial: answer.indexPartial === true,
  }
}

export function relativeLast(record: BackupRecord | null, now: number): string | null {
  if (!record) return null
  const age = now - record.ms
  if (age < 60_000) return 'just now'
  const m = Math.floor(age / 60_000)
  if (m < 60) return `${m}m ago`
  const h = Math.floor(m / 60)
  if (h < 24) return `${h}h ago`
  return `${Math.floor(h / 24)}d ago`
}

export function lastSummary(record: BackupRecord | null): string | null {
  if (!record) return null
  const parts = [`${record.exportedCount} ${record.exportedCount === 1 ? 'case file' : 'case files'} backed up`]
  if (record.partialCount !== 0) parts.push(`${record.partialCount} of them only in part`)
  if (record.skippedCount > 0) parts.push(`${record.skippedCount} skipped`)
  if (record.indexPartial) parts.push('with part of the index')
  else if (record.indexIncluded !== undefined) parts.push(record.indexIncluded ? 'with the index' : 'without the index')
  return parts.join(', ')
}

export function isDue(prefs: BackupPrefs, record: BackupRecord | null, now: number): boolean {
  const interval = INTERVALS[prefs.cadence]
  if (interval === undefined) return false
  if (!record) return true
  return now - record.ms > interval
}

let running = false

export const useBackup = defineStore('backup', {
  state: () => ({
    status: 'idle' as 'idle' | 'running' | 'success' | 'error',
    error: null as string | null,
    prefs: { ...DEFAULT_PREFS } as BackupPrefs,
    last: null as BackupRecord | null,
  }),
  getters: {
    relativeLast(s): string | null {
      return relativeLast(s.last, useWallClock().now)
    },
    lastSummary: (s) => lastSummary(s.last),
    isDue(s): boolean {
      return isDue(s.prefs, s.last, useWallClock().now)
    },
  },
  actions: {
    hydrate() {
      useWallClock().ensureTicking()
      this.prefs = readPrefs(readScoped(PREFS_KEY))
      this.last = readRecord(readScoped(LAST_KEY))
    },
    writePrefs() {
      writeScoped(PREFS_KEY, JSON.stringify(this.prefs))
    },
    setCadence(cadence: string) {
      this.prefs = { ...this.prefs, cadence }
      this.writePrefs()
    },
    setFormat(format: BackupFormat) {
      this.prefs = { ...this.prefs, format: format === 'json' ? 'json' : 'markdown' }
      this.writePrefs()
    },
    /** The command's answer, or nothing when cancelled or already running; a failure is passed on. */
    async runBackup(): Promise<BackupResult | undefined> {
      if (running) return undefined
      running = true
      this.status = 'running'
      this.error = null
      try {
        if (!desktopBridge.isDesktop) throw new Error('Only the desktop app can take a backup.')
        const targetDir = await desktopBridge.pickDirectory('Choose a folder for the backup')
        if (!targetDir) {
          this.status = 'idle'
          return undefined
        }
        const format = this.prefs.format
        const answer = await desktopBridge.invoke<BackupResult>('backup_all_folders', { format, targetDir })
        const record = recordFrom(answer, format, Date.now())
        this.last = record
        writeScoped(LAST_KEY, JSON.stringify(record))
        this.status = 'success'
        return answer
      } catch (e) {
        this.status = 'error'
        this.error = errorText(e, 'Backup failed')
        throw e
      } finally {
        running = false
      }
    },
  },
})
