import { describe, expect, test } from 'vitest'
import {
  ThreadGeometry,
  chooseEnds,
  cornerPins,
  curveMidpoint,
  nearerPin,
  pinUnder,
  threadCurve,
  threadRefusal,
  type PinnedRecord,
} from '~/lib/board/threads'

const rec = (id: string, over: Partial<PinnedRecord> = {}): PinnedRecord => ({
  id, type: 'text', x: 0, y: 0, width: 200, height: 150, scaleX: 1, scaleY: 1, rotation: 0, ...over,
})

describe('pins', () => {
  test.each([
    ['text', 200, [[12, 12], [188, 12]]],
    ['signup', 320, [[160, 14]]],
    ['folderLink', 240, [[210, 38]]],
    ['document', 224, [[24, 34], [200, 34]]],
  ] as const)('%s pins', (type, width, expected) => {
    expect(cornerPins(rec('r', { type, width })).map((p) => [p.point.x, p.point.y])).toEqual(expected)
  })
  test('a single pin is named right; scale and rotation move it about the corner', () => {
    expect(cornerPins(rec('c', { type: 'contactCard', width: 150 }))[0]!.name).toBe('c-pin-top-right')
    const p = cornerPins(rec('r', { x: 100, y: 100, rotation: 90, scaleX: 2 }))[0]!.point
    expect(p.x).toBeCloseTo(100 - 12)
    expect(p.y).toBeCloseTo(100 + 24)
  })
  test('the nearer pin; a lone pin carries the left name', () => {
    expect(nearerPin(rec('a'), { x: 500, y: 0 })).toBe('a-pin-top-right')
    expect(nearerPin(rec('a'), { x: 100, y: 0 })).toBe('a-pin-top-left')
    expect(nearerPin(rec('s', { type: 'signup', width: 320 }), { x: 0, y: 0 })).toBe('s-pin-top-left')
  })
})

describe('ends and curves', () => {
  test('left pins are preferred unless a right pin is more than 12 units nearer', () => {
    const a = rec('a')
    const b = rec('b', { x: 400 })
    const e = chooseEnds(a, 'a-pin-top-right', b, 'b-pin-top-left')!
    expect([e.fromSide, e.toSide]).toEqual(['right', 'left'])
    const close = rec('c', { x: 0, y: 300 })
    const e2 = chooseEnds(a, 'a-pin-top-right', close, 'c-pin-top-right')!
    expect([e2.fromSide, e2.toSide]).toEqual(['left', 'left'])
  })
  test('a thread to a missing map pin is not drawn', () => {
    const m = rec('m', { type: 'pinMap', width: 768, height: 576, pins: [{ id: 'p', x: 0.5, y: 0.5, color: '#111111', createdAt: 0 }] })
    expect(chooseEnds(rec('a'), 'x', m, 'gone')).toBeNull()
    expect(chooseEnds(rec('a'), 'x', m, 'p')!.to).toEqual({ x: 384, y: 288 })
  })
  test('curve sags, fans out and rounds', () => {
    const c = threadCurve({ x: 0, y: 0 }, { x: 100, y: 0 })
    expect(c.control).toEqual({ x: 50, y: 3 })
    expect(c.from.x).toBeCloseTo(6.5 * (50 / Math.hypot(50, 3)))
    expect(c.path).toMatch(/^M6\.5 0\.4Q50 3 93\.5 0\.4$/)
    const fan = threadCurve({ x: 0, y: 0 }, { x: 100, y: 0 }, 2)
    expect(fan.control).toEqual({ x: 50, y: 3 + 28 })
    const back = threadCurve({ x: 100, y: 0 }, { x: 0, y: 0 }, 1)
    expect(back.control.y).toBeCloseTo(3 + 14)
    const tiny = threadCurve({ x: 0, y: 0 }, { x: 10, y: 0 })
    expect(tiny.from).toEqual(tiny.to)
    expect(threadCurve({ x: 0, y: 0 }, { x: 1000, y: 0 }).control.y).toBe(10)
    expect(curveMidpoint(c).y).toBeCloseTo((0.39 + 6 + 0.39) / 4, 1)
  })
  test('parallel threads get slack 0, 1, 2; head runs take the common material', () => {
    const records = new Map([
      ['a', rec('a')],
      ['b', rec('b', { x: 400 })],
      ['c', rec('c', { x: -400 })],
    ])
    const t = (id: string, s: string, tt: string, style = 'red') => ({ id, sourceObjectId: s, targetObjectId: tt, sourcePinId: `${s}-pin-top-right`, targetPinId: `${tt}-pin-top-left`, style })
    const g = new ThreadGeometry()
    const { threads, heads } = g.compute([t('1', 'a', 'b'), t('2', 'b', 'a'), t('3', 'a', 'b', 'twine'), t('4', 'c', 'a', 'twine'), t('5', 'a', 'ghost')], records)
    expect(threads.map((x) => x.slack)).toEqual([0, 1, 2, 0])
    expect(new Set(threads.slice(0, 3).map((x) => x.curve.path)).size).toBe(3)
    expect(heads).toHaveLength(1)
    expect(heads[0]).toMatchObject({ recordId: 'a', style: 'twine' })
    const again = g.compute([t('1', 'a', 'b')], records)
    expect(again.threads[0]!.curve).toBe(threads[0]!.curve)
  })
})

describe('hits and refusals', () => {
  test('a pin within reach is hit through a thread; a covering record stops the search', () => {
    const under = rec('under', { x: 0, y: 0 })
    const top = rec('top', { x: 100, y: -50, height: 100 })
    expect(pinUnder([under], { x: 14, y: 13 })).toEqual({ recordId: 'under', pin: 'under-pin-top-left' })
    expect(pinUnder([under, top], { x: 188, y: 12 })).toBeNull()
    expect(pinUnder([under], { x: 100, y: 300 })).toBeNull()
    expect(pinUnder([under], { x: 30, y: 12 }, 22)).not.toBeNull()
  })
  test.each([
    ['between a text note\'s two pins', { objectId: 'a', pinId: 'a-pin-top-right', type: 'text' }, 'same-record'],
    ['between two pins of one map', { objectId: 'a', pinId: 'q', type: 'pinMap' }, null],
    ['the same map pin', { objectId: 'a', pinId: 'p', type: 'pinMap' }, 'same-record'],
    ['a second thread from P to Q', { objectId: 'b', pinId: 'Q', type: 'text' }, 'duplicate'],
  ] as const)('%s', (_n, target, expected) => {
    const pending = { sourceObjectId: 'a', sourcePinId: target.type === 'pinMap' ? 'p' : 'P' }
    const existing = [{ sourceObjectId: 'a', sourcePinId: 'P', targetObjectId: 'b', targetPinId: 'Q' }]
    expect(threadRefusal(pending, target, existing)).toBe(expected)
  })
  test('a thread from Q to P is allowed', () => {
    const existing = [{ sourceObjectId: 'a', sourcePinId: 'P', targetObjectId: 'b', targetPinId: 'Q' }]
    expect(threadRefusal({ sourceObjectId: 'b', sourcePinId: 'Q' }, { objectId: 'a', pinId: 'P', type: 'text' }, existing)).toBeNull()
  })
})
