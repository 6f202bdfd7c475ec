// What a live gesture does as the pointer moves and when it is released: pans (with coasting),
// drags, resizes, selection rectangles and the loose end of a thread dragged from a pin.
import { coastStart, coastStep, COAST_MAX_MS, smoothVelocity, viewsDiffer } from '~/lib/board/camera'
import { MIN_HEIGHT, MIN_WIDTH, isFolderCard, snap } from '~/lib/board/schema'
import { PIN_REACH, covers, pinForDrop, pinUnder } from '~/lib/board/threads'
import { mediaMatches } from '~/composables/useMediaFlags'
import { useBoardEphemeral } from '~/stores/boardEphemeral'
import { useBoardThreads } from '~/stores/boardThreads'
import { useBoardUi } from '~/stores/boardUi'
import { useCanvas } from '~/stores/canvas'
import { useCrdtBoard } from '~/stores/crdtBoard'
import { useCrdtSession } from '~/stores/crdtSession'
import type { Gesture, GestureState, Point } from './gestures'
import { useEdgeScroll } from './useEdgeScroll'

export function useGestureMoves(state: GestureState) {
  const crdt = useCrdtBoard()
  const canvas = useCanvas()
  const ui = useBoardUi()
  const eph = useBoardEphemeral()
  const threads = useBoardThreads()
  const session = useCrdtSession()
  const edge = useEdgeScroll(state, (g, p) => replay(g, p))

  /** A pan of the cork; on touch a still press of 500 ms opens the add menu instead. */
  function panGesture(e: { pointerId: number; pointerType: string }, p: Point, tapClears: boolean, placing: boolean): Gesture {
    const touch = e.pointerType === 'touch'
    const g: Gesture = { kind: 'pan', id: e.pointerId, touch, sx: p.x, sy: p.y, lastX: p.x, lastY: p.y, lastT: performance.now(), v: { vx: 0, vy: 0 }, moved: false, tapClears, placing, longPress: null, menuOpened: false }
    if (touch && !placing) {
      g.longPress = window.setTimeout(() => {
        if (state.current === g && !g.moved) {
          g.menuOpened = true
          ui.openAddMenu({ x: g.sx, y: g.sy }, false)
        }
      }, 500)
    }
    canvas.stopAnimation()
    canvas.holdGesture('pan', true)
    canvas.unfollow()
    return g
  }

  function startMarquee(id: number, from: Point, to: Point) {
    state.current = { kind: 'marquee', id, bx: from.x, by: from.y }
    ui.marquee = { x0: from.x, y0: from.y, x1: to.x, y1: to.y }
    canvas.holdGesture('marquee', true)
    edge.start()
  }

  function replay(g: Gesture, p: Point) {
    const b = canvas.boardAt(p)
    switch (g.kind) {
      case 'pan': {
        const dx = p.x - g.lastX
        const dy = p.y - g.lastY
        const now = performance.now()
        if (!g.moved && Math.hypot(p.x - g.sx, p.y - g.sy) > 10) {
          g.moved = true
          if (g.longPress) clearTimeout(g.longPress)
          if (g.menuOpened) {
            // a long press then a move draws a selection rectangle from there
            ui.addMenu = null
            canvas.holdGesture('pan', false)
            startMarquee(g.id, canvas.boardAt({ x: g.sx, y: g.sy }), b)
            return
          }
        }
        if (g.menuOpened) return
        if (!g.moved && g.touch) return
        g.moved = g.moved || Math.hypot(p.x - g.sx, p.y - g.sy) > 0
        canvas.panBy(-dx, -dy, true)
        g.v = smoothVelocity(g.v, { vx: -dx / Math.max(1, now - g.lastT), vy: -dy / Math.max(1, now - g.lastT) }, now - g.lastT)
        g.lastX = p.x
        g.lastY = p.y
        g.lastT = now
        return
      }
      case 'armFlat':
      case 'pinTap': {
        // an armed press that moves pans the board instead
        if (Math.hypot(p.x - g.sx, p.y - g.sy) > (g.touch ? 10 : 4)) {
          canvas.holdGesture('pan', false)
          const pg = panGesture({ pointerId: g.id, pointerType: g.touch ? 'touch' : 'mouse' }, { x: g.sx, y: g.sy }, false, false)
          if (pg.kind === 'pan') pg.moved = true
          state.current = pg
          replay(pg, p)
        }
        return
      }
      case 'drag': {
        if (!g.started) {
          if (Math.hypot(p.x - g.sx, p.y - g.sy) < (g.touch ? 10 : 3)) return
          g.started = true
          if (g.longPress) clearTimeout(g.longPress)
          crdt.doc()?.bringObjectToFront(g.pressed)
          canvas.holdGesture('drag', true)
          edge.start()
        }
        const s0 = canvas.boardAt({ x: g.sx, y: g.sy })
        let dx = b.x - s0.x
        let dy = b.y - s0.y
        const ps = g.starts.get(g.pressed)
        if (ps) {
          dx = snap(ps.x + dx) - ps.x
          dy = Math.max(0, snap(ps.y + dy)) - ps.y
        }
        const top = Math.min(...[...g.starts.values()].map((s) => s.y))
        if (top + dy < 0) dy = -top
        const out: Record<string, Point> = {}
        for (const [id, s] of g.starts) {
          const np = { x: s.x + dx, y: s.y + dy }
          eph.localPositions.set(id, np)
          out[id] = np
        }
        session.setLocalDrag(out)
        return
      }
      case 'resize': {
        if (!g.started) {
          if (Math.hypot(p.x - g.sx, p.y - g.sy) < (g.touch ? 10 : 2)) return
          g.started = true
          canvas.holdGesture('resize', true)
          edge.start()
        }
        const o = crdt.objectsById.get(g.target)
        if (!o) return
        const s0 = canvas.boardAt({ x: g.sx, y: g.sy })
        const tx = (b.x - s0.x) / (o.scaleX || 1)
        const ty = (b.y - s0.y) / (o.scaleY || 1)
        let w = g.w + tx
        let h = g.h + ty
        const keepsShape = o.type === 'image' || o.type === 'video' || o.type === 'pinMap'
        if (keepsShape) {
          if (Math.abs(tx) >= Math.abs(ty)) h = w / g.aspect
          else w = h * g.aspect
          w = Math.max(MIN_WIDTH, snap(w))
          h = w / g.aspect
        } else {
          w = Math.max(MIN_WIDTH, snap(w))
          h = Math.max(MIN_HEIGHT, snap(h))
        }
        eph.localSizes.set(g.target, { width: w, height: h })
        session.setLocalResize({ [g.target]: { width: w, height: h } })
        return
      }
      case 'marquee':
        ui.marquee = { x0: g.bx, y0: g.by, x1: b.x, y1: b.y }
        return
      case 'pinDrag':
        return
    }
  }

  /** Ends the gesture `g` at the surface point `p` (the pointer that holds it was released). */
  function release(g: Gesture, p: Point) {
    switch (g.kind) {
      case 'pan': {
        if (g.longPress) clearTimeout(g.longPress)
        canvas.holdGesture('pan', false)
        if (g.placing && !g.moved && performance.now() - g.lastT < 500) {
          ui.placeAt(canvas.boardAt({ x: g.sx, y: g.sy }))
          return
        }
        if (g.tapClears && !g.moved && !g.menuOpened) {
          ui.clearSelection()
          ui.endPinDrop()
        }
        const v = g.moved ? coastStart(g.v, performance.now() - g.lastT, g.touch, mediaMatches('(prefers-reduced-motion: reduce)')) : null
        if (v) {
          let vel = v
          canvas.runCameraAnimation('coast', (elapsed, dt) => {
            if (elapsed > COAST_MAX_MS) return false
            const inside = !viewsDiffer(canvas.viewport, canvas.clampInRegion(canvas.viewport, false))
            const s = coastStep(vel, dt || 16, !inside)
            if (!s) return false
            vel = s.v
            return canvas.panBy(s.dx, s.dy, true)
          })
        }
        return
      }
      case 'armFlat':
        canvas.holdGesture('pan', false)
        canvas.select([g.target])
        crdt.doc()?.bringObjectToFront(g.target)
        return
      case 'pinTap':
        // a tap on the dropping map: on a pin its palette, then pulling it out; with a palette
        // showing, a tap elsewhere only closes it; otherwise a new pin where the finger came down
        canvas.holdGesture('pan', false)
        if (g.onTitle) return
        if (g.pin) ui.tapPin(g.map, g.pin)
        else if (ui.pinPaletteId) ui.pinPaletteId = null
        else ui.dropPin(g.map, canvas.boardAt({ x: g.sx, y: g.sy }))
        return
      case 'drag': {
        if (g.longPress) clearTimeout(g.longPress)
        if (!g.started) return
        const changes = [...eph.localPositions.entries()].map(([id, pos]) => ({ id, changes: { x: pos.x, y: pos.y } }))
        crdt.doc()?.updateObjects(changes)
        eph.clearDrag()
        canvas.holdGesture('drag', false)
        return
      }
      case 'resize': {
        const s = eph.localSizes.get(g.target)
        if (g.started && s) crdt.doc()?.updateObject(g.target, { width: s.width, height: s.height })
        eph.clearResize()
        canvas.holdGesture('resize', false)
        return
      }
      case 'marquee': {
        const m = ui.marquee
        ui.marquee = null
        canvas.holdGesture('marquee', false)
        if (!m) return
        const r = { minX: Math.min(m.x0, m.x1), maxX: Math.max(m.x0, m.x1), minY: Math.min(m.y0, m.y1), maxY: Math.max(m.y0, m.y1) }
        canvas.select(
          crdt.orderedObjects
            .filter((o) => !isFolderCard(o))
            .filter((o) => o.x < r.maxX && o.x + o.width * o.scaleX > r.minX && o.y < r.maxY && o.y + o.height * o.scaleY > r.minY)
            .map((o) => o.id),
        )
        return
      }
      case 'pinDrag': {
        if (Math.hypot(p.x - g.sx, p.y - g.sy) < 10) return
        const b = canvas.boardAt(p)
        if (!ui.pendingConnection) return
        const from = threads.pendingFrom()
        const reach = Math.max(PIN_REACH, 22 / canvas.viewport.zoom)
        const pinned = threads.pinned
        const over = [...eph.drawn].reverse().find((o) => covers(pinned.get(o.id)!, b))
        if (over && from) {
          const pin = pinForDrop(pinned.get(over.id)!, b, from, reach)
          if (pin) return threads.tieTo(over.id, pin)
        }
        const hit = pinUnder(eph.drawn.map((o) => pinned.get(o.id)!), b, reach)
        if (hit) return threads.tieTo(hit.recordId, hit.pin)
        ui.tempConnection = { currentX: b.x, currentY: b.y }
        ui.openAddMenu(p, true)
        return
      }
      case 'pinch':
        return
    }
  }

  /** Drops the live gesture without writing anything. */
  function cancelGesture() {
    const g = state.current
    state.current = null
    edge.stop()
    if (!g) return
    if ('longPress' in g && g.longPress) clearTimeout(g.longPress)
    if (g.kind === 'drag' && g.started) {
      eph.clearDrag()
      canvas.holdGesture('drag', false)
    } else if (g.kind === 'resize' && g.started) {
      eph.clearResize()
      canvas.holdGesture('resize', false)
    } else if (g.kind === 'marquee') {
      ui.marquee = null
      canvas.holdGesture('marquee', false)
    } else if (g.kind === 'pan' || g.kind === 'armFlat' || g.kind === 'pinTap') canvas.holdGesture('pan', false)
    else if (g.kind === 'pinch') canvas.holdGesture('pinch', false)
  }

  return { panGesture, startMarquee, replay, release, cancelGesture, stopEdgeScroll: edge.stop }
}
