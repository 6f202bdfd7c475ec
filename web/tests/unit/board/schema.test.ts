import { describe, expect, test } from 'vitest'
import * as Y from 'yjs'
import { BoardDoc } from '~/lib/board/boardDoc'
import {
  HANDWRITING_STACK,
  TYPEWRITER_STACK,
  createObject,
  deleteMapPin,
  drawOrder,
  nextOccurrence,
  readConnection,
  readObject,
  relativeDay,
  recordKinds,
  roots,
  sheetClaims,
  tiltFor,
  updateObjects,
  type BoardObject,
} from '~/lib/board/schema'

const raw = (o: Record<string, unknown>) => new Map(Object.entries(o))
let n = 0
const ids = () => `id-${++n}`

describe('reading records', () => {
  test.each([
    ['unknown kind reads as a text note with its box', { type: 'sticker' }, { type: 'text', width: 200, height: 150 }],
    ['fixed size wins over the stored box', { type: 'document', width: 500, height: 10 }, { width: 224, height: 164 }],
    ['NaN and strings fall back', { type: 'label', x: NaN, y: '4', rotation: 'x' }, { x: 0, y: 0, rotation: 0, scaleX: 1 }],
    ['stored 14 reads as 19', { type: 'text', fontSize: 14 }, { fontSize: 19 }],
    ['retired stack reads as default', { type: 'text', fontFamily: 'Inter, system-ui, sans-serif' }, { fontFamily: HANDWRITING_STACK }],
    [
      'typewriter stack without its first font reads as default',
      { type: 'label', fontFamily: TYPEWRITER_STACK.slice(TYPEWRITER_STACK.indexOf(',') + 1).trim() },
      { fontFamily: TYPEWRITER_STACK },
    ],
    ['filePath read as content when missing', { type: 'image', content: '/media/folders/a/images/b' }, { filePath: '/media/folders/a/images/b' }],
    ['content read as filePath when empty', { type: 'document', filePath: '/media/folders/a/files/b' }, { content: '/media/folders/a/files/b' }],
    ['negative document size reads 0', { type: 'document', size: -3 }, { size: 0 }],
    ['event dated 30 February has no date', { type: 'event', date: '2025-02-30', time: '24:00' }, { date: '', time: '' }],
    ['eventType open reads deadline', { type: 'event', eventType: 'open' }, { eventType: 'deadline' }],
    ['eventType work reads workshop', { type: 'event', eventType: 'work', repeat: 'daily' }, { eventType: 'workshop', repeat: 'none' }],
    ['unknown eventType reads gathering', { type: 'event', eventType: 'party', date: '2024-02-29', time: '09:05' }, { eventType: 'gathering', date: '2024-02-29', time: '09:05' }],
    ['poll options drop non-strings', { type: 'poll', options: ['a', 'b', 3] }, { options: ['a', 'b'], heading: 'New Poll', mode: 'single' }],
  ])('%s', (_name, stored, expected) => {
    expect(readObject('r', raw(stored), 5)).toMatchObject(expected)
  })

  test('a missing map reads as defaults and times as now', () => {
    const o = readObject('r', undefined, 1234)
    expect(o).toMatchObject({ type: 'text', x: 0, content: '' })
    expect(o.createdAt.getTime()).toBe(1234)
    expect('heading' in o).toBe(false)
    expect(readObject('r', raw({ heading: 'H' })).heading).toBe('H')
  })

  test('entry families follow their read rules', () => {
    const o = readObject(
      'm',
      raw({
        type: 'pinMap',
        'pin:a': { id: 'a', x: 1.2, y: 0.5 },
        'pin:b': { id: 'b', x: 1, y: 0 },
        'pin:': { x: 0.5, y: 0.5 },
        'pin:c': 'not an object',
      }),
    )
    expect(o.pins).toEqual([{ id: 'b', x: 1, y: 0, color: '#c8d4c0', createdAt: 0 }])
    const s = readObject(
      's',
      raw({
        type: 'signup',
        'slot:1': { id: '1', label: 'Door', places: 30 },
        'slot:2': { id: '2', label: 'Tea', places: 0 },
        'slot:3': { id: '3', label: 'Chairs', places: 2.6 },
        'slot:4': { id: '4', places: 2 },
        'claim:x': { id: 'x', slotId: '1', name: '  Ana ' },
        'claim:y': { id: 'y', slotId: 'gone', name: 'Bo' },
        'claim:z': { id: 'z', slotId: '1', name: '   ' },
      }),
    )
    expect((s.slots as Array<{ places: number }>).map((x) => x.places)).toEqual([24, 1, 3])
    expect(sheetClaims(s).map((c) => c.name)).toEqual(['Ana'])
    const t = readObject('t', raw({ type: 'todo', 'item:1': { text: 'a', done: 'yes', checkedBy: '' }, 'item:2': { done: true } }))
    expect(t.items).toEqual([{ id: '1', text: 'a', done: false, createdAt: 0 }])
  })

  test.each([
    ['duplicates and out-of-range options are cleaned', { 'vote:u': { clientId: 'u', selectedOptions: [0, 0, 5] } }, [{ clientId: 'u', selectedOptions: [0] }]],
    ['an empty vote entry withdraws a retired vote', { votes: { u: { clientId: 'u', selectedOptions: [1] } }, 'vote:u': { selectedOptions: [] } }, []],
    ['retired array form is read', { votes: [{ clientId: 'u', selectedOptions: [1] }] }, [{ clientId: 'u', selectedOptions: [1] }]],
    ['an entry overrides the retired form', { votes: [{ clientId: 'u', selectedOptions: [1] }], 'vote:u': { selectedOptions: [0] } }, [{ clientId: 'u', selectedOptions: [0] }]],
    ['null withdraws', { 'vote:u': null, 'vote:': { selectedOptions: [0] } }, []],
  ])('votes: %s', (_name, stored, votes) => {
    expect(readObject('p', raw({ type: 'poll', options: ['a', 'b'], ...stored })).votes).toEqual(votes)
  })

  test('threads read with defaults', () => {
    expect(readConnection('c', raw({ sourceObjectId: 'a', style: 'silk' }))).toMatchObject({ sourceObjectId: 'a', targetObjectId: '', style: 'red' })
  })
})

