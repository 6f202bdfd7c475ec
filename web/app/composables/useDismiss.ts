// Closes a popover on a press anywhere outside it, or on Esc, while it is open.
import { onBeforeUnmount, watch, type WatchSource } from 'vue'

/** `inside(target)` tells which presses belong to the popover (its own body, its toggle). */
export function useDismiss(open: WatchSource<boolean>, inside: (target: Node) => boolean, close: () => void) {
  const onPress = (e: Event) => {
    if (e.target instanceof Node && inside(e.target)) return
    close()
  }
  const onKey = (e: Event) => {
    if ((e as KeyboardEvent).key === 'Escape') close()
  }
  function listen(on: boolean) {
    const act = on ? document.addEventListener.bind(document) : document.removeEventListener.bind(document)
    act('pointerdown', onPress, true)
    act('keydown', onKey)
  }
  watch(open, listen)
  onBeforeUnmount(() => listen(false))
}
