// The board page's modes and menus: what waits to be placed, the thread being drawn, the add
// menu and the pickers, and placing a record (used by the toolbar, the menus and the pickers).
import { defineStore } from 'pinia'
import { reactive, ref, watch } from 'vue'
import { snap, spawnableKinds, tiltFor, type Kind, type ThreadStyle } from '~/lib/board/schema'
import { nearerPin, type PinnedRecord } from '~/lib/board/threads'
import { newUuid } from '~/lib/uuid'
import { useBoardThreads } from '~/stores/boardThreads'
import { useCanvas } from '~/stores/canvas'
import { useCrdtBoard } from '~/stores/crdtBoard'
import { useFolders } from '~/stores/folders'

type Point = { x: number; y: number }
export type BoardMode = 'idle' | 'creatingObject' | 'creatingConnection'
export interface AddMenu {
  x: number
  y: number
  board: Point
  forThread: boolean
}

export const useBoardUi = defineStore('boardUi', () => {
  const crdt = useCrdtBoard()
  const canvas = useCanvas()

  const mode = ref<BoardMode>('idle')
  const pendingObjectType = ref<Kind>('text')
  /** The chosen case file or index card (or stored file) for the record being placed. */
  const pendingExtra = ref<Record<string, unknown> | null>(null)
  const pendingConnection = ref<{ sourceObjectId: string; sourcePinId: string } | null>(null)
  const tempConnection = ref<{ currentX: number; currentY: number } | null>(null)
  const selectedConnections = ref<string[]>([])
  const lastThreadStyle = ref<ThreadStyle>('red')
  const justPlacedIds = reactive(new Set<string>())
  const hoveredThread = ref<string | null>(null)
  const statusMessage = ref<string | null>(null)
  const addMenu = ref<AddMenu | null>(null)
  const picker = ref<null | 'folderLink' | 'contactCard'>(null)
  const pickerForMenu = ref<Point | null>(null)
  const peopleOpen = ref(false)
  const marquee = ref<null | { x0: number; y0: number; x1: number; y1: number }>(null)
  /** The record this device edits in place (a field or a note's body is open), or null. */
  const editingId = ref<string | null>(null)

  function beginEdit(id: string) {
    editingId.value = id
  }
  function endEdit(id?: string) {
    if (id === undefined || editingId.value === id) editingId.value = null
  }
  // editing ends with the selection: a record that is no longer selected is no longer edited
  watch(
    () => canvas.selectedObjects,
    (ids) => {
      if (editingId.value && !ids.includes(editingId.value)) editingId.value = null
    },
  )

  /** Marks a record as just placed, for its settling animation. */
  function settle(id: string) {
    justPlacedIds.add(id)
    setTimeout(() => justPlacedIds.delete(id), 150)
  }

  function clearSelection() {
    canvas.selectedObjects = []
    selectedConnections.value = []
  }

  function endThread() {
    pendingConnection.value = null
    tempConnection.value = null
    if (mode.value === 'creatingConnection') mode.value = 'idle'
  }

  function closeMenus() {
    if (addMenu.value?.forThread) endThread()
    addMenu.value = null
    peopleOpen.value = false
  }

  function cancelPending() {
    if (mode.value === 'creatingConnection') endThread()
    if (mode.value === 'creatingObject') {
      mode.value = 'idle'
      pendingExtra.value = null
    }
  }

  function openAddMenu(p: Point, forThread: boolean) {
    const width = 224
    const height = 40 + spawnableKinds.length * 32 + (canvas.selectedObjects.length >= 2 && !forThread ? 32 : 0)
    const x = Math.max(8, Math.min(p.x, canvas.container.width - width - 8))
    const y = Math.max(8, Math.min(p.y, canvas.container.height - height - 8))
    const b = canvas.boardAt(p)
    addMenu.value = { x, y, board: { x: b.x, y: b.y }, forThread }
  }

  /** Places a record of `kind` at a board point, tied to the pending thread if any; gives its id. */
  function placeRecord(kind: Kind, at: Point, extra: Record<string, unknown> | null = null): string | null {
    const board = crdt.doc()
    if (!board) return null
    const id = newUuid()
    const p = { x: snap(at.x), y: Math.max(0, snap(at.y)) }
    board.createObject({ id, type: kind, x: p.x, y: p.y, rotation: tiltFor(id, kind), ...(extra ?? {}) })
    settle(id)
    const pc = pendingConnection.value
    if (pc && crdt.objectsById.has(pc.sourceObjectId)) {
      const from = useBoardThreads().pendingFrom()
      const made = crdt.objectsById.get(id)
      if (made && from) {
        const pin = nearerPin(made as PinnedRecord, from)
        if (pin) board.createConnection({ ...pc, targetObjectId: id, targetPinId: pin, style: lastThreadStyle.value })
      }
    }
    endThread()
    mode.value = 'idle'
    pendingExtra.value = null
    canvas.select([id])
    return id
  }

  function startPlacement(kind: Kind, extra: Record<string, unknown> | null = null) {
    endThread()
    closeMenus()
    pendingObjectType.value = kind
    pendingExtra.value = extra
    mode.value = 'creatingObject'
    statusMessage.value = null
  }

  /** A toolbar button: a kind that needs a choice opens its picker first. */
  function requestKind(kind: Kind) {
    if (kind === 'folderLink' || kind === 'contactCard') {
      picker.value = kind
      pickerForMenu.value = null
      if (kind === 'folderLink') void useFolders().refresh()
      return
    }
    startPlacement(kind)
  }

  function menuChoose(kind: Kind) {
    const m = addMenu.value
    if (!m) return
    if (kind === 'folderLink' || kind === 'contactCard') {
      picker.value = kind
      pickerForMenu.value = m.board
      addMenu.value = null
      if (kind === 'folderLink') void useFolders().refresh()
      return
    }
    addMenu.value = null
    placeRecord(kind, m.board)
  }

  function finishPick(kind: Kind, extra: Record<string, unknown>) {
    const at = pickerForMenu.value
    picker.value = null
    pickerForMenu.value = null
    if (at) placeRecord(kind, at, extra)
    else startPlacement(kind, extra)
  }

  function dismissPicker() {
    picker.value = null
    if (pickerForMenu.value) endThread()
    pickerForMenu.value = null
  }

  /** Deletes the selected threads when there are any, else the selected records. */
  function deleteSelection() {
    const board = crdt.doc()
    if (!board) return
    if (selectedConnections.value.length > 0) {
      board.deleteConnections(selectedConnections.value)
      selectedConnections.value = []
      return
    }
    if (canvas.selectedObjects.length > 0) {
      board.deleteObjects(canvas.selectedObjects)
      canvas.selectedObjects = []
    }
  }

  function reset() {
    endThread()
    mode.value = 'idle'
    pendingExtra.value = null
    selectedConnections.value = []
    addMenu.value = null
    picker.value = null
    pickerForMenu.value = null
    peopleOpen.value = false
    marquee.value = null
    statusMessage.value = null
    editingId.value = null
  }

  return {
    mode,
    pendingObjectType,
    pendingExtra,
    pendingConnection,
    tempConnection,
    selectedConnections,
    lastThreadStyle,
    justPlacedIds,
    hoveredThread,
    statusMessage,
    addMenu,
    picker,
    pickerForMenu,
    peopleOpen,
    marquee,
    editingId,
    beginEdit,
    endEdit,
    settle,
    clearSelection,
    endThread,
    closeMenus,
    cancelPending,
    openAddMenu,
    placeRecord,
    startPlacement,
    requestKind,
    menuChoose,
    finishPick,
    dismissPicker,
    deleteSelection,
    reset,
  }
})
