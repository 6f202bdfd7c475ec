// The page's side of one room's live link: Yjs sync and awareness over one WebSocket.
//
// Three rules here are deliberate and tested:
//  - a close code from 4400 to 4499 is the host refusing the room for good (another office, a
//    bad name): reconnecting stops and the stop is reported once;
//  - the reconnect backoff resets only when a sync completes, so a host that accepts sockets but
//    never syncs (a board it cannot open) is not hammered every 100 ms;
//  - every socket handler first checks that its socket is still the current one, because events
//    of a replaced socket can still arrive after a redial.
import * as decoding from 'lib0/decoding'
import * as encoding from 'lib0/encoding'
import * as awarenessProtocol from 'y-protocols/awareness'
import * as syncProtocol from 'y-protocols/sync'
import type * as Y from 'yjs'

export const MESSAGE_SYNC = 0
export const MESSAGE_AWARENESS = 1
export const MESSAGE_AUTH = 2
export const MESSAGE_QUERY_AWARENESS = 3

export type ProviderStatus = 'connecting' | 'connected' | 'disconnected'

export interface CloseInfo {
  code: number
  reason: string
}

/** The part of the browser's WebSocket that the provider uses, so tests can supply a fake. */
export interface SocketLike {
  binaryType: string
  readonly readyState: number
  onopen: ((ev: unknown) => void) | null
  onmessage: ((ev: { data: unknown }) => void) | null
  onclose: ((ev: CloseInfo) => void) | null
  onerror: ((ev: unknown) => void) | null
  send(data: Uint8Array): void
  close(code?: number, reason?: string): void
}

export type SocketFactory = (url: string) => SocketLike

export interface SyncProviderOptions {
  awareness?: awarenessProtocol.Awareness
  resyncInterval?: number
  maxBackoffTime?: number
  shouldStop?: (code: number) => boolean
  socketFactory?: SocketFactory
  watchdogInterval?: number
  silenceLimit?: number
}

export interface SyncProviderEvents {
  status: (status: ProviderStatus) => void
  sync: (synced: boolean) => void
  close: (event: CloseInfo | null) => void
  error: (event: unknown) => void
  stop: (info: CloseInfo) => void
}

const OPEN = 1

export const defaultShouldStop = (code: number) => code >= 4400 && code <= 4499

/** The delay before reconnect attempt number `count` (1-based): 200, 400, 800, 1600, 2500... */
export function backoffDelay(count: number, max = 2500): number {
  return Math.min(Math.pow(2, count) * 100, max)
}

const browserSocket: SocketFactory = (url) => new WebSocket(url) as unknown as SocketLike

export class SyncProvider {
  readonly serverUrl: string
  readonly roomName: string
  readonly doc: Y.Doc
  readonly awareness: awarenessProtocol.Awareness
  readonly url: string

  ws: SocketLike | null = null
  connecting = false
  connected = false
  synced = false
  unsuccessfulReconnects = 0
  shouldConnect = true
  lastMessageAt = 0
  stopped: CloseInfo | null = null

  private readonly ownsAwareness: boolean
  private readonly maxBackoff: number
  private readonly shouldStop: (code: number) => boolean
  private readonly socketFactory: SocketFactory
  private readonly silenceLimit: number
  private resyncTimer: ReturnType<typeof setInterval> | null = null
  private watchdogTimer: ReturnType<typeof setInterval> | null = null
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null
  private listeners: { [K in keyof SyncProviderEvents]: Set<SyncProviderEvents[K]> } = {
    status: new Set(),
    sync: new Set(),
    close: new Set(),
    error: new Set(),
    stop: new Set(),
  }
  private destroyed = false

