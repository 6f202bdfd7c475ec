// A hostile peer beside honest ones: random bytes, mutated sync and awareness messages and
// crafted updates sent on raw connections while two real Yjs clients edit the board. At the end
// the honest clients and a fresh joiner must hold the same document, and every update the host
// kept must apply cleanly in yjs.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import * as Y from 'yjs'
import * as encoding from 'lib0/encoding'
import WebSocket from 'ws'
import { OFFICE, close, provider, startServer, waitFor, sleep } from './helpers.js'

const board = (id) => `office:${OFFICE}/board:${id}`



function rng (seed) {
  let a = seed >>> 0
  return () => {
    a = (a + 0x6D2B79F5) >>> 0
    let t = a
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}

// A sync message: tag 0, sub-tag, the update as a byte string.
function syncMessage (subTag, update) {
  const e = encoding.createEncoder()
  encoding.writeVarUint(e, 0)
  encoding.writeVarUint(e, subTag)
  encoding.writeVarUint8Array(e, update)
  return encoding.toUint8Array(e)
}

// An update of client 77 from clock 0 with the given raw structs and no deletions.
function structs (...list) {
  const e = encoding.createEncoder()
  encoding.writeVarUint(e, 1)
  encoding.writeVarUint(e, list.length)
  encoding.writeVarUint(e, 77)
  encoding.writeVarUint(e, 0)
  for (const s of list) encoding.writeUint8Array(e, Uint8Array.from(s))
  encoding.writeVarUint(e, 0)
  return encoding.toUint8Array(e)
}

const item = [0x04, 1, 1, 0x74, 3, 0x61, 0x62, 0x63] // "abc" in the root text "t"

// Updates no Yjs peer could read back once a document holds them, or that yjs throws on.
const crafted = {
  'GC of length 0 after an item': structs(item, [0x00, 0]),
  'deleted content of length 0': structs(item, [0x81, 77, 2, 0]),
  'deleted content of length 0 first': structs([0x01, 1, 1, 0x74, 0], item),
  'GC of length 0 alone': structs([0x00, 0]),
  'unknown content ref': structs([0x0b, 1, 1, 0x74, 0]),
  'struct count beyond the input': Uint8Array.from([1, 0xff, 0xff, 0x03, 77, 0, 0x04]),
  'origin in the future': structs([0x84, 77, 9, 1, 0x61])
}

function mutate (r, bytes) {
  const out = Array.from(bytes)
  const kind = Math.floor(r() * 4)
  const at = Math.floor(r() * out.length)
  if (kind === 0) out[at] = Math.floor(r() * 256)
  else if (kind === 1) out.splice(at, 1)
  else if (kind === 2) out.splice(at, 0, Math.floor(r() * 256))
  else out.length = Math.max(1, at)
  return Uint8Array.from(out)
}

// Opens a raw connection, sends `frames`, and resolves once the host has closed it or a moment
// has passed.
function hostile (port, room, frames, wait = 100) {
  return new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/${room}`)
    let closed = false
    ws.on('error', () => {})
    ws.on('close', () => {
      closed = true
      resolve(true)
    })
    ws.on('open', () => {
      for (const f of frames) ws.send(f)
      setTimeout(() => {
        if (!closed) {
          ws.terminate()
          resolve(false)
        }
      }, wait)
    })
  })
}

let server

before(async () => {
  server = await startServer()
})

after(async () => {
  if (server) await server.stop()
})

test('the host drops a peer that sends an update no Yjs peer could read, and keeps nothing of it', async () => {
  for (const [name, update] of Object.entries(crafted)) {
    const room = board('crafted' + Object.keys(crafted).indexOf(name))
    const dropped = await hostile(server.port, room, [syncMessage(1, update)], 2000)
    assert.ok(dropped, `${name}: the sender stays connected`)
    const joiner = provider(server.port, room)
    try {
      await waitFor(() => joiner.synced, 2000, `${name}: a joiner to sync`)
      assert.equal(Y.encodeStateVector(joiner.doc).length, 1, `${name}: something was kept`)
    } finally {
      close(joiner)
    }
  }
})

test('two honest clients and a fresh joiner agree after a hostile peer fuzzed their board', async () => {
  const room = board('fuzzed')
  const a = provider(server.port, room)
  const b = provider(server.port, room)
  const seen = []
  a.doc.on('update', (u) => seen.push(u))
  try {
    await waitFor(() => a.synced && b.synced, 3000, 'the honest clients to sync')
    const r = rng(24)
    for (let round = 0; round < 40; round++) {
      const editor = round % 2 ? a : b
      editor.doc.getText('t').insert(Math.floor(r() * (editor.doc.getText('t').length + 1)), `r${round} `)
      editor.doc.getMap('m').set(`k${round % 7}`, { round })
      if (round % 5 === 4) editor.doc.getText('t').delete(0, 2)
      const frames = []
      const pick = Math.floor(r() * 5)
      if (pick === 0) {
        frames.push(Uint8Array.from({ length: 1 + Math.floor(r() * 64) }, () => Math.floor(r() * 256)))
      } else if (pick === 1 && seen.length) {
        // A mutated update that leaves data waiting for structs nobody will send is pending data
        // by the protocol's own rules (and in a joiner's step 2 it waits there too): those are
        // left out, every other mutation is sent.
        const forged = mutate(r, seen[Math.floor(r() * seen.length)])
        const probe = new Y.Doc()
        Y.applyUpdate(probe, Y.encodeStateAsUpdate(a.doc))
        let waits = false
        try {
          Y.applyUpdate(probe, forged)
          waits = probe.store.pendingStructs !== null || probe.store.pendingDs !== null
        } catch (e) {}
        if (!waits) frames.push(syncMessage(2, forged))
      } else if (pick === 2) {
        const aw = Uint8Array.from([1, 0, 0, 0, 2, 0x7b, 0x7d])
        frames.push(mutate(r, Uint8Array.from([1, aw.length, ...aw])))
      } else if (pick === 3) {
        const list = Object.values(crafted)
        frames.push(syncMessage(1 + Math.floor(r() * 2), list[Math.floor(r() * list.length)]))
      } else {
        frames.push(syncMessage(0, mutate(r, Y.encodeStateVector(a.doc))))
      }
      await hostile(server.port, room, frames)
    }
    const view = (doc) => {
      const m = doc.getMap('m').toJSON()
      return JSON.stringify([doc.getText('t').toString(), Object.keys(m).sort().map((k) => [k, m[k]])])
    }
    const want = () => view(a.doc)
    await waitFor(() => want() === view(b.doc),
      3000, 'the honest clients to agree')
    await sleep(50)
    const fresh = provider(server.port, room)
    try {
      await waitFor(() => fresh.synced, 3000, 'the fresh joiner to sync')
      const got = () => view(fresh.doc)
      await waitFor(() => got() === want(), 3000, 'the fresh joiner to agree').catch((e) => {
        throw new Error(`${e.message}: ${got()} against ${want()}`)
      })
      assert.deepEqual(Y.decodeStateVector(Y.encodeStateVector(fresh.doc)),
        Y.decodeStateVector(Y.encodeStateVector(a.doc)))
      // Everything the host sends a joiner reads back in yjs.
      const copy = new Y.Doc()
      Y.applyUpdate(copy, Y.encodeStateAsUpdate(fresh.doc))
      assert.equal(copy.getText('t').toString(), a.doc.getText('t').toString())
    } finally {
      close(fresh)
    }
  } finally {
    close(a)
    close(b)
  }
})
