// The camera and the selection of records. The camera is local to this device; its operations
// (pans, zooms, framing, following, settling back into the region) all go through here so that
// one animation at a time owns the view.
import { defineStore } from 'pinia'
import { computed, nextTick, reactive, ref, watch } from 'vue'
import {
  cameraRegion,
  ceilingOffset,
  clampView,
  contentBounds,
  easeOutCubic,
  fitView,
  followStep,
  followTarget,
  growRegion,
  isLargeJump,
  leftAlignedView,
  lerpView,
  padContent,
  planMove,
  reconcileTarget,
  smoothPath,
  toBoard,
  toScreen,
  union,
  viewArrived,
  viewsDiffer,
  zoomAbout,
  zoomLimits,
  type Rect,
  type View,
} from '~/lib/board/camera'
import { isFolderCard } from '~/lib/board/schema'
import { mediaMatches } from '~/composables/useMediaFlags'
import { useCrdtBoard } from '~/stores/crdtBoard'
import { useCrdtSession } from '~/stores/crdtSession'

export type CameraOwner = 'reconcile' | 'frame' | 'coast' | 'follow'
type Point = { x: number; y: number }

const reducedMotion = () => mediaMatches('(prefers-reduced-motion: reduce)')
const priorityOf = (o: CameraOwner) => (o === 'reconcile' ? 0 : 1)

