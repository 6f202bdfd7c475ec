// Differential test driver: random concurrent editing with the real yjs package, replayed
// into the C++ core through the ydoc_interop tool, and checked against yjs.
//
//   node run.mjs --tool PATH [--seeds N] [--first S] [--long]
//
// Fixed seeds by default (CI); --long runs many more seeds with bigger scenarios.
// YDOC_DEBUG=1 prints failure details in full; YDOC_STRICT=1 also holds local edits of formatted
// text to yjs's bytes (they may legitimately differ, see the note at the local-edit checks).
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
if (!fs.existsSync(path.join(here, 'node_modules', 'yjs'))) {
  console.log('node_modules missing: running npm ci in', here)
  try {
    execFileSync('npm', ['ci', '--no-audit', '--no-fund'], { cwd: here, stdio: 'inherit' })
  } catch (e) {
    console.error('npm ci failed; run it by hand in tests/interop-yjs')
    process.exit(1)
  }
}
const Y = await import('yjs')
// yjs deletes redundant formatting marks after remote text changes, as new local edits of the
// receiving document. The C++ core does not (a host must not invent edits), so the JS documents
// that stand in for it here must not either: with the clean-up each JS mirror would hold
// deletions that no update carries. Text observers are not used by these tests.
Y.Text.prototype._callObserver = function (transaction, parentSubs) {
  Y.AbstractType.prototype._callObserver.call(this, transaction, parentSubs)
}

const args = process.argv.slice(2)
const opt = (name, dflt) => {
  const i = args.indexOf(name)
  return i >= 0 ? args[i + 1] : dflt
}
const tool = opt('--tool')
if (!tool) {
  console.error('--tool PATH is required')
  process.exit(2)
}
const long = args.includes('--long')
const seeds = Number(opt('--seeds', long ? 300 : 40))
const first = Number(opt('--first', 1))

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

const ROOTS = [
  { name: 'map', kind: 'map' },
  { name: 'arr', kind: 'array' },
  { name: 'text', kind: 'text' },
  { name: 'xml', kind: 'xml' }
]

function typedRoots (doc) {
  return {
    map: doc.getMap('map'),
    arr: doc.getArray('arr'),
    text: doc.getText('text'),
    xml: doc.getXmlFragment('xml')
  }
}

function snapshot (doc) {
  const r = typedRoots(doc)
  return {
    map: r.map.toJSON(),
    arr: r.arr.toJSON(),
    text: { string: r.text.toString(), delta: r.text.toDelta().map(op => plainOp(op)) },
    xml: r.xml.toString()
  }
}

function plainOp (op) {
  const o = { insert: op.insert instanceof Y.AbstractType ? op.insert.toJSON() : op.insert }
  if (op.attributes) o.attributes = op.attributes
  return o
}

// Deep equality on JSON-like values, key order ignored.
function norm (v) {
  return JSON.parse(JSON.stringify(v, (k, x) => {
    if (x && typeof x === 'object' && !Array.isArray(x)) {
      return Object.keys(x).sort().reduce((o, key) => { o[key] = x[key]; return o }, {})
    }
    return x
  }))
}
const same = (a, b) => JSON.stringify(norm(a)) === JSON.stringify(norm(b))

const b64 = u => Buffer.from(u).toString('base64')
const unb64 = s => new Uint8Array(Buffer.from(s, 'base64'))

const WORDS = ['a', 'bc', 'def', 'ü', '😀x', 'ghij', ' ', '\n', 'Zz', '€']
const pick = (r, arr) => arr[Math.floor(r() * arr.length)]
const int = (r, n) => Math.floor(r() * n)

function randomValue (r) {
  switch (int(r, 8)) {
    case 0: return int(r, 1000) - 500
    case 1: return r() * 100
    case 2: return pick(r, WORDS)
    case 3: return r() < 0.5
    case 4: return null
    case 5: return [int(r, 10), pick(r, WORDS)]
    case 6: return { k: pick(r, WORDS), n: int(r, 5) }
    default: return new Uint8Array([int(r, 256), int(r, 256)])
  }
}