describe('stacking', () => {
  const o = (id: string, type = 'text', zIndex = 0) => ({ id, type, zIndex }) as unknown as BoardObject
  test.each([
    ['zOrder a, b, a draws b then a', [o('a'), o('b')], ['a', 'b', 'a'], ['b', 'a']],
    ['empty order sorts by zIndex', [o('a', 'text', 3), o('b', 'text', 1)], [], ['b', 'a']],
    ['missing ids follow in map order', [o('a'), o('b'), o('c')], ['c', 'ghost'], ['c', 'a', 'b']],
    ['a pin map is drawn first', [o('a'), o('m', 'pinMap')], ['a', 'm'], ['m', 'a']],
  ])('%s', (_n, objects, order, expected) => {
    expect(drawOrder(objects, order).map((x) => x.id)).toEqual(expected)
  })
})

describe('writing', () => {
  test('creating stores every key of the kind and appends to zOrder', () => {
    const doc = new Y.Doc()
    const id = createObject(doc, { type: 'poll', x: 40, y: -20 }, null, ids, 1000)
    const m = roots(doc).objects.get(id)!
    expect(m.toJSON()).toMatchObject({ type: 'poll', x: 40, y: 0, width: 260, height: 200, heading: 'New Poll', options: [], mode: 'single', votes: {}, createdAt: 1000, updatedAt: 1000, scaleX: 1, zIndex: 0 })
    expect(roots(doc).zOrder.toArray()).toEqual([id])
    const t = createObject(doc, { type: 'text' }, null, ids)
    expect(doc.share.has(`note:${t}`)).toBe(true)
    expect(roots(doc).objects.get(t)!.get('zIndex')).toBe(1)
    expect(roots(doc).objects.get(t)!.has('heading')).toBe(false)
    const img = createObject(doc, { type: 'image', content: '/media/folders/a/images/b' }, null, ids)
    expect(roots(doc).objects.get(img)!.get('filePath')).toBe('/media/folders/a/images/b')
  })

  test('only changed keys are written and updatedAt moves once', () => {
    const doc = new Y.Doc()
    const id = createObject(doc, { type: 'label', x: 20, y: 20, content: 'hi' }, null, ids, 1000)
    const updates: Uint8Array[] = []
    doc.on('update', (u: Uint8Array) => updates.push(u))
    expect(updateObjects(doc, [{ id, changes: { x: 20, content: 'hi', fontSize: 26 } }], null, 2000)).toBe(0)
    expect(updates).toHaveLength(0)
    const seen: string[][] = []
    roots(doc).objects.get(id)!.observe((e) => seen.push([...e.keysChanged].sort()))
    expect(updateObjects(doc, [{ id, changes: { x: 40, content: 'hi', textColor: '#000000', bogus: 1 } }], null, 3000)).toBe(1)
    expect(seen).toEqual([['textColor', 'updatedAt', 'x']])
    expect(roots(doc).objects.get(id)!.get('updatedAt')).toBe(3000)
    expect(roots(doc).objects.get(id)!.has('bogus')).toBe(false)
    expect(updates).toHaveLength(1)
  })

  test('readonly and guarded keys are refused, the rest of the request written', () => {
    const doc = new Y.Doc()
    const d = createObject(doc, { type: 'document', filePath: '/a', fileName: 'a.pdf' }, null, ids)
    updateObjects(doc, [{ id: d, changes: { fileName: 'b.pdf', heading: 'Minutes' } }], null)
    expect(roots(doc).objects.get(d)!.toJSON()).toMatchObject({ fileName: 'a.pdf', heading: 'Minutes' })
    const p = createObject(doc, { type: 'poll', options: ['a', 'b'] }, null, ids)
    updateObjects(doc, [{ id: p, changes: { votes: [{ clientId: 'u', selectedOptions: [1] }] } }], null)
    expect(roots(doc).objects.get(p)!.get('vote:u')).toEqual({ clientId: 'u', selectedOptions: [1] })
    updateObjects(doc, [{ id: p, changes: { options: ['x', 'y', 'z'], mode: 'multi', heading: 'Q' } }], null)
    expect(roots(doc).objects.get(p)!.toJSON()).toMatchObject({ options: ['a', 'b'], mode: 'single', heading: 'Q' })
  })

  test('entry families are written as a difference', () => {
    const doc = new Y.Doc()
    const pins = [
      { id: 'a', x: 0.1, y: 0.1, color: '#111111', createdAt: 1 },
      { id: 'b', x: 0.2, y: 0.2, color: '#222222', createdAt: 2 },
    ]
    const m = createObject(doc, { type: 'pinMap', pins }, null, ids)
    const map = roots(doc).objects.get(m)!
    const seen: string[][] = []
    map.observe((e) => seen.push([...e.keysChanged].sort()))
    updateObjects(doc, [{ id: m, changes: { pins: [pins[0], { ...pins[1]!, x: 1.5 }, { id: 'c', x: 0.5, y: 0.5, color: '#333333', createdAt: 3 }] } }], null)
    expect(seen).toEqual([['pin:b', 'pin:c', 'updatedAt']])
    expect(map.get('pin:b')).toMatchObject({ x: 1 })
    updateObjects(doc, [{ id: m, changes: { pins: [pins[0]] } }], null)
    expect(map.get('pin:b')).toBeNull()
    expect(readObject(m, map).pins).toHaveLength(1)
  })

  test('deleting records takes their threads and order and leaves the note body', () => {
    const b = new BoardDoc(new Y.Doc(), 'f', undefined, ids)
    const a = b.createObject({ type: 'text' })
    const c = b.createObject({ type: 'label' })
    const d = b.createObject({ type: 'label' })
    b.createConnection({ sourceObjectId: a, targetObjectId: c, sourcePinId: `${a}-pin-top-left`, targetPinId: `${c}-pin-top-left` })
    const keep = b.createConnection({ sourceObjectId: c, targetObjectId: d, sourcePinId: 'x', targetPinId: 'y' })
    b.deleteObject(a)
    expect(b.snapshot.connections.map((x) => x.id)).toEqual([keep])
    expect(b.snapshot.zOrder).toEqual([c, d])
    expect(b.doc.share.has(`note:${a}`)).toBe(true)
  })

  test('deleting a map pin takes the threads tied to it', () => {
    const doc = new Y.Doc()
    const m = createObject(doc, { type: 'pinMap', pins: [{ id: 'p', x: 0.5, y: 0.5, color: '#111111', createdAt: 0 }] }, null, ids)
    const l = createObject(doc, { type: 'label' }, null, ids)
    const b = new BoardDoc(doc, 'f', undefined, ids)
    b.createConnection({ sourceObjectId: l, targetObjectId: m, sourcePinId: 'x', targetPinId: 'p' })
    deleteMapPin(doc, m, 'p', null)
    expect(b.snapshot.connections).toHaveLength(0)
    expect(b.snapshot.objectsById.get(m)!.pins).toEqual([])
  })

  test('undo covers only own edits, not bringing to the front', () => {
    const doc = new Y.Doc()
    const b = new BoardDoc(doc, 'f', undefined, ids)
    const a = b.createObject({ type: 'label', x: 0 })
    b.undoManager.stopCapturing()
    const other = new Y.Doc()
    Y.applyUpdate(other, Y.encodeStateAsUpdate(doc))
    const theirs = createObject(other, { type: 'label', id: 'theirs' }, 'peer', ids)
    Y.applyUpdate(doc, Y.encodeStateAsUpdate(other))
    b.updateObject(a, { x: 100 })
    b.undoManager.stopCapturing()
    b.bringObjectToFront(a)
    b.undo()
    expect(b.snapshot.objectsById.get(a)!.x).toBe(0)
    expect(b.snapshot.zOrder.at(-1)).toBe(a)
    b.undo()
    expect(b.snapshot.objectsById.has(a)).toBe(false)
    expect(b.snapshot.objectsById.has(theirs)).toBe(true)
  })

  test('the case-file card is written at its place and never deleted by the page', () => {
    const b = new BoardDoc(new Y.Doc(), 'f1', undefined, ids)
    b.refreshFolderCard({ id: 'f1', name: 'Hall', color: '#abcdef' })
    b.updateObject('folder-f1', { x: 500 })
    b.refreshFolderCard({ id: 'f1', name: 'Hall 2', color: '#abcdef' })
    expect(b.snapshot.objectsById.get('folder-f1')).toMatchObject({ x: 120, y: 360, name: 'Hall 2', type: 'folder' })
    b.deleteObject('folder-f1')
    expect(b.snapshot.objectsById.has('folder-f1')).toBe(true)
  })
})

