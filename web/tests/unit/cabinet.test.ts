import { describe, expect, test } from 'vitest'
import { layoutBanks, patternRow, splitBanks } from '~/lib/cabinet/banks'
import { eventDaysInMonth, monthGrid, monthMarks } from '~/lib/cabinet/calendar'
import { decorFor, PLAIN_DECOR, tapeCandidates, tapeWord } from '~/lib/cabinet/decor'
import { bannerHosts, browserUrl, normalizeHosts } from '~/lib/cabinet/hosts'
import { fnv1a } from '~/lib/hash'
import { normalizeStats, type FolderEvent, type FolderStats } from '~/stores/folders'

const DAY = 86_400_000
const folders = (n: number, archived = false) =>
  Array.from({ length: n }, (_, i) => ({ id: `f${n - i}`, createdAt: n - i, archived }))
const ids = (list: { id: string }[]) => list.map((f) => f.id)
const stats = (fields: Partial<FolderStats> & { events?: unknown[] } = {}): FolderStats => normalizeStats(fields)

describe('banks', () => {
  test('no case files give one empty home bank', () => {
    const banks = layoutBanks([], 'o', null)
    expect(banks).toHaveLength(1)
    expect(banks[0]).toMatchObject({ wing: 'working', home: true, index: 0, folders: [] })
  })

  test('nine give two banks, the home bank holding only the newest; a tenth joins it at the top', () => {
    const nine = layoutBanks(folders(9), 'o', null)
    expect(nine.map((b) => ids(b.folders))).toEqual([['f9'], ['f8', 'f7', 'f6', 'f5', 'f4', 'f3', 'f2', 'f1']])
    expect(nine.map((b) => b.home)).toEqual([true, false])
    const ten = layoutBanks(folders(10), 'o', null)
    expect(ten.map((b) => ids(b.folders))).toEqual([['f10', 'f9'], ['f8', 'f7', 'f6', 'f5', 'f4', 'f3', 'f2', 'f1']])
  })

  test('sixteen archived give two plan chests after the working bank, the first holding the newest', () => {
    const banks = layoutBanks(folders(16, true), 'o', null)
    expect(banks.map((b) => [b.wing, b.pattern, b.folders.length])).toEqual([
      ['working', expect.any(String), 0],
      ['archive', 'plan', 1],
      ['archive', 'plan', 15],
    ])
    expect(ids(banks[1]!.folders)).toEqual(['f16'])
  })

  test('a full bank stays full: eight make one bank, seventeen make 1 + 8 + 8', () => {
    expect(splitBanks(folders(8), 8).map((b) => b.length)).toEqual([8])
    expect(splitBanks(folders(17), 8).map((b) => b.length)).toEqual([1, 8, 8])
  })
})

describe('the pattern row', () => {
  test.each(['k3j9x0a1b2', '', 'default', 'zz', '0000000000'])('neighbours never share a pattern (%j)', (office) => {
    const row = patternRow(12, office, 'steel')
    for (let i = 1; i < row.length; i++) expect(row[i]).not.toBe(row[i - 1])
  })

  test.each([[null], ['plan'], ['drawer'], [7]])('cabinet %j makes the oldest bank a catalog', (cabinet) => {
    expect(patternRow(3, 'abc', cabinet)[0]).toBe('catalog')
  })

  test('an office pattern starts the row', () => {
    expect(patternRow(1, 'abc', 'shelf')).toEqual(['shelf'])
  })

  test('office k3j9x0a1b2 with no cabinet set: catalog, shelf, catalog, shelf from the oldest', () => {
    expect(patternRow(4, 'k3j9x0a1b2', null)).toEqual(['catalog', 'shelf', 'catalog', 'shelf'])
    // shown home first: the oldest bank stands at the far end
    const banks = layoutBanks(folders(32), 'k3j9x0a1b2', undefined)
    expect(banks.map((b) => b.pattern)).toEqual(['shelf', 'catalog', 'shelf', 'catalog'])
  })
})

