// Runs the same editing-trace work with the C++ core (ydoc_bench) and with yjs under Node, in
// one run, and prints each figure with the ratio.
//
//   node bench/ydoc/run.mjs --bench PATH/ydoc_bench [--trace automerge-paper]
//
// yjs comes from tests/interop-yjs/node_modules (npm ci there first). Trace positions are used
// as text indexes (UTF-16 units), exact for the ASCII traces.
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import zlib from 'node:zlib'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const args = process.argv.slice(2)
const opt = (n, d) => { const i = args.indexOf(n); return i >= 0 ? args[i + 1] : d }
const bench = opt('--bench')
const traceName = opt('--trace', 'automerge-paper')
const dataDir = opt('--data', path.resolve(here, '../../../shared/bench-data'))
const yjsPath = path.resolve(here, '../../tests/interop-yjs/node_modules/yjs/dist/yjs.mjs')
if (!bench || !fs.existsSync(yjsPath)) {
  console.error('need --bench PATH and yjs installed (npm ci in tests/interop-yjs)')
  process.exit(2)
}
const Y = await import(yjsPath)
const trace = JSON.parse(zlib.gunzipSync(fs.readFileSync(path.join(dataDir, traceName + '.json.gz'))))
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'ydoc-bench-'))

// Binary trace for the C++ side.
const parts = []
const u32 = v => { const b = Buffer.alloc(4); b.writeUInt32LE(v); parts.push(b) }
u32(trace.txns.length)
for (const t of trace.txns) {
  u32(t.patches.length)
  for (const [pos, del, ins] of t.patches) {
    const b = Buffer.from(ins, 'utf8')
    u32(pos); u32(del); u32(b.length); parts.push(b)
  }
}
fs.writeFileSync(path.join(tmp, 'trace.bin'), Buffer.concat(parts))

const run = (...a) => execFileSync(bench, a, { encoding: 'utf8', maxBuffer: 1 << 26 })
  .trim().split('\n').map(l => JSON.parse(l)).reduce((o, x) => { o[x.step] = x; return o }, {})
const cpp = run('trace', path.join(tmp, 'trace.bin'), tmp)
const cppMem = run('load', path.join(tmp, 'cpp-snapshot.bin')).memory

// The same work with yjs.
const now = () => performance.now()
let t0 = now()
const doc = new Y.Doc()
doc.clientID = 1
const text = doc.getText('text')
const updates = []
doc.on('update', u => updates.push(u))
for (const t of trace.txns) {
  doc.transact(() => {
    for (const [pos, del, ins] of t.patches) {
      if (del) text.delete(pos, del)
      if (ins) text.insert(pos, ins)
    }
  })
}
const jsType = now() - t0
const finalText = text.toString()
t0 = now()
const replayed = new Y.Doc()
for (const u of updates) Y.applyUpdate(replayed, u)
const jsReplay = now() - t0
t0 = now()
const snapshot = Y.encodeStateAsUpdate(replayed)
const jsEncode = now() - t0
t0 = now()
const loaded = new Y.Doc()
Y.applyUpdate(loaded, snapshot)
const jsLoad = now() - t0
const ok = loaded.getText('text').toString() === finalText && finalText === trace.endContent

// Node heap of the loaded document, in a fresh process so nothing else is on the heap.
fs.writeFileSync(path.join(tmp, 'js-snapshot.bin'), snapshot)
const memScript = `
import * as Y from ${JSON.stringify(yjsPath)}
import fs from 'node:fs'
const snap = fs.readFileSync(${JSON.stringify(path.join(tmp, 'js-snapshot.bin'))})
global.gc(); const before = process.memoryUsage()
const d = new Y.Doc(); Y.applyUpdate(d, new Uint8Array(snap))
global.gc(); const after = process.memoryUsage()
console.log(JSON.stringify({ heap_kib: (after.heapUsed - before.heapUsed) / 1024, rss_kib: after.rss / 1024, length: d.getText('text').length }))
`
fs.writeFileSync(path.join(tmp, 'mem.mjs'), memScript)
const jsMem = JSON.parse(execFileSync(process.execPath, ['--expose-gc', path.join(tmp, 'mem.mjs')], { encoding: 'utf8' }))

const cppFinal = fs.readFileSync(path.join(tmp, 'cpp-final.txt'), 'utf8')
const sameSnapshot = Buffer.compare(fs.readFileSync(path.join(tmp, 'cpp-snapshot.bin')), Buffer.from(snapshot)) === 0
const row = (name, c, j) => console.log(`${name.padEnd(34)} C++ ${c.toFixed(1).padStart(9)} ms   yjs ${j.toFixed(1).padStart(9)} ms   yjs/C++ ${(j / c).toFixed(2)}x`)
console.log(`trace ${traceName}: ${trace.txns.length} transactions, final length ${finalText.length}`)
console.log(`results agree with endContent: C++ ${cppFinal === trace.endContent}, yjs ${ok}; snapshots byte-identical: ${sameSnapshot}`)
row('1. type locally (1 txn per patch)', cpp.type.ms, jsType)
row(`2. replay ${updates.length} updates`, cpp.replay.ms, jsReplay)
row('3a. encode full state', cpp.encode.ms, jsEncode)
row('3b. load snapshot', cpp.load.ms, jsLoad)
console.log(`4. loaded document memory: C++ heap ${cppMem.heap_kib} KiB, RSS growth ${cppMem.rss_delta_kib} KiB (${cppMem.trimmed_rss_delta_kib} KiB after malloc_trim; process peak RSS ${cppMem.peak_rss_kib} KiB); ` +
  `Node heap ${jsMem.heap_kib.toFixed(0)} KiB (process RSS ${jsMem.rss_kib.toFixed(0)} KiB); ` +
  `C++ heap / Node heap ${(cppMem.heap_kib / jsMem.heap_kib).toFixed(2)}, C++ RSS growth / Node heap ${(cppMem.rss_delta_kib / jsMem.heap_kib).toFixed(2)} (trimmed ${(cppMem.trimmed_rss_delta_kib / jsMem.heap_kib).toFixed(2)})`)
if (!process.env.KEEP) fs.rmSync(tmp, { recursive: true, force: true }); else console.log(tmp)
