// Pointer and touch input on the board surface: which gesture a press starts (on the cork, a
// record, a grip, a pin or a thread), pinching with two fingers, the wheel and the context menu.
import type { Ref } from 'vue'
import { isFinePinch, placeUnder, wheelPan, wheelZoom } from '~/lib/board/camera'
import { isFolderCard, kindInfo, type BoardObject } from '~/lib/board/schema'
import { PIN_REACH, pinForDrop, pinPoint, pinUnder } from '~/lib/board/threads'
import { useBoardEphemeral } from '~/stores/boardEphemeral'
import { useBoardThreads } from '~/stores/boardThreads'
import { useBoardUi } from '~/stores/boardUi'
import { useCanvas } from '~/stores/canvas'
import { useCrdtBoard } from '~/stores/crdtBoard'
import { useCrdtSession } from '~/stores/crdtSession'
import { gestureState, type Gesture, type Point } from './gestures'
import { redeliverDoubleClick, useDoubleTap } from './useDoubleTap'
import { useGestureMoves } from './useGestureMoves'

/** Presses on these go to the control, not to a drag of the record around it. */
const RECORD_CONTROLS = 'button, input, textarea, select, a, label, [contenteditable="true"], [data-record-control]'
export const isRecordControl = (t: EventTarget | null) => t instanceof Element && t.closest(RECORD_CONTROLS) !== null