const ATTRS = [{ bold: true }, { italic: true }, { bold: null }, { link: { href: 'x' } }, { color: '#f00' }, { italic: null }]

let plain = false  // scenarios without text formatting, where local text edits must match yjs byte for byte

function randomEdit (r, doc) {
  const t = typedRoots(doc)
  const op = int(r, 12)
  if (op < 3) {
    const key = 'k' + int(r, 6)
    const c = int(r, 10)
    if (c < 6) t.map.set(key, randomValue(r))
    else if (c < 7) t.map.delete(key)
    else if (c < 8) { const m = new Y.Map(); t.map.set(key, m); m.set('x', randomValue(r)) } else if (c < 9) { const a = new Y.Array(); t.map.set(key, a); a.insert(0, [randomValue(r), randomValue(r)]) } else {
      const v = t.map.get(key)
      if (v instanceof Y.Map) v.set('y' + int(r, 3), randomValue(r))
      else if (v instanceof Y.Array) v.insert(int(r, v.length + 1), [randomValue(r)])
      else t.map.set(key, new Y.Text('t' + int(r, 9)))
    }
  } else if (op < 5) {
    const a = t.arr
    const c = int(r, 10)
    if (c < 5 || a.length === 0) a.insert(int(r, a.length + 1), Array.from({ length: 1 + int(r, 3) }, () => randomValue(r)))
    else if (c < 8) { const i = int(r, a.length); a.delete(i, Math.min(a.length - i, 1 + int(r, 3))) } else if (c < 9) { const m = new Y.Map(); a.insert(int(r, a.length + 1), [m]); m.set('q', randomValue(r)) } else a.push([randomValue(r)])
  } else if (op < 9) {
    const tx = t.text
    const c = int(r, 10)
    if (c < 5 || tx.length === 0) {
      const attrs = !plain && r() < 0.3 ? pick(r, ATTRS) : undefined
      tx.insert(int(r, tx.length + 1), pick(r, WORDS), attrs)
    } else if (c < 8) { const i = int(r, tx.length); tx.delete(i, Math.min(tx.length - i, 1 + int(r, 4))) } else if (c < 9 && !plain) { const i = int(r, tx.length); tx.format(i, Math.min(tx.length - i, 1 + int(r, 5)), pick(r, ATTRS)) } else tx.insertEmbed(int(r, tx.length + 1), { image: pick(r, WORDS) }, !plain && r() < 0.5 ? { bold: true } : undefined)
  } else {
    const x = t.xml
    const c = int(r, 10)
    if (c < 3 || x.length === 0) {
      const el = new Y.XmlElement(pick(r, ['paragraph', 'heading', 'bulletList', 'hardBreak']))
      x.insert(int(r, x.length + 1), [el])
      el.setAttribute('level', String(int(r, 3)))
      const tx = new Y.XmlText()
      el.insert(0, [tx])
      tx.insert(0, pick(r, WORDS), !plain && r() < 0.4 ? pick(r, ATTRS) : undefined)
    } else if (c < 5) {
      const tx = new Y.XmlText()
      x.insert(int(r, x.length + 1), [tx])
      tx.insert(0, pick(r, WORDS) + pick(r, WORDS))
      if (!plain && r() < 0.5) tx.format(0, 1, { bold: true })
    } else if (c < 7) {
      const i = int(r, x.length)
      x.delete(i, 1)
    } else {
      const child = x.get(int(r, x.length))
      if (child instanceof Y.XmlElement) {
        if (r() < 0.5) child.setAttribute('a' + int(r, 3), pick(r, WORDS))
        else {
          const inner = child.get(0)
          if (inner instanceof Y.XmlText) inner.insert(int(r, inner.length + 1), pick(r, WORDS), !plain && r() < 0.3 ? { italic: true } : undefined)
          else child.insert(0, [new Y.XmlElement('span')])
        }
      } else if (child instanceof Y.XmlText) {
        if (child.length > 0 && r() < 0.5) child.delete(int(r, child.length), 1)
        else child.insert(int(r, child.length + 1), pick(r, WORDS))
      }
    }
  }
}

