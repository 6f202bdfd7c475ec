// An event notice's rules: the form and what posting it writes, the Monday-first month grid, the
// time fields and what the notice shows on a given day. Date rules are the board document's own.
import {
  eventKinds,
  eventRepeats,
  formatDate,
  isValidDate,
  isValidTime,
  nextOccurrence,
  parseDate,
  readEventType,
  readRepeat,
  relativeDay,
  type BoardObject,
} from './schema'

export type EventKind = (typeof eventKinds)[number]['value']
export type EventRepeat = (typeof eventRepeats)[number]['value']

export const eventInks: Readonly<Record<EventKind, string>> = {
  gathering: '#4b7652',
  workshop: '#3d5b82',
  meeting: '#4a4358',
  deadline: '#8a5a1e',
}
export const TITLE_MAX = 60
export const TITLE_PLACEHOLDER = 'Your event title'
export const DESCRIPTION_PLACEHOLDER = 'A line about it…'

export interface EventForm {
  heading: string
  eventType: EventKind
  date: string
  time: string
  repeat: EventRepeat
  content: string
}

const text = (v: unknown) => (typeof v === 'string' ? v : '')

/** The form as it opens: the record's values at that moment, which posting is compared against. */
export function startEventForm(o: BoardObject): EventForm {
  return {
    heading: text(o.heading),
    eventType: readEventType(o.eventType),
    date: isValidDate(o.date) ? (o.date as string) : '',
    time: isValidTime(o.time) ? (o.time as string) : '',
    repeat: readRepeat(o.repeat),
    content: o.content,
  }
}

/** What posting writes: only the fields that differ from the form's starting values. */
export function eventChanges(start: EventForm, form: EventForm): Partial<EventForm> {
  const next: EventForm = {
    heading: form.heading.trim().slice(0, TITLE_MAX),
    eventType: readEventType(form.eventType),
    date: isValidDate(form.date) ? form.date : start.date,
    time: form.time === '' || isValidTime(form.time) ? form.time : start.time,
    repeat: readRepeat(form.repeat),
    content: form.content.trim(),
  }
  const out: Partial<EventForm> = {}
  for (const key of Object.keys(next) as Array<keyof EventForm>) {
    if (next[key] !== start[key]) (out as Record<string, string>)[key] = next[key]
  }
  return out
}

// ---------------------------------------------------------------------------------------------
// The time fields

// number fields hand over numbers, or '' while empty
const clampField = (raw: string | number, max: number) => {
  const text = String(raw).trim()
  const n = text === '' ? 0 : Number(text)
  return Number.isFinite(n) ? Math.min(max, Math.max(0, Math.round(n))) : 0
}
const two = (n: number) => String(n).padStart(2, '0')

/** Both fields after either is left: empty is 0, rounded, clamped, written HH:MM. */
export function normaliseTime(hour: string | number, minute: string | number): string {
  return `${two(clampField(hour, 23))}:${two(clampField(minute, 59))}`
}
export const switchTime = (on: boolean) => (on ? '12:00' : '')
export function splitTime(time: string): { hour: string; minute: string } {
  return isValidTime(time) ? { hour: time.slice(0, 2), minute: time.slice(3) } : { hour: '', minute: '' }
}

// ---------------------------------------------------------------------------------------------
// The month grid

export interface DayCell {
  date: string
  day: number
  inMonth: boolean
  weekend: boolean
  today: boolean
  chosen: boolean
}

/** Six weeks starting on the Monday on or before the first of the month. */
export function monthGrid(year: number, month: number, today: Date, chosen: string): DayCell[] {
  const first = new Date(year, month, 1)
  first.setFullYear(year)
  const lead = (first.getDay() + 6) % 7
  const todayText = formatDate(today)
  const cells: DayCell[] = []
  for (let i = 0; i < 42; i++) {
    // stepping from the first keeps four-digit years right (the Date constructor maps 0-99 to 19xx)
    const d = new Date(first.getTime())
    d.setDate(1 - lead + i)
    const date = formatDate(d)
    cells.push({
      date,
      day: d.getDate(),
      inMonth: d.getMonth() === first.getMonth(),
      weekend: i % 7 >= 5,
      today: date === todayText,
      chosen: date === chosen,
    })
  }
  return cells
}

/** The month the grid opens on: the chosen date's, else today's. */
export function gridStart(chosen: string, today: Date): { year: number; month: number } {
  const d = parseDate(chosen) ?? today
  return { year: d.getFullYear(), month: d.getMonth() }
}
export function turnMonth(at: { year: number; month: number }, by: number): { year: number; month: number } {
  const m = at.month + by
  return { year: at.year + Math.floor(m / 12), month: ((m % 12) + 12) % 12 }
}

/** Weekday heads from Monday: two letters of the short name, and the long name to spell it. */
export function weekdayHeads(locale?: string): Array<{ short: string; long: string }> {
  const short = new Intl.DateTimeFormat(locale, { weekday: 'short' })
  const long = new Intl.DateTimeFormat(locale, { weekday: 'long' })
  const out = []
  for (let i = 0; i < 7; i++) {
    const d = new Date(2024, 0, 1 + i) // 1 January 2024 was a Monday
    out.push({ short: [...short.format(d)].slice(0, 2).join(''), long: long.format(d) })
  }
  return out
}

export const monthTitle = (year: number, month: number, locale?: string) => {
  const d = new Date(year, month, 1)
  d.setFullYear(year)
  return new Intl.DateTimeFormat(locale, { month: 'long', year: 'numeric' }).format(d)
}

// ---------------------------------------------------------------------------------------------
// The notice

export interface EventFace {
  kindLabel: string
  ink: string
  month: string
  day: string
  weekday: string
  time: string
  passed: boolean
  foot: string
  stamp: string
}

/**
 * What the notice shows on `today`: the form's date while editing, else the next occurrence, else
 * the stored date; a dated event with no next occurrence has passed.
 */
export function eventFace(
  o: { eventType: unknown; date: unknown; time: unknown; repeat: unknown },
  today: Date,
  editingDate: string | null = null,
  locale?: string,
): EventFace {
  const kind = readEventType(o.eventType)
  const repeat = readRepeat(o.repeat)
  const stored = isValidDate(o.date) ? (o.date as string) : ''
  const next = stored ? nextOccurrence(stored, repeat, today) : null
  const shown = editingDate !== null ? editingDate : (next ?? stored)
  const d = parseDate(shown)
  const passed = editingDate === null && stored !== '' && next === null
  return {
    kindLabel: eventKinds.find((k) => k.value === kind)!.label,
    ink: eventInks[kind],
    month: d ? new Intl.DateTimeFormat(locale, { month: 'long', year: 'numeric' }).format(d) : 'pick a day',
    day: d ? String(d.getDate()) : '·',
    weekday: d ? new Intl.DateTimeFormat(locale, { weekday: 'long' }).format(d) : '',
    time: isValidTime(o.time) ? (o.time as string) : '',
    passed,
    foot: passed ? 'passed' : d ? (relativeDay(today, shown) ?? '') : '',
    stamp: repeat === 'none' ? '' : eventRepeats.find((r) => r.value === repeat)!.label.toUpperCase(),
  }
}
