import * as decoding from 'lib0/decoding'
import * as encoding from 'lib0/encoding'
import * as awarenessProtocol from 'y-protocols/awareness'
import * as syncProtocol from 'y-protocols/sync'
import * as Y from 'yjs'
import type { CloseInfo, SocketLike } from '~/lib/sync/SyncProvider'

/** A WebSocket double: the test plays the host by opening, sending to and closing it. */
export class FakeSocket implements SocketLike {
  binaryType = 'blob'
  readyState = 0
  onopen: ((ev: unknown) => void) | null = null
  onmessage: ((ev: { data: unknown }) => void) | null = null
  onclose: ((ev: CloseInfo) => void) | null = null
  onerror: ((ev: unknown) => void) | null = null
  sent: Uint8Array[] = []
  closedByPage = false

  constructor(readonly url: string) {}

  send(data: Uint8Array) {
    if (this.readyState !== 1) throw new Error('not open')
    this.sent.push(data)
  }
  close() {
    this.closedByPage = true
    this.readyState = 3
  }

  // --- the host's side ---
  accept() {
    this.readyState = 1
    this.onopen?.({})
  }
  refuse(code: number, reason: string) {
    this.readyState = 3
    this.onclose?.({ code, reason })
  }
  deliver(bytes: Uint8Array) {
    this.onmessage?.({ data: bytes.slice().buffer })
  }
  /** The host's full state as a sync step 2, which marks the page synced. */
  syncWith(hostDoc: Y.Doc) {
    const e = encoding.createEncoder()
    encoding.writeVarUint(e, 0)
    syncProtocol.writeSyncStep2(e, hostDoc)
    this.deliver(encoding.toUint8Array(e))
  }
  /** Applies every sync message the page sent to a host document. */
  applySentTo(hostDoc: Y.Doc) {
    for (const m of this.sent) {
      const d = decoding.createDecoder(m)
      if (decoding.readVarUint(d) !== 0) continue
      const sub = decoding.readVarUint(d)
      if (sub === 1 || sub === 2) Y.applyUpdate(hostDoc, decoding.readVarUint8Array(d))
    }
  }
  kinds(): string[] {
    return this.sent.map((m) => {
      const d = decoding.createDecoder(m)
      const tag = decoding.readVarUint(d)
      if (tag === 0) return ['step1', 'step2', 'update'][decoding.readVarUint(d)]!
      return tag === 1 ? 'awareness' : `tag${tag}`
    })
  }
  awarenessStates(): Array<Map<number, unknown>> {
    const out: Array<Map<number, unknown>> = []
    for (const m of this.sent) {
      const d = decoding.createDecoder(m)
      if (decoding.readVarUint(d) !== 1) continue
      const update = decoding.createDecoder(decoding.readVarUint8Array(d))
      const n = decoding.readVarUint(update)
      const states = new Map<number, unknown>()
      for (let i = 0; i < n; i++) {
        const id = decoding.readVarUint(update)
        decoding.readVarUint(update)
        states.set(id, JSON.parse(decoding.readVarString(update)))
      }
      out.push(states)
    }
    return out
  }
}

export function socketRecorder() {
  const sockets: FakeSocket[] = []
  const times: number[] = []
  return {
    sockets,
    times,
    factory: (url: string) => {
      const s = new FakeSocket(url)
      sockets.push(s)
      times.push(Date.now())
      return s
    },
    get last() {
      return sockets[sockets.length - 1]!
    },
  }
}

export function message(tag: number, body: (e: encoding.Encoder) => void): Uint8Array {
  const e = encoding.createEncoder()
  encoding.writeVarUint(e, tag)
  body(e)
  return encoding.toUint8Array(e)
}

export { awarenessProtocol }
