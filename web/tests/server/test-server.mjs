#!/usr/bin/env node
// A stand-in host for the front end's browser tests: serves a web root like the real host (a
// directory by its index.html, an unknown path by 200.html with status 404), the session and
// health routes, and a Yjs sync server with awareness on a second port. It takes the real
// server's command line (`serve --office DIR --create --http-port P --ws-port P --web-root DIR
// --print-ready`) so the same tests drive either. Rooms are kept in DIR between runs.
import { randomBytes } from 'node:crypto'
import { createReadStream, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { extname, join, normalize, resolve, sep } from 'node:path'
import * as decoding from 'lib0/decoding'
import * as encoding from 'lib0/encoding'
import { WebSocketServer } from 'ws'
import * as awarenessProtocol from 'y-protocols/awareness'
import * as syncProtocol from 'y-protocols/sync'
import * as Y from 'yjs'

function parseArgs(argv) {
  const o = { httpPort: 3883, wsPort: 8080, create: false, printReady: false, office: null, webRoot: null }
  const args = [...argv]
  if (args[0] === 'serve') args.shift()
  if (args[0] === 'serve') args.shift()
  for (let i = 0; i < args.length; i++) {
    const a = args[i]
    const value = () => {
      const eq = a.indexOf('=')
      return eq >= 0 ? a.slice(eq + 1) : args[++i]
    }
    if (a.startsWith('--office')) o.office = value()
    else if (a.startsWith('--http-port')) o.httpPort = Number(value())
    else if (a.startsWith('--ws-port')) o.wsPort = Number(value())
    else if (a.startsWith('--web-root')) o.webRoot = value()
    else if (a === '--create') o.create = true
    else if (a === '--print-ready') o.printReady = true
    else if (a === '--no-mdns') {
      // nothing to announce here
    } else {
      console.error(`unknown argument ${a}`)
      process.exit(2)
    }
  }
  if (!o.office || !o.webRoot) {
    console.error('usage: test-server.mjs serve --office DIR --web-root DIR [--create] [--http-port P] [--ws-port P]')
    process.exit(2)
  }
  return o
}

const opts = parseArgs(process.argv.slice(2))
const officeDir = resolve(opts.office)
const webRoot = resolve(opts.webRoot)
const manifestPath = join(officeDir, 'office.json')
if (!existsSync(manifestPath)) {
  if (!opts.create) {
    console.error(`${officeDir} holds no office.json. Pass --create to make an office there.`)
    process.exit(78)
  }
  mkdirSync(officeDir, { recursive: true })
  const id = Array.from(randomBytes(10), (b) => '0123456789abcdefghijklmnopqrstuvwxyz'[b % 36]).join('')
  writeFileSync(manifestPath, JSON.stringify({ office: 1, id, name: 'Office', createdAt: Date.now(), createdBy: 'test' }))
}
const manifest = JSON.parse(readFileSync(manifestPath, 'utf8'))
const roomsDir = join(officeDir, 'test-rooms')
mkdirSync(roomsDir, { recursive: true })

// --- rooms ---
const rooms = new Map()
const roomFile = (kind) => join(roomsDir, encodeURIComponent(kind) + '.bin')

function getRoom(kind) {
  let room = rooms.get(kind)
  if (room) return room
  const doc = new Y.Doc()
  const file = roomFile(kind)
  if (existsSync(file)) Y.applyUpdate(doc, readFileSync(file))
  const awareness = new awarenessProtocol.Awareness(doc)
  awareness.setLocalState(null)
  room = { doc, awareness, conns: new Map() }
  doc.on('update', (update, origin) => {
    writeFileSync(file, Y.encodeStateAsUpdate(doc))
    const e = encoding.createEncoder()
    encoding.writeVarUint(e, 0)
    syncProtocol.writeUpdate(e, update)
    const msg = encoding.toUint8Array(e)
    for (const ws of room.conns.keys()) send(ws, msg)
  })
  awareness.on('update', ({ added, updated, removed }, origin) => {
    const changed = added.concat(updated, removed)
    if (origin && room.conns.has(origin)) {
      const ids = room.conns.get(origin)
      for (const id of added.concat(updated)) ids.add(id)
      for (const id of removed) ids.delete(id)
    }
    const e = encoding.createEncoder()
    encoding.writeVarUint(e, 1)
    encoding.writeVarUint8Array(e, awarenessProtocol.encodeAwarenessUpdate(awareness, changed))
    const msg = encoding.toUint8Array(e)
    for (const ws of room.conns.keys()) send(ws, msg)
  })
  rooms.set(kind, room)
  return room
}

function send(ws, msg) {
  if (ws.readyState === 1) ws.send(msg, { binary: true })
}

const ROOM = /^office:([0-9a-z]{1,64})\/(index|board:[0-9a-z]{1,64})$/

function onSocket(ws, req) {
  const path = decodeURIComponent((req.url ?? '/').split('?')[0].slice(1))
  const m = ROOM.exec(path)
  if (!m || m[1] !== manifest.id) {
    ws.close(4401, 'office-closed')
    return
  }
  const room = getRoom(m[2])
  room.conns.set(ws, new Set())
  ws.on('message', (data) => {
    const bytes = new Uint8Array(data)
    const decoder = decoding.createDecoder(bytes)
    const encoder = encoding.createEncoder()
    const tag = decoding.readVarUint(decoder)
    try {
      if (tag === 0) {
        encoding.writeVarUint(encoder, 0)
        syncProtocol.readSyncMessage(decoder, encoder, room.doc, ws)
        if (encoding.length(encoder) > 1) send(ws, encoding.toUint8Array(encoder))
      } else if (tag === 1) {
        awarenessProtocol.applyAwarenessUpdate(room.awareness, decoding.readVarUint8Array(decoder), ws)
      } else if (tag === 3) {
        encoding.writeVarUint(encoder, 1)
        encoding.writeVarUint8Array(
          encoder,
          awarenessProtocol.encodeAwarenessUpdate(room.awareness, [...room.awareness.getStates().keys()]),
        )
        send(ws, encoding.toUint8Array(encoder))
      }
    } catch (e) {
      console.error('bad message', e)
    }
  })
  ws.on('close', () => {
    const ids = room.conns.get(ws)
    room.conns.delete(ws)
    if (ids && ids.size) awarenessProtocol.removeAwarenessStates(room.awareness, [...ids], null)
  })
  {
    const e = encoding.createEncoder()
    encoding.writeVarUint(e, 0)
    syncProtocol.writeSyncStep1(e, room.doc)
    send(ws, encoding.toUint8Array(e))
  }
  const states = [...room.awareness.getStates().keys()]
  if (states.length) {
    const e = encoding.createEncoder()
    encoding.writeVarUint(e, 1)
    encoding.writeVarUint8Array(e, awarenessProtocol.encodeAwarenessUpdate(room.awareness, states))
    send(ws, encoding.toUint8Array(e))
  }
}

// --- HTTP ---
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.webmanifest': 'application/manifest+json',
  '.txt': 'text/plain; charset=utf-8',
  '.woff2': 'font/woff2',
  '.png': 'image/png',
  '.ico': 'image/vnd.microsoft.icon',
  '.webp': 'image/webp',
  '.svg': 'image/svg+xml',
}

