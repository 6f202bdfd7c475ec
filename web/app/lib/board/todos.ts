// A to-do list's rules: order, ticking (with who ticked), adding and the foot line.
import { isPlaceholderName } from '../identity'
import type { TodoItem } from './schema'
import { byCreation } from './entries'

export const TODO_PLACEHOLDER = 'TO-DO'
export const TODO_DEFAULT_HEADING = 'To-Do'
export const ADD_TASK_PLACEHOLDER = 'Add a task…'

export const orderedTasks = (items: readonly TodoItem[]) => byCreation(items)

/** The task after a click: ticked by this device's name (never a placeholder), or unticked. */
export function toggleTask(item: TodoItem, userName: string): TodoItem {
  const next: TodoItem = { id: item.id, text: item.text, done: !item.done, createdAt: item.createdAt }
  if (next.done && !isPlaceholderName(userName)) next.checkedBy = userName
  return next
}

/** A new task from the foot field, or null when there is nothing to add. */
export function newTask(text: string, id: string, now: number): TodoItem | null {
  const t = text.trim()
  return t === '' ? null : { id, text: t, done: false, createdAt: now }
}

export function todoFoot(items: readonly TodoItem[]): string | null {
  if (items.length === 0) return null
  return `${items.filter((i) => i.done).length} of ${items.length} done`
}