describe('decor', () => {
  const now = new Date(2027, 2, 10, 12).getTime() // a Wednesday
  const folder = { id: 'hall', createdAt: now - 400 * DAY }
  const with_ = (s: Partial<FolderStats> & { events?: unknown[] }) => decorFor(folder, stats({ lastUpdatedAt: now, ...s }), 'catalog', now)

  test.each([
    [0, 0],
    [14, 0],
    [67, 0.5],
    [120, 1],
    [400, 1],
  ])('idle %i days give dust %f', (days, dust) => {
    expect(with_({ lastUpdatedAt: now - days * DAY }).dust).toBeCloseTo(dust, 6)
  })

  test('idle days count from the latest update, or from creation when that is later', () => {
    const created = { id: 'hall', createdAt: now - 5 * DAY }
    expect(decorFor(created, stats({ lastUpdatedAt: now - 200 * DAY }), 'steel', now).dust).toBe(0)
  })

  test('wear follows the record count up to 16', () => {
    expect([4, 16, 40].map((n) => with_({ objectCount: n }).wear)).toEqual([0.25, 1, 1])
  })

  test('a tape at 3 records, none at 2', () => {
    expect(with_({ objectCount: 2, noteCount: 2 }).tape).toBeNull()
    const tape = with_({ objectCount: 3, noteCount: 3 }).tape!
    expect(tapeCandidates(stats({ objectCount: 3, noteCount: 3 }), fnv1a('hall'))).toContain(tape.text)
    expect(tape.rightRem).toBeGreaterThanOrEqual(1.2)
    expect(tape.rightRem).toBeLessThan(1.2 + 6.5)
  })

  test.each([
    [{ contactCount: 5 }, 'SUNDRIES'],
    [{}, 'SUNDRIES'],
    [{ noteCount: 2, mediaCount: 2 }, 'FIELD NOTES'],
    [{ noteCount: 1, mediaCount: 2, documentCount: 2 }, 'EXHIBITS'],
    [{ signupCount: 1, documentCount: 4 }, 'PAPERS'],
  ])('the tape word of %j is %s', (counts, word) => {
    expect(tapeWord(stats({ objectCount: 5, ...counts }))).toBe(word)
  })

  test('candidates: three, and a fourth for 4 threads', () => {
    const h = fnv1a('hall')
    const letter = String.fromCharCode(65 + ((h >>> 8) % 26))
    expect(tapeCandidates(stats({ objectCount: 6, pollCount: 6, connectionCount: 3 }), h)).toEqual([
      '6 BALLOTS',
      'BALLOTS · 6',
      `REF ${10 + (h % 89)}-${letter}`,
    ])
    expect(tapeCandidates(stats({ objectCount: 6, connectionCount: 4 }), h)[3]).toBe('4 THREADS')
  })

  test('a weekly event that started last month gives this week\'s date; a past one-off gives none', () => {
    const weekly = with_({ events: [{ date: '2027-02-12', repeat: 'weekly', eventType: 'meeting' }] }).postit!
    expect(weekly).toMatchObject({ text: 'MAR 12', repeating: true, eventType: 'meeting' })
    expect(with_({ events: [{ date: '2027-03-01', repeat: 'none', eventType: 'meeting' }] }).postit).toBeNull()
  })

  test('the earliest coming date wins, the first event on a tie', () => {
    const events: FolderEvent[] = [
      { date: '2027-04-02', repeat: 'none', eventType: 'deadline' },
      { date: '2027-03-20', repeat: 'none', eventType: 'workshop' },
      { date: '2027-03-20', repeat: 'none', eventType: 'gathering' },
    ]
    expect(with_({ events }).postit).toMatchObject({ text: 'MAR 20', eventType: 'workshop', repeating: false })
  })

  test('a map seal sits opposite the note, and both on the right of a shelf', () => {
    const s = { pinMapCount: 1, events: [{ date: '2027-03-11', repeat: 'none', eventType: 'meeting' }] }
    const catalog = with_(s)
    expect(catalog.mapSticker!.side).not.toBe(catalog.postit!.side)
    const shelf = decorFor(folder, stats({ lastUpdatedAt: now, ...s }), 'shelf', now)
    expect([shelf.postit!.side, shelf.mapSticker!.side]).toEqual(['right', 'right'])
  })

  test('a plan chest drawer is plain and dusty; without statistics only the mark and shift', () => {
    expect(decorFor(folder, stats({ objectCount: 9 }), 'plan', now)).toEqual({ ...PLAIN_DECOR, dust: 1 })
    const bare = decorFor(folder, undefined, 'catalog', now)
    expect(bare).toMatchObject({ wear: 0, dust: 0, tape: null, postit: null, mapSticker: null })
    expect(bare.mark.xPct).toBeGreaterThanOrEqual(20)
    expect(bare.mark.xPct).toBeLessThan(80)
    expect(Math.abs(bare.shift)).toBeLessThanOrEqual(1)
  })
})

