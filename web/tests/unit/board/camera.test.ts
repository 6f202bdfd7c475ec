import { describe, expect, test } from 'vitest'
import {
  cameraRegion,
  clampView,
  coastStart,
  coastStep,
  contentBounds,
  edgeScrollStep,
  edgeStrength,
  edgeTicks,
  fitView,
  followStep,
  followTarget,
  growRegion,
  isFinePinch,
  isLargeJump,
  leftAlignedView,
  padContent,
  reconcileTarget,
  rectInView,
  sharedView,
  smoothPath,
  toBoard,
  wheelPan,
  wheelZoom,
  zoomAbout,
  zoomLimits,
} from '~/lib/board/camera'

const win = { width: 1000, height: 800 }

describe('region and limits', () => {
  test('the base region alone', () => {
    expect(cameraRegion(null, win)).toEqual({ minX: -750, minY: 0, maxX: 1500, maxY: 1200 })
  })
  test('content is padded sideways and below, top at the ceiling', () => {
    const c = padContent({ minX: 100, minY: 300, maxX: 5000, maxY: 900 }, win)
    expect(c).toEqual({ minX: -400, minY: 0, maxX: 5500, maxY: 1300 })
    expect(cameraRegion(c, win)).toEqual({ minX: -750, minY: 0, maxX: 5500, maxY: 1300 })
  })
  test('zooming out stops where the whole region fits, even above 0.1', () => {
    const r = cameraRegion(null, win)
    expect(zoomLimits(r, win).min).toBeCloseTo(Math.min(1000 / 2250, 800 / 1200))
    const huge = { minX: -1e6, minY: 0, maxX: 1e6, maxY: 1e6 }
    expect(zoomLimits(huge, win).min).toBe(0.1)
  })
  test('growing adds 1000 units on one side, never above the ceiling', () => {
    const r = { minX: 0, minY: 0, maxX: 10, maxY: 10 }
    expect(growRegion(r, win, 'right').maxX).toBe(1010)
    expect(growRegion(r, win, 'bottom')).toEqual({ minX: 0, minY: 0, maxX: 10, maxY: 1010 })
  })
  test('bounds count scale and ignore rotation', () => {
    expect(contentBounds([{ x: 10, y: 20, width: 100, height: 50, scaleX: 2, scaleY: 1 }])).toEqual({ minX: 10, minY: 20, maxX: 210, maxY: 70 })
    expect(contentBounds([])).toBeNull()
  })
})

describe('clamping', () => {
  const r = cameraRegion(null, win) // -750..1500 x 0..1200
  test.each([
    ['panning above the ceiling is impossible', { x: 0, y: -300, zoom: 1 }, true, { x: 0, y: 0 }],
    ['right overshoot is at most 120 px', { x: 5000, y: 0, zoom: 1 }, true, { x: 620, y: 0 }],
    ['without overshoot it stops at the edge', { x: 5000, y: 5000, zoom: 1 }, false, { x: 500, y: 400 }],
    ['left overshoot', { x: -5000, y: 0, zoom: 1 }, true, { x: -870, y: 0 }],
  ])('%s', (_n, view, over, expected) => {
    expect(clampView(view, r, win, over)).toMatchObject(expected)
  })
  test('a region narrower than the window is centred horizontally and top-aligned', () => {
    const small = { minX: 0, minY: 0, maxX: 400, maxY: 300 }
    expect(clampView({ x: 123, y: 77, zoom: 1 }, small, win)).toEqual({ x: -300, y: 0, zoom: 1 })
  })
  test('reconcile raises the zoom to the lower limit and springs back', () => {
    const t = reconcileTarget({ x: 900, y: 0, zoom: 0.05 }, r, win)
    expect(t.zoom).toBeCloseTo(zoomLimits(r, win).min)
    expect(reconcileTarget({ x: 620, y: 0, zoom: 1 }, r, win).x).toBe(500)
  })
})