const toJob = v => v instanceof Uint8Array ? { $bytes: Array.from(v) } : v
const fromJob = v => v && v.$bytes ? new Uint8Array(v.$bytes) : v
const ALL_LOCAL_ATTRS = [null, { bold: true }, { italic: true, bold: null }, { link: { href: 'y' } }]
let LOCAL_ATTRS = ALL_LOCAL_ATTRS

// One local edit on `doc`, returned as a descriptor the C++ tool replays.
function localEdit (r, doc) {
  const t = typedRoots(doc)
  const c = int(r, 11)
  let op
  if (c === 0) op = { op: 'mapSet', key: 'l' + int(r, 4), value: toJob(randomValue(r)) }
  else if (c === 1) op = { op: 'mapDelete', key: pick(r, [...t.map.keys(), 'none']) }
  else if (c === 2) op = { op: 'mapSetMap', key: 'm' + int(r, 3), entries: { a: int(r, 9), b: pick(r, WORDS) } }
  else if (c === 3) op = { op: 'arrInsert', index: int(r, t.arr.length + 1), values: [randomValue(r), randomValue(r), randomValue(r)].map(toJob) }
  else if (c === 4 && t.arr.length > 0) { const i = int(r, t.arr.length); op = { op: 'arrDelete', index: i, len: Math.min(t.arr.length - i, 1 + int(r, 3)) } } else if (c === 5) op = { op: 'arrInsertMap', index: int(r, t.arr.length + 1), entries: { z: pick(r, WORDS) } }
  else if (c === 6) op = { op: 'textInsert', index: int(r, t.text.length + 1), str: pick(r, WORDS) + pick(r, WORDS), attrs: pick(r, LOCAL_ATTRS) }
  else if (c === 7 && t.text.length > 0) { const i = int(r, t.text.length); op = { op: 'textDelete', index: i, len: Math.min(t.text.length - i, 1 + int(r, 4)) } } else if (c === 8 && t.text.length > 0 && !plain) { const i = int(r, t.text.length); op = { op: 'textFormat', index: i, len: Math.min(t.text.length - i, 1 + int(r, 4)), attrs: pick(r, LOCAL_ATTRS.slice(1)) } } else if (c === 9) op = { op: 'xmlInsert', index: int(r, t.xml.length + 1), name: pick(r, ['paragraph', 'heading']), attrs: { level: String(int(r, 3)) }, str: pick(r, WORDS) }
  else if (c === 10 && t.xml.length > 0) op = { op: 'xmlDelete', index: int(r, t.xml.length), len: 1 }
  else op = { op: 'textEmbed', index: int(r, t.text.length + 1), embed: { image: pick(r, WORDS) }, attrs: pick(r, LOCAL_ATTRS) }
  // yjs may add keys to the attributes object it is given; hand it a copy.
  const attrs = op.attrs ? JSON.parse(JSON.stringify(op.attrs)) : undefined
  switch (op.op) {
    case 'mapSet': t.map.set(op.key, fromJob(op.value)); break
    case 'mapDelete': t.map.delete(op.key); break
    case 'mapSetMap': doc.transact(() => { const m = new Y.Map(); t.map.set(op.key, m); for (const k in op.entries) m.set(k, op.entries[k]) }); break
    case 'arrInsert': t.arr.insert(op.index, op.values.map(fromJob)); break
    case 'arrDelete': t.arr.delete(op.index, op.len); break
    case 'arrInsertMap': doc.transact(() => { const m = new Y.Map(); t.arr.insert(op.index, [m]); for (const k in op.entries) m.set(k, op.entries[k]) }); break
    case 'textInsert': t.text.insert(op.index, op.str, attrs); break
    case 'textDelete': t.text.delete(op.index, op.len); break
    case 'textFormat': t.text.format(op.index, op.len, attrs); break
    case 'textEmbed': t.text.insertEmbed(op.index, op.embed, attrs); break
    case 'xmlInsert': doc.transact(() => {
      const el = new Y.XmlElement(op.name)
      t.xml.insert(op.index, [el])
      for (const k in op.attrs) el.setAttribute(k, op.attrs[k])
      const tx = new Y.XmlText()
      el.insert(0, [tx])
      tx.insert(0, op.str)
    }); break
    case 'xmlDelete': t.xml.delete(op.index, op.len); break
  }
  return op
}

