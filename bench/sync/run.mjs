// Relay benchmark: the host's sync server beside @y/websocket-server and Hocuspocus, in one run,
// each started fresh on 127.0.0.1 for every measurement.
//
//   (cd bench/sync && npm ci)
//   node bench/sync/run.mjs --vardel build/release/src/vardel [options]
//
//   --rates 5000,30000      total edits per second, one load run per rate and server
//   --rooms 52 --peers 10   rooms, and peers in each (every peer edits)
//   --warmup 3 --duration 15 --drain 3   seconds: unmeasured start, measured window, wait for
//                           late deliveries after the last edit
//   --workers N             load-generating processes the peers are spread over
//                           (default: cores - 5, at most 10, at least 2)
//   --idle-rooms 1000       rooms opened with one idle peer each for the memory figures (0: none)
//   --evict-wait 150        seconds to wait at most for the host to evict those rooms (it
//                           compacts and evicts a room when its last peer leaves); the Node
//                           servers get a fixed --node-evict-wait (15)
//   --idle-settle 15        seconds the idle rooms stay before their memory is read (it is also
//                           read 3 s after they opened)
//   --servers vardel,y-websocket-server,hocuspocus   (add vardel-before with --vardel-before PATH:
//                           another build of the host, measured in the same run)
//   --lean                  lean generator: peers without a document, which write their inserts
//                           themselves and read the send times off the raw updates they receive,
//                           so that the generator can carry rates far above what real documents
//                           allow; --full-peers (8) of them stay real yjs documents, two in each
//                           of the first rooms, and check that every edit reached them
//   --server-cpus 0-3 --generator-cpus 4-14   pin the server and the generator processes to
//                           those cores (taskset); the host sizes its thread pool to its cores
//   --out bench/sync/results.json   (a Markdown table goes to stdout and beside it as .md)
//
// BENCH_WORKER_PROF=DIR in the environment writes a CPU profile of each generator process there.
// BENCH_MEMORY_PROBE=CMD runs `CMD <server pid> <server> <moment>` just after each RSS reading of
// the memory run (moments: baseline, soon, settled, evicted), e.g. to dump the allocator's heap.
// BENCH_CPU_PROBE=CMD runs `CMD <server pid> <server> <rate>` at the start of each load run's
// measured window, without waiting for it, e.g. to profile the server for a few seconds of it
// (`perf record -p`); the run waits for it before the server is stopped.
//
// Every edit is one small insert into the room's text (its content is the send time); every
// other peer of the room reads the fan-out latency off the insert it receives. Delivered is the
// share of (measured edits x other peers in the room) that arrived by the end of the drain. CPU
// is the server's utime+stime over the measured window (/proc/<pid>/stat), peak RSS its VmHWM.
// The generator's own load (the busiest process's CPU share, its event-loop delay and how late
// edits left against their schedule) is printed beside each run: figures from a saturated
// generator are not the server's.
import { execFileSync, spawn } from 'node:child_process'
import fs from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const argv = process.argv.slice(2)
const opt = (name, dflt) => {
  const i = argv.indexOf(`--${name}`)
  return i >= 0 ? argv[i + 1] : dflt
}
const vardelBin = opt('vardel')
// Another build of the host measured beside it (server name vardel-before), for before/after.
const vardelBeforeBin = opt('vardel-before')
const rates = opt('rates', '5000,30000').split(',').map(Number).filter((r) => r > 0)
const rooms = Number(opt('rooms', 52))
const peersPerRoom = Number(opt('peers', 10))
const warmupS = Number(opt('warmup', 3))
const durationS = Number(opt('duration', 15))
const drainS = Number(opt('drain', 3))
const workerCount = Number(opt('workers', Math.max(2, Math.min(10, os.cpus().length - 5))))
const idleRooms = Number(opt('idle-rooms', 1000))
const evictWaitS = Number(opt('evict-wait', 150))
const nodeEvictWaitS = Number(opt('node-evict-wait', 15))
const idleSettleS = Number(opt('idle-settle', 15))
const servers = opt('servers', 'vardel,y-websocket-server,hocuspocus').split(',')
const lean = argv.includes('--lean')
const fullPeers = lean ? Number(opt('full-peers', 8)) : Infinity
const serverCpus = opt('server-cpus')
const generatorCpus = opt('generator-cpus')
// A command line run under taskset when the run pins that side.
const pinned = (cpus, cmd, args) => (cpus ? ['taskset', ['-c', cpus, cmd, ...args]] : [cmd, args])
const outJson = path.resolve(opt('out', path.join(here, 'results.json')))
if (!vardelBin && servers.includes('vardel')) {
  console.error('usage: node bench/sync/run.mjs --vardel PATH/vardel [--rates 5000,30000] ...')
  process.exit(2)
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
// /proc/<pid>/stat counts CPU time in clock ticks (USER_HZ, 100 on Linux); status counts kB.
const CLK_TCK = 100

function freePort () {
  return new Promise((resolve, reject) => {
    const s = net.createServer()
    s.on('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })
}

function procCpuS (pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8')
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
  return (Number(fields[11]) + Number(fields[12])) / CLK_TCK // utime, stime
}

function procStatusKiB (pid, key) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8')
  const m = new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(status)
  return m ? Number(m[1]) : NaN
}

// --- servers ---

function waitForLine (child, pattern, what, ms = 30_000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what} did not start`)), ms)
    const rl = createInterface({ input: child.stdout })
    rl.on('line', (line) => {
      const m = pattern.exec(line)
      if (m) { clearTimeout(timer); resolve(m) }
    })
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`${what} exited with ${code}`)) })
  })
}

async function httpJson (port, method, urlPath, body) {
  const res = await fetch(`http://127.0.0.1:${port}${urlPath}`, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body ? JSON.stringify(body) : undefined
  })
  if (!res.ok) throw new Error(`${method} ${urlPath}: ${res.status} ${await res.text()}`)
  return res.json()
}

const tmpRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'vardel-sync-bench-'))
// Servers still running when this process ends (a failed run) go with it.
const children = new Set()
process.on('exit', () => {
  for (const c of children) c.kill('SIGKILL')
  fs.rmSync(tmpRoot, { recursive: true, force: true })
})
const track = (child) => { children.add(child); child.once('exit', () => children.delete(child)); return child }
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(130))
// The machine's disk is shared: a server that reserves space per room (as RocksDB does ahead of
// its writes) must not fill it. Below this much free space the run stops.
const MIN_FREE_BYTES = 5 * 2 ** 30
setInterval(() => {
  const st = fs.statfsSync(tmpRoot)
  if (st.bavail * st.bsize < MIN_FREE_BYTES) {
    console.error(`stopping: less than ${MIN_FREE_BYTES / 2 ** 30} GiB free under ${tmpRoot}`)
    process.exit(3)
  }
}, 500).unref()

// A Node server keeps a document per room name and never drops one; rooms need no setup.
function nodeServer (name, child, port) {
  const names = async (n) => Array.from({ length: n }, (_, i) => `board-${i}`)
  return {
    name,
    pid: child.pid,
    url: `ws://127.0.0.1:${port}`,
    roomNames: names,
    idleRoomNames: names,
    evicted: () => NaN,
    stop: () => stopChild(child)
  }
}