describe('the ceiling under the chrome', () => {
  // a phone: the toolbar and chips reach 200 px down a 412 x 915 window
  const phone = { width: 412, height: 915 }
  const r = cameraRegion(null, phone)
  test.each([
    ['no chrome: the board top stays at the window top', 0, { x: 0, y: -300, zoom: 1 }, 0],
    ['the ceiling comes down to the chrome foot and no further', 200, { x: 0, y: -300, zoom: 1 }, -200],
    ['a view already below the foot is kept', 200, { x: 0, y: -120, zoom: 1 }, -120],
    ['the region lower edge still holds', 200, { x: 0, y: 5000, zoom: 1 }, 1.5 * 915 - 915],
    ['a short region is top-aligned just under the chrome', 200, { x: 0, y: 400, zoom: 0.2 }, -200],
  ])('%s', (_n, top, view, y) => {
    expect(clampView(view, r, phone, false, top).y).toBeCloseTo(y)
  })
  test('overshooting never goes above the lowered ceiling', () => {
    expect(clampView({ x: 0, y: -300, zoom: 1 }, r, phone, true, 200).y).toBe(-200)
    expect(clampView({ x: 0, y: 5000, zoom: 1 }, r, phone, true, 200).y).toBe(1.5 * 915 - 915 + 120)
  })
  test.each([
    ['phone', { width: 412, height: 915 }, 200],
    ['laptop', { width: 1280, height: 800 }, 76],
    ['small window', { width: 300, height: 300 }, 90],
  ])('framing shows a record at the board top whole below the chrome (%s)', (_n, win, top) => {
    const records = { minX: 40, minY: 0, maxX: 320, maxY: 190 }
    const limits = zoomLimits(cameraRegion(padContent(records, win), win), win)
    const v = clampView(fitView(records, win, top, limits), cameraRegion(padContent(records, win), win), win, false, top)
    expect(records.minY * v.zoom - v.y).toBeGreaterThanOrEqual(top)
    expect(rectInView(records, v, win, 0, top)).toBe(true)
    expect(reconcileTarget(v, cameraRegion(padContent(records, win), win), win, top)).toEqual(v)
  })
  test('a match under the chrome is not in view', () => {
    const v = { x: 0, y: 0, zoom: 1 }
    const b = { minX: 50, minY: 100, maxX: 150, maxY: 150 }
    expect(rectInView(b, v, win, 32)).toBe(true)
    expect(rectInView(b, v, win, 32, 200)).toBe(false)
  })
  test('following and the lone card keep to the same ceiling', () => {
    expect(followTarget({ x: 0, y: 0, zoom: 1 }, win, 150).y).toBe(-150)
    expect(followStep({ x: 0, y: 0, zoom: 1 }, { x: 0, y: -150, zoom: 1 }, 1e6, win, 150).y).toBeCloseTo(-150)
    expect(leftAlignedView({ minX: 120, minY: 360, maxX: 400, maxY: 550 }, { width: 412, height: 915 }, 200).y).toBe(-200)
  })
})

describe('zoom and wheel', () => {
  test('zooming keeps the board point under the pointer', () => {
    const v = { x: 100, y: 50, zoom: 1 }
    const z = zoomAbout(v, { x: 300, y: 200 }, 2.5)
    expect(toBoard(z, { x: 300, y: 200 })).toEqual(toBoard(v, { x: 300, y: 200 }))
  })
  test.each([
    [1, -10, true, Math.exp(0.1)],
    [1, -500, true, Math.exp(0.1)],
    [1, 100, false, Math.exp(-0.12)],
    [10, -1000, false, 10 * Math.exp(100 * 0.0012 * 2)],
  ])('zoom %d with delta %d (fine %s)', (zoom, dy, fine, expected) => {
    expect(wheelZoom(zoom, dy, fine)).toBeCloseTo(expected, 9)
  })
  test('trackpad pinch detection and wheel pan units', () => {
    expect(isFinePinch({ ctrlKey: true, metaKey: false, deltaMode: 0, deltaY: 4 })).toBe(true)
    expect(isFinePinch({ ctrlKey: true, metaKey: false, deltaMode: 0, deltaY: 120 })).toBe(false)
    expect(wheelPan({ deltaX: 0, deltaY: 3, deltaMode: 1, shiftKey: false })).toEqual({ x: 0, y: 48 })
    expect(wheelPan({ deltaX: 0, deltaY: 1, deltaMode: 2, shiftKey: true })).toEqual({ x: 400, y: 0 })
  })
})