function scenario (seed) {
  const r = rng(seed)
  plain = seed % 2 === 0
  LOCAL_ATTRS = plain ? [null] : ALL_LOCAL_ATTRS
  const nDocs = 2 + int(r, 3)
  const docs = []
  const updates = []
  for (let i = 0; i < nDocs; i++) {
    const d = new Y.Doc()
    d.clientID = 1000 + i * 17 + int(r, 5)
    d.on('update', (u, origin) => { if (origin !== 'sync') updates.push(u) })
    docs.push(d)
  }
  const rounds = (long ? 60 : 25) + int(r, 20)
  for (let k = 0; k < rounds; k++) {
    const d = docs[int(r, nDocs)]
    const n = 1 + int(r, 3)
    if (r() < 0.3) d.transact(() => { for (let j = 0; j < n; j++) randomEdit(r, d) })
    else for (let j = 0; j < n; j++) randomEdit(r, d)
    // Occasional sync between two docs; the last doc stays offline until the end.
    if (r() < 0.35) {
      const a = docs[int(r, nDocs - 1)]
      const b = docs[int(r, nDocs - 1)]
      if (a !== b) {
        Y.applyUpdate(b, Y.encodeStateAsUpdate(a, Y.encodeStateVector(b)), 'sync')
        Y.applyUpdate(a, Y.encodeStateAsUpdate(b, Y.encodeStateVector(a)), 'sync')
      }
    }
  }
  return { r, docs, updates }
}

function shuffle (r, arr) {
  const a = arr.slice()
  for (let i = a.length - 1; i > 0; i--) {
    const j = int(r, i + 1)
    ;[a[i], a[j]] = [a[j], a[i]]
  }
  return a
}

let failures = 0
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'ydoc-interop-'))

function fail (seed, what, detail) {
  failures++
  console.error(`seed ${seed}: ${what}`)
  if (detail !== undefined) console.error(typeof detail === 'string' ? detail : JSON.stringify(detail).slice(0, process.env.YDOC_DEBUG ? 1e9 : 2000))
}

