import { beforeEach, describe, expect, test } from 'vitest'
import * as Y from 'yjs'
import { mirrorMap } from '~/lib/mirrorMap'
import { participantColour, PARTICIPANT_COLOURS_KEY } from '~/lib/participantColours'
import { buildRemoteUsers, frameCoalescer, sanitizePresence } from '~/lib/presence'
import { resetOfficeScopeForTests, setOfficeScope } from '~/lib/storage'
import { installStorage, type MemoryStorage } from './setup-storage'

describe('sanitizePresence', () => {
  const user = { id: 'u', name: 'Alex', color: '#112233' }
  test.each([
    ['a full state', { user, pointer: { x: 1, y: 2 }, selection: { objects: ['a'] }, view: { x: 0, y: 0, zoom: 1 } }, { user, pointer: { x: 1, y: 2 }, selection: { objects: ['a'] }, view: { x: 0, y: 0, zoom: 1 } }],
    ['nulls stay null', { pointer: null, selection: null, drag: null, resize: null, view: null }, { pointer: null, selection: null, drag: null, resize: null, view: null }],
    ['a user missing a field', { user: { id: 'u', name: 'A' } }, {}],
    ['a user with a number for a name', { user: { id: 'u', name: 3, color: '#fff' } }, {}],
    ['a pointer with a text coordinate', { pointer: { x: '1', y: 2 } }, {}],
    ['a selection with a number', { selection: { objects: ['a', 1] } }, {}],
    ['a drag entry with NaN drops the whole drag', { drag: { objects: { a: { x: 1, y: 1 }, b: { x: NaN, y: 0 } } } }, {}],
    ['a drag given as a list', { drag: { objects: [{ x: 1, y: 1 }] } }, {}],
    ['a good drag', { drag: { objects: { a: { x: 1, y: 1, extra: 9 } } } }, { drag: { objects: { a: { x: 1, y: 1 } } } }],
    ['a resize entry missing a height', { resize: { objects: { a: { width: 3 } } } }, {}],
    ['a good resize', { resize: { objects: { a: { width: 3, height: 4 } } } }, { resize: { objects: { a: { width: 3, height: 4 } } } }],
    ['a view with zoom 0', { view: { x: 0, y: 0, zoom: 0 } }, {}],
    ['a view with an infinite x', { view: { x: Infinity, y: 0, zoom: 1 } }, {}],
    ['unknown fields and the editor cursor are left out', { cursor: { anchor: 1 }, script: '<img onerror=x>' }, {}],
    ['not an object', 'hello', {}],
    ['null', null, {}],
  ])('%s', (_name, input, want) => expect(sanitizePresence(input)).toEqual(want))
})

describe('remote users', () => {
  beforeEach(() => {
    installStorage()
    resetOfficeScopeForTests()
  })

  test('own user (every tab of this device) is left out; colours always pass normalisation', () => {
    const states = new Map<number, unknown>([
      [1, { user: { id: 'me', name: 'Me', color: '#000000' } }],
      [2, { user: { id: 'me', name: 'Me', color: '#000000' } }],
      [3, { user: { id: 'p', name: 'Pat', color: 'red;background:url(//x)' }, pointer: { x: 5, y: 6 } }],
      [4, { pointer: { x: 1, y: 1 } }],
    ])
    const users = buildRemoteUsers(states, 'me', participantColour)
    expect(users.map((u) => u.clientId)).toEqual([3, 4])
    expect(users[0]).toMatchObject({ id: 'p', name: 'Pat', color: '#ffa500', pointer: { x: 5, y: 6 }, selection: null })
    expect(users[1]).not.toHaveProperty('name')
  })

  test('a participant without a colour keeps one per office; the cache follows the scope', () => {
    const storage: MemoryStorage = installStorage()
    setOfficeScope('o1')
    const first = participantColour('p1', null)
    expect(first).toMatch(/^#[0-9a-f]{6}$/)
    expect(participantColour('p1', '')).toBe(first)
    expect(JSON.parse(storage.getItem(`${PARTICIPANT_COLOURS_KEY}.o1`)!)).toEqual({ p1: first })
    expect(participantColour('p1', '#ABCDEF')).toBe('#abcdef')
    setOfficeScope('o2')
    storage.setItem(`${PARTICIPANT_COLOURS_KEY}.o2`, '{not json')
    const other = participantColour('p1')
    expect(other).toMatch(/^#[0-9a-f]{6}$/)
    expect(JSON.parse(storage.getItem(`${PARTICIPANT_COLOURS_KEY}.o1`)!).p1).toBe('#abcdef')
  })
})

describe('frameCoalescer', () => {
  test('one value per frame, the latest wins; clear cancels and passes null at once', () => {
    const frames: Array<() => void> = []
    const cancelled: number[] = []
    const out: unknown[] = []
    const c = frameCoalescer<number>(
      (v) => out.push(v),
      (cb) => frames.push(cb),
      (id) => cancelled.push(id),
    )
    c.push(1)
    c.push(2)
    c.push(3)
    expect(frames).toHaveLength(1)
    frames.shift()!()
    expect(out).toEqual([3])
    c.push(4)
    c.clear()
    expect(out).toEqual([3, null])
    expect(cancelled).toHaveLength(1)
  })

  test('without animation frames every value passes at once', () => {
    const out: unknown[] = []
    const c = frameCoalescer<number>((v) => out.push(v), null, null)
    c.push(1)
    c.push(2)
    expect(out).toEqual([1, 2])
  })
})

describe('mirrorMap', () => {
  test('rebuilds changed entries, drops deleted ones, refreshes once per transaction, reports additions', () => {
    const doc = new Y.Doc()
    const cards = doc.getMap<Y.Map<unknown>>('cards')
    const a = new Y.Map<unknown>()
    a.set('name', 'Ann')
    cards.set('a', a)
    const target = new Map<string, string>()
    let refreshes = 0
    const added: string[] = []
    const stop = mirrorMap(cards, (v) => String(v.get('name')), target, () => refreshes++, (k) => added.push(k))
    expect([...target]).toEqual([['a', 'Ann']])
    expect(refreshes).toBe(1)

    doc.transact(() => {
      a.set('name', 'Anna')
      const b = new Y.Map<unknown>()
      b.set('name', 'Bo')
      cards.set('b', b)
    })
    expect(Object.fromEntries(target)).toEqual({ a: 'Anna', b: 'Bo' })
    expect(refreshes).toBe(2)
    expect(added).toEqual(['b'])

    cards.delete('a')
    expect([...target.keys()]).toEqual(['b'])
    stop()
    cards.delete('b')
    expect([...target.keys()]).toEqual(['b'])
  })
})
