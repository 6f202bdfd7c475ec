// One load-generating process of the relay benchmark: a share of the peers, each a yjs document
// synced over its own WebSocket with the y-protocols sync messages. Driven by run.mjs over IPC.
//
// Every edit is one small insert into the room's text whose content is the sender's clock
// reading (CLOCK_MONOTONIC in microseconds, the same clock in every process), so a receiver reads
// the fan-out latency off the update that carries it.
import WebSocket from 'ws'
import * as Y from 'yjs'
import * as syncProtocol from 'y-protocols/sync'
import * as encoding from 'lib0/encoding'
import * as decoding from 'lib0/decoding'
import { monitorEventLoopDelay, performance } from 'node:perf_hooks'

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

class Peer {
  constructor (server, room, index) {
    this.server = server
    this.room = room
    this.index = index
    this.doc = new Y.Doc()
    this.text = this.doc.getText('t')
    this.synced = false
    this.prefix = null
    if (server.kind === 'hocuspocus') {
      const e = encoding.createEncoder()
      encoding.writeVarString(e, room)
      this.prefix = encoding.toUint8Array(e)
    }
    this.doc.on('update', (update, origin) => {
      if (origin === this) return
      const e = this.encoder()
      encoding.writeVarUint(e, MSG_SYNC)
      syncProtocol.writeUpdate(e, update)
      this.send(e)
    })
  }

  encoder () {
    const e = encoding.createEncoder()
    if (this.prefix) encoding.writeUint8Array(e, this.prefix)
    return e
  }

  send (e) {
    if (this.ws.readyState === WebSocket.OPEN) this.ws.send(encoding.toUint8Array(e))
  }

  open () {
    const s = this.server
    const url = s.kind === 'hocuspocus' ? `${s.url}/${encodeURIComponent(this.room)}` : `${s.url}/${this.room}`
    this.ws = new WebSocket(url, { perMessageDeflate: false })
    this.ws.binaryType = 'nodebuffer'
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`peer ${this.room}#${this.index} did not sync`)), 60_000)
      this.onSynced = () => { clearTimeout(timer); resolve() }
      this.ws.on('open', () => {
        if (this.prefix) {
          const a = this.encoder()
          encoding.writeVarUint(a, HP_AUTH)
          encoding.writeVarUint(a, 0) // token
          encoding.writeVarString(a, '')
          this.send(a)
        }
        const e = this.encoder()
        encoding.writeVarUint(e, MSG_SYNC)
        syncProtocol.writeSyncStep1(e, this.doc)
        this.send(e)
      })
      this.ws.on('message', (data) => this.onMessage(data))
      this.ws.on('error', (err) => { clearTimeout(timer); reject(err) })
      this.ws.on('close', (code) => {
        this.closed = true
        if (!this.synced) { clearTimeout(timer); reject(new Error(`closed ${code} before sync`)) }
      })
    })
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
      const update = decoding.readVarUint8Array(decoding.clone(d, d.pos + 1))
      this.record(update, t)
    }
    const reply = this.encoder()
    encoding.writeVarUint(reply, MSG_SYNC)
    const kind = syncProtocol.readSyncMessage(d, reply, this.doc, this)
    if (kind === syncProtocol.messageYjsSyncStep1) this.send(reply)
    if (kind === syncProtocol.messageYjsSyncStep2 && !this.synced) {
      this.synced = true
      this.onSynced()
    }
  }

  // Counts the edits of other peers an update carries (a server may echo one's own).
  record (update, t) {
    for (const struct of Y.decodeUpdate(update).structs) {
      if (struct.id.client === this.doc.clientID || !struct.content || typeof struct.content.str !== 'string') continue
      for (const token of struct.content.str.split(';')) {
        if (token.length < 2) continue
        if (token.charCodeAt(0) !== 109 /* m */) { stats.receivedWarm++; continue }
        stats.received++
        let b = Math.floor((t - Number(token.slice(1))) / BUCKET_US)
        if (b < 0) b = 0
        if (b >= BUCKETS) b = BUCKETS - 1
        hist[b]++
      }
    }
  }

  edit (flag) {
    const t = nowUs()
    this.text.insert(0, `${flag}${t};`)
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

// Opens the peers a few at a time, as devices would arrive.
async function openAll (server, list) {
  peers = list.map(({ room, index }) => new Peer(server, room, index))
  const batch = 32
  for (let i = 0; i < peers.length; i += batch) {
    await Promise.all(peers.slice(i, i + batch).map((p) => p.open()))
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
      process.send({ ok: true, ...stats, buckets, bucketUs: BUCKET_US, closed: peers.filter((p) => p.closed).length })
    } else if (m.cmd === 'close') {
      await Promise.all(peers.map((p) => p.close()))
      for (const p of peers) p.doc.destroy()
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
