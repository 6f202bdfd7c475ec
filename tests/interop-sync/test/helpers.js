// Starting the sync test server and waiting for things, shared by the interop tests.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { existsSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import path from 'node:path'
import * as Y from 'yjs'
import WebSocket from 'ws'
import { WebsocketProvider } from 'y-websocket'

const here = path.dirname(fileURLToPath(import.meta.url))
const candidates = [
  process.env.VARDEL_SYNC_TEST_SERVER,
  path.join(here, '../../../build/sync/tests/sync/vardel_sync_test_server'),
  path.join(here, '../../../build/tests/sync/vardel_sync_test_server')
].filter(Boolean)

export const OFFICE = 'office0001'

export function serverBinary () {
  const found = candidates.find((p) => existsSync(p))
  if (!found) throw new Error(`no sync test server; set VARDEL_SYNC_TEST_SERVER (tried ${candidates.join(', ')})`)
  return found
}

// Starts the server; resolves with { port, stop(), logs() }.
export function startServer (options = {}) {
  const args = ['--office', OFFICE]
  for (const [key, value] of Object.entries(options)) args.push(`--${key}`, String(value))
  const child = spawn(serverBinary(), args, { stdio: ['pipe', 'pipe', 'pipe'] })
  const logLines = []
  createInterface({ input: child.stderr }).on('line', (l) => {
    logLines.push(l)
    if (process.env.VARDEL_SHOW_SERVER_LOG) console.error(`[server] ${l}`)
  })
  child.on('exit', (code, signal) => {
    if (code !== 0 && process.env.VARDEL_SHOW_SERVER_LOG) console.error(`[server] exit ${code} ${signal}`)
  })
  const out = createInterface({ input: child.stdout })
  let onStopped = null
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('server did not start')), 10000)
    child.on('exit', (code) => reject(new Error(`server exited with ${code}`)))
    out.on('line', (line) => {
      const m = /^PORT (\d+)$/.exec(line)
      if (m) {
        clearTimeout(timer)
        resolve({
          port: Number(m[1]),
          logs: () => logLines.slice(),
          stop: () => new Promise((resolve2) => {
            onStopped = resolve2
            child.stdin.write('stop\n')
          }),
          kill: () => child.kill('SIGKILL')
        })
      }
      const s = /^STOPPED (\d+)$/.exec(line)
      if (s && onStopped) onStopped(Number(s[1]))
    })
  })
}

// Polls `check` until it is true or `ms` passed; resolves with the elapsed time or rejects.
export async function waitFor (check, ms = 1000, what = 'condition') {
  const start = Date.now()
  for (;;) {
    if (check()) return Date.now() - start
    if (Date.now() - start > ms) throw new Error(`timed out after ${ms} ms waiting for ${what}`)
    await new Promise((resolve) => setTimeout(resolve, 5))
  }
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// A y-websocket provider on the test server, reconnecting quickly.
export function provider (port, room, doc = new Y.Doc()) {
  return new WebsocketProvider(`ws://127.0.0.1:${port}`, room, doc, {
    WebSocketPolyfill: WebSocket,
    disableBc: true,
    maxBackoffTime: 200
  })
}

// A provider's awareness keeps a timer until its document is destroyed too.
export function close (p) {
  p.destroy()
  p.doc.destroy()
}
