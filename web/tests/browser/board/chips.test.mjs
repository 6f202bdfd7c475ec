// The board's chips and toolbar with two devices against a host started for the test: people
// and following, the status chip, the Connect dialog and its code, moving records to a new case
// file (and a move that cancels itself), and the top row at phone sizes.
import { mkdirSync, readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import jsQR from 'jsqr'
import WebSocket from 'ws'
import * as awarenessProtocol from 'y-protocols/awareness'
import * as encoding from 'lib0/encoding'
import * as Y from 'yjs'
import { PNG } from 'pngjs'
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { canRun, launchBrowser, startHost, tempOffice } from '../harness.mjs'

const out = join(dirname(fileURLToPath(import.meta.url)), '../out')
const runnable = canRun() && !!process.env.VARDEL_SERVER
const BOARD = 'default'
const CHANGED = 'A record changed during the move. Nothing moved.'
const BLOCKED = 'You can move records to a new case file only while this board is synced with the host.'

const problems = []
async function device(browser, url, name, options = {}) {
  const { route, ...ctxOptions } = options
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...ctxOptions })
  await context.addInitScript(() => localStorage.setItem('vardel.debug', '1'))
  if (route) await route(context)
  const page = await context.newPage()
  page.on('pageerror', (e) => problems.push(`${name}: ${e.message}`))
  await page.goto(`${url}/board/${BOARD}`)
  await ready(page)
  return { context, page }
}
const ready = (page) => page.locator('.board-viewport[data-status="ready"][data-synced="yes"]').waitFor()

/** A session answer changed by `change`, so the test can play a host on another network. */
const sessionRoute = (change) => async (context) => {
  await context.route('**/api/session', async (route) => {
    const reply = await route.fetch()
    const body = change(await reply.json())
    await route.fulfill({ response: reply, body: JSON.stringify(body), headers: { ...reply.headers(), 'content-type': 'application/json' } })
  })
}

const add = (page, input) => page.evaluate((input) => window.__vardelBoard.board.createObject(input), input)
const has = (page, id) => page.evaluate((id) => window.__vardelBoard.doc.getMap('objects').has(id), id)
/** Selects exactly `ids` with a shift-drag round them (a press on a record's controls would not). */
async function selectRecords(page, ids) {
  await page.keyboard.press('Escape')
  await page.locator('.board-toolbar .tb-button[aria-label="Frame all"]').click()
  await page.waitForTimeout(700)
  const box = await page.evaluate((ids) => {
    const objects = window.__vardelBoard.doc.getMap('objects')
    let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity
    for (const id of ids) {
      const m = objects.get(id)
      x0 = Math.min(x0, m.get('x')); y0 = Math.min(y0, m.get('y'))
      x1 = Math.max(x1, m.get('x') + m.get('width')); y1 = Math.max(y1, m.get('y') + m.get('height'))
    }
    return { a: window.__vardelBoard.toScreen(x0 - 20, y0 - 20), b: window.__vardelBoard.toScreen(x1 + 20, y1 + 20) }
  }, ids)
  await page.keyboard.down('Shift')
  // from the lower right, which the toolbar never covers
  await page.mouse.move(box.b.x, box.b.y)
  await page.mouse.down()
  await page.mouse.move((box.a.x + box.b.x) / 2, (box.a.y + box.b.y) / 2, { steps: 4 })
  await page.mouse.move(box.a.x, box.a.y, { steps: 4 })
  await page.mouse.up()
  await page.keyboard.up('Shift')
  // the board's own case-file card is furniture and never joins a selection
  const want = ids.filter((id) => !id.startsWith('folder-')).sort()
  await expect.poll(() => page.evaluate(() => window.__vardelBoard.selected.sort())).toEqual(want)
}
async function writeNote(page, id, text) {
  await page.evaluate(
    ([id, text]) => {
      const { Y, doc } = window.__vardelBoard
      const p = new Y.XmlElement('paragraph')
      p.insert(0, [new Y.XmlText(text)])
      doc.getXmlFragment(`note:${id}`).push([p])
    },
    [id, text],
  )
}
const folderIds = async (host) => (await (await fetch(`${host.url}/api/folders`)).json()).map((f) => f.id)

