// Moving the selected records to a new case file. The host stores the new case file first; only
// then are the records taken off this board, in one undoable step, with a link card in their
// place. Any change to what moves, or a lost connection, leaves this board as it was.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import * as Y from 'yjs'
import { DEFAULT_COLOUR, createObject, deleteConnections, deleteObjects, isFolderCard, noteFragmentName, readConnection, roots, tiltFor, updateConnection } from '~/lib/board/schema'
import { backFacts, buildSeedDoc, newSeedId, planMove, type SplitPlan } from '~/lib/board/split'
import { newUuid } from '~/lib/uuid'
import { useBoardUi } from '~/stores/boardUi'
import { useCanvas } from '~/stores/canvas'
import { useCrdtBoard } from '~/stores/crdtBoard'
import { useCrdtSession } from '~/stores/crdtSession'
import { HostRequestFailure, useFolders } from '~/stores/folders'

export const SPLIT_BLOCKED = 'You can move records to a new case file only while this board is synced with the host.'
export const SPLIT_CHANGED = 'A record changed during the move. Nothing moved.'
export const SPLIT_DISK_FULL = "The host's disk is nearly full. Nothing moved."
export const SPLIT_REFUSED = 'The host refused the case file. Nothing moved.'
export const splitNoAnswer = (name: string) => `The host did not answer in time. Nothing moved here. Look in the cabinet for ${name}.`

/** Trips on any change, by any device, to what the plan moves or ties to it. */
function watchMove(doc: Y.Doc, plan: SplitPlan, onTrip: () => void): () => void {
  const { objects, connections } = roots(doc)
  const moved = new Set(plan.moved)
  const threads = new Set([...plan.internal, ...plan.crossing.map((c) => c.id)])
  const maps = new Set<unknown>()
  for (const id of moved) maps.add(objects.get(id))
  for (const id of threads) maps.add(connections.get(id))
  const bodies: Y.AbstractType<unknown>[] = []
  for (const id of moved) if (objects.get(id)?.get('type') === 'text') bodies.push(doc.getXmlFragment(noteFragmentName(id)))
  const touches = (id: string) => {
    const m = connections.get(id)
    if (!m) return false
    const t = readConnection(id, m)
    return moved.has(t.sourceObjectId) || moved.has(t.targetObjectId)
  }
  const onAfter = (tr: Y.Transaction) => {
    for (const [type, keys] of tr.changed) {
      if (maps.has(type)) return onTrip()
      if (type === objects && [...keys].some((k) => k !== null && moved.has(k))) return onTrip()
      if (type === connections && [...keys].some((k) => k !== null && (threads.has(k) || touches(k)))) return onTrip()
      if (type instanceof Y.Map && type.parent === connections) {
        const id = [...connections.entries()].find(([, m]) => m === type)?.[0]
        if (id && touches(id)) return onTrip()
      }
    }
    for (const body of bodies) if (tr.changedParentTypes.has(body) || tr.changed.has(body)) return onTrip()
  }
  doc.on('afterTransaction', onAfter)
  return () => doc.off('afterTransaction', onAfter)
}

export const useBoardSplit = defineStore('boardSplit', () => {
  const crdt = useCrdtBoard()
  const canvas = useCanvas()
  const ui = useBoardUi()
  const session = useCrdtSession()
  const folders = useFolders()

  const phase = ref<'idle' | 'filing'>('idle')
  const count = ref(0)
  const name = ref('')
  const error = ref<string | null>(null)

  const movable = computed(() =>
    canvas.selectedObjects.filter((id) => {
      const o = crdt.objectsById.get(id)
      return !!o && !isFolderCard(o)
    }),
  )
  const offered = computed(() => movable.value.length >= 2 && ui.mode === 'idle')
  const blocked = computed(() => (session.network.synced ? null : SPLIT_BLOCKED))
  const sourceColor = computed(() => {
    const listed = folders.folders.find((f) => f.id === crdt.boardId)
    if (listed?.color) return listed.color
    const card = crdt.boardId ? crdt.objectsById.get(`folder-${crdt.boardId}`) : undefined
    return (card?.color as string | undefined) || DEFAULT_COLOUR
  })

  function clearError() {
    error.value = null
  }

  /** Applies a stored move here in one transaction, its own undo step. */
  function applyHere(plan: SplitPlan, linkId: string, folder: { id: string; name: string; color: string }) {
    const board = crdt.doc()!
    const doc = board.doc
    board.undoManager.stopCapturing()
    doc.transact(() => {
      createObject(
        doc,
        { id: linkId, type: 'folderLink', ...plan.here.link, rotation: tiltFor(linkId, 'folderLink'), folderId: folder.id, name: folder.name, color: folder.color },
        board.origin,
        () => linkId,
      )
      for (const r of plan.here.rewire) {
        updateConnection(doc, r.thread, r.end === 'source' ? { sourceObjectId: r.objectId, sourcePinId: r.pinId } : { targetObjectId: r.objectId, targetPinId: r.pinId }, board.origin)
      }
      deleteConnections(doc, plan.here.collapse, board.origin)
      deleteObjects(doc, plan.moved, board.origin)
    }, board.origin)
    board.undoManager.stopCapturing()
    ui.settle(linkId)
    canvas.select([linkId])
  }

  /** Moves the selection; gives the new case file's id when it moved, else null. */
  async function run(chosenName: string, color: string, at: { x: number; y: number } | null = null): Promise<string | null> {
    const board = crdt.doc()
    const boardId = crdt.boardId
    const trimmed = chosenName.trim()
    if (!board || !boardId || trimmed === '' || phase.value !== 'idle' || !offered.value || blocked.value) return null
    const linkId = newUuid()
    const backLinkId = newUuid()
    const snap = crdt.snapshot
    const plan = planMove(snap, { selected: canvas.selectedObjects, linkId, backLinkId, at })
    if (!plan) return null
    const folder = { id: newSeedId(), name: trimmed, color }
    const listed = folders.folders.find((f) => f.id === boardId)
    const back = backFacts(boardId, listed, snap.objectsById.get(`folder-${boardId}`))
    const seed = buildSeedDoc({ plan, doc: board.doc, folder, back, backLinkId })

    let tripped = false
    const moving = new Set(plan.moved)
    const stopWatch = watchMove(board.doc, plan, () => {
      tripped = true
    })
    board.holdAutoWrites((id) => moving.has(id))
    error.value = null
    count.value = plan.moved.length
    name.value = trimmed
    phase.value = 'filing'
    try {
      try {
        await folders.createSeeded({ ...folder, media: seed.media, update: seed.update })
      } catch (e) {
        const status = e instanceof HostRequestFailure ? e.status : 0
        error.value = status === null ? splitNoAnswer(trimmed) : status === 507 ? SPLIT_DISK_FULL : SPLIT_REFUSED
        return null
      }
      if (crdt.doc() !== board || crdt.boardId !== boardId) {
        void folders.deleteFolder(folder.id).catch(() => {})
        return null
      }
      if (tripped) {
        error.value = SPLIT_CHANGED
        void folders.deleteFolder(folder.id).catch(() => {})
        return null
      }
      if (session.network.lost || !session.network.synced) {
        error.value = splitNoAnswer(trimmed)
        return null
      }
      stopWatch()
      applyHere(plan, linkId, folder)
      return folder.id
    } finally {
      stopWatch()
      phase.value = 'idle'
      board.releaseAutoWrites()
    }
  }

  return { phase, count, name, error, blocked, offered, sourceColor, movable, clearError, run }
})
