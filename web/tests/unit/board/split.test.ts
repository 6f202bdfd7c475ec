import { describe, expect, test } from 'vitest'
import * as Y from 'yjs'
import { BoardDoc } from '~/lib/board/boardDoc'
import { buildSeedDoc, planMove, seedId, newSeedId, type SplitPlan } from '~/lib/board/split'
import { createConnection, createObject, noteFragmentName, roots, readObject, readConnection, type ObjectInput } from '~/lib/board/schema'
import { joinAddresses, preferredAddress } from '~/lib/connect'

const origin = { test: true }
let n = 0
const counter = () => `c${++n}`

function board(records: ObjectInput[], threads: Array<[string, string, string, string, string?, number?]> = []) {
  const doc = new Y.Doc()
  for (const r of records) createObject(doc, r, origin, counter, 1000)
  for (const [s, sp, t, tp, style, at] of threads) {
    createConnection(doc, { sourceObjectId: s, sourcePinId: sp, targetObjectId: t, targetPinId: tp, style: (style ?? 'red') as 'red' }, origin, counter, at ?? 1000)
  }
  const b = new BoardDoc(doc, 'src0000001')
  return { doc, snap: b.snapshot }
}

const pin = (id: string, side: 'left' | 'right' = 'left') => `${id}-pin-top-${side}`
const plan = (snap: ReturnType<typeof board>['snap'], selected: string[], at?: { x: number; y: number }) =>
  planMove(snap, { selected, linkId: 'L', backLinkId: 'B', at })!

describe('the plan', () => {
  const records: ObjectInput[] = [
    { id: 'stay', type: 'text', x: 0, y: 0 },
    { id: 'm1', type: 'text', x: 400, y: 100 },
    { id: 'm2', type: 'label', x: 700, y: 300 },
  ]

  test.each([
    ['one material', 'red', 'red', 1],
    ['different materials', 'red', 'twine', 0],
  ])('two crossing threads from one staying record, %s', (_, a, b, collapsed) => {
    const { snap } = board(records, [
      ['stay', pin('stay'), 'm1', pin('m1'), a, 1000],
      ['stay', pin('stay'), 'm2', pin('m2'), b, 2000],
    ])
    const p = plan(snap, ['m1', 'm2'])
    expect(p.crossing).toHaveLength(2)
    expect(p.here.collapse).toHaveLength(collapsed)
    expect(p.here.rewire).toHaveLength(2 - collapsed)
    // the oldest thread is the one kept
    if (collapsed) expect(p.here.rewire[0]!.thread).toBe(snap.connections.find((c) => c.targetObjectId === 'm1')!.id)
    // on the new board the two moved ends differ, so nothing folds there
    expect(p.there.collapse).toEqual([])
  })

  test('map-pin ends group by pin', () => {
    const { snap } = board(
      [{ id: 'map', type: 'pinMap', x: 0, y: 0, pins: [{ id: 'p1', x: 0.1, y: 0.1 }, { id: 'p2', x: 0.9, y: 0.9 }] }, ...records.slice(1)],
      [
        ['map', 'p1', 'm1', pin('m1'), 'red', 1000],
        ['map', 'p2', 'm2', pin('m2'), 'red', 2000],
        ['map', 'p1', 'm2', pin('m2'), 'red', 3000],
      ],
    )
    const p = plan(snap, ['m1', 'm2'])
    expect(p.crossing).toHaveLength(3)
    // p1 holds two threads of one material: one folds; p2's thread stays
    expect(p.here.collapse).toEqual([snap.connections.find((c) => c.sourcePinId === 'p1' && c.targetObjectId === 'm2')!.id])
  })

  test('no crossing thread: no back link card; an internal thread moves', () => {
    const { snap } = board(records, [['m1', pin('m1', 'right'), 'm2', pin('m2'), 'red']])
    const p = plan(snap, ['m1', 'm2'])
    expect(p.there.backLink).toBeNull()
    expect(p.internal).toHaveLength(1)
    expect(p.crossing).toEqual([])
  })

  test('a thread whose other end is gone is dropped', () => {
    const { doc, snap: _ } = board(records)
    createConnection(doc, { sourceObjectId: 'm1', sourcePinId: pin('m1'), targetObjectId: 'ghost', targetPinId: pin('ghost') }, origin, counter)
    const snap = new BoardDoc(doc, 'src0000001').snapshot
    const p = plan(snap, ['m1', 'm2'])
    expect(p.internal).toEqual([])
    expect(p.crossing).toEqual([])
    expect(p.there.backLink).toBeNull()
  })

  test('the link card is centred on the bounding box and snapped; the offset brings the box to (560, 360)', () => {
    const { snap } = board(records, [['stay', pin('stay'), 'm1', pin('m1'), 'red']])
    const p = plan(snap, ['m2', 'm1'])
    // box: (400, 100) to (1020, 380): centre (710, 240), card top-left (590, 160)
    expect(p.here.link).toEqual({ x: 600, y: 160 })
    expect(p.there.offset).toEqual({ x: 160, y: 260 })
    expect(p.there.backLink).toEqual({ x: 120, y: 610 })
    expect(p.moved).toEqual(['m1', 'm2'])
    expect(p.here.rewire[0]).toMatchObject({ objectId: 'L', pinId: 'L-pin-top-left', end: 'target' })
    expect(p.there.rewire[0]).toMatchObject({ objectId: 'B', pinId: 'B-pin-top-left', end: 'source' })
  })

  test.each([
    [{ x: 13, y: 7 }, { x: 540, y: 360 }],
    [{ x: 415, y: 93 }, { x: 140, y: 260 }],
  ])('the offset is rounded to 20 (box at %o)', (at, offset) => {
    const { snap } = board([
      { id: 'a', type: 'text', ...at },
      { id: 'b', type: 'text', x: at.x + 300, y: at.y + 300 },
    ])
    expect(plan(snap, ['a', 'b']).there.offset).toEqual(offset)
  })

  test('a given position is snapped; the case-file card and a missing id do not count', () => {
    const { snap } = board([
      { id: 'folder-src0000001', type: 'folder', x: 120, y: 360, folderId: 'src0000001' },
      { id: 'a', type: 'text', x: 0, y: 0 },
    ])
    expect(planMove(snap, { selected: ['a', 'folder-src0000001', 'nope'], linkId: 'L', backLinkId: 'B' })).toBeNull()
    const two = board(records).snap
    expect(plan(two, ['m1', 'm2'], { x: 31, y: 49 }).here.link).toEqual({ x: 40, y: 40 })
  })
})

