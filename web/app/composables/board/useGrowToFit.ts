// Grows a record when its content needs more height: `content` is the element holding the
// content at its natural height, `extra` the units around it (paddings, strips). Measured when the
// element changes size, at most once per animation frame; written outside undo.
import { onBeforeUnmount, onMounted, watch, type Ref } from 'vue'
import { planGrow, type GrowState } from '~/lib/board/grow'
import type { BoardObject } from '~/lib/board/schema'
import { useRecordEdit } from './useRecordEdit'

export function useGrowToFit(content: Ref<HTMLElement | null>, record: () => BoardObject, extra: () => number = () => 0, enabled: () => boolean = () => true) {
  const { autoUpdate } = useRecordEdit(record)
  const state: GrowState = { last: null }
  let frame: number | null = null
  let observer: ResizeObserver | null = null

  function measure() {
    frame = null
    const el = content.value
    if (!el || !enabled()) return
    const needed = Math.ceil(el.scrollHeight + extra())
    const next = planGrow(state, record().height, needed)
    if (next !== null) autoUpdate({ height: next })
  }
  function schedule() {
    if (frame === null) frame = requestAnimationFrame(measure)
  }

  onMounted(() => {
    observer = new ResizeObserver(schedule)
    if (content.value) observer.observe(content.value)
  })
  watch(content, (el, old) => {
    if (old) observer?.unobserve(old)
    if (el) observer?.observe(el)
  })
  watch(() => [record().height, enabled()], schedule)
  onBeforeUnmount(() => {
    observer?.disconnect()
    if (frame !== null) cancelAnimationFrame(frame)
  })
  return { schedule }
}
