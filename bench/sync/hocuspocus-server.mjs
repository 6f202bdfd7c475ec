// Hocuspocus on loopback, with its defaults and no extension. Its own Server class passes
// `address` where Node's listen() wants `host`, so it would listen on every interface; this
// wires the same pieces (the Hocuspocus instance behind a ws server on an HTTP upgrade) to a
// listener on 127.0.0.1 instead.
//
//   node hocuspocus-server.mjs PORT
import http from 'node:http'
import { WebSocketServer } from 'ws'
import { Hocuspocus } from '@hocuspocus/server'

const port = Number(process.argv[2])
const hocuspocus = new Hocuspocus({ quiet: true })
const wss = new WebSocketServer({ noServer: true })
wss.on('connection', (ws, request) => {
  ws.on('error', () => {})
  hocuspocus.handleConnection(ws, request)
})
const server = http.createServer((_req, res) => { res.writeHead(200); res.end('ok') })
server.on('upgrade', (request, socket, head) => {
  wss.handleUpgrade(request, socket, head, (ws) => wss.emit('connection', ws, request))
})
server.listen(port, '127.0.0.1', () => console.log(`READY ${server.address().port}`))
for (const s of ['SIGINT', 'SIGTERM']) process.on(s, () => process.exit(0))