describe('the seed document', () => {
  function seeded() {
    const { doc, snap } = board(
      [
        { id: 'stay', type: 'text', x: 0, y: 0 },
        { id: 'pic', type: 'image', x: 400, y: 100, content: '/media/folders/src0000001/images/abc123?v=2', filePath: '/media/folders/src0000001/images/abc123?v=2' },
        { id: 'note', type: 'text', x: 700, y: 300 },
      ],
      [['stay', pin('stay'), 'pic', pin('pic'), 'red']],
    )
    const body = doc.getXmlFragment(noteFragmentName('note'))
    const para = new Y.XmlElement('paragraph')
    para.insert(0, [new Y.XmlText('Bring the banners')])
    body.insert(0, [para])
    const p: SplitPlan = plan(snap, ['note', 'pic'])
    const out = buildSeedDoc({ plan: p, doc, folder: { id: 'new0000001', name: 'Banners', color: '#e8c4c4' }, back: { id: 'src0000001', name: 'Hall', color: '#c8d4c0' }, backLinkId: 'B' })
    const fresh = new Y.Doc()
    Y.applyUpdate(fresh, out.update)
    return { out, fresh, p }
  }

  test('a media URL with a query names the new case file and keeps its query; the old one is listed', () => {
    const { out, fresh } = seeded()
    const pic = readObject('pic', roots(fresh).objects.get('pic'))
    expect(pic.content).toBe('/media/folders/new0000001/images/abc123?v=2')
    expect(pic.filePath).toBe('/media/folders/new0000001/images/abc123?v=2')
    expect(out.media).toEqual(['/media/folders/src0000001/images/abc123'])
    expect(pic.x).toBe(400 + 160)
  })

  test("a note's body is copied", () => {
    const { fresh } = seeded()
    expect(fresh.getXmlFragment(noteFragmentName('note')).toString()).toBe('<paragraph>Bring the banners</paragraph>')
  })

  test('zOrder is the case-file card, the back link, then the records; the thread ends at the back link', () => {
    const { fresh } = seeded()
    expect(roots(fresh).zOrder.toArray()).toEqual(['folder-new0000001', 'B', 'pic', 'note'])
    const back = readObject('B', roots(fresh).objects.get('B'))
    expect(back).toMatchObject({ type: 'folderLink', x: 120, y: 610, folderId: 'src0000001', name: 'Hall' })
    const threads = [...roots(fresh).connections.entries()].map(([id, m]) => readConnection(id, m))
    expect(threads).toHaveLength(1)
    expect(threads[0]).toMatchObject({ sourceObjectId: 'B', sourcePinId: 'B-pin-top-left', targetObjectId: 'pic' })
    expect(readObject('folder-new0000001', roots(fresh).objects.get('folder-new0000001'))).toMatchObject({ x: 120, y: 360, name: 'Banners', zIndex: 0 })
  })
})

