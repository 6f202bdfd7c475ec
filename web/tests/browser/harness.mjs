// Drives Debian's chromium with playwright-core against a host started for the test: by default
// the stand-in server beside these tests; with VARDEL_SERVER set to the path of the real
// executable, that program (`<exe> serve ...`, the same command line).
import { spawn } from 'node:child_process'
import { accessSync, constants, existsSync, mkdtempSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { delimiter, dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const web = join(dirname(fileURLToPath(import.meta.url)), '../..')
export const webRoot = process.env.VARDEL_WEB_ROOT ?? join(web, 'dist')

export function chromiumPath() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = join(dir, name)
      try {
        accessSync(candidate, constants.X_OK)
        return candidate
      } catch {
        // not here
      }
    }
  }
  return null
}

export const canRun = () => chromiumPath() !== null && existsSync(join(webRoot, '200.html'))

export async function launchBrowser({ args = [] } = {}) {
  const asRoot = typeof process.getuid === 'function' && process.getuid() === 0
  // playwright gives each launch a fresh temporary profile (its own --user-data-dir).
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    chromiumSandbox: !asRoot,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...args,
    ],
  })
}

export function tempOffice() {
  return join(mkdtempSync(join(tmpdir(), 'vardel-web-test-')), 'office')
}

/** Starts a host on the office directory; ports 0 pick free ones. `extra` adds serve options. */
export async function startHost({ office, httpPort = 0, wsPort = 0, extra = [] }) {
  const server = process.env.VARDEL_SERVER
  const [cmd, ...pre] = server ? [server, 'serve'] : [process.execPath, join(web, 'tests/server/test-server.mjs'), 'serve']
  const args = [
    ...pre,
    '--office', office, '--create',
    '--http-port', String(httpPort), '--ws-port', String(wsPort),
    '--web-root', webRoot, '--no-mdns', '--print-ready',
    ...extra,
  ]
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] })
  let stderr = ''
  child.stderr.on('data', (d) => {
    stderr += d
  })
  const ready = await new Promise((resolve, reject) => {
    let out = ''
    const timer = setTimeout(() => reject(new Error(`host did not get ready: ${stderr}`)), 20000)
    child.stdout.on('data', (d) => {
      out += d
      const m = /VARDEL_HOST_SERVICES_READY (\{.*\})\n/.exec(out)
      if (m) {
        clearTimeout(timer)
        resolve(JSON.parse(m[1]))
      }
    })
    child.on('exit', (code) => {
      clearTimeout(timer)
      reject(new Error(`host exited with ${code}: ${stderr}`))
    })
  })
  const exited = new Promise((r) => child.on('exit', r))
  return {
    ...ready,
    url: `http://127.0.0.1:${ready.httpPort}`,
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM')
      await exited
    },
  }
}
