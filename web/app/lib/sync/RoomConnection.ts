// One live document of the page with its sync client, and the connection state that pages show.
import { Awareness } from 'y-protocols/awareness'
import * as Y from 'yjs'
import { officeScope } from '../storage'
import { SyncProvider, type SocketFactory } from './SyncProvider'

export type NetworkStatus = 'disconnected' | 'connecting' | 'connected'

export interface RoomNetwork {
  status: NetworkStatus
  synced: boolean
  lost: boolean
  url: string | null
  boardOpenFailed: boolean
  officeClosed: boolean
}

export const restingNetwork = (): RoomNetwork => ({
  status: 'disconnected',
  synced: false,
  lost: false,
  url: null,
  boardOpenFailed: false,
  officeClosed: false,
})

export type RoomKind = { board: string } | 'index'

/** The room's name for the office scope at the time of the call. */
/**
 * One part of a room name as it goes into the socket's request path: percent-escaped, dots too,
 * so that no id can add a path segment, a query or a fragment.
 */
const roomPart = (id: string) => encodeURIComponent(id).replace(/[.!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`)

export function roomNameFor(kind: RoomKind, scope: string | null = officeScope()): string {
  const tail = kind === 'index' ? 'index' : `board:${roomPart(kind.board)}`
  return scope ? `office:${roomPart(scope)}/${tail}` : tail
}

export interface RoomConnectionOptions {
  withAwareness?: boolean
  socketFactory?: SocketFactory
}

export class RoomConnection {
  readonly roomName: string
  readonly doc: Y.Doc
  readonly awareness: Awareness | null
  network: RoomNetwork = restingNetwork()
  provider: SyncProvider | null = null

  private waiters: Array<() => void> = []
  private unsubscribe: Array<() => void> = []
  private networkListeners = new Set<(n: RoomNetwork) => void>()
  private readonly socketFactory?: SocketFactory

  constructor(roomName: string, options: RoomConnectionOptions = {}) {
    this.roomName = roomName
    this.doc = new Y.Doc({ guid: roomName })
    this.awareness = options.withAwareness ? new Awareness(this.doc) : null
    this.socketFactory = options.socketFactory
  }

  onNetwork(fn: (n: RoomNetwork) => void): () => void {
    this.networkListeners.add(fn)
    return () => this.networkListeners.delete(fn)
  }

  private update(patch: Partial<RoomNetwork>) {
    this.network = { ...this.network, ...patch }
    for (const fn of [...this.networkListeners]) fn(this.network)
  }

  private release() {
    const w = this.waiters
    this.waiters = []
    for (const fn of w) fn()
  }

  private teardown() {
    for (const u of this.unsubscribe) u()
    this.unsubscribe = []
    if (this.provider) {
      this.provider.destroy()
      this.provider = null
    }
    // officeClosed is latched for the life of this connection: the host said it serves another
    // office, and nothing this page does can change that.
    this.network = { ...restingNetwork(), officeClosed: this.network.officeClosed }
    for (const fn of [...this.networkListeners]) fn(this.network)
  }

  connect(url: string): void {
    this.teardown()
    const server = url.replace(/\/+$/, '')
    this.update({ status: 'connecting', url: server })
    const provider = new SyncProvider(server, this.roomName, this.doc, {
      awareness: this.awareness ?? undefined,
      socketFactory: this.socketFactory,
    })
    this.provider = provider
    this.unsubscribe.push(
      provider.on('status', (status) => {
        if (this.provider !== provider) return
        this.update(status === 'connected' ? { status } : { status, synced: false })
      }),
      provider.on('sync', (synced) => {
        if (this.provider !== provider) return
        if (synced) {
          this.update({ synced: true, boardOpenFailed: false, lost: false })
          this.release()
        } else {
          this.update({ synced: false })
        }
      }),
      provider.on('close', (event) => {
        if (this.provider !== provider) return
        const failed = event?.reason === 'board-open-failed'
        this.update({ boardOpenFailed: failed, lost: !failed })
      }),
      provider.on('stop', (info) => {
        if (this.provider !== provider) return
        if (info.reason === 'office-closed') {
          this.update({ officeClosed: true, boardOpenFailed: false, lost: false })
          this.release()
        }
      }),
    )
  }

  whenSynced(): Promise<void> {
    if (this.network.synced || !this.provider || this.network.officeClosed) return Promise.resolve()
    return new Promise((resolve) => this.waiters.push(resolve))
  }

  redial(): void {
    if (!this.provider || this.network.officeClosed) return
    this.provider.disconnect()
    this.provider.connect()
  }

  disconnect(): void {
    this.teardown()
  }

  destroy(): void {
    this.teardown()
    this.release()
    this.networkListeners.clear()
    this.awareness?.destroy()
    this.doc.destroy()
  }
}