describe('the calendar', () => {
  test('a grid of six weeks from Monday', () => {
    // March 2027 begins on a Monday, February 2026 on a Sunday
    expect(monthGrid(2027, 2).slice(0, 2)).toEqual([1, 2])
    const feb = monthGrid(2026, 1)
    expect(feb.slice(0, 7)).toEqual([null, null, null, null, null, null, 1])
    expect(feb).toHaveLength(42)
    expect(feb.filter((d) => d !== null)).toHaveLength(28)
  })

  test.each([
    [{ date: '2027-01-31', repeat: 'monthly' }, 2027, 3, []],
    [{ date: '2027-01-31', repeat: 'monthly' }, 2027, 4, [31]],
    [{ date: '2027-05-31', repeat: 'monthly' }, 2027, 2, []],
    [{ date: '2027-02-12', repeat: 'weekly' }, 2027, 1, [12, 19, 26]],
    [{ date: '2027-02-12', repeat: 'weekly' }, 2027, 2, [5, 12, 19, 26]],
    [{ date: '2026-03-09', repeat: 'yearly' }, 2027, 2, [9]],
    [{ date: '2026-03-09', repeat: 'yearly' }, 2027, 3, []],
    [{ date: '2024-02-29', repeat: 'yearly' }, 2027, 1, []],
    [{ date: '2027-03-09', repeat: 'none' }, 2027, 2, [9]],
    [{ date: '2027-03-09', repeat: 'none' }, 2028, 2, []],
  ])('%j in %i-%i falls on %j', (e, year, month, days) => {
    expect(eventDaysInMonth({ eventType: 'meeting', ...(e as Omit<FolderEvent, 'eventType'>) }, year, month)).toEqual(days)
  })

  test('four events on one day give 3 marks and +1, repeating ones first', () => {
    const marks = monthMarks(
      {
        a: stats({ events: [{ date: '2027-03-18', eventType: 'deadline' }, { date: '2027-03-18', eventType: 'meeting' }] }),
        b: stats({ events: [{ date: '2027-03-04', repeat: 'weekly', eventType: 'workshop' }, { date: '2027-03-18', eventType: 'gathering' }] }),
      },
      2027,
      2,
    )
    expect(marks.get(18)).toEqual({
      marks: ['workshop', 'deadline', 'meeting'],
      more: 1,
      repeatingType: 'workshop',
      title: 'Workshop, every week · Deadline · Meeting · Gathering',
    })
    expect(marks.get(11)).toMatchObject({ marks: ['workshop'], more: 0 })
    expect(marks.has(1)).toBe(false)
  })
})

describe('the other-hosts banner', () => {
  const host = (ips: unknown[], port: unknown, name = 'Hall laptop') => normalizeHosts([{ name, fullName: `${name}._vardel._tcp.local.`, ips, port }])[0]!

  test.each([
    [['192.168.1.30'], 3883, 'http://192.168.1.30:3883'],
    [['', '10.0.0.4'], 80, 'http://10.0.0.4:80'],
    [['fe80::1'], 3883, null],
    [['192.168.1.30/evil'], 3883, null],
    [['192.168.1.300'], 3883, null],
    [['192.168.01.3'], 3883, null],
    [['evil.example'], 3883, null],
    [['192.168.1.30'], 0, null],
    [['192.168.1.30'], 65536, null],
    [['192.168.1.30'], 80.5, null],
  ])('%j port %j opens %j', (ips, port, url) => {
    expect(browserUrl(host(ips, port))).toBe(url)
  })

  test('the first host with an address leads; hosts without one are not counted', () => {
    const list = normalizeHosts([
      { name: 'none', ips: [] },
      { name: 'a', ips: ['10.0.0.2'], port: 1 },
      { name: 'b', ips: ['10.0.0.3'], port: 1 },
      'junk',
    ])
    expect(bannerHosts(list)).toMatchObject({ first: { name: 'a' }, more: 1 })
    expect(bannerHosts(normalizeHosts([{ name: 'x', ips: [''] }]))).toBeNull()
  })
})
