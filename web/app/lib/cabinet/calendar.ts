// The wall calendar: one month's grid (weeks from Monday) and the marks that the boards' events
// leave on its days.
import { parseDate } from '~/lib/board/schema'
import type { FolderEvent, FolderStats } from '~/stores/folders'

export const MAX_MARKS = 3

const TYPE_LABELS: Record<FolderEvent['eventType'], string> = {
  gathering: 'Gathering',
  workshop: 'Workshop',
  meeting: 'Meeting',
  deadline: 'Deadline',
}
const REPEAT_LABELS: Record<FolderEvent['repeat'], string> = {
  none: '',
  weekly: 'every week',
  monthly: 'every month',
  yearly: 'every year',
}

export const daysInMonth = (year: number, month: number) => new Date(year, month + 1, 0).getDate()

/** 42 cells, six weeks from Monday: the day of the month, or null for a blank. */
export function monthGrid(year: number, month: number): (number | null)[] {
  const first = new Date(year, month, 1)
  first.setFullYear(year)
  const lead = (first.getDay() + 6) % 7
  const days = daysInMonth(year, month)
  return Array.from({ length: 42 }, (_, i) => (i >= lead && i < lead + days ? i - lead + 1 : null))
}

/** The days (1..31) of the month on which an event falls. */
export function eventDaysInMonth(event: FolderEvent, year: number, month: number): number[] {
  const start = parseDate(event.date)
  if (!start) return []
  const days = daysInMonth(year, month)
  const monthStart = new Date(year, month, 1)
  monthStart.setFullYear(year)
  const onOrAfterStart = (d: number) => {
    const day = new Date(year, month, d)
    day.setFullYear(year)
    return day >= start
  }
  switch (event.repeat) {
    case 'none':
      return start.getFullYear() === year && start.getMonth() === month ? [start.getDate()] : []
    case 'weekly': {
      const out: number[] = []
      const firstMatch = 1 + ((start.getDay() - monthStart.getDay() + 7) % 7)
      for (let d = firstMatch; d <= days; d += 7) if (onOrAfterStart(d)) out.push(d)
      return out
    }
    case 'monthly':
      return start.getDate() <= days && onOrAfterStart(start.getDate()) ? [start.getDate()] : []
    case 'yearly':
      return start.getMonth() === month && start.getDate() <= days && onOrAfterStart(start.getDate())
        ? [start.getDate()]
        : []
  }
}

export interface DayMarks {
  /** up to three, in the order drawn */
  marks: FolderEvent['eventType'][]
  /** how many more fell on the day than are drawn */
  more: number
  /** the type of the first repeating event, whose ink the day's number takes */
  repeatingType: FolderEvent['eventType'] | null
  title: string
}

export function eventTitle(event: FolderEvent): string {
  const type = TYPE_LABELS[event.eventType]
  return event.repeat === 'none' ? type : `${type}, ${REPEAT_LABELS[event.repeat]}`
}

/** The marks of every event of every board on the days of one month, by day. */
export function monthMarks(stats: Readonly<Record<string, FolderStats>>, year: number, month: number): Map<number, DayMarks> {
  const byDay = new Map<number, FolderEvent[]>()
  for (const entry of Object.values(stats)) {
    for (const event of entry.events) {
      for (const d of eventDaysInMonth(event, year, month)) {
        const list = byDay.get(d)
        if (list) list.push(event)
        else byDay.set(d, [event])
      }
    }
  }
  const out = new Map<number, DayMarks>()
  for (const [day, found] of byDay) {
    // a stable sort keeps the order found within each group
    const events = [...found].sort((a, b) => Number(b.repeat !== 'none') - Number(a.repeat !== 'none'))
    const repeating = events.find((e) => e.repeat !== 'none')
    out.set(day, {
      marks: events.slice(0, MAX_MARKS).map((e) => e.eventType),
      more: Math.max(0, events.length - MAX_MARKS),
      repeatingType: repeating ? repeating.eventType : null,
      title: events.map(eventTitle).join(' · '),
    })
  }
  return out
}
