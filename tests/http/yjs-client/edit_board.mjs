// Edits one board through the host's sync port the way the page does: a Yjs document, the sync
// protocol (step 1, step 2, updates) over a WebSocket, records put into the board's maps.
//
//   node edit_board.mjs <syncPort> <roomName> <recordsJson>
//
// <recordsJson> is {"objects": {key: record, ...}, "connections": {key: value, ...}}. Prints
// "SENT" once every update is written to the socket, then stops reading from the socket (a peer
// that has gone quiet) and keeps the connection open until its standard input closes.
import net from 'node:net';
import crypto from 'node:crypto';
import * as Y from 'yjs';
import * as encoding from 'lib0/encoding';
import * as decoding from 'lib0/decoding';

const [port, room, recordsText] = process.argv.slice(2);
const records = JSON.parse(recordsText);
const doc = new Y.Doc();

function frame(payload) {
  // Client frames are masked (RFC 6455 section 5.3).
  const mask = crypto.randomBytes(4);
  const len = payload.length;
  const head = len < 126 ? Buffer.from([0x82, 0x80 | len])
      : len < 65536 ? Buffer.from([0x82, 0x80 | 126, len >> 8, len & 255])
      : (() => { const b = Buffer.alloc(10); b[0] = 0x82; b[1] = 0x80 | 127; b.writeBigUInt64BE(BigInt(len), 2); return b; })();
  const body = Buffer.from(payload);
  for (let i = 0; i < body.length; i++) body[i] ^= mask[i % 4];
  return Buffer.concat([head, mask, body]);
}

function syncMessage(kind, bytes) {
  const e = encoding.createEncoder();
  encoding.writeVarUint(e, 0);  // sync
  encoding.writeVarUint(e, kind);
  encoding.writeVarUint8Array(e, bytes);
  return encoding.toUint8Array(e);
}

const socket = net.connect(Number(port), '127.0.0.1');
let upgraded = false;
let pending = Buffer.alloc(0);

socket.on('connect', () => {
  const key = crypto.randomBytes(16).toString('base64');
  socket.write(`GET /${room} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\n` +
               `Connection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
});

function onMessage(data) {
  const d = decoding.createDecoder(data);
  if (decoding.readVarUint(d) !== 0) return;  // awareness and the rest: not needed here
  const kind = decoding.readVarUint(d);
  const payload = decoding.readVarUint8Array(d);
  if (kind === 0) socket.write(frame(syncMessage(1, Y.encodeStateAsUpdate(doc, payload))));
  else Y.applyUpdate(doc, payload, 'remote');
}

function edit() {
  doc.on('update', (update, origin) => {
    if (origin !== 'remote') socket.write(frame(syncMessage(2, update)));
  });
  doc.transact(() => {
    for (const [name, entries] of Object.entries(records)) {
      const map = doc.getMap(name);
      for (const [k, v] of Object.entries(entries)) map.set(k, v);
    }
  });
  socket.write(Buffer.alloc(0), () => {
    process.stdout.write('SENT\n');
    socket.pause();
  });
}

socket.on('data', (chunk) => {
  pending = Buffer.concat([pending, chunk]);
  if (!upgraded) {
    const end = pending.indexOf('\r\n\r\n');
    if (end < 0) return;
    const head = pending.subarray(0, end).toString();
    if (!head.startsWith('HTTP/1.1 101')) { process.stdout.write(`REFUSED ${head.split('\r\n')[0]}\n`); process.exit(1); }
    upgraded = true;
    pending = pending.subarray(end + 4);
    socket.write(frame(syncMessage(0, Y.encodeStateVector(doc))));
    edit();
  }
  while (pending.length >= 2) {
    const op = pending[0] & 15;
    let len = pending[1] & 127, off = 2;
    if (len === 126) { if (pending.length < 4) return; len = pending.readUInt16BE(2); off = 4; }
    else if (len === 127) { if (pending.length < 10) return; len = Number(pending.readBigUInt64BE(2)); off = 10; }
    if (pending.length < off + len) return;
    const data = pending.subarray(off, off + len);
    pending = pending.subarray(off + len);
    if (op === 2) onMessage(new Uint8Array(data));
  }
});

socket.on('error', () => {});
process.stdin.on('end', () => { socket.destroy(); process.exit(0); });
process.stdin.resume();
