// Edge scrolling: while a drag, resize or selection rectangle is live and the pointer rests near
// a window edge, the board pans under it and the gesture is replayed so the record keeps up.
import { edgeScrollStep, edgeStrength, edgeZone } from '~/lib/board/camera'
import { mediaMatches } from '~/composables/useMediaFlags'
import { useCanvas } from '~/stores/canvas'
import { scrollsAtEdges, type Gesture, type GestureState, type Point } from './gestures'

export function useEdgeScroll(state: GestureState, replay: (g: Gesture, p: Point) => void) {
  const canvas = useCanvas()
  let frame: number | null = null
  let since = { x: 0, y: 0 }

  function start() {
    if (frame !== null) return
    since = { x: 0, y: 0 }
    let last = performance.now()
    const tick = (now: number) => {
      const g = state.current
      if (!scrollsAtEdges(g) || !state.lastPointer) {
        frame = null
        return
      }
      const dt = Math.min(50, now - last)
      last = now
      const s = edgeStrength(state.lastPointer, canvas.container, edgeZone(mediaMatches('(pointer: coarse)')))
      since.x = s.x ? since.x + dt : 0
      since.y = s.y ? since.y + dt : 0
      const dx = edgeScrollStep(s.x, since.x, dt)
      const dy = edgeScrollStep(s.y, since.y, dt)
      if (dx || dy) {
        if (!canvas.panBy(dx, dy, false)) {
          if (dx < 0) canvas.growCameraConstraint('left')
          else if (dx > 0) canvas.growCameraConstraint('right')
          if (dy > 0) canvas.growCameraConstraint('bottom')
        }
        replay(g!, state.lastPointer)
      }
      frame = requestAnimationFrame(tick)
    }
    frame = requestAnimationFrame(tick)
  }

  function stop() {
    if (frame !== null) cancelAnimationFrame(frame)
    frame = null
  }

  return { start, stop }
}