describe('registry and rules', () => {
  test('kinds in registry order with their facts', () => {
    expect(recordKinds.map((k) => k.kind)).toEqual(['text', 'label', 'image', 'video', 'folder', 'pinMap', 'document', 'poll', 'todo', 'signup', 'event', 'folderLink', 'contactCard'])
    expect(recordKinds.filter((k) => !k.spawnable).map((k) => k.kind)).toEqual(['folder'])
    expect(recordKinds.find((k) => k.kind === 'text')!.addTip).toBe('Add text note')
    expect(recordKinds.find((k) => k.kind === 'pinMap')!.slug).toBe('pin-map')
  })
  test('tilt is stable, within 1.5 degrees, and zero for rigid kinds', () => {
    expect(tiltFor('abc', 'text')).toBe(tiltFor('abc', 'text'))
    expect(Math.abs(tiltFor('abc', 'text'))).toBeLessThanOrEqual(1.5)
    expect(tiltFor('abc', 'video')).toBe(0)
    expect(tiltFor('', 'text')).toBe(Math.round((((2166136261 % 1000) / 999) * 2 - 1) * 1.5 * 100) / 100)
  })
  test.each([
    ['2025-01-31', 'monthly', '2025-04-01', '2025-05-31'],
    ['2024-02-29', 'yearly', '2024-03-01', '2028-02-29'],
    ['2025-01-06', 'weekly', '2025-01-08', '2025-01-13'],
    ['2025-01-06', 'none', '2025-01-08', null],
    ['2025-02-01', 'none', '2025-01-08', '2025-02-01'],
  ])('next occurrence of %s (%s) from %s', (date, repeat, from, expected) => {
    const [y, m, d] = from.split('-').map(Number) as [number, number, number]
    expect(nextOccurrence(date, repeat, new Date(y, m - 1, d))).toBe(expected)
  })
  test.each([
    ['2025-03-10', 'today'],
    ['2025-03-11', 'tomorrow'],
    ['2025-03-20', 'in 10 days'],
    ['2025-04-10', 'in 1 month'],
    ['2025-06-09', 'in 2 months'],
    ['2027-03-10', 'in 2 years'],
    ['2025-03-01', null],
  ])('relative text to %s', (date, expected) => {
    expect(relativeDay(new Date(2025, 2, 10, 15), date)).toBe(expected)
  })
})

describe('the document binding', () => {
  test('remote edits nested in a record rebuild it and report additions as not local', () => {
    const mine = new Y.Doc()
    const theirs = new Y.Doc()
    mine.on('update', (u: Uint8Array) => Y.applyUpdate(theirs, u))
    theirs.on('update', (u: Uint8Array) => Y.applyUpdate(mine, u))
    const seen: Array<[string, boolean]> = []
    let published = 0
    const b = new BoardDoc(mine, 'f', () => published++, ids)
    b.onObjectAdd((id, local) => seen.push([id, local]))
    const id = createObject(theirs, { type: 'label', content: 'from afar' }, 'peer', ids)
    expect(seen).toEqual([[id, false]])
    roots(theirs).objects.get(id)!.set('x', 140)
    expect(b.snapshot.objectsById.get(id)).toMatchObject({ x: 140, content: 'from afar' })
    const own = b.createObject({ type: 'text' })
    expect(seen.at(-1)).toEqual([own, true])
    expect(published).toBeGreaterThanOrEqual(3)
    b.destroy()
    roots(theirs).objects.get(id)!.set('x', 160)
    expect(b.snapshot.objectsById.get(id)!.x).toBe(140)
  })
})