/** A device of an older version: it joins the board's awareness with a name but sends no view. */
async function viewlessPeer(host, name) {
  const doc = new Y.Doc()
  const awareness = new awarenessProtocol.Awareness(doc)
  awareness.setLocalState({ user: { id: 'old-phone', name, color: '#88aa88' } })
  const socket = new WebSocket(`ws://127.0.0.1:${host.wsPort}/office:${host.officeId}/board:${BOARD}`)
  await new Promise((resolve, reject) => {
    socket.on('open', resolve)
    socket.on('error', reject)
  })
  const send = () => {
    const e = encoding.createEncoder()
    encoding.writeVarUint(e, 1)
    encoding.writeVarUint8Array(e, awarenessProtocol.encodeAwarenessUpdate(awareness, [doc.clientID]))
    socket.send(encoding.toUint8Array(e))
  }
  send()
  const timer = setInterval(send, 5000)
  return () => {
    clearInterval(timer)
    socket.close()
    awareness.destroy()
  }
}

function tinyPng() {
  const png = new PNG({ width: 8, height: 6 })
  png.data.fill(200)
  return PNG.sync.write(png)
}

describe.skipIf(!runnable)('board chips and moving records', () => {
  let host
  let browser
  let A
  let B

  beforeAll(async () => {
    mkdirSync(out, { recursive: true })
    host = await startHost({ office: tempOffice() })
    browser = await launchBrowser()
    A = await device(browser, host.url, 'A')
    B = await device(browser, host.url, 'B')
  })
  afterAll(async () => {
    await browser?.close()
    await host?.stop()
    expect(problems).toEqual([])
  })

  test("A's people chip lists B, and following B tracks B's pans", async () => {
    await A.page.locator('.people-chip').click()
    const row = A.page.locator('[data-testid="people-list"] .menu-item')
    await expect.poll(() => row.count()).toBe(1)
    await expect.poll(() => row.getAttribute('title')).toMatch(/^Follow .*'s view$/)
    await row.click()
    await expect.poll(() => A.page.locator('[data-testid="people-list"]').count()).toBe(0)
    const before = await A.page.evaluate(() => window.__vardelBoard.view)
    await B.page.mouse.move(640, 500)
    for (let i = 0; i < 5; i++) await B.page.mouse.wheel(300, 200)
    await expect.poll(async () => {
      const v = await A.page.evaluate(() => window.__vardelBoard.view)
      return Math.abs(v.x - before.x) + Math.abs(v.y - before.y)
    }).toBeGreaterThan(100)
    // the list closes on Esc too
    await A.page.locator('.people-chip').click()
    await A.page.keyboard.press('Escape')
    await expect.poll(() => A.page.locator('[data-testid="people-list"]').count()).toBe(0)
  })

  test('a peer whose device sends no view is listed but cannot be followed', async () => {
    const stop = await viewlessPeer(host, 'Old Phone')
    try {
      await A.page.locator('.people-chip').click()
      const old = A.page.locator('[data-testid="people-list"] .menu-item', { hasText: 'Old Phone' })
      await old.waitFor()
      expect(await old.isDisabled()).toBe(true)
      expect(await old.getAttribute('title')).toBe('You cannot follow Old Phone. Their device runs an older version of Vardel.')
      // a press elsewhere closes the list
      await A.page.mouse.click(640, 740)
      await expect.poll(() => A.page.locator('[data-testid="people-list"]').count()).toBe(0)
    } finally {
      stop()
    }
  })

  test('the Connect code prefers the private address; its screenshot decodes to it', async () => {
    const C = await device(browser, host.url, 'C', {
      serviceWorkers: 'block',
      route: sessionRoute((s) => ({ ...s, localIps: ['203.0.113.7', '192.168.1.20'], network: { kind: 'wifi', ssid: 'Hall' } })),
    })
    await C.page.locator('.connect-chip').click()
    const code = C.page.locator('[data-testid="qr-code"]')
    await code.waitFor()
    await expect.poll(() => C.page.locator('[data-testid="connect-network"]').textContent()).toBe('Wi-Fi: Hall')
    const addresses = await C.page.locator('[data-testid="address"]').evaluateAll((els) => els.map((e) => e.value))
    expect(addresses).toEqual([`http://203.0.113.7:${host.httpPort}`, `http://192.168.1.20:${host.httpPort}`])
    const shot = PNG.sync.read(await code.screenshot())
    const found = jsQR(new Uint8ClampedArray(shot.data), shot.width, shot.height)
    expect(found?.data).toBe(`http://192.168.1.20:${host.httpPort}`)
    await C.page.locator('.ui-dialog').screenshot({ path: join(out, 'connect-dialog.png') })
    await C.context.close()
  })

  test('on a plain-HTTP page of another name, Copy copies or says nothing', async () => {
    const named = await launchBrowser({ args: ['--host-resolver-rules=MAP hall-pc.lan 127.0.0.1'] })
    try {
      const D = await device(named, `http://hall-pc.lan:${host.httpPort}`, 'D')
      expect(await D.page.evaluate(() => window.isSecureContext)).toBe(false)
      await D.page.locator('.connect-chip').click()
      const copy = D.page.locator('[data-testid="connect-body"] .copy').first()
      await copy.click()
      await D.page.waitForTimeout(300)
      const address = await D.page.locator('[data-testid="address"]').first().inputValue()
      expect(address).toMatch(new RegExp(`^http://.+:${host.httpPort}$`))
      if ((await copy.textContent()) === 'Copied') {
        // read the clipboard back from a page where reading is allowed
        await D.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: host.url })
        const reader = await D.context.newPage()
        await reader.goto(`${host.url}/manual`)
        expect(await reader.evaluate(() => navigator.clipboard.readText())).toBe(address)
      } else {
        expect(await D.page.evaluate(() => document.activeElement?.value)).toBe(address)
      }
    } finally {
      await named.close()
    }
  })

  test('a session that reports degraded persistence reads "Not saving to disk" while synced', async () => {
    const C = await device(browser, host.url, 'C', { serviceWorkers: 'block', route: sessionRoute((s) => ({ ...s, persistenceDegraded: true })) })
    await expect.poll(() => C.page.locator('.status-chip .chip-label').textContent()).toBe('Not saving to disk')
    expect(await C.page.locator('.board-viewport').getAttribute('data-synced')).toBe('yes')
    await C.context.close()
  })

  test('A moves a note, a picture and a label; B sees the link card with the thread rewired', async () => {
    const form = new FormData()
    form.append('file', new Blob([tinyPng()], { type: 'image/png' }), 'poster.png')
    const stored = await (await fetch(`${host.url}/api/folders/${BOARD}/media`, { method: 'POST', body: form })).json()
    const url = `/media/folders/${BOARD}/images/${stored.id}`
    const note = await add(A.page, { type: 'text', x: 600, y: 120 })
    await writeNote(A.page, note, 'Bring the banners')
    const pic = await add(A.page, { type: 'image', x: 860, y: 120, content: url, filePath: url, originalWidth: 8, originalHeight: 6 })
    const label = await add(A.page, { type: 'label', x: 600, y: 360, content: 'Saturday' })
    const stay = await add(A.page, { type: 'text', x: 200, y: 700 })
    const thread = await A.page.evaluate(
      ([s, t]) => window.__vardelBoard.board.createConnection({ sourceObjectId: s, sourcePinId: `${s}-pin-top-left`, targetObjectId: t, targetPinId: `${t}-pin-top-left` }),
      [stay, note],
    )
    const before = await folderIds(host)

    await selectRecords(A.page, [note, pic, label])
    await A.page.locator('[data-testid="move-button"]').click()
    await A.page.locator('[data-testid="move-form"] input').fill('Banners')
    await A.page.screenshot({ path: join(out, 'move-form-1280.png') })
    await A.page.keyboard.press('Enter')
    await A.page.waitForURL(/\/board\/[0-9a-z]{10}$/)
    const newId = A.page.url().split('/').pop()
    await ready(A.page)

    // A, on the new board: the three records, the back link card and the thread ending at it
    const there = () =>
      A.page.evaluate(() => {
        const { doc } = window.__vardelBoard
        const objects = [...doc.getMap('objects').entries()].map(([id, m]) => ({ id, type: m.get('type'), folderId: m.get('folderId') }))
        const threads = [...doc.getMap('connections').entries()].map(([id, m]) => ({ id, s: m.get('sourceObjectId'), t: m.get('targetObjectId') }))
        return { objects, threads }
      })
    await expect.poll(async () => (await there()).objects.length).toBe(5)
    const t = await there()
    const back = t.objects.find((o) => o.type === 'folderLink')
    expect(back.folderId).toBe(BOARD)
    expect(t.objects.map((o) => o.id)).toEqual(expect.arrayContaining([note, pic, label]))
    expect(t.threads).toEqual([{ id: thread, s: back.id, t: note }])
    const img = A.page.locator(`.rec[data-record-id="${pic}"] img`)
    await img.waitFor()
    expect(await img.getAttribute('src')).toContain(`/media/folders/${newId}/images/${stored.id}`)
    await expect.poll(() => img.evaluate((e) => e.complete && e.naturalWidth)).toBe(8)

    // B, on the old board: a link card where they were, the thread tied to it
    await expect.poll(() => has(B.page, note)).toBe(false)
    const here = await B.page.evaluate((thread) => {
      const { doc } = window.__vardelBoard
      const links = [...doc.getMap('objects').entries()].filter(([, m]) => m.get('type') === 'folderLink')
      const c = doc.getMap('connections').get(thread)
      return { links: links.map(([id, m]) => ({ id, folderId: m.get('folderId'), name: m.get('name') })), target: c?.get('targetObjectId') }
    }, thread)
    expect(here.links).toHaveLength(1)
    expect(here.links[0]).toMatchObject({ folderId: newId, name: 'Banners' })
    expect(here.target).toBe(here.links[0].id)
    expect(await folderIds(host)).toEqual(expect.arrayContaining([...before, newId]))
    await A.page.screenshot({ path: join(out, 'board-moved-1280.png') })
    await A.page.goto(`${host.url}/board/${BOARD}`)
    await ready(A.page)
  })

  test('another device editing a moving note cancels the move; the new case file is gone', async () => {
    const note = await add(A.page, { type: 'text', x: 1500, y: 120 })
    const label = await add(A.page, { type: 'label', x: 1500, y: 400 })
    await expect.poll(() => has(B.page, note)).toBe(true)
    const before = await folderIds(host)
    let release
    const held = new Promise((r) => (release = r))
    let asked = false
    await A.context.route('**/api/folders/seeded', async (route) => {
      asked = true
      await held
      await route.continue()
    })
    await selectRecords(A.page, [note, label])
    await A.page.locator('[data-testid="move-button"]').click()
    await A.page.locator('[data-testid="move-form"] input').fill('Too soon')
    await A.page.keyboard.press('Enter')
    await expect.poll(() => asked).toBe(true)
    await expect.poll(() => A.page.locator('[data-testid="status-line"]').textContent()).toBe('Filing 2 records in Too soon')
    await writeNote(B.page, note, 'A late word')
    await expect.poll(() => A.page.evaluate((id) => window.__vardelBoard.doc.getXmlFragment(`note:${id}`).length, note)).toBe(1)
    release()
    await expect.poll(() => A.page.locator('[data-testid="status-line"]').textContent()).toBe(CHANGED)
    expect(await A.page.locator('[data-testid="status-line"]').getAttribute('title')).toBe('The records are on this board as they were.')
    expect(await has(A.page, note)).toBe(true)
    expect(await has(A.page, label)).toBe(true)
    expect(A.page.url()).toMatch(new RegExp(`/board/${BOARD}$`))
    await expect.poll(async () => (await folderIds(host)).sort()).toEqual(before.sort())
    await A.context.unroute('**/api/folders/seeded')
  })

  test('a picture placed a moment earlier, its size not yet written, moves', async () => {
    const form = new FormData()
    form.append('file', new Blob([tinyPng()], { type: 'image/png' }), 'fresh.png')
    const stored = await (await fetch(`${host.url}/api/folders/${BOARD}/media`, { method: 'POST', body: form })).json()
    const url = `/media/folders/${BOARD}/images/${stored.id}`
    const note = await add(A.page, { type: 'text', x: 2200, y: 120 })
    const pic = await add(A.page, { type: 'image', x: 2500, y: 120, content: url, filePath: url })
    await selectRecords(A.page, [note, pic])
    await A.page.locator('[data-testid="move-button"]').click()
    await A.page.locator('[data-testid="move-form"] input').fill('Fresh')
    await A.page.locator('[data-testid="move-form"] button[type="submit"]').click()
    await A.page.waitForURL(/\/board\/[0-9a-z]{10}$/)
    await ready(A.page)
    await expect.poll(() => has(A.page, pic)).toBe(true)
    await A.page.goto(`${host.url}/board/${BOARD}`)
    await ready(A.page)
  })

  test('one record with the case-file card is not offered; the add menu offers two', async () => {
    const one = await add(A.page, { type: 'label', x: 400, y: 440, content: 'one' })
    await selectRecords(A.page, [one, `folder-${BOARD}`])
    expect(await A.page.locator('[data-testid="move-button"]').count()).toBe(0)
    // the add menu has no move row either
    // the lower middle of the framed board is empty cork
    await A.page.mouse.click(640, 740, { button: 'right' })
    await A.page.locator('.add-menu').waitFor()
    expect(await A.page.locator('[data-testid="menu-move"]').count()).toBe(0)
    await A.page.keyboard.press('Escape')
    const two = await add(A.page, { type: 'label', x: 3200, y: 1200, content: 'two' })
    const three = await add(A.page, { type: 'label', x: 3200, y: 1400, content: 'three' })
    await selectRecords(A.page, [two, three])
    expect(await A.page.locator('[data-testid="move-button"]').getAttribute('aria-label')).toBe('Move to a new case file')
    await A.page.screenshot({ path: join(out, 'board-move-offered-1280.png') })
    await A.page.mouse.click(640, 740, { button: 'right' })
    await A.page.locator('[data-testid="menu-move"]').click()
    await expect.poll(() => A.page.locator('.add-menu [data-testid="move-form"] input').evaluate((e) => e === document.activeElement)).toBe(true)
    await A.page.keyboard.press('Escape')
    await expect.poll(() => A.page.locator('.add-menu').count()).toBe(0)
  })

  test('with the host stopped the move is blocked, and its tooltip says why', async () => {
    expect((await A.page.evaluate(() => window.__vardelBoard.selected)).length).toBe(2)
    await host.stop()
    await A.page.locator('.board-viewport[data-synced="no"]').waitFor()
    const move = A.page.locator('[data-testid="move-button"]')
    await expect.poll(() => move.getAttribute('aria-label')).toBe(BLOCKED)
    expect(await move.isDisabled()).toBe(true)
  })
})