export const useCanvas = defineStore('canvas', () => {
  const crdt = useCrdtBoard()
  const session = useCrdtSession()

  const viewport = ref<View>({ x: 0, y: 0, zoom: 1 })
  const container = reactive({ width: 0, height: 0 })
  const constraintContent = ref<Rect | null>(null)
  const gestureHolds = reactive(new Set<string>())
  const cameraOwner = ref<CameraOwner | null>(null)
  const cameraTravelled = ref(false)
  const following = ref<number | null>(null)
  const framedOnce = ref(false)
  const selectedObjects = ref<string[]>([])

  const gestureActive = computed(() => gestureHolds.size > 0)
  const selectedSet = computed(() => new Set(selectedObjects.value))
  const region = computed(() => cameraRegion(constraintContent.value, container))
  const bounds = computed(() => contentBounds(crdt.orderedObjects))
  const limits = computed(() => zoomLimits(region.value, container))
  const followed = computed(() => session.remoteUsers.find((u) => u.clientId === following.value) ?? null)

  // The page's elements the camera measures against: the surface, and the chrome at its top (the
  // toolbar and the chips). Plain fields, not state.
  const elements: { surface: HTMLElement | null; chrome: HTMLElement | null } = { surface: null, chrome: null }
  function attach(surface: HTMLElement | null, chrome: HTMLElement | null) {
    elements.surface = surface
    elements.chrome = chrome
    measureChrome()
  }
  // Surface pixels from the top down to the chrome's foot: framing keeps that band clear and the
  // ceiling may come down to it, so a record at the board's top can be shown whole below the
  // chrome, which on a phone covers a fifth of the window.
  // A few pixels more than the chrome's foot leave the board's top edge visible below it.
  const chromeFoot = ref(0)
  const CHROME_GAP = 8
  function measureChrome() {
    const c = elements.chrome?.getBoundingClientRect()
    const foot = c && c.height > 0 ? Math.max(0, Math.round(c.bottom - (elements.surface?.getBoundingClientRect().top ?? 0)) + CHROME_GAP) : 0
    if (foot !== chromeFoot.value) chromeFoot.value = foot
  }

  /** A point of the window in surface pixels. */
  function local(e: { clientX: number; clientY: number }): Point {
    const r = elements.surface?.getBoundingClientRect()
    return { x: e.clientX - (r?.left ?? 0), y: e.clientY - (r?.top ?? 0) }
  }
  const boardAt = (p: Point) => toBoard(viewport.value, p)
  function screenOf(x: number, y: number): Point {
    const r = elements.surface?.getBoundingClientRect()
    const p = toScreen(viewport.value, { x, y })
    return { x: p.x + (r?.left ?? 0), y: p.y + (r?.top ?? 0) }
  }

  function select(ids: string[]) {
    selectedObjects.value = ids.filter((id) => {
      const o = crdt.objectsById.get(id)
      return o && !isFolderCard(o)
    })
  }

  function resetCameraConstraint() {
    constraintContent.value = bounds.value ? padContent(bounds.value, container) : null
  }
  watch(bounds, (b) => {
    if (!b) return
    constraintContent.value = union(constraintContent.value, padContent(b, container))
  })
  function growCameraConstraint(side: 'left' | 'right' | 'bottom') {
    constraintContent.value = growRegion(constraintContent.value ?? region.value, container, side)
  }

  function setViewport(v: View) {
    if (v.x !== viewport.value.x || v.y !== viewport.value.y || v.zoom !== viewport.value.zoom) {
      viewport.value = { x: v.x, y: Math.max(ceilingOffset(chromeFoot.value), v.y), zoom: v.zoom }
      cameraTravelled.value = true
    }
  }

  let anim: { owner: CameraOwner; priority: number; frame: number } | null = null

  function stopAnimation() {
    if (anim) cancelAnimationFrame(anim.frame)
    anim = null
    cameraOwner.value = null
  }

  /** Runs a camera animation; `step` gets elapsed ms and frame ms and returns false when done. */
  function runCameraAnimation(owner: CameraOwner, step: (elapsed: number, dt: number) => boolean) {
    if (anim && anim.priority > priorityOf(owner)) return
    stopAnimation()
    const start = performance.now()
    let last = start
    const a = { owner, priority: priorityOf(owner), frame: 0 }
    anim = a
    cameraOwner.value = owner
    const tick = (now: number) => {
      if (anim !== a) return
      const more = step(now - start, Math.min(50, now - last))
      last = now
      if (more) a.frame = requestAnimationFrame(tick)
      else {
        anim = null
        cameraOwner.value = null
        if (owner !== 'reconcile' && owner !== 'follow') reconcileViewport()
      }
    }
    a.frame = requestAnimationFrame(tick)
  }

  function animateTo(target: View, owner: 'frame' | 'reconcile' | 'follow' = 'frame', ms = 260, ease?: (t: number) => number) {
    if (reducedMotion()) {
      stopAnimation()
      setViewport(target)
      return
    }
    const from = { ...viewport.value }
    const plan = ease ? { at: (t: number) => lerpView(from, target, ease(Math.min(1, t))), duration: ms } : planMove(from, target, container, ms)
    runCameraAnimation(owner, (elapsed) => {
      const t = Math.min(1, elapsed / plan.duration)
      setViewport(plan.at(t))
      return t < 1
    })
  }

  function reconcileViewport() {
    if (following.value !== null || gestureHolds.size > 0 || !container.width) return
    const target = reconcileTarget(viewport.value, region.value, container, chromeFoot.value)
    if (viewsDiffer(viewport.value, target)) animateTo(target, 'reconcile', 220, easeOutCubic)
  }
  watch([region, chromeFoot], () => reconcileViewport())

  function holdGesture(name: string, on: boolean) {
    if (on) {
      if (gestureHolds.size === 0) cameraTravelled.value = false
      gestureHolds.add(name)
      if (anim && anim.owner !== 'follow') stopAnimation()
    } else {
      gestureHolds.delete(name)
      if (gestureHolds.size === 0) reconcileViewport()
    }
  }

  /** A view kept inside the camera region, its ceiling no lower than the chrome's foot. */
  const clampInRegion = (v: View, overshoot: boolean) => clampView(v, region.value, container, overshoot, chromeFoot.value)

  /** Pans by screen pixels; gives whether the view moved. */
  function panBy(dx: number, dy: number, overshoot = true): boolean {
    const before = viewport.value
    const next = clampInRegion({ x: before.x + dx, y: before.y + dy, zoom: before.zoom }, overshoot)
    setViewport(next)
    return next.x !== before.x || next.y !== before.y
  }

  function zoomAt(screen: Point, zoom: number) {
    const z = Math.min(limits.value.max, Math.max(limits.value.min, zoom))
    setViewport(clampInRegion(zoomAbout(viewport.value, screen, z), true))
  }

  function frameAll(animate: boolean) {
    unfollow()
    const b = bounds.value
    if (!b) return
    constraintContent.value = padContent(b, container)
    const r = cameraRegion(constraintContent.value, container)
    const target = clampView(fitView(b, container, chromeFoot.value, zoomLimits(r, container)), r, container, false, chromeFoot.value)
    if (animate) animateTo(target, 'frame', 300)
    else {
      stopAnimation()
      setViewport(target)
    }
  }

  /** Frames a board once, when it first has records and a measured window. */
  function maybeFrameFirst() {
    if (framedOnce.value || cameraTravelled.value || following.value !== null || !container.width) return
    if (crdt.status === 'starting') return
    framedOnce.value = true
    const objects = crdt.orderedObjects
    // a board that opens empty has nothing to frame; its first record must not move the camera
    if (objects.length === 0) return
    const only = objects.length === 1 && isFolderCard(objects[0]!) ? objects[0]! : null
    if (only) {
      setViewport(leftAlignedView({ minX: only.x, minY: only.y, maxX: only.x + only.width, maxY: only.y + only.height }, container, chromeFoot.value))
    } else frameAll(false)
    cameraTravelled.value = false
  }

  function setContainerSize(width: number, height: number) {
    container.width = width
    container.height = height
    measureChrome()
    maybeFrameFirst()
    reconcileViewport()
  }

  // Following another person's view.
  let followRemembered: View | null = null
  function follow(clientId: number) {
    following.value = clientId
    chaseView()
  }
  function unfollow() {
    if (following.value === null) return
    following.value = null
    followRemembered = null
    if (anim?.owner === 'follow') stopAnimation()
  }
  watch(
    () => followed.value?.view,
    (v) => {
      if (following.value === null) return
      if (!followed.value || !v) {
        unfollow()
        reconcileViewport()
        return
      }
      followRemembered = followTarget(v, container, chromeFoot.value)
      chaseView()
    },
    { deep: true },
  )
  function chaseView() {
    if (following.value === null || !followRemembered) return
    if (gestureHolds.size > 0 || anim?.owner === 'follow') return
    const target = followRemembered
    if (viewArrived(viewport.value, target)) return
    if (isLargeJump(viewport.value, target, container) && !reducedMotion()) {
      const path = smoothPath({ ...viewport.value }, target, container)
      runCameraAnimation('follow', (elapsed) => {
        const t = Math.min(1, elapsed / path.duration)
        setViewport(path.at(t))
        if (t >= 1) {
          nextTick(chaseView)
          return false
        }
        return true
      })
      return
    }
    runCameraAnimation('follow', (elapsed, dt) => {
      if (following.value === null || !followRemembered || elapsed > 60000) return false
      const next = followStep(viewport.value, followRemembered, dt || 16, container, chromeFoot.value)
      setViewport(next)
      return !viewArrived(next, followRemembered)
    })
  }

  /** Back to a fresh page: the camera of another board starts over. */
  function reset() {
    stopAnimation()
    following.value = null
    followRemembered = null
    gestureHolds.clear()
    framedOnce.value = false
    cameraTravelled.value = false
    selectedObjects.value = []
  }

  return {
    viewport,
    container,
    constraintContent,
    gestureHolds,
    gestureActive,
    cameraOwner,
    cameraTravelled,
    following,
    framedOnce,
    selectedObjects,
    selectedSet,
    region,
    bounds,
    limits,
    followed,
    attach,
    chromeFoot,
    measureChrome,
    clampInRegion,
    local,
    boardAt,
    screenOf,
    select,
    resetCameraConstraint,
    growCameraConstraint,
    setViewport,
    stopAnimation,
    runCameraAnimation,
    animateTo,
    reconcileViewport,
    holdGesture,
    panBy,
    zoomAt,
    frameAll,
    maybeFrameFirst,
    setContainerSize,
    follow,
    unfollow,
    chaseView,
    reset,
  }
})