// Each start returns { name, pid, url, roomNames(n), evicted(), stop() }.
async function startVardel (name, bin = vardelBin) {
  const dir = fs.mkdtempSync(path.join(tmpRoot, 'host-'))
  const web = path.join(dir, 'web')
  fs.mkdirSync(web)
  fs.writeFileSync(path.join(web, 'index.html'), '<!doctype html><title>bench</title>')
  const child = track(spawn(...pinned(serverCpus, path.resolve(bin), [
    'serve', '--no-mdns', '--office', path.join(dir, 'office'), '--create',
    '--http-port', '0', '--ws-port', '0', '--web-root', web, '--print-ready'
  ]), { stdio: ['ignore', 'pipe', 'pipe'] }))
  let evicted = 0
  const log = fs.createWriteStream(path.join(dir, 'host.log'))
  log.on('error', () => {})
  createInterface({ input: child.stderr }).on('line', (l) => {
    if (l.includes('Evicted idle room')) evicted++
    log.write(l + '\n')
  })
  const m = await waitForLine(child, /^VARDEL_HOST_SERVICES_READY (.*)$/, 'vardel')
  const ready = JSON.parse(m[1])
  const caseFiles = []
  return {
    name,
    pid: child.pid,
    url: `ws://127.0.0.1:${ready.wsPort}`,
    // Boards belong to case files: made first through the HTTP API, as the app does.
    async roomNames (n) {
      while (caseFiles.length < n) {
        const batch = []
        for (let i = caseFiles.length; i < n && batch.length < 32; i++) {
          batch.push(httpJson(ready.httpPort, 'POST', '/api/folders', { name: `Case ${i}`, color: '#3366cc' }))
        }
        for (const f of await Promise.all(batch)) caseFiles.push(f.id)
      }
      return caseFiles.slice(0, n).map((id) => `office:${ready.officeId}/board:${id}`)
    },
    // A board's room opens whether or not its case file exists, and holds the same then. The
    // memory figures use such rooms: making a thousand case files first leaves the HTTP side's
    // freed memory in the process, which the rooms would then reuse unseen.
    idleRoomNames: async (n) => Array.from({ length: n }, (_, i) => `office:${ready.officeId}/board:idle${i}`),
    evicted: () => evicted,
    boardFds: () => countFds(child.pid, '/boards/'),
    // The office goes with its server: rooms' databases add up over a run.
    stop: () => stopChild(child).then(() => fs.rmSync(path.join(dir, 'office'), { recursive: true, force: true }))
  }
}

const starters = {
  vardel: () => startVardel('vardel'),
  'vardel-before': () => startVardel('vardel-before', vardelBeforeBin),
  async 'y-websocket-server' () {
    const port = await freePort()
    const child = track(spawn(...pinned(serverCpus, process.execPath, [path.join(here, 'node_modules/@y/websocket-server/src/server.js')]), {
      env: { ...process.env, HOST: '127.0.0.1', PORT: String(port) },
      stdio: ['ignore', 'pipe', 'inherit']
    }))
    await waitForLine(child, /running at/, 'y-websocket-server')
    return nodeServer('y-websocket-server', child, port)
  },
  async hocuspocus () {
    const port = await freePort()
    const child = track(spawn(...pinned(serverCpus, process.execPath, [path.join(here, 'hocuspocus-server.mjs'), String(port)]), {
      stdio: ['ignore', 'pipe', 'inherit']
    }))
    await waitForLine(child, /^READY/, 'hocuspocus')
    return nodeServer('hocuspocus', child, port)
  }
}

function countFds (pid, part) {
  let n = 0
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try { if (fs.readlinkSync(`/proc/${pid}/fd/${fd}`).includes(part)) n++ } catch {}
  }
  return n
}

function stopChild (child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve()
    const timer = setTimeout(() => child.kill('SIGKILL'), 20_000)
    child.once('exit', () => { clearTimeout(timer); resolve() })
    child.kill('SIGTERM')
  })
}

// --- load generator ---

class Worker {
  constructor () {
    const prof = process.env.BENCH_WORKER_PROF
    const execArgv = prof ? ['--cpu-prof', `--cpu-prof-dir=${prof}`] : []
    this.child = spawn(...pinned(generatorCpus, process.execPath, [...execArgv, path.join(here, 'worker.mjs')]), {
      stdio: ['ignore', 'inherit', 'inherit', 'ipc']
    })
    this.waiting = []
    this.child.on('message', (m) => {
      const w = this.waiting.shift()
      if (!w) return
      if (m.ok) w.resolve(m)
      else w.reject(new Error(m.error))
    })
    this.ready = this.next()
  }

  next () { return new Promise((resolve, reject) => this.waiting.push({ resolve, reject })) }
  call (m) { const p = this.next(); this.child.send(m); return p }
  exit () {
    return new Promise((resolve) => {
      if (this.child.exitCode !== null) return resolve()
      this.child.once('exit', resolve)
      this.child.send({ cmd: 'exit' })
    })
  }
}