for (let seed = first; seed < first + seeds; seed++) {
  const { r, updates } = scenario(seed)
  const reference = new Y.Doc()
  for (const u of updates) Y.applyUpdate(reference, u)
  // Feeding plan: shuffled, in batches of random size (size 1 = one by one), a few duplicates.
  let order = shuffle(r, updates)
  if (r() < 0.5) order = order.concat(shuffle(r, updates).slice(0, 3))
  const steps = []
  const mode = seed % 3
  for (let i = 0; i < order.length;) {
    const n = mode === 0 ? 1 : mode === 1 ? 1 + int(r, 6) : Math.max(1, Math.floor(order.length / 3))
    steps.push(order.slice(i, i + n))
    i += n
  }
  // Lagging docs: a random prefix of the updates in original order, and an empty doc.
  const lagging = []
  const lagDocs = []
  for (const cut of [0, int(r, updates.length), int(r, updates.length)]) {
    const d = new Y.Doc()
    for (const u of updates.slice(0, cut)) Y.applyUpdate(d, u)
    lagDocs.push(d)
    lagging.push(b64(Y.encodeStateVector(d)))
  }
  // Local edits for the C++ side, generated against a JS twin that has the same client id and
  // the same replayed state: the C++ update of each edit must equal the twin's byte for byte.
  const twin = new Y.Doc()
  twin.clientID = 424242 + seed
  for (const u of order) Y.applyUpdate(twin, u)
  const twinUpdates = []
  twin.on('update', u => twinUpdates.push(b64(u)))
  const ops = []
  for (let k = 0; k < 12; k++) {
    const before = twinUpdates.length
    const op = localEdit(r, twin)
    ops.push(op)
    twinUpdates.splice(before, twinUpdates.length - before, twinUpdates.slice(before))
  }
  const job = { client: 424242 + seed, roots: ROOTS, steps: steps.map(s => s.map(b64)), lagging, ops }
  const jobFile = path.join(tmp, `job-${seed}.json`)
  const outFile = path.join(tmp, `out-${seed}.json`)
  fs.writeFileSync(jobFile, JSON.stringify(job))
  try {
    execFileSync(tool, [jobFile, outFile], { stdio: ['ignore', 'inherit', 'inherit'] })
  } catch (e) {
    fail(seed, 'tool crashed or failed: ' + e.message)
    continue
  }
  const out = JSON.parse(fs.readFileSync(outFile, 'utf8'))
  // Mirror: a JS doc fed exactly the same steps; follower: a JS doc fed only the C++ observer
  // updates.
  const mirror = new Y.Doc()
  const follower = new Y.Doc()
  let mirrorUpdates = []
  mirror.on('update', u => mirrorUpdates.push(b64(u)))
  let ok = true
  for (let i = 0; i < steps.length && ok; i++) {
    mirrorUpdates = []
    mirror.transact(() => { for (const u of steps[i]) Y.applyUpdate(mirror, u) })
    const s = out.steps[i]
    if (s.errors.length) { fail(seed, `step ${i}: apply errors`, s.errors); ok = false; break }
    const msv = b64(Y.encodeStateVector(mirror))
    if (s.sv !== msv) { fail(seed, `step ${i}: state vector differs`, { cpp: s.sv, js: msv }); ok = false; break }
    if (s.pendingStructs !== (mirror.store.pendingStructs !== null) || s.pendingDs !== (mirror.store.pendingDs !== null)) {
      fail(seed, `step ${i}: pending flags differ`, { cpp: [s.pendingStructs, s.pendingDs], js: [mirror.store.pendingStructs !== null, mirror.store.pendingDs !== null] })
      ok = false
      break
    }
    const fresh = new Y.Doc()
    Y.applyUpdate(fresh, unb64(s.full))
    const want = snapshot(mirror)
    // Yjs itself does not always rebuild the same document from its own full state while data
    // is pending, so the full state is held to what yjs's own full state gives.
    const jsFresh = new Y.Doc()
    Y.applyUpdate(jsFresh, Y.encodeStateAsUpdate(mirror))
    const wantFull = snapshot(jsFresh)
    if (!same(snapshot(fresh), wantFull)) { fail(seed, `step ${i}: full state applied in JS differs`, { cpp: snapshot(fresh), js: wantFull, cppRoots: s.roots, pending: [s.pendingStructs, s.pendingDs], jsFull: b64(Y.encodeStateAsUpdate(mirror)), cppFull: s.full }); ok = false; break }
    if (!same(s.roots, want)) { fail(seed, `step ${i}: C++ reading differs`, { cpp: s.roots, js: want }); ok = false; break }
    // The full state must carry the pending data too: the fresh doc is then exactly as pending.
    if ((fresh.store.pendingStructs !== null) !== s.pendingStructs) { fail(seed, `step ${i}: full state lost pending structs`); ok = false; break }
    for (const u of s.observed) Y.applyUpdate(follower, unb64(u))
    if (!same(snapshot(follower), want)) { fail(seed, `step ${i}: observer updates do not reproduce the change`, { follower: snapshot(follower), js: want }); ok = false; break }
    // Byte-level agreement with yjs: the full state and the transaction's update.
    if (s.full !== b64(Y.encodeStateAsUpdate(mirror))) { fail(seed, `step ${i}: full state bytes differ from yjs`); ok = false; break }
    if (JSON.stringify(s.observed) !== JSON.stringify(mirrorUpdates)) { fail(seed, `step ${i}: observer update bytes differ from yjs`, { cpp: s.observed, js: mirrorUpdates }); ok = false; break }
    if (s.observed.length > 1) { fail(seed, `step ${i}: observer called ${s.observed.length} times`); ok = false; break }
  }
  if (!ok) continue
  if (out.opErrors.length) fail(seed, 'local edits failed', out.opErrors)
  // Where text carries formatting, yjs places marks by the state of its position cache, so
  // formatted-text edits are held to convergence (their updates rebuild the C++ result in JS)
  // and every other edit to yjs's exact bytes.
  const replica = new Y.Doc()
  for (const u of order) Y.applyUpdate(replica, u)
  let strict = true
  for (let k = 0; k < ops.length; k++) {
    for (const u of out.opUpdates[k]) Y.applyUpdate(replica, unb64(u))
    if (!plain && ops[k].op.startsWith('text') && !process.env.YDOC_STRICT) strict = false
    if (strict && JSON.stringify(out.opUpdates[k]) !== JSON.stringify(twinUpdates[k])) {
      fail(seed, `local edit ${k} (${ops[k].op}) gives other bytes than yjs`, { op: ops[k], cpp: out.opUpdates[k], js: twinUpdates[k] })
      break
    }
  }
  // yjs replaces a surrogate pair split by a local edit with two U+FFFD without sending that
  // change, so its own updates do not always rebuild its document; hold C++ to the same only
  // where yjs's updates rebuild yjs's document.
  const twinReplica = new Y.Doc()
  for (const u of order) Y.applyUpdate(twinReplica, u)
  for (const us of twinUpdates) for (const u of us) Y.applyUpdate(twinReplica, unb64(u))
  const jsRebuilds = same(snapshot(twinReplica), snapshot(twin))
  if (jsRebuilds && !same(snapshot(replica), out.afterOps)) fail(seed, 'local edit updates do not rebuild the C++ document in yjs', { cpp: out.afterOps, js: snapshot(replica) })
  if (strict && !same(out.afterOps, snapshot(twin))) fail(seed, 'document after local edits differs', { cpp: out.afterOps, js: snapshot(twin) })
  const refSv = b64(Y.encodeStateVector(reference))
  const last = out.steps[out.steps.length - 1]
  if (last.sv !== refSv) fail(seed, 'final state vector differs from the reference')
  if (!same(out.roots, snapshot(reference))) fail(seed, 'final document differs from the reference', { cpp: out.roots, js: snapshot(reference) })
  for (let i = 0; i < lagDocs.length; i++) {
    if (out.diffs[i] === 'ERROR') { fail(seed, `diff ${i} failed`); continue }
    // Byte equality holds against the doc that applied the same steps (the order of
    // application decides how items were split).
    if (out.diffs[i] !== b64(Y.encodeStateAsUpdate(mirror, unb64(lagging[i])))) fail(seed, `diff ${i}: bytes differ from yjs`)
    Y.applyUpdate(lagDocs[i], unb64(out.diffs[i]))
    if (!same(snapshot(lagDocs[i]), snapshot(reference))) fail(seed, `diff ${i} does not bring the lagging doc level`)
    if (b64(Y.encodeStateVector(lagDocs[i])) !== refSv) fail(seed, `diff ${i}: state vector not level`)
  }
}
// Malformed and crafted updates: yjs and the core both refuse, or both take them the same way.
// Where yjs takes an update in but then holds a document that it cannot read back from its own
// full state, the core refuses it (a host must never keep or pass on such a document).
{
  const structs = (...list) => Uint8Array.from([1, list.length, 77, 0, ...list.flat(), 0])
  const item = [0x04, 1, 4, ...Buffer.from('text'), 3, 0x61, 0x62, 0x63]
  const cases = [
    ['GC of length 0 after an item', structs(item, [0x00, 0])],
    ['deleted content of length 0', structs(item, [0x81, 77, 2, 0])],
    ['deleted content of length 0 first', structs([0x01, 1, 4, ...Buffer.from('text'), 0], item)],
    ['GC of length 0 alone', structs([0x00, 0])],
    ['Skip of length 0', structs(item, [10, 0])],
    ['unknown content ref', structs([0x0b, 1, 4, ...Buffer.from('text'), 0])],
    ['origin after the item', structs([0x84, 77, 9, 1, 0x61])]
  ]
  const r = rng(2424)
  const src = new Y.Doc()
  src.clientID = 5
  const real = []
  src.on('update', u => real.push(u))
  for (let i = 0; i < 12; i++) {
    src.getText('text').insert(Math.floor(r() * (src.getText('text').length + 1)), 'ab'.repeat(1 + (i % 3)))
    if (i % 4 === 3) src.getText('text').delete(0, 1)
    src.getMap('map').set('k' + (i % 3), i)
  }
  for (let i = 0; i < 60; i++) {
    const u = Array.from(real[Math.floor(r() * real.length)])
    const at = Math.floor(r() * u.length)
    const kind = Math.floor(r() * 3)
    if (kind === 0) u[at] = Math.floor(r() * 256)
    else if (kind === 1) u.splice(at, 1)
    else u.length = Math.max(1, at)
    cases.push([`mutated update ${i}`, Uint8Array.from(u)])
  }
  let stricter = 0
  for (const [name, update] of cases) {
    const d = new Y.Doc()
    let js = 'ok'
    try {
      Y.applyUpdate(d, update)
      const again = new Y.Doc()
      Y.applyUpdate(again, Y.encodeStateAsUpdate(d))
      if (b64(Y.encodeStateVector(again)) !== b64(Y.encodeStateVector(d))) js = 'unreadable'
    } catch (e) {
      js = e.message.includes('Unexpected') || !d.store.clients.size ? 'refused' : 'unreadable'
      // yjs threw half-way: whether what it kept reads back decides as above.
      try {
        const again = new Y.Doc()
        Y.applyUpdate(again, Y.encodeStateAsUpdate(d))
      } catch (e2) { js = 'unreadable' }
    }
    const jobFile = path.join(tmp, 'malformed.json')
    const outFile = path.join(tmp, 'malformed-out.json')
    fs.writeFileSync(jobFile, JSON.stringify({ client: 1, roots: ROOTS, steps: [[b64(update)]], lagging: [], ops: [] }))
    try {
      execFileSync(tool, [jobFile, outFile], { stdio: ['ignore', 'inherit', 'inherit'] })
    } catch (e) {
      fail(0, `${name}: tool crashed or failed: ${e.message}`)
      continue
    }
    const out = JSON.parse(fs.readFileSync(outFile, 'utf8')).steps[0]
    const cppRefused = out.errors.length > 0
    if (js === 'unreadable' && !cppRefused) fail(0, `${name}: yjs cannot read back what this leaves, the core took it`)
    if (js === 'refused' && !cppRefused && !out.pendingStructs) fail(0, `${name}: yjs refuses it, the core took it`)
    if (js === 'ok' && !cppRefused && out.full !== b64(Y.encodeStateAsUpdate(d))) fail(0, `${name}: both take it, with other results`)
    if (js === 'ok' && cppRefused) stricter++
  }
  if (process.env.YDOC_DEBUG) console.log(`malformed inputs: ${cases.length}, the core stricter than yjs on ${stricter}`)
}

fs.rmSync(tmp, { recursive: true, force: true })
if (failures) {
  console.error(`${failures} failure(s)`)
  process.exit(1)
}
console.log(`ydoc interop: ${seeds} seeds passed`)
