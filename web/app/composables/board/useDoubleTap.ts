// Double-taps on touch screens. Two taps on one record within 350 ms and 24 px count as a
// double-click. A phone opens its on-screen keyboard only for a field focused within the gesture,
// so an invisible substitute field takes the focus at the tap point first; the record's own field
// takes it over when it opens.
import type { Ref } from 'vue'

/** Sends a double-click to the record element at a window point, unless it already got one. */
export function redeliverDoubleClick(target: EventTarget | null, clientX: number, clientY: number): boolean {
  if (target instanceof Element && target.closest('.rec')) return false
  const under = document.elementFromPoint(clientX, clientY)
  if (!under || !under.closest('.rec')) return false
  under.dispatchEvent(new MouseEvent('dblclick', { bubbles: true, cancelable: true, clientX, clientY, detail: 2 }))
  return true
}

export const DOUBLE_TAP_MS = 350
export const DOUBLE_TAP_PX = 24
const SUBSTITUTE_MS = 1500

/** Whether a tap follows the last one closely enough to make a double tap. */
export function isDoubleTap(last: { id: string; x: number; y: number; t: number } | null, id: string, x: number, y: number, t: number): boolean {
  return !!last && last.id === id && t - last.t <= DOUBLE_TAP_MS && Math.hypot(x - last.x, y - last.y) <= DOUBLE_TAP_PX
}

export function useDoubleTap(surface: Ref<HTMLElement | null>) {
  let last: { id: string; x: number; y: number; t: number } | null = null

  function substitute(clientX: number, clientY: number) {
    const host = surface.value
    if (!host) return
    const field = document.createElement('input')
    field.type = 'text'
    field.setAttribute('aria-hidden', 'true')
    field.tabIndex = -1
    const r = host.getBoundingClientRect()
    Object.assign(field.style, {
      position: 'absolute',
      left: `${clientX - r.left}px`,
      top: `${clientY - r.top}px`,
      width: '1px',
      height: '1px',
      opacity: '0',
      border: '0',
      padding: '0',
      fontSize: '16px',
      pointerEvents: 'none',
    })
    host.append(field)
    field.focus({ preventScroll: true })
    const drop = () => field.remove()
    field.addEventListener('blur', drop, { once: true })
    setTimeout(drop, SUBSTITUTE_MS)
  }

  /** A tap on a record ended at a window point; a second one close by is a double-click. */
  function tap(recordId: string, clientX: number, clientY: number) {
    const now = performance.now()
    if (isDoubleTap(last, recordId, clientX, clientY, now)) {
      last = null
      substitute(clientX, clientY)
      redeliverDoubleClick(null, clientX, clientY)
      return
    }
    last = { id: recordId, x: clientX, y: clientY, t: now }
  }

  return { tap }
}
