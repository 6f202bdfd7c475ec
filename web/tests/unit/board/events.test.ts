import { describe, expect, test } from 'vitest'
import * as Y from 'yjs'
import { BoardDoc } from '~/lib/board/boardDoc'
import {
  eventChanges,
  eventFace,
  gridStart,
  monthGrid,
  normaliseTime,
  startEventForm,
  turnMonth,
  weekdayHeads,
} from '~/lib/board/events'

const day = (y: number, m: number, d: number) => new Date(y, m - 1, d)

describe('posting the form', () => {
  test('an event whose time alone changed writes only time (and updatedAt)', () => {
    let n = 0
    const board = new BoardDoc(new Y.Doc(), 'b', () => {}, () => `id-${++n}`)
    const id = board.createObject({ type: 'event', heading: 'Picnic', date: '2027-03-14', repeat: 'weekly', content: 'Bring a rug' })
    const start = startEventForm(board.snapshot.objectsById.get(id)!)
    const changes = eventChanges(start, { ...start, heading: 'Picnic ', content: ' Bring a rug', time: '18:30' })
    expect(changes).toEqual({ time: '18:30' })
    const keys: string[] = []
    board.doc.getMap('objects').observeDeep((events) => {
      for (const e of events) for (const k of e.changes.keys.keys()) keys.push(k)
    })
    board.updateObject(id, changes)
    expect(keys.sort()).toEqual(['time', 'updatedAt'])
  })

  test.each([
    ['title trimmed and cut at 60', { heading: `  ${'x'.repeat(70)} ` }, { heading: 'x'.repeat(60) }],
    ['an invalid date is not written', { date: '2027-02-30' }, {}],
    ['turning the time off writes it empty', { time: '' }, { time: '' }],
    ['kind and repeat', { eventType: 'deadline', repeat: 'yearly' }, { eventType: 'deadline', repeat: 'yearly' }],
  ] as const)('%s', (_, edit, changes) => {
    const start = { heading: 'A', eventType: 'gathering', date: '2027-01-05', time: '09:00', repeat: 'none', content: '' } as const
    expect(eventChanges(start, { ...start, ...edit })).toEqual(changes)
  })
})

describe('the time fields', () => {
  test.each([
    ['', '', '00:00'],
    ['7', '5', '07:05'],
    ['23.6', '61', '23:59'],
    ['-3', '12.4', '00:12'],
    ['abc', '30', '00:30'],
    [7.4, 55, '07:55'],
  ])('hour %j minute %j read as %s', (h, m, out) => expect(normaliseTime(h, m)).toBe(out))
})

describe('the month grid', () => {
  test('starts on Monday, six weeks, weekends and today marked', () => {
    const cells = monthGrid(2027, 2, day(2027, 3, 10), '2027-03-14') // March 2027 begins on a Monday
    expect(cells).toHaveLength(42)
    expect(cells[0]).toMatchObject({ date: '2027-03-01', inMonth: true, weekend: false })
    expect(cells[5]).toMatchObject({ date: '2027-03-06', weekend: true })
    expect(cells[6]).toMatchObject({ date: '2027-03-07', weekend: true })
    expect(cells.find((c) => c.today)!.date).toBe('2027-03-10')
    expect(cells.find((c) => c.chosen)!.date).toBe('2027-03-14')
    const may = monthGrid(2027, 4, day(2027, 3, 10), '') // 1 May 2027 is a Saturday
    expect(may.slice(0, 6).map((c) => [c.day, c.inMonth])).toEqual([[26, false], [27, false], [28, false], [29, false], [30, false], [1, true]])
  })

  test('opens on the chosen month, else today; turning crosses years', () => {
    expect(gridStart('2026-11-02', day(2027, 3, 1))).toEqual({ year: 2026, month: 10 })
    expect(gridStart('', day(2027, 3, 1))).toEqual({ year: 2027, month: 2 })
    expect(turnMonth({ year: 2026, month: 11 }, 1)).toEqual({ year: 2027, month: 0 })
    expect(turnMonth({ year: 2027, month: 0 }, -1)).toEqual({ year: 2026, month: 11 })
  })

  test('weekday heads start on Monday', () => {
    expect(weekdayHeads('en-GB').map((h) => h.short)).toEqual(['Mo', 'Tu', 'We', 'Th', 'Fr', 'Sa', 'Su'])
    expect(weekdayHeads('en-GB')[0]!.long).toBe('Monday')
  })
})

describe('the notice', () => {
  const today = day(2027, 3, 10) // a Wednesday
  test.each([
    ['a weekly event whose date passed shows its next date', { date: '2027-03-01', repeat: 'weekly' }, { day: '15', weekday: 'Monday', passed: false, foot: 'in 5 days', stamp: 'EVERY WEEK' }],
    ['a one-off of yesterday has passed', { date: '2027-03-09', repeat: 'none' }, { day: '9', passed: true, foot: 'passed', stamp: '' }],
    ['today', { date: '2027-03-10', repeat: 'none' }, { foot: 'today', month: 'March 2027' }],
    ['no date', { date: '', repeat: 'none' }, { month: 'pick a day', day: '·', passed: false, foot: '' }],
    ['a monthly event on the 31st', { date: '2027-01-31', repeat: 'monthly' }, { day: '31', month: 'March 2027', stamp: 'EVERY MONTH' }],
  ] as const)('%s', (_, o, face) => {
    expect(eventFace({ eventType: 'gathering', time: '', ...o }, today, null, 'en-GB')).toMatchObject(face)
  })

  test('while editing it shows the form date; kind, ink and time', () => {
    const face = eventFace({ eventType: 'open', date: '2027-03-09', time: '18:30', repeat: 'none' }, today, '2027-04-01', 'en-GB')
    expect(face).toMatchObject({ kindLabel: 'Deadline', ink: '#8a5a1e', day: '1', passed: false, time: '18:30', foot: 'in 22 days' })
  })
})
