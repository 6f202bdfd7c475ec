// What is drawn but not yet written: this device's drag and resize overrides, merged with the
// live gestures peers share through awareness, and the records as drawn with those applied.
import { defineStore } from 'pinia'
import { computed, reactive } from 'vue'
import { normalizeColour } from '~/lib/colour'
import type { BoardObject } from '~/lib/board/schema'
import { useCanvas } from '~/stores/canvas'
import { useCrdtBoard } from '~/stores/crdtBoard'
import { useCrdtSession } from '~/stores/crdtSession'

type Point = { x: number; y: number }
type Size = { width: number; height: number }

export const useBoardEphemeral = defineStore('boardEphemeral', () => {
  const crdt = useCrdtBoard()
  const canvas = useCanvas()
  const session = useCrdtSession()

  const localPositions = reactive(new Map<string, Point>())
  const localSizes = reactive(new Map<string, Size>())

  // Peers' gestures first, then this device's own; later ones win.
  const overrides = computed(() => {
    const pos = new Map<string, Point>()
    const size = new Map<string, Size>()
    const peerHeld = new Set<string>()
    for (const u of session.remoteUsers) {
      for (const [id, p] of Object.entries(u.drag?.objects ?? {})) {
        pos.set(id, p)
        peerHeld.add(id)
      }
      for (const [id, s] of Object.entries(u.resize?.objects ?? {})) {
        size.set(id, s)
        peerHeld.add(id)
      }
    }
    for (const [id, p] of localPositions) pos.set(id, p)
    for (const [id, s] of localSizes) size.set(id, s)
    return { pos, size, peerHeld }
  })

  const drawn = computed<BoardObject[]>(() => {
    const { pos, size } = overrides.value
    return crdt.orderedObjects.map((o) => {
      const p = pos.get(o.id)
      const s = size.get(o.id)
      if (!p && !s) return o
      return { ...o, ...(p ?? {}), ...(s ?? {}) }
    })
  })

  /** Selected records and records under a peer's gesture are drawn picked up. */
  const isLifted = (id: string) => canvas.selectedSet.has(id) || overrides.value.peerHeld.has(id)

  const stackIndex = computed(() => {
    const m = new Map<string, number>()
    drawn.value.forEach((o, i) => m.set(o.id, (canvas.selectedSet.has(o.id) ? 100000 : 0) + i + 1))
    return m
  })

  // Records wholly outside the window (plus 200 px) are marked so that drawing can skip details;
  // the edges are rounded outward to a power-of-two grid so small pans do not re-mark everything.
  const offscreen = computed(() => {
    const out = new Set<string>()
    const { container } = canvas
    if (!container.width) return out
    const v = canvas.viewport
    const z = v.zoom
    const step = Math.pow(2, Math.ceil(Math.log2(Math.max(1, 200 / z))))
    const minX = Math.floor((v.x - 200) / z / step) * step
    const minY = Math.floor((v.y - 200) / z / step) * step
    const maxX = Math.ceil((v.x + container.width + 200) / z / step) * step
    const maxY = Math.ceil((v.y + container.height + 200) / z / step) * step
    for (const o of drawn.value) {
      if (canvas.selectedSet.has(o.id)) continue
      const r = o.x + o.width * o.scaleX
      const b = o.y + o.height * o.scaleY
      if (r < minX || o.x > maxX || b < minY || o.y > maxY) out.add(o.id)
    }
    return out
  })

  const peerSelections = computed(() => {
    const m = new Map<string, Array<{ key: string; name: string; color: string }>>()
    for (const u of session.remoteUsers) {
      for (const id of u.selection?.objects ?? []) {
        const list = m.get(id) ?? []
        list.push({ key: String(u.clientId), name: u.name || 'Someone', color: normalizeColour(u.color ?? '#d1d5db') })
        m.set(id, list)
      }
    }
    return m
  })

  function clearDrag() {
    localPositions.clear()
    session.setLocalDrag(null)
  }
  function clearResize() {
    localSizes.clear()
    session.setLocalResize(null)
  }

  return { localPositions, localSizes, overrides, drawn, isLifted, stackIndex, offscreen, peerSelections, clearDrag, clearResize }
})