async function withWorkers (fn) {
  const workers = Array.from({ length: workerCount }, () => new Worker())
  await Promise.all(workers.map((w) => w.ready))
  try {
    return await fn(workers)
  } finally {
    await Promise.all(workers.map((w) => w.exit()))
  }
}

// Peer j of room i goes to worker (i * peers + j) % workers: every room spreads over workers.
// With the lean generator the full peers are the first two of the first rooms.
function assign (roomNames, perRoom, workers) {
  const lists = workers.map(() => [])
  let n = 0
  let full = 0
  for (const room of roomNames) {
    for (let j = 0; j < perRoom; j++) {
      const isFull = full < fullPeers && (j < 2 || !lean)
      if (isFull) full++
      lists[n++ % workers.length].push({ room, index: j, lean: !isFull })
    }
  }
  return lists
}

// Whether every full peer holds every edit each peer of its room made, and the full peers of
// one room hold the same text.
function convergence (summaries) {
  const byRoom = new Map()
  for (const p of summaries) {
    if (!byRoom.has(p.room)) byRoom.set(p.room, [])
    byRoom.get(p.room).push(p)
  }
  let full = 0
  let complete = 0
  let missing = 0
  let textsDiffer = 0
  for (const list of byRoom.values()) {
    const fulls = list.filter((p) => p.full)
    for (const f of fulls) {
      full++
      let lacks = 0
      for (const p of list) lacks += Math.max(0, p.clock - (f.sv[p.client] || 0))
      if (lacks === 0) complete++
      missing += lacks
    }
    if (fulls.some((f) => f.hash !== fulls[0].hash || f.textLength !== fulls[0].textLength)) textsDiffer++
  }
  return { fullPeers: full, complete, missingChars: missing, roomsWhoseTextsDiffer: textsDiffer }
}

function quantile (values, q) {
  const v = values.filter(Number.isFinite).sort((a, b) => a - b)
  if (!v.length) return NaN
  return v[Math.min(v.length - 1, Math.ceil(v.length * q) - 1)]
}

function percentile (buckets, bucketUs, q) {
  const total = buckets.reduce((s, [, c]) => s + c, 0)
  if (!total) return NaN
  const want = Math.ceil(total * q)
  let seen = 0
  for (const [b, c] of buckets) {
    seen += c
    if (seen >= want) return ((b + 0.5) * bucketUs) / 1000 // ms, bucket middle
  }
  return NaN
}

