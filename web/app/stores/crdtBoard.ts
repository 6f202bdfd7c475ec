// The board's document side: the one BoardDoc binding of the open board, the snapshot of its
// records and threads that everything else draws from, and the opening status of the page.
import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import * as Y from 'yjs'
import { BoardDoc, type BoardSnapshot } from '~/lib/board/boardDoc'
import { readNote } from '~/lib/board/noteBody'
import type { BoardObject } from '~/lib/board/schema'
import { newUuid } from '~/lib/uuid'

const emptySnapshot = (): BoardSnapshot => ({
  objects: [],
  connections: [],
  objectsById: new Map(),
  connectionsById: new Map(),
  zOrder: [],
  orderedObjects: [],
})

const isXml = (t: unknown) => t instanceof Y.XmlFragment || t instanceof Y.XmlElement || t instanceof Y.XmlText

export const useCrdtBoard = defineStore('crdtBoard', () => {
  // The binding holds live Yjs objects: it stays outside the reactive state.
  let board: BoardDoc | null = null
  let stopNotes: (() => void) | null = null
  const snapshot = shallowRef<BoardSnapshot>(emptySnapshot())
  /** Bumped by every change inside any note body (those live outside `objects`). */
  const noteVersion = ref(0)
  const boardId = ref<string | null>(null)
  const status = ref<'starting' | 'ready' | 'error'>('starting')
  const failure = ref<string | null>(null)

  const objects = computed(() => snapshot.value.objects)
  const connections = computed(() => snapshot.value.connections)
  const objectsById = computed(() => snapshot.value.objectsById)
  const connectionsById = computed(() => snapshot.value.connectionsById)
  const zOrder = computed(() => snapshot.value.zOrder)
  const orderedObjects = computed(() => snapshot.value.orderedObjects)

  /** Binds to the session's document of `id`; does nothing when already bound to it. */
  function initialize(doc: Y.Doc | null, id: string): BoardDoc {
    if (board && board.boardId === id && board.doc === doc) return board
    release()
    if (!doc) throw new Error('CRDT session is not ready')
    const bound = new BoardDoc(doc, id, (s) => {
      snapshot.value = s
    }, newUuid)
    board = bound
    boardId.value = id
    snapshot.value = bound.snapshot
    const onAfter = (tr: Y.Transaction) => {
      for (const t of tr.changed.keys()) {
        if (isXml(t)) {
          noteVersion.value++
          return
        }
      }
    }
    doc.on('afterTransaction', onAfter)
    stopNotes = () => doc.off('afterTransaction', onAfter)
    return bound
  }

  function release() {
    stopNotes?.()
    stopNotes = null
    board?.destroy()
    board = null
    boardId.value = null
    snapshot.value = emptySnapshot()
  }

  /** The bound document, or null before opening and after leaving. */
  const doc = () => board

  /** The text a note shows where the editor is not open (search, exports of the page). */
  function noteText(o: BoardObject): string {
    void noteVersion.value
    if (o.type !== 'text' || !board) return o.content
    // a note written by an older page may carry its text in `content` alone
    return readNote(board.getNoteFragment(o.id)).text.trim() || o.content
  }

  return {
    snapshot,
    noteVersion,
    boardId,
    status,
    failure,
    objects,
    connections,
    objectsById,
    connectionsById,
    zOrder,
    orderedObjects,
    initialize,
    release,
    doc,
    noteText,
  }
})
