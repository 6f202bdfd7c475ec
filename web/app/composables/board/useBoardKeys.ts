// The board's keys: Esc steps back one level at a time; Backspace and Delete remove the
// selection; Ctrl or Cmd with Z and Y undo and redo. Text fields keep their own keys.
import type { Ref } from 'vue'
import { useBoardUi } from '~/stores/boardUi'
import { useCanvas } from '~/stores/canvas'
import { useCrdtBoard } from '~/stores/crdtBoard'

/** Whether keys typed into `t` belong to a text field, a text area or a rich-text editor. */
export const editingText = (t: EventTarget | null) =>
  t instanceof HTMLElement && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.isContentEditable || t.tagName === 'SELECT')

export function useBoardKeys(root: Ref<HTMLElement | null>, gestureLive: () => boolean, cancelGesture: () => void) {
  const crdt = useCrdtBoard()
  const canvas = useCanvas()
  const ui = useBoardUi()

  /** One step back; gives false when there was nothing left to step back from. */
  function escape() {
    if (ui.addMenu) return ui.closeMenus()
    if (ui.mode === 'creatingConnection') return ui.endThread()
    if (ui.mode === 'creatingObject') return ui.cancelPending()
    if (ui.pinDropTargetId) return ui.endPinDrop()
    if (gestureLive()) return cancelGesture()
    if (canvas.following !== null) return canvas.unfollow()
    ui.clearSelection()
  }

  function onKey(e: KeyboardEvent) {
    // the toolbar and chips belong to the board too: a key after clicking a button still acts
    const inBoard = !!root.value && (root.value.contains(document.activeElement) || document.activeElement === document.body)
    if (e.key === 'Escape') {
      // a field or an editor takes its own Esc first
      if (ui.picker || (editingText(e.target) && ui.editingId)) return
      return escape()
    }
    if (editingText(e.target)) return
    if ((e.key === 'c' || e.key === 'C') && ui.mode === 'creatingConnection' && !e.ctrlKey && !e.metaKey) return ui.endThread()
    if (!inBoard) return
    if (e.key === 'Backspace' || e.key === 'Delete') {
      e.preventDefault()
      ui.deleteSelection()
      return
    }
    const mod = e.ctrlKey || e.metaKey
    if (mod && (e.key === 'z' || e.key === 'Z')) {
      e.preventDefault()
      if (e.shiftKey) crdt.doc()?.redo()
      else crdt.doc()?.undo()
      return
    }
    if (mod && (e.key === 'y' || e.key === 'Y')) {
      e.preventDefault()
      crdt.doc()?.redo()
    }
  }

  return { onKey }
}