export function usePointerInput(surface: Ref<HTMLElement | null>) {
  const crdt = useCrdtBoard()
  const canvas = useCanvas()
  const ui = useBoardUi()
  const eph = useBoardEphemeral()
  const threads = useBoardThreads()
  const session = useCrdtSession()
  const state = gestureState()
  const moves = useGestureMoves(state)
  const doubleTap = useDoubleTap(surface)

  const isTouch = (e: PointerEvent) => e.pointerType === 'touch'
  const focusSurface = () => surface.value?.focus({ preventScroll: true })

  function capture(e: PointerEvent) {
    try {
      surface.value?.setPointerCapture(e.pointerId)
    } catch {
      // the pointer is already gone
    }
  }

  /** Notes a touch; gives true when it is the second finger, which starts a pinch. */
  function trackTouch(e: PointerEvent, p: Point): boolean {
    if (!isTouch(e)) return false
    state.touches.set(e.pointerId, p)
    if (state.touches.size !== 2) return false
    startPinch()
    return true
  }

  function startPinch() {
    const [a, b] = [...state.touches.entries()]
    if (!a || !b) return
    moves.cancelGesture()
    const mid = { x: (a[1].x + b[1].x) / 2, y: (a[1].y + b[1].y) / 2 }
    state.current = { kind: 'pinch', ids: [a[0], b[0]], dist: Math.hypot(a[1].x - b[1].x, a[1].y - b[1].y) || 1, zoom: canvas.viewport.zoom, board: canvas.boardAt(mid) }
    canvas.holdGesture('pinch', true)
    canvas.unfollow()
  }

  function onSurfaceDown(e: PointerEvent) {
    if (e.button !== 0) return
    const p = canvas.local(e)
    if (trackTouch(e, p)) return
    focusSurface()
    if (ui.addMenu) {
      ui.closeMenus()
      return
    }
    capture(e)
    if (ui.mode === 'creatingObject') {
      if (!isTouch(e)) {
        ui.placeAt(canvas.boardAt(p))
        return
      }
      state.current = moves.panGesture(e, p, false, true)
      return
    }
    if (ui.mode === 'creatingConnection') {
      const b = canvas.boardAt(p)
      ui.tempConnection = { currentX: b.x, currentY: b.y }
      ui.openAddMenu(p, true)
      return
    }
    if (e.shiftKey) {
      const b = canvas.boardAt(p)
      moves.startMarquee(e.pointerId, b, b)
      return
    }
    if (!isTouch(e)) {
      ui.clearSelection()
      ui.endPinDrop()
    }
    state.current = moves.panGesture(e, p, isTouch(e), false)
  }

  function onRecordDown(e: PointerEvent, o: BoardObject) {
    if (e.button !== 0) return
    e.stopPropagation()
    const p = canvas.local(e)
    if (trackTouch(e, p)) return
    // placing comes before anything under the pointer: the surface places the record
    if (ui.mode === 'creatingObject' || ui.addMenu) return onSurfaceDown(e)
    focusSurface()
    if (ui.mode === 'creatingConnection') {
      const rec = threads.pinned.get(o.id)
      const from = threads.pendingFrom()
      if (rec && from) {
        const pin = pinForDrop(rec, canvas.boardAt(p), from)
        if (pin) return threads.tieTo(o.id, pin)
      }
      return ui.endThread()
    }
    if (ui.editingId === o.id || isRecordControl(e.target)) {
      // a record being edited keeps its presses, and so does a control inside a record
      if (!canvas.selectedSet.has(o.id) && !isFolderCard(o)) canvas.select([o.id])
      return
    }
    capture(e)
    if (isFolderCard(o)) {
      // the board's own card is furniture: a press on it pans like the cork
      state.current = moves.panGesture(e, p, isTouch(e), false)
      return
    }
    ui.selectedConnections = []
    if (ui.pinDropTargetId === o.id) {
      // the title tab keeps its double-click for naming the map and takes no pin
      const onTitle = e.target instanceof Element && e.target.closest('.map-title') !== null
      if (isTouch(e)) return armPinTap(e, p, o.id, null, onTitle)
      if (!onTitle) ui.dropPin(o.id, canvas.boardAt(p))
      return
    }
    // a press on another record ends pin-dropping
    if (ui.pinDropTargetId) ui.endPinDrop()
    if (e.shiftKey) {
      const s = canvas.selectedObjects
      canvas.select(s.includes(o.id) ? s.filter((x) => x !== o.id) : [...s, o.id])
      return
    }
    if (kindInfo[o.type].flat && !canvas.selectedSet.has(o.id)) {
      state.current = { kind: 'armFlat', id: e.pointerId, touch: isTouch(e), target: o.id, sx: p.x, sy: p.y }
      canvas.holdGesture('pan', true)
      return
    }
    const before = [...canvas.selectedObjects]
    if (!canvas.selectedSet.has(o.id)) canvas.select([o.id])
    const starts = new Map<string, Point>()
    for (const id of canvas.selectedObjects) {
      const r = crdt.objectsById.get(id)
      if (r) starts.set(id, { x: r.x, y: r.y })
    }
    const g: Gesture = { kind: 'drag', id: e.pointerId, touch: isTouch(e) || e.pointerType === 'pen', pressed: o.id, sx: p.x, sy: p.y, starts, started: false, longPress: null, before }
    if (isTouch(e)) {
      g.longPress = window.setTimeout(() => {
        if (state.current !== g || g.started) return
        state.current = null
        canvas.select(before.includes(o.id) ? before.filter((x) => x !== o.id) : [...before, o.id])
      }, 500)
    }
    state.current = g
  }

  /** A touch on the map that drops pins acts when it is released as a tap; moved, it pans. */
  function armPinTap(e: PointerEvent, p: Point, map: string, pin: string | null, onTitle = false) {
    state.current = { kind: 'pinTap', id: e.pointerId, touch: true, map, pin, onTitle, sx: p.x, sy: p.y }
    canvas.holdGesture('pan', true)
  }

  function onGripDown(e: PointerEvent, o: BoardObject) {
    if (e.button !== 0) return
    const p = canvas.local(e)
    capture(e)
    const ar = typeof o.aspectRatio === 'number' && o.aspectRatio > 0 ? o.aspectRatio : o.width / o.height
    state.current = { kind: 'resize', id: e.pointerId, touch: e.pointerType !== 'mouse', target: o.id, sx: p.x, sy: p.y, w: o.width, h: o.height, started: false, aspect: ar }
  }

  function onPinDown(e: PointerEvent, recordId: string, pin: string) {
    if (e.button !== 0) return
    e.stopPropagation()
    if (ui.mode === 'creatingObject' || ui.addMenu) return onSurfaceDown(e)
    focusSurface()
    if (ui.mode === 'creatingConnection') return threads.tieTo(recordId, pin)
    if (ui.pinDropTargetId === recordId) {
      // while dropping, a click on a pin pulls it out with its threads; a tap shows its palette first
      if (!isTouch(e)) return ui.pullPin(recordId, pin)
      capture(e)
      return armPinTap(e, canvas.local(e), recordId, pin)
    }
    const o = threads.pinned.get(recordId)
    const pt = o ? pinPoint(o, pin) : null
    if (!pt) return
    ui.selectedConnections = []
    ui.pendingConnection = { sourceObjectId: recordId, sourcePinId: pin }
    ui.tempConnection = { currentX: pt.x, currentY: pt.y + (isTouch(e) ? 48 / canvas.viewport.zoom : 0) }
    ui.mode = 'creatingConnection'
    if (isTouch(e)) {
      capture(e)
      const p = canvas.local(e)
      state.current = { kind: 'pinDrag', id: e.pointerId, sx: p.x, sy: p.y }
    }
  }

  function onThreadDown(e: PointerEvent, id: string) {
    if (e.button !== 0) return
    if (ui.mode === 'creatingObject' || ui.addMenu) {
      e.stopPropagation()
      return onSurfaceDown(e)
    }
    const b = canvas.boardAt(canvas.local(e))
    const reach = isTouch(e) ? Math.max(PIN_REACH, 22 / canvas.viewport.zoom) : PIN_REACH
    const stack = eph.stackIndex
    const under = [...threads.pinned.values()].sort((a, c) => (stack.get(a.id) ?? 0) - (stack.get(c.id) ?? 0))
    const hit = pinUnder(under, b, reach)
    if (hit) return onPinDown(e, hit.recordId, hit.pin)
    e.stopPropagation()
    if (ui.mode !== 'idle') return
    ui.selectedConnections = [id]
    canvas.selectedObjects = []
  }

  function onMove(e: PointerEvent) {
    const p = canvas.local(e)
    state.lastPointer = p
    if (state.touches.has(e.pointerId)) state.touches.set(e.pointerId, p)
    const b = canvas.boardAt(p)
    if (e.pointerType !== 'touch' || state.current) session.setLocalPointer({ x: b.x, y: b.y })
    // the outline of the record waiting for its place follows a mouse; a finger places where it taps
    if (ui.mode === 'creatingObject' && e.pointerType !== 'touch') ui.placementPointer = { x: b.x, y: b.y }
    if (ui.tempConnection && ui.mode === 'creatingConnection' && !ui.addMenu) {
      ui.tempConnection = { currentX: b.x, currentY: b.y + (e.pointerType === 'touch' ? 48 / canvas.viewport.zoom : 0) }
    }
    const g = state.current
    if (!g) return
    if (g.kind === 'pinch') {
      const a = state.touches.get(g.ids[0])
      const c = state.touches.get(g.ids[1])
      if (!a || !c) return
      const dist = Math.hypot(a.x - c.x, a.y - c.y)
      const zoom = Math.min(canvas.limits.max, Math.max(canvas.limits.min, (g.zoom * dist) / g.dist))
      const mid = { x: (a.x + c.x) / 2, y: (a.y + c.y) / 2 }
      canvas.setViewport(canvas.clampInRegion(placeUnder(g.board, mid, zoom), true))
      return
    }
    if (g.id !== e.pointerId) return
    moves.replay(g, p)
  }

  function onUp(e: PointerEvent) {
    const p = canvas.local(e)
    const wasTouch = state.touches.delete(e.pointerId)
    if (wasTouch && !state.current) session.setLocalPointer(null)
    const g = state.current
    if (!g) return
    if (g.kind === 'pinch') {
      if (state.touches.size < 2) {
        state.current = null
        canvas.holdGesture('pinch', false)
      }
      return
    }
    if (g.id !== e.pointerId) return
    state.current = null
    moves.stopEdgeScroll()
    if (wasTouch) session.setLocalPointer(null)
    if (wasTouch && ((g.kind === 'drag' && !g.started) || g.kind === 'armFlat')) {
      doubleTap.tap(g.kind === 'drag' ? g.pressed : g.target, e.clientX, e.clientY)
    } else if (wasTouch && g.kind === 'pinTap' && g.onTitle) doubleTap.tap(g.map, e.clientX, e.clientY)
    moves.release(g, p)
  }

  function onCancel(e: PointerEvent) {
    state.touches.delete(e.pointerId)
    const g = state.current
    if (g && (g.kind === 'pinch' || g.id === e.pointerId)) moves.cancelGesture()
  }

  function onLeave() {
    if (!state.current) session.setLocalPointer(null)
    ui.placementPointer = null
  }

  // Wheel and trackpad: every event holds the camera until 180 ms after the last one.
  let wheelTimer: number | null = null
  function onWheel(e: WheelEvent) {
    e.preventDefault()
    canvas.unfollow()
    if (!canvas.gestureHolds.has('wheel')) canvas.holdGesture('wheel', true)
    if (wheelTimer) clearTimeout(wheelTimer)
    wheelTimer = window.setTimeout(() => {
      wheelTimer = null
      canvas.holdGesture('wheel', false)
    }, 180)
    const p = canvas.local(e)
    if (e.ctrlKey || e.metaKey) {
      canvas.zoomAt(p, wheelZoom(canvas.viewport.zoom, e.deltaY, isFinePinch(e)))
      return
    }
    const d = wheelPan(e)
    canvas.panBy(d.x, d.y, true)
  }

  /**
   * A double-click goes to the element under the pointer inside a record. The press before it
   * captured the pointer for a drag, so the browser gives the event to the surface instead.
   */
  function onDoubleClick(e: MouseEvent) {
    redeliverDoubleClick(e.target, e.clientX, e.clientY)
  }

  function onContextMenu(e: MouseEvent) {
    e.preventDefault()
    if (ui.mode !== 'idle' || (e.target as HTMLElement).closest('.rec')) return
    ui.openAddMenu(canvas.local(e), false)
  }

  return {
    state,
    onSurfaceDown,
    onRecordDown,
    onGripDown,
    onPinDown,
    onThreadDown,
    onMove,
    onUp,
    onCancel,
    onLeave,
    onWheel,
    onContextMenu,
    onDoubleClick,
    cancelGesture: moves.cancelGesture,
  }
}
