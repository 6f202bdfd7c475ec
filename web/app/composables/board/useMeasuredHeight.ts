import { onBeforeUnmount, onMounted, type Ref } from 'vue'

/**
 * Reports the element's natural height whenever it changes, at most once per animation frame,
 * and on demand (`measure`), so a record can ask to grow to its content or be refitted to it.
 */
export function useMeasuredHeight(el: Ref<HTMLElement | null>, onHeight: (height: number) => void) {
  let frame: number | null = null
  let observer: ResizeObserver | null = null
  const measure = () => {
    if (el.value) onHeight(el.value.scrollHeight)
  }
  const schedule = () => {
    if (frame !== null) return
    frame = requestAnimationFrame(() => {
      frame = null
      measure()
    })
  }
  onMounted(() => {
    if (typeof ResizeObserver === 'undefined' || !el.value) return
    observer = new ResizeObserver(schedule)
    observer.observe(el.value)
    schedule()
  })
  onBeforeUnmount(() => {
    observer?.disconnect()
    if (frame !== null) cancelAnimationFrame(frame)
  })
  return { measure, schedule }
}
