// The picture of an image, video or pin map record: the address to load it from, its frame, and
// the first measurement of its size (written once, outside undo, for every device).
import { computed } from 'vue'
import { desktopBridge } from '~/lib/desktop'
import { displayUrl, frameInsets, mapMargin, measuredSize, mediaOf } from '~/lib/board/media'
import type { BoardObject } from '~/lib/board/schema'
import { hostHttpBase } from '~/stores/hostSession'
import { useRecordEdit } from './useRecordEdit'

export function usePicture(record: () => BoardObject) {
  const edit = useRecordEdit(record)
  const src = computed(() => {
    let base: string | null = null
    if (desktopBridge.isDesktop) {
      try {
        base = hostHttpBase()
      } catch {
        return null
      }
    }
    return displayUrl(mediaOf(record()), base)
  })
  /** The picture's place inside the record's box, as CSS offsets. */
  const pictureStyle = computed(() => {
    const o = record()
    const i = o.type === 'pinMap' ? (() => { const m = mapMargin(o.width); return { top: m, right: m, bottom: m, left: m } })() : frameInsets(String(o.frameStyle ?? ''))
    return { top: `${i.top}px`, right: `${i.right}px`, bottom: `${i.bottom}px`, left: `${i.left}px` }
  })
  function measured(width: number, height: number) {
    const change = measuredSize(record(), width, height)
    if (change) edit.autoUpdate(change)
  }
  return { src, pictureStyle, measured, edit }
}
