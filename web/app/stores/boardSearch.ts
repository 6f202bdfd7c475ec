// The board search: a fuzzy index over the searchable text of every record of the open board,
// rebuilt shortly after any change (note bodies included), the matches for the query, and the
// camera bringing the matches into view and going back when the search ends.
import Fuse from 'fuse.js'
import { defineStore } from 'pinia'
import { computed, ref, shallowRef, watch, type WatchStopHandle } from 'vue'
import { contentBounds, fitView, rectInView, zoomLimits, cameraRegion, clampView, type View } from '~/lib/board/camera'
import { readNote, type NoteNode } from '~/lib/board/noteBody'
import { searchText } from '~/lib/board/searchText'
import type { BoardObject, Kind } from '~/lib/board/schema'
import { useCanvas } from '~/stores/canvas'
import { useCrdtBoard } from '~/stores/crdtBoard'

export interface SearchDoc {
  id: string
  type: Kind
  text: string
}

export const REBUILD_MS = 120
const CAMERA_MS = 140
const FUSE_OPTIONS = { keys: ['text'], threshold: 0.35, ignoreLocation: true, minMatchCharLength: 2 }

/** A note's runs of text joined by blanks. */
function runsOf(nodes: NoteNode[]): string[] {
  return nodes.flatMap((n) => (n.kind === 'text' ? [n.text] : runsOf(n.children)))
}

export const useBoardSearch = defineStore('boardSearch', () => {
  const crdt = useCrdtBoard()
  const canvas = useCanvas()

  const query = ref('')
  const docs = shallowRef<SearchDoc[]>([])
  const matchIds = ref<string[]>([])
  const attachedBoardId = ref<string | null>(null)
  let index: Fuse<SearchDoc> | null = null
  let stops: WatchStopHandle[] = []
  let rebuildTimer: ReturnType<typeof setTimeout> | null = null
  let cameraTimer: ReturnType<typeof setTimeout> | null = null
  let remembered: View | null = null
  let userMoved = false

  const isSearching = computed(() => query.value.trim() !== '')
  const matched = computed(() => new Set(matchIds.value))
  const isMatched = (id: string) => matched.value.has(id)

  function noteTextOf(o: BoardObject): string {
    const board = crdt.doc()
    if (o.type !== 'text' || !board) return ''
    const runs = runsOf(readNote(board.getNoteFragment(o.id)).nodes).join(' ')
    return runs.trim() ? runs : o.content
  }

  function rebuild() {
    rebuildTimer = null
    docs.value = crdt.orderedObjects.map((o) => ({ id: o.id, type: o.type, text: searchText(o, noteTextOf(o)) }))
    index = new Fuse(docs.value, FUSE_OPTIONS)
    search()
  }
  function scheduleRebuild() {
    if (rebuildTimer === null) rebuildTimer = setTimeout(rebuild, REBUILD_MS)
  }

  function search() {
    const q = query.value.trim()
    const next = q && index ? index.search(q).map((r) => r.item.id) : []
    if (next.join() !== matchIds.value.join()) matchIds.value = next
    scheduleCamera()
  }

  function setQuery(text: string) {
    const was = isSearching.value
    query.value = text
    if (!was && isSearching.value) {
      remembered = { ...canvas.viewport }
      userMoved = false
    }
    search()
    if (was && !isSearching.value) goBack()
  }

  // After the query or the matches change, the camera shows every match unless they are in view.
  function scheduleCamera() {
    if (cameraTimer !== null) clearTimeout(cameraTimer)
    cameraTimer = setTimeout(frameMatches, CAMERA_MS)
  }
  function frameMatches() {
    cameraTimer = null
    if (!isSearching.value || matchIds.value.length === 0 || !canvas.container.width) return
    if (canvas.gestureActive) return scheduleCamera()
    const records = matchIds.value.map((id) => crdt.objectsById.get(id)).filter((o): o is BoardObject => !!o)
    const bounds = contentBounds(records)
    if (!bounds || rectInView(bounds, canvas.viewport, canvas.container, 32, canvas.chromeFoot)) return
    const region = cameraRegion(canvas.constraintContent, canvas.container)
    const limits = zoomLimits(region, canvas.container)
    const target = fitView(bounds, canvas.container, canvas.chromeFoot, limits, 40, Math.max(1, canvas.viewport.zoom))
    canvas.animateTo(clampView(target, region, canvas.container, false, canvas.chromeFoot), 'frame', 260)
  }
  function goBack() {
    if (cameraTimer !== null) clearTimeout(cameraTimer)
    cameraTimer = null
    const back = remembered
    remembered = null
    if (back && !userMoved) canvas.animateTo(back, 'frame', 260)
  }

  function attach(boardId: string) {
    if (attachedBoardId.value === boardId && stops.length) return
    detach()
    attachedBoardId.value = boardId
    stops = [
      watch(() => [crdt.snapshot, crdt.noteVersion], scheduleRebuild),
      // a pan or zoom during the search keeps the camera where the user put it afterwards
      watch(
        () => canvas.gestureActive,
        (on) => {
          if (on && isSearching.value) userMoved = true
        },
      ),
    ]
    rebuild()
  }

  function detach() {
    for (const s of stops) s()
    stops = []
    if (rebuildTimer !== null) clearTimeout(rebuildTimer)
    if (cameraTimer !== null) clearTimeout(cameraTimer)
    rebuildTimer = cameraTimer = null
    attachedBoardId.value = null
    query.value = ''
    matchIds.value = []
    docs.value = []
    index = null
    remembered = null
  }

  return { query, docs, matchIds, attachedBoardId, isSearching, isMatched, setQuery, attach, detach, rebuild }
})
