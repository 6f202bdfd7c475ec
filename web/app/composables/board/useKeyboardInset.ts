// When the on-screen keyboard shrinks the visible area, the board scrolls so that the focused
// field inside it stays in view with a margin of 24 px.
import { onBeforeUnmount, onMounted, type Ref } from 'vue'
import { useCanvas } from '~/stores/canvas'

const MARGIN = 24

export function useKeyboardInset(surface: Ref<HTMLElement | null>) {
  const canvas = useCanvas()

  function keepFocusVisible() {
    const vv = window.visualViewport
    const el = document.activeElement
    if (!vv || !(el instanceof HTMLElement) || !surface.value?.contains(el) || el === surface.value) return
    const r = el.getBoundingClientRect()
    const top = vv.offsetTop + MARGIN
    const bottom = vv.offsetTop + vv.height - MARGIN
    let dy = 0
    if (r.bottom > bottom) dy = Math.min(r.bottom - bottom, r.top - top)
    else if (r.top < top) dy = r.top - top
    if (dy) canvas.panBy(0, dy, true)
  }

  onMounted(() => {
    window.visualViewport?.addEventListener('resize', keepFocusVisible)
    document.addEventListener('focusin', keepFocusVisible)
  })
  onBeforeUnmount(() => {
    window.visualViewport?.removeEventListener('resize', keepFocusVisible)
    document.removeEventListener('focusin', keepFocusVisible)
  })
}
