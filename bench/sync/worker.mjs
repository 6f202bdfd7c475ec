// One load-generating process of the relay benchmark: a share of the peers, each a yjs document
// synced over its own WebSocket with the y-protocols sync messages. Driven by run.mjs over IPC.
//
// Every edit is one small insert into the room's text whose content is the sender's clock
// reading (CLOCK_MONOTONIC in microseconds, the same clock in every process), so a receiver reads
// the fan-out latency off the update that carries it.
//
// A lean peer (`lean: true` in its entry) holds no document: it writes its inserts as Yjs updates
// itself (each after its own previous one) and reads the send times straight off the update bytes
// it receives without applying them, so that one process can stand for many peers at a high rate.
// The full peers beside it keep real documents and report what they hold, so that the run can see
// that every edit reached them.
import WebSocket from 'ws'
import * as Y from 'yjs'
import * as syncProtocol from 'y-protocols/sync'
import * as encoding from 'lib0/encoding'
import * as decoding from 'lib0/decoding'
import { monitorEventLoopDelay, performance } from 'node:perf_hooks'
import { randomInt } from 'node:crypto'

const nowUs = () => Number(process.hrtime.bigint() / 1000n)

// Latencies in 10 µs buckets up to 120 s (a saturated server falls that far behind); later
// ones are counted in the last bucket.
const BUCKET_US = 10
const BUCKETS = 12_000_000
let hist = new Uint32Array(BUCKETS)

const MSG_SYNC = 0
// Hocuspocus prefixes every message with the document's name, answers the sync messages with
// type 4 (sync reply), acknowledges updates with type 8 and wants a token message (type 2)
// before anything else.
const HP_AUTH = 2
const HP_SYNC_REPLY = 4

let peers = []
let phase = 'idle' // 'warmup' | 'measure' | 'drain'
let stats = null

function resetStats () {
  hist = new Uint32Array(BUCKETS)
  stats = { received: 0, receivedWarm: 0, sentByRoom: {}, sent: 0, sendLagMaxUs: 0, sendLagSumUs: 0 }
}

// One token of an insert, `m<µs>` (measured) or `w<µs>` (warm-up), read from its bytes.
function countToken (b, start, end, t) {
  if (end - start < 2) return
  if (b[start] !== 109 /* m */) { stats.receivedWarm++; return }
  let sentUs = 0
  for (let i = start + 1; i < end; i++) sentUs = sentUs * 10 + (b[i] - 48)
  stats.received++
  let bucket = Math.floor((t - sentUs) / BUCKET_US)
  if (bucket < 0) bucket = 0
  if (bucket >= BUCKETS) bucket = BUCKETS - 1
  hist[bucket]++
}

function hocuspocusPrefix (server, room) {
  if (server.kind !== 'hocuspocus') return null
  const e = encoding.createEncoder()
  encoding.writeVarString(e, room)
  return encoding.toUint8Array(e)
}

class Peer {
  constructor (server, room, index, withDoc = true) {
    this.server = server
    this.room = room
    this.index = index
    this.synced = false
    this.prefix = hocuspocusPrefix(server, room)
    if (!withDoc) return
    this.doc = new Y.Doc()
    this.text = this.doc.getText('t')
    // Listened to only around a local edit: a document with an update listener encodes every
    // update it applies for it, a received one too, which the peer would only drop.
    this.onLocalUpdate = (update) => {
      const e = this.encoder()
      encoding.writeVarUint(e, MSG_SYNC)
      syncProtocol.writeUpdate(e, update)
      this.send(e)
    }
  }

  ownClient () { return this.doc.clientID }

  encoder () {
    const e = encoding.createEncoder()
    if (this.prefix) encoding.writeUint8Array(e, this.prefix)
    return e
  }

  send (e) {
    if (this.ws.readyState === WebSocket.OPEN) this.ws.send(encoding.toUint8Array(e))
  }

