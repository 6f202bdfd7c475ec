// Writes records onto a board the way any device does: a Yjs client over the sync socket. Lets
// the cabinet's tests give the host real boards to count, without driving the board page.
import * as decoding from 'lib0/decoding'
import * as encoding from 'lib0/encoding'
import WebSocket from 'ws'
import * as syncProtocol from 'y-protocols/sync'
import * as Y from 'yjs'

const MESSAGE_SYNC = 0

function frame(write) {
  const e = encoding.createEncoder()
  encoding.writeVarUint(e, MESSAGE_SYNC)
  write(e)
  return encoding.toUint8Array(e)
}

/**
 * Joins the board's room, waits until it holds the host's state, runs `edit(doc, Y)` and gives
 * the connection time to deliver the update before it closes.
 */
export async function editBoard({ wsPort, officeId, boardId, edit }) {
  const doc = new Y.Doc()
  const socket = new WebSocket(`ws://127.0.0.1:${wsPort}/office:${officeId}/board:${boardId}`)
  socket.binaryType = 'arraybuffer'
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the board did not sync')), 10000)
    socket.on('error', reject)
    socket.on('open', () => socket.send(frame((e) => syncProtocol.writeSyncStep1(e, doc))))
    socket.on('message', (data) => {
      const d = decoding.createDecoder(new Uint8Array(data))
      if (decoding.readVarUint(d) !== MESSAGE_SYNC) return
      const reply = encoding.createEncoder()
      encoding.writeVarUint(reply, MESSAGE_SYNC)
      const kind = syncProtocol.readSyncMessage(d, reply, doc, 'host')
      if (encoding.length(reply) > 1) socket.send(encoding.toUint8Array(reply))
      if (kind === syncProtocol.messageYjsSyncStep2) {
        clearTimeout(timer)
        resolve()
      }
    })
  })
  doc.on('update', (update, origin) => {
    if (origin !== 'host') socket.send(frame((e) => syncProtocol.writeUpdate(e, update)))
  })
  doc.transact(() => edit(doc, Y))
  await new Promise((r) => setTimeout(r, 300))
  socket.close()
}

/** A record as the board's schema keeps it: a shared map of its fields. */
export function record(Y, fields) {
  const now = Date.now()
  return new Y.Map(Object.entries({ x: 0, y: 0, width: 200, height: 120, createdAt: now, updatedAt: now, ...fields }))
}