describe('seedId', () => {
  test.each([
    ['bytes 252 to 255 are passed over', [252, 253, 254, 255, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9], '0123456789'],
    ['the byte mod 36 picks the character', [35, 36, 71, 251, 10, 46, 0, 0, 0, 0], 'z0zzaa0000'],
    ['too few usable bytes give none', [255, 1, 2, 3, 4, 5, 6, 7, 8, 9], null],
  ])('%s', (_, bytes, id) => {
    expect(seedId(bytes)).toBe(id)
  })
  test('a drawn id is ten characters of 0-9 and a-z', () => {
    expect(newSeedId()).toMatch(/^[0-9a-z]{10}$/)
  })
})

describe('the preferred address', () => {
  test.each([
    [['203.0.113.7', '192.168.1.20'], 'hall-pc.lan', 'http://192.168.1.20:3883'],
    [['203.0.113.7', '172.31.0.4'], 'x', 'http://172.31.0.4:3883'],
    [['203.0.113.7', '172.32.0.4'], 'x', 'http://203.0.113.7:3883'],
    [[], 'hall-pc.lan', 'http://hall-pc.lan:3883'],
    [[], 'localhost', null],
  ])('%j on %s', (ips, host, want) => {
    expect(preferredAddress(ips, host, 3883)).toBe(want)
  })
  test.each([
    [['10.0.0.2'], 'hall.local', ['http://hall.local:3883', 'http://10.0.0.2:3883']],
    [['10.0.0.2'], 'hall-pc.lan', ['http://10.0.0.2:3883']],
    [[], 'hall-pc.lan', ['http://hall-pc.lan:3883']],
    [[], '', ['http://localhost:3883']],
  ])('addresses of %j on %s', (ips, host, want) => {
    expect(joinAddresses(ips, host, 3883)).toEqual(want)
  })
})

describe('automatic writes during a move', () => {
  test('writes to a moving record wait, merged, until released; those to a record gone are dropped', () => {
    const doc = new Y.Doc()
    const b = new BoardDoc(doc, 'src0000001', () => {}, counter)
    const pic = b.createObject({ type: 'image', x: 0, y: 0 })
    const gone = b.createObject({ type: 'text', x: 400, y: 0 })
    const other = b.createObject({ type: 'text', x: 800, y: 0 })
    const moving = new Set([pic, gone])
    b.holdAutoWrites((id) => moving.has(id))
    expect(b.autoUpdate(pic, { originalWidth: 640 })).toBe(0)
    b.autoUpdate(pic, { originalHeight: 480 })
    b.autoUpdate(gone, { height: 300 })
    expect(b.autoUpdate(other, { height: 200 })).toBe(1)
    expect(roots(doc).objects.get(pic)!.get('originalWidth')).toBe(0)
    b.deleteObjects([gone])
    b.releaseAutoWrites()
    expect(readObject(pic, roots(doc).objects.get(pic))).toMatchObject({ originalWidth: 640, originalHeight: 480 })
    expect(roots(doc).objects.has(gone)).toBe(false)
    // released means not held any more
    expect(b.autoUpdate(pic, { originalWidth: 800 })).toBe(1)
  })
})