describe.skipIf(!runnable)('the top row on a phone', () => {
  test.each([
    [412, 915],
    [360, 740],
  ])('at %i x %i nothing in the top row overlaps', async (width, height) => {
    const host = await startHost({ office: tempOffice() })
    const browser = await launchBrowser()
    try {
      const { page } = await device(browser, host.url, `phone ${width}`, { viewport: { width, height }, hasTouch: true, isMobile: true })
      // a second device, so the people chip shows too
      const other = await device(browser, host.url, 'other')
      await page.locator('.people-chip').waitFor()
      const boxes = await page.evaluate(() => {
        const els = [...document.querySelectorAll('.board-chips > *, .board-toolbar .room-nav > *, .board-toolbar .tb-kinds > *, .board-toolbar > .tb-button, .board-toolbar > .status-line')]
        return els
          .filter((e) => e.getClientRects().length > 0)
          .map((e) => {
            const r = e.getBoundingClientRect()
            const strip = e.closest('.tb-kinds')?.getBoundingClientRect()
            return { name: e.className + ':' + (e.getAttribute('aria-label') ?? e.textContent?.trim().slice(0, 20)), x: r.x, y: r.y, w: r.width, h: r.height, hidden: strip ? r.right > strip.right + 1 || r.left < strip.left - 1 : false }
          })
      })
      const shown = boxes.filter((b) => !b.hidden && b.w > 0)
      for (const b of shown) {
        expect(b.x, b.name).toBeGreaterThanOrEqual(0)
        expect(b.x + b.w, b.name).toBeLessThanOrEqual(width)
      }
      const hits = []
      for (let i = 0; i < shown.length; i++)
        for (let j = i + 1; j < shown.length; j++) {
          const a = shown[i]
          const b = shown[j]
          if (a.x < b.x + b.w - 0.5 && b.x < a.x + a.w - 0.5 && a.y < b.y + b.h - 0.5 && b.y < a.y + a.h - 0.5) hits.push(`${a.name} / ${b.name}`)
        }
      expect(hits).toEqual([])
      // the chips sit above the toolbar, and the toolbar leaves most of the board free
      const chips = await page.locator('.board-chips').boundingBox()
      const bar = await page.locator('.board-toolbar').boundingBox()
      expect(chips.y + chips.height).toBeLessThanOrEqual(bar.y)
      expect(bar.y + bar.height).toBeLessThan(height * 0.35)
      await page.screenshot({ path: join(out, `board-${width}.png`) })
      await other.context.close()
    } finally {
      await browser.close()
      await host.stop()
    }
  })
})