  constructor(serverUrl: string, roomName: string, doc: Y.Doc, options: SyncProviderOptions = {}) {
    this.serverUrl = serverUrl.replace(/\/+$/, '')
    this.roomName = roomName
    this.url = `${this.serverUrl}/${roomName}`
    this.doc = doc
    this.ownsAwareness = !options.awareness
    this.awareness = options.awareness ?? new awarenessProtocol.Awareness(doc)
    this.maxBackoff = options.maxBackoffTime ?? 2500
    this.shouldStop = options.shouldStop ?? defaultShouldStop
    this.socketFactory = options.socketFactory ?? browserSocket
    this.silenceLimit = options.silenceLimit ?? 30000

    doc.on('update', this.onDocUpdate)
    this.awareness.on('update', this.onAwarenessUpdate)

    const resync = options.resyncInterval ?? 30000
    if (resync > 0) {
      this.resyncTimer = setInterval(() => {
        if (this.ws && this.ws.readyState === OPEN) {
          const encoder = encoding.createEncoder()
          encoding.writeVarUint(encoder, MESSAGE_SYNC)
          syncProtocol.writeSyncStep1(encoder, doc)
          this.ws.send(encoding.toUint8Array(encoder))
        }
      }, resync)
    }
    this.watchdogTimer = setInterval(() => {
      if (this.connected && this.ws && Date.now() - this.lastMessageAt > this.silenceLimit) {
        this.closeSocket(null)
      }
    }, options.watchdogInterval ?? 3000)

    this.connect()
  }

  on<K extends keyof SyncProviderEvents>(event: K, fn: SyncProviderEvents[K]): () => void {
    this.listeners[event].add(fn)
    return () => this.listeners[event].delete(fn)
  }

  private emit<K extends keyof SyncProviderEvents>(event: K, ...args: Parameters<SyncProviderEvents[K]>) {
    for (const fn of [...this.listeners[event]]) {
      try {
        ;(fn as (...a: unknown[]) => void)(...args)
      } catch (e) {
        console.error(e)
      }
    }
  }

  private setSynced(value: boolean) {
    if (this.synced === value) return
    this.synced = value
    if (value) this.unsuccessfulReconnects = 0
    this.emit('sync', value)
  }

  connect(): void {
    if (this.destroyed) return
    this.shouldConnect = true
    if (!this.ws) this.open()
  }

  disconnect(): void {
    this.shouldConnect = false
    if (this.ws && this.connected) {
      // Tell the other devices at once that this client is gone, rather than after their timeout.
      this.sendNow(
        this.ws,
        this.frame(MESSAGE_AWARENESS, (e) =>
          encoding.writeVarUint8Array(e, awarenessProtocol.encodeAwarenessUpdate(this.awareness, [this.awareness.clientID], new Map())),
        ),
      )
    }
    if (this.ws) this.closeSocket(null)
  }

