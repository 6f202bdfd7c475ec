import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { resetOfficeScopeForTests, setOfficeScope } from '~/lib/storage'
import {
  isDue,
  lastSummary,
  LAST_KEY,
  PREFS_KEY,
  readPrefs,
  readRecord,
  recordFrom,
  relativeLast,
  useBackup,
  type BackupRecord,
} from '~/stores/backup'
import { installStorage } from './setup-storage'

const MIN = 60_000
const record = (over: Partial<BackupRecord> = {}): BackupRecord => ({
  iso: '2027-03-10T12:00:00.000Z',
  ms: 1_000_000_000,
  targetDir: '/backups/Hall',
  format: 'markdown',
  exportedCount: 1,
  skippedCount: 0,
  partialCount: 0,
  indexIncluded: true,
  indexPartial: false,
  ...over,
})

describe('backup summaries', () => {
  test('1 case file with the index', () => {
    expect(lastSummary(record())).toBe('1 case file backed up, with the index')
  })
  test('3 case files, 1 partial, 2 skipped, the index partial', () => {
    expect(lastSummary(record({ exportedCount: 3, partialCount: 1, skippedCount: 2, indexPartial: true }))).toBe(
      '3 case files backed up, 1 of them only in part, 2 skipped, with part of the index',
    )
  })
  test('without the index, and a record that does not say', () => {
    expect(lastSummary(record({ exportedCount: 0, indexIncluded: false }))).toBe('0 case files backed up, without the index')
    const { indexIncluded: _, indexPartial: __, ...bare } = record()
    expect(lastSummary(readRecord(JSON.stringify(bare)))).toBe('1 case file backed up')
    expect(lastSummary(null)).toBeNull()
  })

  test.each([
    [0, 'just now'],
    [59_999, 'just now'],
    [MIN, '1m ago'],
    [59 * MIN, '59m ago'],
    [60 * MIN, '1h ago'],
    [23 * 60 * MIN + 59 * MIN, '23h ago'],
    [24 * 60 * MIN, '1d ago'],
    [10 * 24 * 60 * MIN, '10d ago'],
  ])('%i ms ago reads %s', (age, text) => {
    expect(relativeLast(record(), record().ms + age)).toBe(text)
  })
})

describe('isDue', () => {
  const hourly = { cadence: 'hourly', format: 'markdown' as const }
  test.each([
    [hourly, 59, false],
    [hourly, 61, true],
    [{ ...hourly, cadence: 'fourHourly' }, 61, false],
    [{ ...hourly, cadence: 'daily' }, 25 * 60, true],
    [{ ...hourly, cadence: 'manual' }, 100000, false],
    [{ ...hourly, cadence: 'weekly' }, 100000, false],
  ])('%j after %i minutes: %s', (prefs, minutes, due) => {
    expect(isDue(prefs, record(), record().ms + minutes * MIN)).toBe(due)
  })
  test('a reminder with no record is due; without a reminder never', () => {
    expect(isDue(hourly, null, 0)).toBe(true)
    expect(isDue({ ...hourly, cadence: 'manual' }, null, 0)).toBe(false)
  })
})

