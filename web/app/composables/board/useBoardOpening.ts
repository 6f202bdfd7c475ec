// Opening a board: host session, identity, the board session, the document binding, the sync
// connection, then the board's own case-file card. Each step first checks that no newer opening
// has started. A board id the host would refuse never reaches the socket.
import * as Y from 'yjs'
import { isCaseFileId } from '~/lib/board/schema'
import { errorText } from '~/lib/errors'
import { saveIdentity } from '~/lib/identity'
import { useCanvas } from '~/stores/canvas'
import { useCrdtBoard } from '~/stores/crdtBoard'
import { useCrdtSession } from '~/stores/crdtSession'
import { useFolders, type Folder } from '~/stores/folders'
import { hostWsUrl, useHostSession } from '~/stores/hostSession'
import { useBoardUi } from '~/stores/boardUi'

export const NOT_A_BOARD = 'There is no board at this address. A board address ends in 1 to 64 lowercase letters and digits.'
export const REFUSED_BOARD = 'The host refused this board. It serves another office now; load the page again.'

export function useBoardOpening() {
  const crdt = useCrdtBoard()
  const canvas = useCanvas()
  const ui = useBoardUi()
  const session = useCrdtSession()
  const host = useHostSession()
  const folders = useFolders()
  let opening = 0

  function fail(text: string) {
    crdt.status = 'error'
    crdt.failure = text
    canvas.maybeFrameFirst()
  }

  async function open(folderId: string) {
    const mine = ++opening
    const stale = () => mine !== opening
    crdt.status = 'starting'
    crdt.failure = null
    canvas.framedOnce = false
    if (!isCaseFileId(folderId)) return fail(NOT_A_BOARD)
    try {
      await host.load().catch(() => undefined)
      if (stale()) return
      if (!host.session) throw new Error(host.error || 'This board did not open.')
      const identity = session.identity && session.boardId ? session.identity : saveIdentity()
      session.initialize(folderId, { ...identity, color: identity.color })
      if (stale()) return
      bind(folderId)
      const url = await hostWsUrl()
      if (stale()) return
      if (!url) throw new Error('This board did not open.')
      const net = session.network
      if (!(net.url === url.replace(/\/+$/, '') && (net.status === 'connected' || net.status === 'connecting'))) {
        session.connect({ url })
      }
      await session.whenSynced()
      if (stale()) return
      if (session.network.officeClosed) return fail(REFUSED_BOARD)
      await folders.refresh()
      if (stale()) return
      const mineFolder = folders.folders.find((f: Folder) => f.id === folderId)
      const board = crdt.doc()
      if (mineFolder && board) {
        board.refreshFolderCard({ id: mineFolder.id, name: mineFolder.name, color: mineFolder.color || '#c8d4c0' })
      }
      crdt.status = 'ready'
      canvas.resetCameraConstraint()
      canvas.maybeFrameFirst()
    } catch (e) {
      if (stale()) return
      fail(errorText(e, 'This board did not open.'))
    }
  }

  function bind(folderId: string) {
    const before = crdt.doc()
    const board = crdt.initialize(session.doc, folderId)
    if (board === before) return
    board.onObjectAdd((id) => {
      if (crdt.status !== 'ready' && !ui.justPlacedIds.size) return
      ui.settle(id)
    })
    exposeForDebug()
  }

  /** Drops any opening under way (leaving the page). */
  function abandon() {
    opening++
  }

  return { open, abandon }
}

// A handle for the browser tests, only on devices that asked for it.
function exposeForDebug() {
  try {
    if (localStorage.getItem('vardel.debug') !== '1') return
    const crdt = useCrdtBoard()
    const canvas = useCanvas()
    const ui = useBoardUi()
    ;(window as unknown as { __vardelBoard: unknown }).__vardelBoard = {
      Y,
      get doc() {
        return crdt.doc()?.doc
      },
      get board() {
        return crdt.doc()
      },
      get view() {
        return { ...canvas.viewport }
      },
      get chromeFoot() {
        return canvas.chromeFoot
      },
      get selected() {
        return [...canvas.selectedObjects]
      },
      get selectedThreads() {
        return [...ui.selectedConnections]
      },
      get status() {
        return crdt.status
      },
      toScreen: (x: number, y: number) => canvas.screenOf(x, y),
    }
  } catch {
    // no storage, no handle
  }
}