  destroy(): void {
    if (this.destroyed) return
    if (this.resyncTimer) clearInterval(this.resyncTimer)
    if (this.watchdogTimer) clearInterval(this.watchdogTimer)
    this.resyncTimer = this.watchdogTimer = null
    this.disconnect()
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer)
    this.reconnectTimer = null
    this.destroyed = true
    this.doc.off('update', this.onDocUpdate)
    this.awareness.off('update', this.onAwarenessUpdate)
    if (this.ownsAwareness) this.awareness.destroy()
  }

  private frame(tag: number, body: (e: encoding.Encoder) => void): Uint8Array {
    const encoder = encoding.createEncoder()
    encoding.writeVarUint(encoder, tag)
    body(encoder)
    return encoding.toUint8Array(encoder)
  }

  private sendNow(ws: SocketLike, data: Uint8Array) {
    if (ws.readyState !== OPEN) return
    try {
      ws.send(data)
    } catch (e) {
      console.error(e)
    }
  }

  private open() {
    if (!this.shouldConnect || this.ws || this.destroyed) return
    let ws: SocketLike
    try {
      ws = this.socketFactory(this.url)
    } catch (e) {
      // An address the browser refuses outright is treated like a socket that closed at once.
      this.emit('error', e)
      this.unsuccessfulReconnects++
      this.scheduleReconnect()
      return
    }
    ws.binaryType = 'arraybuffer'
    this.ws = ws
    this.connecting = true
    this.connected = false
    this.synced = false
    this.emit('status', 'connecting')

    ws.onmessage = (event) => {
      if (this.ws !== ws) return
      this.lastMessageAt = Date.now()
      const data = event.data
      const bytes =
        data instanceof ArrayBuffer ? new Uint8Array(data) : data instanceof Uint8Array ? data : null
      if (!bytes) return
      const answer = this.readMessage(bytes)
      if (answer) this.sendNow(ws, answer)
    }
    ws.onerror = (event) => {
      if (this.ws !== ws) return
      this.emit('error', event)
    }
    ws.onclose = (event) => {
      if (this.ws !== ws) return
      this.closeSocket({ code: event?.code ?? 1006, reason: event?.reason ?? '' })
    }
    ws.onopen = () => {
      if (this.ws !== ws) return
      this.lastMessageAt = Date.now()
      this.connecting = false
      this.connected = true
      this.emit('status', 'connected')
      this.sendNow(
        ws,
        this.frame(MESSAGE_SYNC, (e) => syncProtocol.writeSyncStep1(e, this.doc)),
      )
      if (this.awareness.getLocalState() !== null) {
        this.sendNow(
          ws,
          this.frame(MESSAGE_AWARENESS, (e) =>
            encoding.writeVarUint8Array(e, awarenessProtocol.encodeAwarenessUpdate(this.awareness, [this.awareness.clientID])),
          ),
        )
      }
    }
  }

  /** Handles one message; gives the answer to send, or null. Anything after the message is ignored. */
  readMessage(bytes: Uint8Array): Uint8Array | null {
    const decoder = decoding.createDecoder(bytes)
    const encoder = encoding.createEncoder()
    let tag: number
    try {
      tag = decoding.readVarUint(decoder)
    } catch {
      console.error('Unable to compute message')
      return null
    }
    try {
      switch (tag) {
        case MESSAGE_SYNC: {
          encoding.writeVarUint(encoder, MESSAGE_SYNC)
          const kind = syncProtocol.readSyncMessage(decoder, encoder, this.doc, this)
          if (kind === syncProtocol.messageYjsSyncStep2 && !this.synced) this.setSynced(true)
          break
        }
        case MESSAGE_AWARENESS:
          awarenessProtocol.applyAwarenessUpdate(this.awareness, decoding.readVarUint8Array(decoder), this)
          return null
        case MESSAGE_AUTH: {
          const kind = decoding.readVarUint(decoder)
          if (kind === 0) {
            const reason = decoding.readVarString(decoder)
            console.warn(`Permission denied to access ${this.url}.\n${reason}`)
          }
          return null
        }
        case MESSAGE_QUERY_AWARENESS:
          encoding.writeVarUint(encoder, MESSAGE_AWARENESS)
          encoding.writeVarUint8Array(
            encoder,
            awarenessProtocol.encodeAwarenessUpdate(this.awareness, Array.from(this.awareness.getStates().keys())),
          )
          break
        default:
          console.error('Unable to compute message')
          return null
      }
    } catch (e) {
      // A malformed message costs only itself; the socket stays open.
      console.error(e)
      return null
    }
    return encoding.length(encoder) > 1 ? encoding.toUint8Array(encoder) : null
  }

  private closeSocket(event: CloseInfo | null) {
    const ws = this.ws
    if (!ws) return
    this.emit('close', event)
    ws.onopen = ws.onmessage = ws.onclose = ws.onerror = null
    this.ws = null
    try {
      ws.close()
    } catch {
      // already closing
    }
    this.connecting = false
    if (this.connected) {
      this.connected = false
      this.setSynced(false)
      const others = Array.from(this.awareness.getStates().keys()).filter((id) => id !== this.awareness.clientID)
      awarenessProtocol.removeAwarenessStates(this.awareness, others, this)
      this.emit('status', 'disconnected')
    } else {
      this.synced = false
    }
    this.unsuccessfulReconnects++
    let stoppedNow: CloseInfo | null = null
    if (event && this.shouldStop(event.code)) {
      this.shouldConnect = false
      stoppedNow = this.stopped = { code: event.code, reason: event.reason }
    }
    this.scheduleReconnect()
    if (stoppedNow) this.emit('stop', stoppedNow)
  }

  private scheduleReconnect() {
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer)
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null
      this.open()
    }, backoffDelay(this.unsuccessfulReconnects, this.maxBackoff))
  }

  private onDocUpdate = (update: Uint8Array, origin: unknown) => {
    if (origin === this) return
    const ws = this.ws
    if (!ws || !this.connected) return
    this.sendNow(
      ws,
      this.frame(MESSAGE_SYNC, (e) => syncProtocol.writeUpdate(e, update)),
    )
  }

  private onAwarenessUpdate = (
    { added, updated, removed }: { added: number[]; updated: number[]; removed: number[] },
  ) => {
    const ws = this.ws
    if (!ws || !this.connected) return
    const changed = added.concat(updated, removed)
    this.sendNow(
      ws,
      this.frame(MESSAGE_AWARENESS, (e) =>
        encoding.writeVarUint8Array(e, awarenessProtocol.encodeAwarenessUpdate(this.awareness, changed)),
      ),
    )
  }
}