describe('preferences and record read back', () => {
  test.each([
    [null, { cadence: 'manual', format: 'markdown' }],
    ['{broken', { cadence: 'manual', format: 'markdown' }],
    ['[1]', { cadence: 'manual', format: 'markdown' }],
    ['{"format":"json","cadence":"daily"}', { cadence: 'daily', format: 'json' }],
    ['{"format":"JSON"}', { cadence: 'manual', format: 'markdown' }],
    ['{"format":"md","cadence":"fortnightly"}', { cadence: 'fortnightly', format: 'markdown' }],
    ['{"cadence":3}', { cadence: 'manual', format: 'markdown' }],
  ])('%j reads as %j', (raw, prefs) => {
    expect(readPrefs(raw)).toEqual(prefs)
  })

  test('an unreadable record is none', () => {
    expect(readRecord(null)).toBeNull()
    expect(readRecord('nope')).toBeNull()
    expect(readRecord('{"iso":"x"}')).toBeNull()
  })

  test('a record from an answer counts its lists', () => {
    const answer = { targetDir: '/b/Hall', exported: [{}, {}], skipped: ['x'], partial: [], indexPath: null, indexPartial: false }
    expect(recordFrom(answer, 'json', 5000)).toEqual({
      iso: new Date(5000).toISOString(),
      ms: 5000,
      targetDir: '/b/Hall',
      format: 'json',
      exportedCount: 2,
      skippedCount: 1,
      partialCount: 0,
      indexIncluded: false,
      indexPartial: false,
    })
  })
})

describe('the backup store', () => {
  let storage: ReturnType<typeof installStorage>
  beforeEach(() => {
    setActivePinia(createPinia())
    storage = installStorage()
    resetOfficeScopeForTests()
    setOfficeScope('off1')
  })
  afterEach(() => {
    vi.unstubAllGlobals()
    delete (globalThis as { window?: unknown }).window
  })

  test('preferences are kept per office', () => {
    const backup = useBackup()
    backup.setFormat('json')
    backup.setCadence('daily')
    expect(JSON.parse(storage.getItem(`${PREFS_KEY}.off1`)!)).toEqual({ format: 'json', cadence: 'daily' })
    setOfficeScope('off2')
    backup.hydrate()
    expect(backup.prefs).toEqual({ cadence: 'manual', format: 'markdown' })
  })

  test('outside the desktop window a run fails with its sentence and changes nothing else', async () => {
    storage.setItem(`${LAST_KEY}.off1`, JSON.stringify(record()))
    const backup = useBackup()
    backup.last = readRecord(storage.getItem(`${LAST_KEY}.off1`))
    await expect(backup.runBackup()).rejects.toThrow('Only the desktop app can take a backup.')
    expect(backup.status).toBe('error')
    expect(backup.error).toBe('Only the desktop app can take a backup.')
    expect(backup.last).toEqual(record())
  })

  function desktop(folder: string | null, answer: unknown) {
    const invoke = vi.fn(async () => {
      if (answer instanceof Error) throw answer.message
      return answer
    })
    vi.stubGlobal('window', { __VARDEL_DESKTOP__: { invoke, listen: async () => () => {}, dialog: { open: async () => folder } } })
    return invoke
  }

  test('a chosen folder runs the command with it and the format, and keeps the record', async () => {
    const invoke = desktop('/media/usb', { targetDir: '/media/usb/Hall', exported: [{}], skipped: [], partial: [], indexPath: '/i', indexPartial: false })
    const backup = useBackup()
    backup.setFormat('json')
    await backup.runBackup()
    expect(invoke).toHaveBeenCalledWith('backup_all_folders', { format: 'json', targetDir: '/media/usb' })
    expect(backup.status).toBe('success')
    expect(readRecord(storage.getItem(`${LAST_KEY}.off1`))).toMatchObject({ targetDir: '/media/usb/Hall', exportedCount: 1, indexIncluded: true })
  })

  test('a cancelled dialog leaves the status idle and no error', async () => {
    const invoke = desktop(null, null)
    const backup = useBackup()
    expect(await backup.runBackup()).toBeUndefined()
    expect([backup.status, backup.error]).toEqual(['idle', null])
    expect(invoke).not.toHaveBeenCalled()
  })

  test('a failed command keeps the last record and shows its text', async () => {
    desktop('/media/usb', new Error('The host has not started yet.'))
    const backup = useBackup()
    backup.last = record()
    await expect(backup.runBackup()).rejects.toBeDefined()
    expect([backup.status, backup.error]).toEqual(['error', 'The host has not started yet.'])
    expect(backup.last).toEqual(record())
  })
})
