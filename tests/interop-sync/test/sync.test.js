// The sync server against the real Yjs client stack: yjs documents, y-protocols awareness and
// y-websocket providers over the ws package, on 127.0.0.1.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import net from 'node:net'
import * as Y from 'yjs'
import WebSocket from 'ws'
import { OFFICE, close, provider, startServer, waitFor, sleep } from './helpers.js'

const board = (id) => `office:${OFFICE}/board:${id}`


async function connected (providers) {
  await waitFor(() => providers.every((p) => p.synced), 3000, 'providers to sync')
}


function destroyAll (providers) {
  for (const p of providers) close(p)
}

let server

before(async () => {
  server = await startServer()
})

after(async () => {
  if (server) await server.stop()
})

test('two providers edit one board and see each other within a second', async () => {
  const a = provider(server.port, board('two'))
  const b = provider(server.port, board('two'))
  try {
    await connected([a, b])
    a.doc.getText('t').insert(0, 'hello')
    const t1 = await waitFor(() => b.doc.getText('t').toString() === 'hello', 1000, 'b to see a')
    b.doc.getMap('m').set('k', 'v')
    const t2 = await waitFor(() => a.doc.getMap('m').get('k') === 'v', 1000, 'a to see b')
    assert.ok(t1 < 1000 && t2 < 1000)
  } finally {
    destroyAll([a, b])
  }
})

test('ten providers converge within a second', async () => {
  const providers = Array.from({ length: 10 }, () => provider(server.port, board('ten')))
  try {
    await connected(providers)
    providers.forEach((p, i) => p.doc.getArray('a').push([`p${i}`]))
    await waitFor(() => providers.every((p) => p.doc.getArray('a').length === 10), 1000,
      'every provider to hold ten entries')
    const first = JSON.stringify(providers[0].doc.getArray('a').toJSON())
    for (const p of providers) assert.equal(JSON.stringify(p.doc.getArray('a').toJSON()), first)
  } finally {
    destroyAll(providers)
  }
})

test('a late joiner gets the whole document', async () => {
  const a = provider(server.port, board('late'))
  try {
    await connected([a])
    a.doc.getText('t').insert(0, 'kept')
    await sleep(50)
    const b = provider(server.port, board('late'))
    try {
      await waitFor(() => b.doc.getText('t').toString() === 'kept', 1000, 'the late joiner')
    } finally {
      close(b)
    }
  } finally {
    close(a)
  }
})

test('awareness arrives, and leaves when a provider disconnects', async () => {
  const a = provider(server.port, board('aw'))
  const b = provider(server.port, board('aw'))
  try {
    await connected([a, b])
    a.awareness.setLocalStateField('user', { name: 'Ada', color: '#123456' })
    await waitFor(() => b.awareness.getStates().get(a.doc.clientID)?.user?.name === 'Ada', 1000,
      "a's awareness at b")
    // Cut a's connection without a goodbye: the server must tell b that a's client left.
    a.shouldConnect = false
    a.ws.terminate()
    await waitFor(() => !b.awareness.getStates().has(a.doc.clientID), 2000,
      "a's awareness to leave b")
  } finally {
    destroyAll([a, b])
  }
})

test('a room of another office is closed with 4401 office-closed', async () => {
  const ws = new WebSocket(`ws://127.0.0.1:${server.port}/office:someother/index`)
  const closed = await new Promise((resolve, reject) => {
    ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() }))
    ws.on('error', reject)
  })
  assert.deepEqual(closed, { code: 4401, reason: 'office-closed' })
  // A provider sees the same code.
  const p = provider(server.port, 'office:someother/board:x')
  try {
    const code = await new Promise((resolve) => p.on('connection-close', (event) => resolve(event.code)))
    assert.equal(code, 4401)
  } finally {
    close(p)
  }
})

test('a foreign Origin gets the bare 403', async () => {
  const socket = net.connect(server.port, '127.0.0.1')
  const chunks = []
  socket.on('data', (d) => chunks.push(d))
  await new Promise((resolve) => socket.on('connect', resolve))
  socket.write(`GET /${board('o')} HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\n` +
    'Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n' +
    'Sec-WebSocket-Version: 13\r\nOrigin: https://evil.example\r\n\r\n')
  await new Promise((resolve) => socket.on('close', resolve))
  assert.equal(Buffer.concat(chunks).toString('latin1'), 'HTTP/1.1 403 Forbidden\r\n\r\n')
})

test('a page of the host itself (same Origin host) is served', async () => {
  const ws = new WebSocket(`ws://127.0.0.1:${server.port}/${board('o2')}`,
    { origin: `http://127.0.0.1:3883` })
  await new Promise((resolve, reject) => {
    ws.on('message', resolve)
    ws.on('error', reject)
  })
  ws.close()
})
