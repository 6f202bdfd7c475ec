// The idle watchdog and the server's stop, with the timings shortened (milliseconds for seconds):
// a watchdog period of 100 ms and a silence limit of 250 ms stand for 30 s and 75 s.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import net from 'node:net'
import * as Y from 'yjs'
import WebSocket from 'ws'
import { WebsocketProvider } from 'y-websocket'
import { OFFICE, startServer, waitFor, sleep } from './helpers.js'

const board = (id) => `office:${OFFICE}/board:${id}`
const fast = { 'watchdog-ms': 100, 'silence-ms': 250 }

test('an idle provider stays connected far past the silence limit', async () => {
  const server = await startServer(fast)
  const doc = new Y.Doc()
  const p = new WebsocketProvider(`ws://127.0.0.1:${server.port}`, board('idle'), doc,
    { WebSocketPolyfill: WebSocket, disableBc: true })
  let closes = 0
  p.on('connection-close', () => { closes++ })
  try {
    await waitFor(() => p.synced, 3000, 'sync')
    // Three "minutes": 1.8 s is 18 watchdog periods, over seven silence limits.
    await sleep(1800)
    assert.equal(closes, 0)
    assert.ok(p.wsconnected)
    assert.ok(!server.logs().some((l) => l.includes('WS peer silent')))
  } finally {
    p.destroy()
    doc.destroy()
    await server.stop()
  }
})

test('a raw peer that never answers pings is dropped', async () => {
  const server = await startServer(fast)
  try {
    // ws reads every frame but, with autoPong off, never answers a ping.
    const ws = new WebSocket(`ws://127.0.0.1:${server.port}/${board('silent')}`, { autoPong: false })
    let pings = 0
    ws.on('ping', () => { pings++ })
    const started = Date.now()
    const code = await new Promise((resolve) => ws.on('close', (c) => resolve(c)))
    const took = Date.now() - started
    assert.ok(pings >= 1, 'the server pinged first')
    assert.ok(took >= 250 && took < 2000, `dropped after ${took} ms`)
    assert.equal(code, 1006) // no close frame: the connection is just dropped
    await waitFor(() => server.logs().some((l) =>
      /^INFO vardel_host::websocket WS peer silent for \d+ms; dropping half-open connection$/.test(l)),
    1000, 'the log line')
  } finally {
    await server.stop()
  }
})

test('a peer that stops reading does not stop the server from closing in time', async () => {
  const server = await startServer({ 'write-deadline-ms': 500, 'close-linger-ms': 300 })
  // The stuck peer completes its upgrade and then never reads a byte.
  const stuck = net.connect(server.port, '127.0.0.1')
  await new Promise((resolve) => stuck.on('connect', resolve))
  stuck.write(`GET /${board('stuck')} HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\n` +
    'Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n' +
    'Sec-WebSocket-Version: 13\r\n\r\n')
  stuck.pause()
  const writer = new WebsocketProvider(`ws://127.0.0.1:${server.port}`, board('stuck'), new Y.Doc(),
    { WebSocketPolyfill: WebSocket, disableBc: true })
  try {
    await waitFor(() => writer.synced, 3000, 'sync')
    // About 12 MiB of updates: far more than the stuck peer's socket buffers hold.
    const text = writer.doc.getText('t')
    const chunk = 'x'.repeat(64 * 1024)
    for (let i = 0; i < 200; i++) text.insert(0, chunk)
    await sleep(300)
    const took = await server.stop()
    assert.ok(took < 3000, `the stop took ${took} ms`)
  } finally {
    writer.destroy()
    writer.doc.destroy()
    stuck.destroy()
  }
})
