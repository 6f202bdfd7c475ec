import { expect, test } from 'vitest'
import type { TodoItem } from '~/lib/board/schema'
import { newTask, orderedTasks, todoFoot, toggleTask } from '~/lib/board/todos'

const item = (id: string, createdAt: number, done = false): TodoItem => ({ id, text: id, done, createdAt })

test.each([
  ['a real name is kept on ticking', 'Maya', { done: true, checkedBy: 'Maya' }],
  ['a placeholder name leaves checkedBy absent', 'User_x7k2', { done: true }],
  ['an empty name leaves checkedBy absent', '', { done: true }],
])('%s', (_, name, out) => {
  expect(toggleTask(item('a', 1), name)).toEqual({ id: 'a', text: 'a', createdAt: 1, ...out })
})

test('unticking removes who ticked; tasks listed by createdAt then id; the foot', () => {
  expect(toggleTask({ ...item('a', 1, true), checkedBy: 'Maya' }, 'Sam')).toEqual(item('a', 1))
  expect(orderedTasks([item('c', 2), item('b', 1), item('a', 2)]).map((i) => i.id)).toEqual(['b', 'a', 'c'])
  expect(todoFoot([])).toBeNull()
  expect(todoFoot([item('a', 1, true), item('b', 1)])).toBe('1 of 2 done')
  expect(newTask('  ', 'x', 1)).toBeNull()
  expect(newTask(' Buy tea ', 'x', 5)).toEqual({ id: 'x', text: 'Buy tea', done: false, createdAt: 5 })
})