  open () {
    this.openedAt = nowUs()
    const s = this.server
    const url = s.kind === 'hocuspocus' ? `${s.url}/${encodeURIComponent(this.room)}` : `${s.url}/${this.room}`
    this.ws = new WebSocket(url, { perMessageDeflate: false })
    this.ws.binaryType = 'nodebuffer'
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`peer ${this.room}#${this.index} did not sync`)), 60_000)
      this.onSynced = () => { clearTimeout(timer); this.syncUs = nowUs() - this.openedAt; resolve() }
      this.ws.on('open', () => {
        if (this.prefix) {
          const a = this.encoder()
          encoding.writeVarUint(a, HP_AUTH)
          encoding.writeVarUint(a, 0) // token
          encoding.writeVarString(a, '')
          this.send(a)
        }
        this.sendStep1()
      })
      this.ws.on('message', (data) => this.onMessage(data))
      this.ws.on('error', (err) => { clearTimeout(timer); reject(err) })
      this.ws.on('close', (code) => {
        this.closed = true
        if (!this.synced) { clearTimeout(timer); reject(new Error(`closed ${code} before sync`)) }
      })
    })
  }

  sendStep1 () {
    const e = this.encoder()
    encoding.writeVarUint(e, MSG_SYNC)
    syncProtocol.writeSyncStep1(e, this.doc)
    this.send(e)
  }

  onMessage (data) {
    const t = nowUs()
    const d = decoding.createDecoder(new Uint8Array(data.buffer, data.byteOffset, data.byteLength))
    if (this.prefix) decoding.readVarString(d)
    const type = decoding.readVarUint(d)
    if (type !== MSG_SYNC && !(this.prefix && type === HP_SYNC_REPLY)) return // awareness, acks
    if (decoding.peekVarUint(d) === syncProtocol.messageYjsUpdate) {
      // Read off the update itself: a text event's delta walks the whole text, which would make
      // the generator's cost grow with the document.
      const at = decoding.clone(d, d.pos + 1)
      const len = decoding.readVarUint(at)
      recordRaw(d.arr, at.pos, at.pos + len, t, this.ownClient())
      this.applyLater(d.arr.subarray(at.pos, at.pos + len))
      return
    }
    this.applyPending()
    const reply = this.encoder()
    encoding.writeVarUint(reply, MSG_SYNC)
    const kind = syncProtocol.readSyncMessage(d, reply, this.doc, this)
    if (kind === syncProtocol.messageYjsSyncStep1) this.send(reply)
    if (kind === syncProtocol.messageYjsSyncStep2 && !this.synced) {
      this.synced = true
      this.onSynced()
    }
  }

  // Received updates are applied together once this turn of the event loop has read what
  // arrived, in one transaction: a transaction per update (its state vectors, events and
  // cleanup) was most of what a full peer cost, and most of its garbage.
  applyLater (update) {
    if (!this.pending) {
      this.pending = []
      peersToApply.push(this)
      if (peersToApply.length === 1) setImmediate(applyAllPending)
    }
    this.pending.push(update)
  }

  applyPending () {
    const pending = this.pending
    if (!pending) return
    this.pending = null
    Y.transact(this.doc, () => {
      for (const update of pending) Y.applyUpdate(this.doc, update, this)
    }, this)
  }

  // What the run compares: this peer's own clock, and for a full peer what its document holds.
  summary () {
    this.applyPending()
    const sv = {}
    for (const [client, clock] of Y.decodeStateVector(Y.encodeStateVector(this.doc))) sv[client] = clock
    const text = this.text.toString()
    let hash = 0
    for (let i = 0; i < text.length; i++) hash = (hash * 31 + text.charCodeAt(i)) | 0
    return { room: this.room, client: this.doc.clientID, clock: Y.getState(this.doc.store, this.doc.clientID), full: true, sv, textLength: text.length, hash }
  }

  edit (flag) {
    this.applyPending()
    const t = nowUs()
    this.doc.on('update', this.onLocalUpdate)
    this.text.insert(0, `${flag}${t};`)
    this.doc.off('update', this.onLocalUpdate)
    return t
  }

  close () {
    return new Promise((resolve) => {
      if (this.closed || this.ws.readyState === WebSocket.CLOSED) return resolve()
      this.ws.once('close', resolve)
      this.ws.close()
      setTimeout(() => { this.ws.terminate(); resolve() }, 2000)
    })
  }
}

// The full peers with received updates still to apply, in this turn of the event loop.
let peersToApply = []
function applyAllPending () {
  const list = peersToApply
  peersToApply = []
  for (const p of list) p.applyPending()
}

