import { describe, expect, test } from 'vitest'
import * as Y from 'yjs'
import { BoardDoc } from '~/lib/board/boardDoc'
import type { Claim, Slot } from '~/lib/board/schema'
import {
  canPostSheet,
  formKey,
  makeClaim,
  newRow,
  postSheet,
  seatSheet,
  sheetFoot,
  sheetOf,
  signOnEnter,
  signOnLeave,
  signingField,
  openLineText,
  startRows,
  struckNote,
  type SignupRow,
} from '~/lib/board/signups'

const slot = (id: string, places: number, createdAt = 1, label = id): Slot => ({ id, label, when: '', places, createdAt })
const claim = (id: string, slotId: string, at: number, name = id): Claim => ({ id, slotId, name, at, by: '' })

function sheetDoc() {
  let n = 0
  const board = new BoardDoc(new Y.Doc(), 'b', () => {}, () => `id-${++n}`)
  const id = board.createObject({ type: 'signup' })
  return { board, id, read: () => board.snapshot.objectsById.get(id)! }
}

describe('seating', () => {
  test('two places with claims at 1, 2 and 3 seat the first two; striking the first seats the third', () => {
    const slots = [slot('s', 2)]
    const claims = [claim('c3', 's', 3), claim('c1', 's', 1), claim('c2', 's', 2)]
    const [s] = seatSheet(slots, claims)
    expect(s!.seated.map((c) => c.id)).toEqual(['c1', 'c2'])
    expect(s!.reserves.map((c) => c.id)).toEqual(['c3'])
    expect(s!.open).toBe(0)
    const [after] = seatSheet(slots, claims.filter((c) => c.id !== 'c1'))
    expect(after!.seated.map((c) => c.id)).toEqual(['c2', 'c3'])
    expect(after!.reserves).toEqual([])
  })

  test.each([
    ['equal times fall back to the id', [claim('b', 's', 5), claim('a', 's', 5)], 1, ['a'], ['b'], 0],
    ['lowering places turns the last seated into reserves', [claim('a', 's', 1), claim('b', 's', 2)], 1, ['a'], ['b'], 0],
    ['open lines are places minus seated', [claim('a', 's', 1)], 3, ['a'], [], 2],
    ['a claim on another slot is not counted', [claim('a', 'other', 1)], 2, [], [], 2],
  ])('%s', (_, claims, places, seated, reserves, open) => {
    const [s] = seatSheet([slot('s', places)], claims)
    expect([s!.seated.map((c) => c.id), s!.reserves.map((c) => c.id), s!.open]).toEqual([seated, reserves, open])
  })

  test('slots by createdAt then id; the foot sums seated claims and places', () => {
    const sheet = seatSheet([slot('b', 2, 5), slot('a', 1, 5), slot('z', 1, 1)], [claim('x', 'b', 1), claim('y', 'b', 2), claim('w', 'b', 3)])
    expect(sheet.map((s) => s.slot.id)).toEqual(['z', 'a', 'b'])
    expect(sheetFoot(sheet)).toBe('2 of 4 places taken')
    expect(sheetFoot(seatSheet([slot('a', 1)], []))).toBe('0 of 1 place taken')
  })
})

describe('signing', () => {
  const s = seatSheet([slot('s', 3)], [claim('c', 's', 1, 'Maya Ortiz')])[0]!
  test.each([
    ['a name differing only in case is refused', 'maya ORTIZ ', { kind: 'refused' }],
    ['an empty name ends signing', '   ', { kind: 'end' }],
    ['a new name signs, trimmed', '  Sam  ', { kind: 'sign', name: 'Sam' }],
  ])('Enter: %s', (_, typed, outcome) => expect(signOnEnter(s, typed)).toEqual(outcome))

  test.each([
    ['untouched prefill ends', 'Sam', 'Sam', 'end'],
    ['a changed name signs', 'Sami', 'Sam', 'sign'],
    ['a name on the slot ends', 'Maya Ortiz', '', 'end'],
    ['blank ends', '', '', 'end'],
  ])('leaving: %s', (_, typed, prefilled, kind) => expect(signOnLeave(s, typed, prefilled).kind).toBe(kind))

  test.each([
    ['own name prefilled', 'Sam', { value: 'Sam', placeholder: 'Your name' }, 'sign here'],
    ['own name already on the slot', 'maya ortiz', { value: '', placeholder: 'Another name' }, 'add a name'],
    ['placeholder name never offered', 'User_ab12', { value: '', placeholder: 'Your name' }, 'sign here'],
  ])('field: %s', (_, userName, field, line) => {
    expect(signingField(s, { userName })).toEqual(field)
    expect(openLineText(s, { userName })).toBe(line)
  })

  test('a claim links to the device card on its exact name, else the first card by name', () => {
    const me = { userId: 'u1', userName: 'Sam', contactId: 'card-me' }
    const cards = [
      { id: 'k1', name: 'Lee Wong' },
      { id: 'k2', name: ' lee wong ' },
    ]
    expect(makeClaim('s', 'Sam', me, cards, 'c', 7)).toEqual({ id: 'c', slotId: 's', name: 'Sam', at: 7, by: 'u1', contactId: 'card-me' })
    expect(makeClaim('s', 'LEE WONG', me, cards, 'c', 7).contactId).toBe('k1')
    expect(makeClaim('s', 'sam', me, cards, 'c', 7).contactId).toBeUndefined()
    expect(makeClaim('s', 'x', null, [], 'c', 7)).toEqual({ id: 'c', slotId: 's', name: 'x', at: 7, by: '' })
  })
})

