// The offline cache against a host that goes away: what a phone that opened Vardel once still
// opens, what it keeps, and what it never answers for the host.
import { deflateSync } from 'node:zlib'
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { canRun, launchBrowser, startHost, tempOffice } from './harness.mjs'

const runnable = canRun()
// The stand-in host stores no media: the cache of pictures needs the real one.
const realHost = Boolean(process.env.VARDEL_SERVER)
if (runnable && !realHost) console.warn('offline cache tests skipped: they need the real host (VARDEL_SERVER)')

// A 2x2 red PNG, built here so the test needs no fixture file.
function tinyPng() {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
    return c >>> 0
  })
  const crc = (buf) => {
    let c = 0xffffffff
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8)
    return (c ^ 0xffffffff) >>> 0
  }
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type), data])
    const out = Buffer.alloc(body.length + 8)
    out.writeUInt32BE(data.length, 0)
    body.copy(out, 4)
    out.writeUInt32BE(crc(body), body.length + 4)
    return out
  }
  const ihdr = Buffer.from([0, 0, 0, 2, 0, 0, 0, 2, 8, 2, 0, 0, 0])
  const row = [0, 255, 0, 0, 255, 0, 0]
  const raw = Buffer.from([...row, ...row])
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ])
}

const waitFor = async (check, timeout = 10000) => {
  const end = Date.now() + timeout
  for (;;) {
    const value = await check()
    if (value) return value
    if (Date.now() > end) throw new Error('condition not met in time')
    await new Promise((r) => setTimeout(r, 100))
  }
}

describe.skipIf(!runnable || !realHost)('the offline cache', () => {
  let browser
  let host
  let page
  let mediaPath

  beforeAll(async () => {
    browser = await launchBrowser()
    host = await startHost({ office: tempOffice() })
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
    page = await context.newPage()
  })

  afterAll(async () => {
    await browser?.close()
    await host?.stop()
  })

  test('after a load and a reload the worker controls the page and keeps a picture it showed', async () => {
    await page.goto(`${host.url}/`)
    await page.evaluate(() => navigator.serviceWorker.ready.then(() => true))
    await page.reload()
    expect(await page.evaluate(() => navigator.serviceWorker.controller !== null)).toBe(true)

    const png = [...tinyPng()]
    mediaPath = await page.evaluate(async (bytes) => {
      const form = new FormData()
      form.append('file', new Blob([new Uint8Array(bytes)], { type: 'image/png' }), 'red.png')
      const r = await fetch('/api/folders/default/media', { method: 'POST', body: form })
      const stored = await r.json()
      return `/media/folders/default/${stored.kind}/${stored.id}`
    }, png)
    expect(mediaPath).toMatch(/^\/media\/folders\/default\/images\//)
    expect(await page.evaluate((p) => fetch(p).then((r) => r.status), mediaPath)).toBe(200)
    await waitFor(() =>
      page.evaluate(async (p) => Boolean(await (await caches.open('vardel-media')).match(p)), mediaPath),
    )
    // the API is never kept
    const cached = await page.evaluate(async () => {
      const names = await caches.keys()
      const urls = []
      for (const n of names) for (const r of await (await caches.open(n)).keys()) urls.push(r.url)
      return urls
    })
    expect(cached.some((u) => new URL(u).pathname.startsWith('/api/'))).toBe(false)
  })

  test('with the host gone: the app still opens a board, a seen picture loads, the API fails, a PDF is not the app', async () => {
    await host.stop()
    // The page that holds a session sees the host go and says so.
    await page.getByText('Disconnected').first().waitFor({ timeout: 15000 })

    // A board never opened on this device still opens from the fallback page, and reports
    // that it has no host.
    const fresh = await page.context().newPage()
    await fresh.goto(`${host.url}/board/default`)
    await fresh.getByText('Error', { exact: true }).waitFor({ timeout: 20000 })
    await fresh.getByText('Cabinet').first().waitFor()

    expect(await fresh.evaluate((p) => fetch(p).then((r) => r.status), mediaPath)).toBe(200)
    expect(await fresh.evaluate(() => fetch('/api/session').then(() => 'answered', () => 'failed'))).toBe('failed')
    await expect(fresh.goto(`${host.url}/manual/Vardel-Field-Manual-1.7.1.pdf`)).rejects.toThrow()
    await fresh.close()
  })

  test('a host that comes back with another office empties the media cache', async () => {
    const back = await startHost({ office: tempOffice(), httpPort: host.httpPort, wsPort: host.wsPort })
    try {
      await page.getByText('This office is closed').waitFor({ timeout: 15000 })
      await waitFor(() => page.evaluate(async () => !(await caches.has('vardel-media'))), 15000)
    } finally {
      await back.stop()
    }
  })
})

describe.skipIf(!runnable)('a page served over plain HTTP from another machine', () => {
  test('registers no worker', async () => {
    const browser = await launchBrowser({ args: ['--host-resolver-rules=MAP hall-pc.lan 127.0.0.1'] })
    const host = await startHost({ office: tempOffice() })
    try {
      const page = await browser.newPage()
      await page.goto(`http://hall-pc.lan:${host.httpPort}/`)
      await page.waitForLoadState('load')
      await new Promise((r) => setTimeout(r, 1000))
      expect(await page.evaluate(() => window.isSecureContext)).toBe(false)
      expect(await page.evaluate(() => typeof navigator.serviceWorker === 'undefined' || navigator.serviceWorker.controller === null)).toBe(true)
      const registrations = await page.evaluate(async () =>
        navigator.serviceWorker ? (await navigator.serviceWorker.getRegistrations()).length : 0,
      )
      expect(registrations).toBe(0)
    } finally {
      await browser.close()
      await host.stop()
    }
  })
})
