import { defineStore } from 'pinia'
import { markRaw } from 'vue'
import type { Awareness } from 'y-protocols/awareness'
import type * as Y from 'yjs'
import { errorText } from '~/lib/errors'
import type { Identity } from '~/lib/identity'
import { participantColour } from '~/lib/participantColours'
import { buildRemoteUsers, frameCoalescer, type Point, type RemoteUser, type Size, type View } from '~/lib/presence'
import { RoomConnection, restingNetwork, roomNameFor, type RoomNetwork } from '~/lib/sync/RoomConnection'

// Live objects stay outside the reactive state: Vue proxies would break Yjs's identity checks.
let connection: RoomConnection | null = null
let stopAwareness: (() => void) | null = null
let stopNetwork: (() => void) | null = null
let rebuildFrame: number | null = null
const coalescers: Partial<Record<'pointer' | 'drag' | 'resize' | 'view', ReturnType<typeof frameCoalescer<unknown>>>> = {}

function coalescer(field: 'pointer' | 'drag' | 'resize' | 'view') {
  let c = coalescers[field]
  if (!c) {
    c = frameCoalescer<unknown>((value) => connection?.awareness?.setLocalStateField(field, value))
    coalescers[field] = c
  }
  return c
}

export const useCrdtSession = defineStore('crdtSession', {
  state: () => ({
    status: 'idle' as 'idle' | 'starting' | 'ready' | 'error',
    error: null as string | null,
    boardId: null as string | null,
    identity: null as Identity | null,
    remoteUsers: [] as RemoteUser[],
    doc: null as Y.Doc | null,
    docId: null as string | null,
    awareness: null as Awareness | null,
    network: restingNetwork() as RoomNetwork,
  }),
  getters: {
    isReady: (s) => s.status === 'ready',
  },
  actions: {
    initialize(boardId: string, identity: Identity) {
      if (connection && this.boardId === boardId) {
        this.setIdentity(identity)
        return
      }
      this.destroy()
      this.status = 'starting'
      this.boardId = boardId
      this.identity = identity
      try {
        const conn = new RoomConnection(roomNameFor({ board: boardId }), { withAwareness: true })
        connection = conn
        this.doc = markRaw(conn.doc)
        this.docId = conn.roomName
        this.awareness = markRaw(conn.awareness!)
        const onChange = ({ added, updated, removed }: { added: number[]; updated: number[]; removed: number[] }) => {
          const own = conn.doc.clientID
          if ([...added, ...updated, ...removed].some((id) => id !== own)) this.scheduleRebuild()
        }
        conn.awareness!.on('change', onChange)
        stopAwareness = () => conn.awareness!.off('change', onChange)
        stopNetwork = conn.onNetwork((n) => {
          this.network = { ...n }
        })
        this.setIdentity(identity)
        this.rebuildRemoteUsers()
        this.status = 'ready'
      } catch (e) {
        this.status = 'error'
        this.error = errorText(e, 'This board did not connect to the host.')
        throw e
      }
    },

    connect({ url }: { url: string }) {
      if (!connection) throw new Error('CRDT session not initialized')
      connection.connect(url)
      if (this.identity) this.setIdentity(this.identity)
    },

    scheduleRebuild() {
      if (rebuildFrame !== null) return
      if (typeof requestAnimationFrame !== 'function') {
        this.rebuildRemoteUsers()
        return
      }
      rebuildFrame = requestAnimationFrame(() => {
        rebuildFrame = null
        this.rebuildRemoteUsers()
      })
    },

    rebuildRemoteUsers() {
      const aw = connection?.awareness
      if (!aw) {
        this.remoteUsers = []
        return
      }
      this.remoteUsers = buildRemoteUsers(aw.getStates(), this.identity?.userId ?? null, participantColour)
    },

    setIdentity(identity: Identity) {
      const color = participantColour(identity.userId, identity.color)
      this.identity = { ...identity, color }
      connection?.awareness?.setLocalStateField('user', { id: identity.userId, name: identity.userName, color })
      this.rebuildRemoteUsers()
    },

    setLocalPointer(point: Point | null | undefined) {
      point ? coalescer('pointer').push(point) : coalescer('pointer').clear()
    },
    setLocalSelection(ids: string[]) {
      connection?.awareness?.setLocalStateField('selection', { objects: [...ids] })
    },
    setLocalDrag(offsets: Record<string, Point> | null | undefined) {
      offsets ? coalescer('drag').push({ objects: offsets }) : coalescer('drag').clear()
    },
    setLocalResize(sizes: Record<string, Size> | null | undefined) {
      sizes ? coalescer('resize').push({ objects: sizes }) : coalescer('resize').clear()
    },
    setLocalView(view: View | null | undefined) {
      view ? coalescer('view').push(view) : coalescer('view').clear()
    },

    whenSynced(): Promise<void> {
      return connection ? connection.whenSynced() : Promise.resolve()
    },
    redial() {
      connection?.redial()
    },
    disconnect() {
      connection?.disconnect()
    },

    destroy() {
      stopAwareness?.()
      stopNetwork?.()
      stopAwareness = stopNetwork = null
      connection?.destroy()
      connection = null
      if (rebuildFrame !== null && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(rebuildFrame)
      rebuildFrame = null
      for (const k of Object.keys(coalescers) as Array<keyof typeof coalescers>) delete coalescers[k]
      this.status = 'idle'
      this.error = null
      this.boardId = null
      this.identity = null
      this.remoteUsers = []
      this.doc = null
      this.docId = null
      this.awareness = null
      this.network = restingNetwork()
    },
  },
})