describe('the form', () => {
  const row = (id: string, over: Partial<SignupRow> = {}): SignupRow => ({ ...newRow(id), isNew: false, ...over })

  test('a struck slot and its three claims go when the sheet is posted; the others stay', () => {
    const { board, id, read } = sheetDoc()
    board.updateObject(id, {
      slots: [slot('tea', 1, 1, 'Tea'), slot('door', 2, 2, 'Door')],
      claims: [claim('a', 'tea', 1), claim('b', 'tea', 2), claim('c', 'tea', 3), claim('d', 'door', 4)],
    })
    const rows = startRows(read(), () => 'unused')
    const form = { heading: '', rows: rows.map((r) => (r.id === 'tea' ? { ...r, struck: true } : r)) }
    board.updateObject(id, postSheet(read(), form, { heading: '', rows }, 1000))
    const raw = board.doc.getMap('objects').get(id) as Y.Map<unknown>
    expect(['slot:tea', 'claim:a', 'claim:b', 'claim:c'].map((k) => raw.get(k))).toEqual([null, null, null, null])
    expect(sheetOf(read()).map((s) => [s.slot.id, s.seated.map((c) => c.id)])).toEqual([['door', ['d']]])
  })

  test('new rows keep their order, with jobs and times trimmed and places clamped', () => {
    const { board, id, read } = sheetDoc()
    const rows = [newRow('n1'), newRow('n2'), newRow('n3')]
    rows[0]!.label = ' Zebra crossing '
    rows[1]!.label = '   '
    rows[2]!.label = 'Apples'
    rows[2]!.when = ' 10:00 to 12:00 '
    rows[2]!.places = 40
    board.updateObject(id, postSheet(read(), { heading: ' Fair ', rows }, { heading: '', rows: [] }, 5000))
    const o = read()
    expect(sheetOf(o).map((s) => [s.slot.label, s.slot.when, s.slot.places, s.slot.createdAt])).toEqual([
      ['Zebra crossing', '', 1, 5000],
      ['Apples', '10:00 to 12:00', 24, 5001],
    ])
    expect(o.heading).toBe('Fair')
  })

  test('a posted row writes only what changed in the form, and never a blank job', () => {
    const { board, id, read } = sheetDoc()
    board.updateObject(id, { heading: 'Fair', slots: [slot('s', 2, 1, 'Tea')] })
    const start = { heading: 'Fair', rows: startRows(read(), () => 'x') }
    // meanwhile another device renames the slot; this form only touched the places
    board.updateObject(id, { slots: [slot('s', 2, 1, 'Tea tent')] })
    const changes = postSheet(read(), { heading: 'Fair', rows: [row('s', { label: 'Tea', places: 3 })] }, start, 9)
    expect(changes).toEqual({ slots: [slot('s', 3, 1, 'Tea tent')] })
    const blank = postSheet(read(), { heading: 'Fair', rows: [row('s', { label: '  ', places: 2 })] }, start, 9)
    expect((blank.slots as Slot[])[0]!.label).toBe('Tea tent')
  })

  test.each([
    ['only a blank new row', [newRow('a')], false],
    ['a named new row', [{ ...newRow('a'), label: 'Tea' }], true],
    ['only struck rows', [row('a', { struck: true, label: 'Tea' })], false],
    ['a kept posted row', [row('a', { label: 'Tea' })], true],
  ])('post enabled: %s', (_, rows, ok) => expect(canPostSheet(rows)).toBe(ok))

  test.each([
    [0, 'struck'],
    [1, 'struck with 1 name'],
    [3, 'struck with 3 names'],
  ])('struck note with %i claims', (n, text) => expect(struckNote(n)).toBe(text))

  const rows = [row('a', { label: 'Tea' }), { ...newRow('b') }]
  test.each([
    ['Enter in the heading goes to the first job', { field: 'heading' }, 'Enter', false, rows, { act: 'focus', field: { field: 'job', row: 0 } }],
    ['Enter in the heading of an empty form adds a row', { field: 'heading' }, 'Enter', false, [], { act: 'addRow' }],
    ['Enter in a job goes to its time', { field: 'job', row: 0 }, 'Enter', false, rows, { act: 'focus', field: { field: 'when', row: 0 } }],
    ['Enter in the empty job of a new last row posts', { field: 'job', row: 1 }, 'Enter', false, rows, { act: 'post' }],
    ['Enter in a time goes to its places', { field: 'when', row: 0 }, 'Enter', false, rows, { act: 'focus', field: { field: 'places', row: 0 } }],
    ['Enter in places goes to the next job', { field: 'places', row: 0 }, 'Enter', false, rows, { act: 'focus', field: { field: 'job', row: 1 } }],
    ['Enter in the last places adds a row', { field: 'places', row: 1 }, 'Enter', false, rows, { act: 'addRow' }],
    ['Ctrl+Enter posts', { field: 'when', row: 0 }, 'Enter', true, rows, { act: 'post' }],
    ['Esc cancels a sheet with slots', { field: 'job', row: 0 }, 'Escape', false, rows, { act: 'cancel' }],
  ] as const)('%s', (_, at, key, ctrl, list, action) => {
    expect(formKey(at as never, { key, ctrl }, list as SignupRow[], true)).toEqual(action)
  })
  test('Esc does nothing while the sheet has no slots', () => {
    expect(formKey({ field: 'heading' }, { key: 'Escape', ctrl: false }, [], false)).toEqual({ act: 'none' })
  })
})
