// Files on their way to the board: each transit lives from the choice of a file until its record
// is made from the stored file, it is dismissed, or its placement is cancelled. A record is only
// ever made from a file the host has stored.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import type { Kind, ThreadStyle } from '~/lib/board/schema'
import type { MediaResult } from '~/lib/mediaIngest'
import { newUuid } from '~/lib/uuid'

type Point = { x: number; y: number }

export interface RecordTransit {
  id: string
  boardId: string
  type: Kind
  fileName: string
  progress: number | null
  at: Point | null
  filePath: string | null
  file: { fileName: string; mime: string; size: number } | null
  error: string | null
  tie: { sourceObjectId: string; sourcePinId: string; style: ThreadStyle } | null
}

export const useMediaTransit = defineStore('mediaTransit', () => {
  const transits = ref<RecordTransit[]>([])
  /** The transit waiting for its place in placement mode, if any. */
  const pendingId = ref<string | null>(null)
  /** Makes the record of a transit that has a place and a stored file; set by the board page. */
  let maker: ((t: RecordTransit) => void) | null = null

  const get = (id: string) => transits.value.find((t) => t.id === id) ?? null
  const placed = computed(() => transits.value.filter((t) => t.at !== null))
  const copying = computed(() => transits.value.filter((t) => !t.filePath && !t.error))
  /** The error of a refused or failed transit that was never placed. */
  const unplacedError = computed(() => transits.value.find((t) => t.at === null && t.error)?.error ?? null)

  function setMaker(fn: ((t: RecordTransit) => void) | null) {
    maker = fn
  }

  /** Landed transits that were never placed are swept away when another begins. */
  function sweep() {
    transits.value = transits.value.filter((t) => t.at !== null || (!t.filePath && !t.error))
  }

  function begin(boardId: string, type: Kind, fileName: string, at: Point | null = null, tie: RecordTransit['tie'] = null): RecordTransit {
    sweep()
    const t: RecordTransit = { id: newUuid(), boardId, type, fileName, progress: null, at, filePath: null, file: null, error: null, tie }
    transits.value.push(t)
    return get(t.id)!
  }

  function refuse(boardId: string, type: Kind, fileName: string, error: string): RecordTransit {
    const t = begin(boardId, type, fileName)
    t.error = error
    return t
  }

  function report(id: string, progress: number) {
    const t = get(id)
    if (t) t.progress = progress
  }

  function place(id: string, at: Point) {
    const t = get(id)
    if (!t) return
    t.at = at
    if (pendingId.value === id) pendingId.value = null
    settle(id)
  }

  /** Lands a copy's result; gives whether placement mode must end (a failure never placed). */
  function land(id: string, result: MediaResult): boolean {
    const t = get(id)
    if (!t) return false
    t.progress = null
    if (t.at === null && pendingId.value !== id) {
      // the user cancelled: the stored file stays on the host without a record
      remove(id)
      return false
    }
    if (result.success) {
      t.filePath = result.filePath
      t.file = { fileName: result.fileName || t.fileName, mime: result.mime, size: result.size }
      settle(id)
      return false
    }
    t.error = result.error || 'The copy failed'
    if (t.at === null) {
      if (pendingId.value === id) pendingId.value = null
      return true
    }
    return false
  }

  function settle(id: string) {
    const t = get(id)
    if (!t || !t.at || !t.filePath || t.error) return
    remove(id)
    maker?.(t)
  }

  function remove(id: string) {
    transits.value = transits.value.filter((t) => t.id !== id)
    if (pendingId.value === id) pendingId.value = null
  }

  function dismissErrors() {
    transits.value = transits.value.filter((t) => !t.error)
  }

  function reset() {
    transits.value = []
    pendingId.value = null
  }

  return { transits, pendingId, get, placed, copying, unplacedError, setMaker, begin, refuse, report, place, land, settle, remove, sweep, dismissErrors, reset }
})