async function loadRun (serverName, rate) {
  const server = await starters[serverName]()
  try {
    return await withWorkers(async (workers) => {
      const names = await server.roomNames(rooms)
      const lists = assign(names, peersPerRoom, workers)
      await Promise.all(workers.map((w, i) => w.call({ cmd: 'open', server: { kind: server.name, url: server.url }, peers: lists[i] })))
      await sleep(1000)
      const startUs = Number(process.hrtime.bigint() / 1000n) + 500_000
      const cpuAt = {}
      const marks = [
        sleep(500 + warmupS * 1000).then(() => { cpuAt.start = procCpuS(server.pid) }),
        sleep(500 + (warmupS + durationS) * 1000).then(() => { cpuAt.end = procCpuS(server.pid) })
      ]
      const probe = process.env.BENCH_CPU_PROBE
      if (probe) {
        marks.push(sleep(500 + warmupS * 1000).then(() => new Promise((resolve) => {
          spawn(probe, [String(server.pid), server.name, String(rate)], { stdio: 'inherit' })
            .once('exit', resolve).once('error', resolve)
        })))
      }
      const gen = await Promise.all(workers.map((w, i) => w.call({
        cmd: 'run', rate: (rate * lists[i].length) / (rooms * peersPerRoom), startUs, warmupS, durationS
      })))
      await Promise.all(marks)
      await sleep(drainS * 1000)
      const reports = await Promise.all(workers.map((w) => w.call({ cmd: 'report' })))
      const converged = convergence(reports.flatMap((r) => r.peers))
      const syncMs = reports.flatMap((r) => r.syncUs).map((us) => us / 1000)
      const hwm = procStatusKiB(server.pid, 'VmHWM')
      const sentByRoom = {}
      const merged = new Map()
      let received = 0
      let sendLagMaxUs = 0
      let sendLagSumUs = 0
      let sent = 0
      let closed = 0
      for (const r of reports) {
        for (const [room, c] of Object.entries(r.sentByRoom)) sentByRoom[room] = (sentByRoom[room] || 0) + c
        for (const [b, c] of r.buckets) merged.set(b, (merged.get(b) || 0) + c)
        received += r.received
        sent += r.sent
        sendLagSumUs += r.sendLagSumUs
        sendLagMaxUs = Math.max(sendLagMaxUs, r.sendLagMaxUs)
        closed += r.closed
      }
      const expected = Object.values(sentByRoom).reduce((s, c) => s + c * (peersPerRoom - 1), 0)
      const buckets = [...merged.entries()].sort((a, b) => a[0] - b[0])
      const bucketUs = reports[0].bucketUs
      await Promise.all(workers.map((w) => w.call({ cmd: 'close' })))
      return {
        server: server.name,
        rate,
        editsPerSecond: sent / durationS,
        deliveriesPerSecond: received / durationS,
        p50Ms: percentile(buckets, bucketUs, 0.5),
        p99Ms: percentile(buckets, bucketUs, 0.99),
        p999Ms: percentile(buckets, bucketUs, 0.999),
        maxMs: buckets.length ? ((buckets[buckets.length - 1][0] + 1) * bucketUs) / 1000 : NaN,
        delivered: expected ? received / expected : NaN,
        expected,
        received,
        serverCpuS: cpuAt.end - cpuAt.start,
        serverCores: (cpuAt.end - cpuAt.start) / durationS,
        serverCpuUsPerDelivery: received ? ((cpuAt.end - cpuAt.start) * 1e6) / received : NaN,
        firstSyncP50Ms: quantile(syncMs, 0.5),
        firstSyncP99Ms: quantile(syncMs, 0.99),
        firstSyncMaxMs: quantile(syncMs, 1),
        converged,
        lean,
        peakRssMiB: hwm / 1024,
        peersClosed: closed,
        generator: {
          workers: workerCount,
          eluMax: Math.max(...gen.map((g) => g.elu)),
          eluMean: gen.reduce((s, g) => s + g.elu, 0) / gen.length,
          cpuS: gen.reduce((s, g) => s + g.cpuS, 0),
          cpuShareMax: Math.max(...gen.map((g) => g.cpuS)) / durationS,
          loopDelayP99MaxMs: Math.max(...gen.map((g) => g.loopDelayP99Ms)),
          loopDelayMaxMs: Math.max(...gen.map((g) => g.loopDelayMaxMs)),
          sendLagMeanMs: sent ? sendLagSumUs / sent / 1000 : NaN,
          sendLagMaxMs: sendLagMaxUs / 1000
        }
      }
    })
  } finally {
    await server.stop()
  }
}

function probeMemory (server, moment) {
  const cmd = process.env.BENCH_MEMORY_PROBE
  if (cmd) execFileSync(cmd, [String(server.pid), server.name, moment], { stdio: 'inherit' })
}