// Walks the structs of a v1 update in place (no document, no decoded objects) and counts the
// send times in the string contents of clients other than `own` (a server may echo one's own).
function recordRaw (b, pos, end, t, own) {
  const uint = () => {
    let v = 0
    let mult = 1
    for (;;) {
      const c = b[pos++]
      v += (c & 0x7f) * mult
      if (c < 0x80) return v
      mult *= 128
    }
  }
  const skipString = () => { const n = uint(); pos += n }
  const clients = uint()
  for (let i = 0; i < clients && pos < end; i++) {
    const structs = uint()
    const client = uint()
    uint() // clock
    for (let j = 0; j < structs; j++) {
      const info = b[pos++]
      const ref = info & 0x1f
      if (ref === 0 || ref === 10) { uint(); continue } // GC, Skip
      if (info & 0x80) { uint(); uint() }
      if (info & 0x40) { uint(); uint() }
      if ((info & 0xc0) === 0) {
        if (uint() === 1) skipString(); else { uint(); uint() }
        if (info & 0x20) skipString()
      }
      if (ref !== 4) return // not an insert of this benchmark: nothing to count
      const n = uint()
      if (client !== own) {
        let start = pos
        for (let k = pos; k < pos + n; k++) {
          if (b[k] === 59 /* ; */) {
            countToken(b, start, k, t)
            start = k + 1
          }
        }
      }
      pos += n
    }
  }
}

// A peer without a document. Its inserts are Yjs updates (v1) written here: one item of string
// content whose left origin is the peer's own previous character (none for its first one, which
// then sits in the root text 't'). Received updates are not applied; their string contents are
// read in place for the send times.
class LeanPeer extends Peer {
  constructor (server, room, index) {
    super(server, room, index, false)
    this.client = randomInt(1, 2 ** 31)
    this.clock = 0
  }

  sendStep1 () {
    const e = this.encoder()
    encoding.writeVarUint(e, MSG_SYNC)
    encoding.writeVarUint(e, syncProtocol.messageYjsSyncStep1)
    encoding.writeVarUint8Array(e, new Uint8Array([0])) // an empty state vector
    this.send(e)
  }

  onMessage (data) {
    const t = nowUs()
    const bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength)
    const d = decoding.createDecoder(bytes)
    if (this.prefix) decoding.readVarString(d)
    const type = decoding.readVarUint(d)
    if (type !== MSG_SYNC && !(this.prefix && type === HP_SYNC_REPLY)) return
    const kind = decoding.readVarUint(d)
    if (kind === syncProtocol.messageYjsSyncStep1) {
      // What this peer holds that the other side lacks: nothing before its first edit, and it
      // asks only at the start.
      const reply = this.encoder()
      encoding.writeVarUint(reply, MSG_SYNC)
      encoding.writeVarUint(reply, syncProtocol.messageYjsSyncStep2)
      encoding.writeVarUint8Array(reply, new Uint8Array([0, 0]))
      this.send(reply)
    } else if (kind === syncProtocol.messageYjsSyncStep2) {
      if (!this.synced) { this.synced = true; this.onSynced() }
    } else if (kind === syncProtocol.messageYjsUpdate) {
      const len = decoding.readVarUint(d)
      recordRaw(bytes, d.pos, d.pos + len, t, this.client)
    }
  }

  edit (flag) {
    const t = nowUs()
    const str = `${flag}${t};`
    const e = this.encoder()
    encoding.writeVarUint(e, MSG_SYNC)
    encoding.writeVarUint(e, syncProtocol.messageYjsUpdate)
    const u = encoding.createEncoder()
    encoding.writeVarUint(u, 1) // one client
    encoding.writeVarUint(u, 1) // one struct
    encoding.writeVarUint(u, this.client)
    encoding.writeVarUint(u, this.clock)
    if (this.clock === 0) {
      encoding.writeUint8(u, 4) // string content, no origins: a root type follows
      encoding.writeVarUint(u, 1)
      encoding.writeVarString(u, 't')
    } else {
      encoding.writeUint8(u, 0x80 | 4) // string content after the left origin
      encoding.writeVarUint(u, this.client)
      encoding.writeVarUint(u, this.clock - 1)
    }
    encoding.writeVarString(u, str)
    encoding.writeVarUint(u, 0) // empty delete set
    encoding.writeVarUint8Array(e, encoding.toUint8Array(u))
    this.send(e)
    this.clock += str.length
    return t
  }

  summary () {
    return { room: this.room, client: this.client, clock: this.clock, full: false }
  }
}

