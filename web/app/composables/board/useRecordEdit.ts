// What a record-kind component needs to change its record: tracked writes (undoable), untracked
// writes for what the page does by itself, and this device's edit mode for the record.
import { computed, ref } from 'vue'
import type { BoardObject } from '~/lib/board/schema'
import { useBoardUi } from '~/stores/boardUi'
import { useCrdtBoard } from '~/stores/crdtBoard'

export function useRecordEdit(record: () => BoardObject) {
  const crdt = useCrdtBoard()
  const ui = useBoardUi()

  /** Writes the changed fields in one undoable step; unchanged values are left out. */
  function update(changes: Record<string, unknown>): number {
    const o = record()
    const changed = Object.fromEntries(Object.entries(changes).filter(([k, v]) => o[k] !== v))
    if (Object.keys(changed).length === 0) return 0
    return crdt.doc()?.updateObject(o.id, changed) ?? 0
  }

  /** Writes the page's own adjustments (measured sizes, growing to fit) outside undo. */
  function autoUpdate(changes: Record<string, unknown>): number {
    const o = record()
    const changed = Object.fromEntries(Object.entries(changes).filter(([k, v]) => o[k] !== v))
    if (Object.keys(changed).length === 0) return 0
    return crdt.doc()?.autoUpdate(o.id, changed) ?? 0
  }

  const editing = computed(() => ui.editingId === record().id)

  /** One field of the record (a heading, a label, a caption) opened for writing on this device. */
  function field() {
    const open = ref(false)
    const start = () => {
      open.value = true
      ui.beginEdit(record().id)
    }
    const done = () => {
      open.value = false
      ui.endEdit(record().id)
    }
    return { open, start, done }
  }

  return {
    update,
    autoUpdate,
    editing,
    field,
    board: () => crdt.doc(),
    beginEdit: () => ui.beginEdit(record().id),
    endEdit: () => ui.endEdit(record().id),
  }
}