async function memoryRun (serverName) {
  const server = await starters[serverName]()
  try {
    const names = await server.idleRoomNames(idleRooms)
    await sleep(2000)
    const baseline = procStatusKiB(server.pid, 'VmRSS')
    probeMemory(server, 'baseline')
    return await withWorkers(async (workers) => {
      const open = (roomNames) => {
        const lists = assign(roomNames, 1, workers)
        return Promise.all(workers.map((w, i) => w.call({ cmd: 'open', server: { kind: server.name, url: server.url }, peers: lists[i] })))
      }
      // The first rooms also page in the code every room runs, once per process: the rooms
      // after them show what one more room costs.
      const first = Math.max(1, Math.floor(idleRooms / 10))
      await open(names.slice(0, first))
      await sleep(3000)
      const firstOpen = procStatusKiB(server.pid, 'VmRSS')
      await open(names.slice(first))
      await sleep(3000)
      const openSoon = procStatusKiB(server.pid, 'VmRSS')
      probeMemory(server, 'soon')
      const fdsOpenSoon = server.boardFds ? server.boardFds() : NaN
      // An idle room as it stays: the host closes a database its room's peers left unused for a
      // while (10 s), and a room one peer opened alone holds none after its open.
      await sleep(idleSettleS * 1000)
      const settled = procStatusKiB(server.pid, 'VmRSS')
      probeMemory(server, 'settled')
      const fdsOpen = server.boardFds ? server.boardFds() : NaN
      await Promise.all(workers.map((w) => w.call({ cmd: 'close' })))
      const t0 = Date.now()
      let evicted = NaN
      if (server.name.startsWith('vardel')) {
        while (server.evicted() < idleRooms && Date.now() - t0 < evictWaitS * 1000) await sleep(500)
        evicted = server.evicted()
        await sleep(2000)
      } else {
        await sleep(nodeEvictWaitS * 1000)
      }
      const after = procStatusKiB(server.pid, 'VmRSS')
      probeMemory(server, 'evicted')
      const fdsAfter = server.boardFds ? server.boardFds() : NaN
      return {
        server: server.name,
        idleRooms,
        baselineMiB: baseline / 1024,
        openMiB: settled / 1024,
        perIdleRoomKiB: (settled - baseline) / idleRooms,
        perIdleRoomSoonKiB: (openSoon - baseline) / idleRooms,
        firstRooms: first,
        perLaterRoomKiB: idleRooms > first ? (settled - firstOpen) / (idleRooms - first) : NaN,
        boardFilesOpenSoon: fdsOpenSoon,
        afterEvictionMiB: after / 1024,
        afterEvictionAboveBaselineKiB: after - baseline,
        evicted,
        boardFilesOpen: fdsOpen,
        boardFilesOpenAfter: fdsAfter,
        secondsToEvict: (Date.now() - t0) / 1000
      }
    })
  } finally {
    await server.stop()
  }
}

// --- output ---

const fmt = (v, d = 1) => (Number.isFinite(v) ? v.toFixed(d) : 'n/a')

function tables (result) {
  const lines = []
  lines.push(`Relay: ${rooms} rooms x ${peersPerRoom} peers, ${durationS} s measured after ${warmupS} s warm-up, ` +
    `${drainS} s drain; ${workerCount} generator processes; ${os.cpus().length} cores` +
    `${lean ? `; lean generator (${fullPeers} full peers)` : ''}` +
    `${serverCpus ? `; server on cores ${serverCpus}` : ''}${generatorCpus ? `, generator on ${generatorCpus}` : ''}.`)
  lines.push('')
  lines.push('| server | edits/s | deliveries/s | p50 ms | p99 ms | p99.9 ms | max ms | delivered | server CPU s (cores) | CPU µs per delivery | first sync p50 / p99 ms | full peers complete | peak RSS MiB | generator CPU max | generator loop delay p99 ms | send lag max ms |')
  lines.push('|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|')
  for (const r of result.load) {
    if (r.error) { lines.push(`| ${r.server} | failed: ${r.error.replace(/\|/g, '/')} |`); continue }
    const c = r.converged
    lines.push(`| ${r.server} | ${fmt(r.editsPerSecond, 0)} | ${fmt(r.deliveriesPerSecond, 0)} | ${fmt(r.p50Ms, 2)} | ${fmt(r.p99Ms, 2)} | ` +
      `${fmt(r.p999Ms, 2)} | ${fmt(r.maxMs, 0)} | ${fmt(r.delivered * 100, 2)}% | ${fmt(r.serverCpuS, 2)} (${fmt(r.serverCores, 2)}) | ` +
      `${fmt(r.serverCpuUsPerDelivery, 2)} | ${fmt(r.firstSyncP50Ms, 0)} / ${fmt(r.firstSyncP99Ms, 0)} | ` +
      `${c.complete}/${c.fullPeers}${c.roomsWhoseTextsDiffer ? ` (${c.roomsWhoseTextsDiffer} rooms differ)` : ''} | ` +
      `${fmt(r.peakRssMiB, 1)} | ${fmt(r.generator.cpuShareMax * 100, 0)}% | ${fmt(r.generator.loopDelayP99MaxMs, 2)} | ${fmt(r.generator.sendLagMaxMs, 1)} |`)
  }
  if (result.memory.length) {
    lines.push('')
    lines.push(`Memory: ${idleRooms} rooms with one idle peer each, then every peer gone.`)
    lines.push('')
    lines.push(`| server | baseline RSS MiB | with rooms MiB | per idle room KiB (3 s, ${idleSettleS + 3} s) | per room after the first ${Math.max(1, Math.floor(idleRooms / 10))} KiB (${idleSettleS + 3} s) | after peers left MiB | above baseline MiB | rooms evicted | room files open (3 s, ${idleSettleS + 3} s, after) |`)
    lines.push('|---|---:|---:|---:|---:|---:|---:|---:|---:|')
    for (const m of result.memory) {
      if (m.error) { lines.push(`| ${m.server} | failed: ${m.error.replace(/\|/g, '/')} |`); continue }
      lines.push(`| ${m.server} | ${fmt(m.baselineMiB)} | ${fmt(m.openMiB)} | ${fmt(m.perIdleRoomSoonKiB)}, ${fmt(m.perIdleRoomKiB)} | ${fmt(m.perLaterRoomKiB)} | ${fmt(m.afterEvictionMiB)} | ` +
        `${fmt(m.afterEvictionAboveBaselineKiB / 1024)} | ${Number.isFinite(m.evicted) ? `${m.evicted} in ${fmt(m.secondsToEvict, 0)} s` : 'n/a'} | ${Number.isFinite(m.boardFilesOpen) ? `${m.boardFilesOpenSoon}, ${m.boardFilesOpen}, ${m.boardFilesOpenAfter}` : 'n/a'} |`)
    }
  }
  return lines.join('\n')
}