// Opens the peers a few at a time, as devices would arrive.
// Adds peers to those already open: the memory run opens its rooms in two steps.
async function openAll (server, list) {
  const added = list.map(({ room, index, lean }) => lean ? new LeanPeer(server, room, index) : new Peer(server, room, index))
  peers.push(...added)
  const batch = 32
  for (let i = 0; i < added.length; i += batch) {
    await Promise.all(added.slice(i, i + batch).map((p) => p.open()))
  }
}

// Sends `rate` edits a second from this process, round robin over its peers, from `startUs` on:
// `warmupS` seconds unmeasured, then `durationS` seconds measured. A timer every millisecond
// sends what is due; how late the edits go out against their schedule is kept, so that a
// generator that cannot keep up shows.
function runLoad ({ rate, startUs, warmupS, durationS }) {
  resetStats()
  const measureFrom = startUs + warmupS * 1e6
  const endUs = measureFrom + durationS * 1e6
  const total = Math.floor(rate * (warmupS + durationS))
  let k = 0
  let next = 0
  const elu0 = { v: null }
  const cpu0 = { v: null }
  // How long a due timer (and so an arrived message) can wait for this process's event loop.
  const delay = monitorEventLoopDelay({ resolution: 1 })
  return new Promise((resolve) => {
    const tick = () => {
      const t = nowUs()
      if (phase !== 'measure' && t >= measureFrom && t < endUs) {
        phase = 'measure'
        elu0.v = performance.eventLoopUtilization()
        cpu0.v = process.cpuUsage()
        delay.enable()
      }
      while (k < total) {
        const due = startUs + (k * 1e6) / rate
        if (due > t) break
        const p = peers[next]
        next = (next + 1) % peers.length
        const measured = due >= measureFrom && due < endUs
        const sent = p.edit(measured ? 'm' : 'w')
        if (measured) {
          stats.sent++
          stats.sentByRoom[p.room] = (stats.sentByRoom[p.room] || 0) + 1
          const lag = sent - due
          stats.sendLagSumUs += lag
          if (lag > stats.sendLagMaxUs) stats.sendLagMaxUs = lag
        }
        k++
      }
      if (k >= total && t >= endUs) {
        phase = 'drain'
        const elu = performance.eventLoopUtilization(elu0.v)
        const cpu = process.cpuUsage(cpu0.v)
        delay.disable()
        resolve({
          elu: elu.utilization,
          cpuS: (cpu.user + cpu.system) / 1e6,
          loopDelayP99Ms: delay.percentile(99) / 1e6,
          loopDelayMaxMs: delay.max / 1e6
        })
        return
      }
      setTimeout(tick, 1)
    }
    const wait = Math.max(0, (startUs - nowUs()) / 1000)
    setTimeout(tick, wait)
  })
}

process.on('message', async (m) => {
  try {
    if (m.cmd === 'open') {
      await openAll(m.server, m.peers)
      process.send({ ok: true, opened: peers.length })
    } else if (m.cmd === 'run') {
      const r = await runLoad(m)
      process.send({ ok: true, ...r })
    } else if (m.cmd === 'report') {
      // Only the buckets in use travel back.
      const buckets = []
      for (let i = 0; i < BUCKETS; i++) if (hist[i]) buckets.push([i, hist[i]])
      process.send({
        ok: true,
        ...stats,
        buckets,
        bucketUs: BUCKET_US,
        closed: peers.filter((p) => p.closed).length,
        peers: peers.map((p) => p.summary()),
        syncUs: peers.map((p) => p.syncUs)
      })
    } else if (m.cmd === 'close') {
      await Promise.all(peers.map((p) => p.close()))
      for (const p of peers) p.doc?.destroy()
      peers = []
      process.send({ ok: true })
    } else if (m.cmd === 'exit') {
      process.exit(0)
    }
  } catch (err) {
    process.send({ ok: false, error: String(err && err.stack ? err.stack : err) })
  }
})
resetStats()
process.send({ ok: true, ready: true })
// An orchestrator that died must not leave its peers connected.
process.on('disconnect', () => process.exit(0))
