// Threads as drawn: the records with their pins, each thread's cached curve, the loose thread
// being drawn, and the edits that tie and restyle threads.
import { defineStore } from 'pinia'
import { computed } from 'vue'
import { toScreen } from '~/lib/board/camera'
import type { ThreadStyle } from '~/lib/board/schema'
import {
  ThreadGeometry,
  curveMidpoint,
  pinPoint,
  pinsOf,
  threadCurve,
  threadRefusal,
  type PinnedRecord,
} from '~/lib/board/threads'
import { useBoardEphemeral } from '~/stores/boardEphemeral'
import { useBoardUi } from '~/stores/boardUi'
import { useCanvas } from '~/stores/canvas'
import { useCrdtBoard } from '~/stores/crdtBoard'

export const useBoardThreads = defineStore('boardThreads', () => {
  const crdt = useCrdtBoard()
  const canvas = useCanvas()
  const eph = useBoardEphemeral()

  const pinned = computed(() => {
    const m = new Map<string, PinnedRecord>()
    for (const o of eph.drawn) {
      const lift = eph.isLifted(o.id) ? 2 : 0
      m.set(o.id, { ...(o as PinnedRecord), y: o.y - lift, pins: o.pins as PinnedRecord['pins'] })
    }
    return m
  })

  const geometry = new ThreadGeometry()
  const threadGeo = computed(() => geometry.compute(crdt.connections, pinned.value))

  const allPins = computed(() => {
    const list: Array<{ recordId: string; name: string; x: number; y: number; key: string }> = []
    for (const o of eph.drawn) {
      for (const p of pinsOf(pinned.value.get(o.id)!)) {
        list.push({ recordId: o.id, name: p.name, x: p.point.x, y: p.point.y, key: `${o.id}/${p.name}` })
      }
    }
    return list
  })

  /** Where the first pin of the pending thread sits now, or null. */
  function pendingFrom() {
    const pc = useBoardUi().pendingConnection
    const first = pc ? pinned.value.get(pc.sourceObjectId) : null
    return pc && first ? pinPoint(first, pc.sourcePinId) : null
  }

  const tempPath = computed(() => {
    const tc = useBoardUi().tempConnection
    const from = pendingFrom()
    if (!tc || !from) return null
    return threadCurve(from, { x: tc.currentX, y: tc.currentY }).path
  })

  const threadBar = computed(() => {
    const sel = useBoardUi().selectedConnections
    if (sel.length !== 1) return null
    const t = threadGeo.value.threads.find((x) => x.id === sel[0])
    if (!t) return null
    const m = toScreen(canvas.viewport, curveMidpoint(t.curve))
    return { x: m.x, y: m.y + 12, style: t.style }
  })

  /** Ties the pending thread to a pin; a refused tie just ends the thread. */
  function tieTo(recordId: string, pin: string) {
    const ui = useBoardUi()
    const pc = ui.pendingConnection
    const target = crdt.objectsById.get(recordId)
    const board = crdt.doc()
    if (pc && target && board) {
      const refusal = threadRefusal(pc, { objectId: recordId, pinId: pin, type: target.type }, crdt.connections)
      if (!refusal) board.createConnection({ ...pc, targetObjectId: recordId, targetPinId: pin, style: ui.lastThreadStyle })
    }
    ui.endThread()
  }

  function setThreadStyle(style: ThreadStyle) {
    const ui = useBoardUi()
    const id = ui.selectedConnections[0]
    const board = crdt.doc()
    if (!id || !board) return
    board.updateConnection(id, { style })
    ui.lastThreadStyle = style
  }

  return { pinned, threadGeo, allPins, pendingFrom, tempPath, threadBar, tieTo, setThreadStyle }
})
