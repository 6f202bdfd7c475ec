// The board page's modes and menus: what waits to be placed, the thread being drawn, the add
// menu and the pickers, and placing a record (used by the toolbar, the menus and the pickers).
import { defineStore } from 'pinia'
import { reactive, ref, watch } from 'vue'
import { replaceEntry } from '~/lib/board/entries'
import { documentRefusal, fileKind, mapPinFractions, pickOf } from '~/lib/board/media'
import { snap, spawnableKinds, tiltFor, type Kind, type MapPin, type ThreadStyle } from '~/lib/board/schema'
import { ingest, pickMedia, type ChosenFile } from '~/lib/mediaIngest'
import { hostHttpBase, ensureSession } from '~/stores/hostSession'
import { useMediaTransit } from '~/stores/mediaTransit'
import { nearerPin, pinPoint, type PinnedRecord } from '~/lib/board/threads'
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

/** The colours of a pin map's pins, the first one the default. */
export const PIN_COLOURS = [
  { name: 'Sage', value: '#b7c6b4' },
  { name: 'Blush', value: '#e8b4b0' },
  { name: 'Cream', value: '#f3e6c4' },
  { name: 'Periwinkle', value: '#b8c0e8' },
] as const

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
  /** Where a mouse points on the board while a record waits for its place (board units). */
  const placementPointer = ref<Point | null>(null)
  /** The pin map dropping pins, and the colour of its next pin. */
  const pinDropTargetId = ref<string | null>(null)
  const pinDropColor = ref<string>(PIN_COLOURS[0].value)
  /** On touch, the pin of that map showing its palette after a first tap. */
  const pinPaletteId = ref<string | null>(null)
  function startPinDrop(id: string) {
    pinDropTargetId.value = id
    pinPaletteId.value = null
  }
  function endPinDrop() {
    pinDropTargetId.value = null
    pinPaletteId.value = null
  }
  const mapPins = (mapId: string) => (crdt.objectsById.get(mapId)?.pins as MapPin[] | undefined) ?? []

  /** Adds a pin in the chosen colour to a map at a board point, on its picture, clamped to its edges. */
  function dropPin(mapId: string, at: Point) {
    const o = crdt.objectsById.get(mapId)
    if (!o) return
    const box = { width: o.width * (o.scaleX || 1), height: o.height * (o.scaleY || 1) }
    const f = mapPinFractions(box, { x: at.x - o.x, y: at.y - o.y })
    crdt.doc()?.updateObject(mapId, { pins: [...mapPins(mapId), { id: newUuid(), x: f.x, y: f.y, color: pinDropColor.value, createdAt: Date.now() }] })
  }
  /** Pulls a pin out of a map, with the threads tied to it. */
  function pullPin(mapId: string, pinId: string) {
    if (pinPaletteId.value === pinId) pinPaletteId.value = null
    crdt.doc()?.deleteMapPin(mapId, pinId)
  }
  /** A tap on a pin of the dropping map: the first shows its palette, a second pulls it out. */
  function tapPin(mapId: string, pinId: string) {
    if (pinPaletteId.value === pinId) pullPin(mapId, pinId)
    else pinPaletteId.value = pinId
  }
  function recolourPin(mapId: string, pinId: string, colour: string) {
    const pin = mapPins(mapId).find((p) => p.id === pinId)
    if (pin && pin.color !== colour) crdt.doc()?.updateObject(mapId, { pins: replaceEntry(mapPins(mapId), { ...pin, color: colour }, (p) => p.id) })
    pinPaletteId.value = null
  }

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
      // a file still copying for this placement makes no record when it lands
      const transit = useMediaTransit()
      transit.pendingId = null
      transit.dismissErrors()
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

  type Tie = { sourceObjectId: string; sourcePinId: string; style: ThreadStyle }
  const pendingTie = (): Tie | null => (pendingConnection.value ? { ...pendingConnection.value, style: lastThreadStyle.value } : null)

  /**
   * Places a record of `kind` at a board point, tied to `tie` (the pending thread unless given);
   * gives its id.
   */
  function placeRecord(kind: Kind, at: Point, extra: Record<string, unknown> | null = null, tie: Tie | null = pendingTie(), snapped = false): string | null {
    const board = crdt.doc()
    if (!board) return null
    const id = newUuid()
    // a transit's place was snapped when chosen (dropped files sit 24 units apart from there)
    const p = snapped ? { x: at.x, y: Math.max(0, at.y) } : { x: snap(at.x), y: Math.max(0, snap(at.y)) }
    board.createObject({ id, type: kind, x: p.x, y: p.y, rotation: tiltFor(id, kind), ...(extra ?? {}) })
    settle(id)
    if (tie && crdt.objectsById.has(tie.sourceObjectId)) {
      const first = useBoardThreads().pinned.get(tie.sourceObjectId)
      const from = first ? pinPoint(first, tie.sourcePinId) : null
      const made = crdt.objectsById.get(id)
      if (made && from) {
        const pin = nearerPin(made as PinnedRecord, from)
        if (pin) board.createConnection({ sourceObjectId: tie.sourceObjectId, sourcePinId: tie.sourcePinId, targetObjectId: id, targetPinId: pin, style: tie.style })
      }
    }
    endThread()
    mode.value = 'idle'
    pendingExtra.value = null
    canvas.select([id])
    if (kind === 'pinMap') startPinDrop(id)
    return id
  }

  /** A click or tap in placement mode: the pending file's transit takes its place, or the record is made. */
  function placeAt(at: Point) {
    const transit = useMediaTransit()
    const pending = transit.pendingId
    if (pending) {
      transit.place(pending, { x: snap(at.x), y: Math.max(0, snap(at.y)) })
      endThread()
      mode.value = 'idle'
      return
    }
    placeRecord(pendingObjectType.value, at, pendingExtra.value)
  }

  /** Makes the record of a transit that has both its place and its stored file. */
  function makeFromTransit(t: import('~/stores/mediaTransit').RecordTransit) {
    if (t.boardId !== crdt.boardId || !t.at || !t.filePath) return
    const extra: Record<string, unknown> = { content: t.filePath }
    if (t.type === 'document' && t.file) Object.assign(extra, { fileName: t.file.fileName, mime: t.file.mime, size: t.file.size })
    placeRecord(t.type, t.at, extra, t.tie, true)
  }
  useMediaTransit().setMaker(makeFromTransit)

  /** Copies a chosen file for a record of `kind`, at `at` or (without a place) by placement. */
  async function copyFile(kind: Kind, chosen: ChosenFile, at: Point | null, tie: Tie | null) {
    const transit = useMediaTransit()
    const boardId = crdt.boardId
    if (!boardId) return
    const t = transit.begin(boardId, kind, chosen.name, at, tie)
    if (!at) {
      startPlacement(kind)
      transit.pendingId = t.id
    }
    if (chosen.kind === 'desktop') await ensureSession()
    const result = await ingest(hostHttpBase, { folderId: boardId }, chosen, (f) => transit.report(t.id, f))
    if (transit.land(t.id, result) && mode.value === 'creatingObject') {
      mode.value = 'idle'
      pendingExtra.value = null
    }
  }

  /** An add button or menu choice for a kind that needs a file: ask for it, then copy it. */
  async function addMedia(kind: Kind, at: Point | null) {
    const pick = pickOf(kind)
    if (!pick) return
    const transit = useMediaTransit()
    transit.dismissErrors()
    const tie = at ? pendingTie() : null
    const chosen = await pickMedia(pick)
    if (!chosen) {
      if (at) endThread()
      return
    }
    if (kind === 'document') {
      const refusal = documentRefusal(chosen.name, chosen.mime)
      if (refusal) {
        if (at) endThread()
        if (crdt.boardId) transit.refuse(crdt.boardId, kind, chosen.name, refusal)
        return
      }
    }
    if (at) endThread()
    await copyFile(kind, chosen, at, tie)
  }

  /** Files dropped or pasted: each at the point plus 24 units per file on both axes. */
  function addFiles(files: File[], at: Point) {
    const base = { x: snap(at.x), y: Math.max(0, snap(at.y)) }
    files.forEach((file, i) => {
      const kind = fileKind(file.name, file.type)
      void copyFile(kind, { kind: 'browser', file, name: file.name, mime: file.type }, { x: base.x + i * 24, y: base.y + i * 24 }, null)
    })
  }

  function startPlacement(kind: Kind, extra: Record<string, unknown> | null = null) {
    endThread()
    closeMenus()
    pendingObjectType.value = kind
    pendingExtra.value = extra
    mode.value = 'creatingObject'
    statusMessage.value = null
  }

  /** A toolbar button: a kind that needs a choice opens its picker first, a file its chooser. */
  function requestKind(kind: Kind) {
    if (pickOf(kind)) {
      endThread()
      closeMenus()
      void addMedia(kind, null)
      return
    }
    useMediaTransit().dismissErrors()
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
    if (pickOf(kind)) {
      void addMedia(kind, m.board)
      return
    }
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
    placementPointer.value = null
    statusMessage.value = null
    editingId.value = null
    pinDropTargetId.value = null
    pinPaletteId.value = null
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
    placementPointer,
    pinDropTargetId,
    pinDropColor,
    pinPaletteId,
    startPinDrop,
    endPinDrop,
    dropPin,
    pullPin,
    tapPin,
    recolourPin,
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
    placeAt,
    addFiles,
    startPlacement,
    requestKind,
    menuChoose,
    finishPick,
    dismissPicker,
    deleteSelection,
    reset,
  }
})