const result = {
  when: new Date().toISOString(),
  machine: { cores: os.cpus().length, model: os.cpus()[0]?.model, node: process.version },
  config: { rates, rooms, peersPerRoom, warmupS, durationS, drainS, workers: workerCount, idleRooms, lean, fullPeers, serverCpus, generatorCpus },
  load: [],
  memory: []
}
const save = () => {
  fs.writeFileSync(outJson, JSON.stringify(result, null, 2) + '\n')
  fs.writeFileSync(outJson.replace(/\.json$/, '') + '.md', tables(result) + '\n')
}

for (const rate of rates) {
  for (const s of servers) {
    process.stderr.write(`load ${s} at ${rate} edits/s ...\n`)
    let r
    try {
      r = await loadRun(s, rate)
    } catch (err) {
      process.stderr.write(`  failed: ${err.stack || err}\n`)
      result.load.push({ server: s, rate, error: String(err), generator: {} })
      continue
    }
    result.load.push(r)
    process.stderr.write(`  p50 ${fmt(r.p50Ms, 2)} ms  p99 ${fmt(r.p99Ms, 2)} ms  delivered ${fmt(r.delivered * 100, 2)}%  ` +
      `cpu ${fmt(r.serverCores, 2)} cores (${fmt(r.serverCpuUsPerDelivery, 2)} µs/delivery)  ` +
      `first sync p99 ${fmt(r.firstSyncP99Ms, 0)} ms  full peers complete ${r.converged.complete}/${r.converged.fullPeers}  generator: CPU max ${fmt(r.generator.cpuShareMax * 100, 0)}%, ` +
      `loop delay p99 ${fmt(r.generator.loopDelayP99MaxMs, 2)} ms\n`)
    save()
  }
}
if (idleRooms > 0) {
  for (const s of servers) {
    process.stderr.write(`memory ${s}, ${idleRooms} idle rooms ...\n`)
    let m
    try {
      m = await memoryRun(s)
    } catch (err) {
      process.stderr.write(`  failed: ${err.stack || err}\n`)
      result.memory.push({ server: s, error: String(err) })
      continue
    }
    result.memory.push(m)
    process.stderr.write(`  ${fmt(m.perIdleRoomKiB)} KiB per idle room (${fmt(m.perLaterRoomKiB)} per room after the first ${m.firstRooms}); ${fmt(m.afterEvictionAboveBaselineKiB / 1024)} MiB above baseline after\n`)
    save()
  }
}
console.log(tables(result))
process.exit(0)