describe('framing and moves', () => {
  test('a small box is shown at zoom 1, centred', () => {
    const v = fitView({ minX: 0, minY: 0, maxX: 200, maxY: 100 }, win)
    expect(v.zoom).toBe(1)
    expect(v.x).toBe(100 - 500)
  })
  test('a wide box scales down to fit the insets', () => {
    const v = fitView({ minX: 0, minY: 0, maxX: 4000, maxY: 100 }, win, 60)
    expect(v.zoom).toBeCloseTo((1000 - 160) / 4000)
  })
  test('insets shrink on a small window to a third of it', () => {
    const small = { width: 300, height: 300 }
    const v = fitView({ minX: 0, minY: 0, maxX: 1000, maxY: 10 }, small)
    expect(v.zoom).toBeCloseTo(200 / 1000)
  })
  test('the smooth path starts and ends at the views within its duration bounds', () => {
    const a = { x: 0, y: 0, zoom: 1 }
    const b = { x: 20000, y: 3000, zoom: 0.5 }
    const p = smoothPath(a, b, win)
    expect(p.at(0)).toEqual(a)
    expect(p.at(1)).toEqual(b)
    const mid = p.at(0.5)
    expect(mid.zoom).toBeLessThan(0.5)
    expect(p.duration).toBeGreaterThanOrEqual(220)
    expect(p.duration).toBeLessThanOrEqual(650)
    expect(isLargeJump(a, b, win)).toBe(true)
    expect(isLargeJump(a, { x: 50, y: 0, zoom: 1.2 }, win)).toBe(false)
  })
})

describe('coasting, following and edge scrolling', () => {
  test('a touch flick coasts, a mouse release does not', () => {
    expect(coastStart({ vx: 1, vy: 0 }, 20, true, false)).toEqual({ vx: 1, vy: 0 })
    expect(coastStart({ vx: 1, vy: 0 }, 20, false, false)).toBeNull()
    expect(coastStart({ vx: 1, vy: 0 }, 150, true, false)).toBeNull()
    const capped = coastStart({ vx: 6, vy: 8 }, 0, true, false)!
    expect(Math.hypot(capped.vx, capped.vy)).toBeCloseTo(3)
    expect(coastStart({ vx: 1, vy: 0 }, 0, true, true)).toBeNull()
    const s = coastStep({ vx: 1, vy: 0 }, 16, false)!
    expect(s.v.vx).toBeCloseTo(0.92)
    expect(coastStep({ vx: 0.01, vy: 0 }, 16, true)).toBeNull()
  })
  test('following a smaller window shows the same centre', () => {
    const t = followTarget({ x: 600, y: 500, zoom: 1 }, win)
    expect(sharedView(t, win)).toEqual({ x: 600, y: 500, zoom: 1 })
    expect(followTarget({ x: 0, y: 0, zoom: 20 }, win)).toMatchObject({ zoom: 5, y: 0 })
  })
  test('a chase frame closes 1 - exp(-dt/70) of the gap', () => {
    const a = followTarget({ x: 0, y: 1000, zoom: 1 }, win)
    const b = followTarget({ x: 700, y: 1000, zoom: 1 }, win)
    const s = followStep(a, b, 70, win)
    expect(sharedView(s, win).x).toBeCloseTo(700 * (1 - Math.exp(-1)), 0)
  })
  test('edge zones and the ramp', () => {
    expect(edgeStrength({ x: 990, y: 400 }, win, 56).x).toBeCloseTo(46 / 56)
    expect(edgeStrength({ x: 0, y: 400 }, win, 56).x).toBe(-1)
    expect(edgeStrength({ x: 5, y: 5 }, { width: 100, height: 800 }, 56).x).toBe(0)
    expect(edgeScrollStep(1, 159, 16)).toBe(0)
    expect(edgeScrollStep(1, 360, 100)).toBeCloseTo(45)
    expect(edgeScrollStep(-0.5, 260, 16)).toBeCloseTo(-0.5 * 900 * 0.016 * 0.125)
  })
  test('edge ticks', () => {
    expect(edgeTicks({ minX: 0, minY: 0, maxX: 500, maxY: 500 }, { x: 0, y: 0, zoom: 1 }, win)).toEqual({ x: null, y: null })
    const t = edgeTicks({ minX: 0, minY: 0, maxX: 4000, maxY: 100 }, { x: 1000, y: 0, zoom: 1 }, win)
    expect(t.y).toBeNull()
    expect(t.x).toEqual({ start: 250, length: 250 })
  })
})