function sendFile(res, file, status = 200) {
  res.writeHead(status, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-cache' })
  createReadStream(file).pipe(res)
}

function json(res, value, status = 200) {
  res.writeHead(status, { 'content-type': 'application/json', 'cache-control': 'no-store' })
  res.end(JSON.stringify(value))
}

let wsPort = 0
let httpPort = 0

const http = createServer((req, res) => {
  const url = new URL(req.url ?? '/', 'http://x')
  if (url.pathname === '/api/session') {
    const hostName = (req.headers.host ?? 'localhost').replace(/:\d+$/, '')
    return json(res, {
      wsUrl: `ws://${hostName}:${wsPort}`,
      wsPort,
      httpPort,
      persistenceDegraded: false,
      network: { kind: 'lan', ssid: null },
      localIps: [],
      officeId: manifest.id,
      officeName: manifest.name,
      officeShade: manifest.shade ?? null,
      officeCabinet: manifest.cabinet ?? null,
    })
  }
  if (url.pathname === '/api/health') return json(res, { ok: true, httpPort, wsPort, nowMillis: Date.now() })
  if (url.pathname.startsWith('/api/')) return json(res, { error: 'not_found' }, 404)
  if (url.pathname === '/200') return sendFile(res, join(webRoot, '200.html'))
  let path
  try {
    path = normalize(join(webRoot, decodeURIComponent(url.pathname)))
  } catch {
    return sendFile(res, join(webRoot, '200.html'), 404)
  }
  if (path !== webRoot && !path.startsWith(webRoot + sep)) return sendFile(res, join(webRoot, '200.html'), 404)
  if (existsSync(path) && statSync(path).isDirectory()) path = join(path, 'index.html')
  if (existsSync(path) && statSync(path).isFile()) return sendFile(res, path)
  return sendFile(res, join(webRoot, '200.html'), 404)
})

const wss = new WebSocketServer({ port: opts.wsPort, host: '127.0.0.1' })
wss.on('connection', onSocket)
wss.on('listening', () => {
  wsPort = wss.address().port
  http.listen(opts.httpPort, '127.0.0.1', () => {
    httpPort = http.address().port
    const ready = { httpPort, wsPort, wsUrl: `ws://127.0.0.1:${wsPort}`, dataDir: officeDir, officeId: manifest.id, officeName: manifest.name }
    if (opts.printReady) process.stdout.write(`VARDEL_HOST_SERVICES_READY ${JSON.stringify(ready)}\n`)
    else console.error(`serving ${webRoot} on http://127.0.0.1:${httpPort}/ (sync on ${wsPort})`)
  })
})

function stop() {
  for (const ws of wss.clients) ws.terminate()
  wss.close()
  http.closeAllConnections?.()
  http.close(() => process.exit(0))
  setTimeout(() => process.exit(0), 2000).unref()
}
process.on('SIGTERM', stop)
process.on('SIGINT', stop)
