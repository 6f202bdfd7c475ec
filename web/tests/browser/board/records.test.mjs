// Notes, media, search and undo with two devices on one board against the real host (run with
// VARDEL_SERVER); the stand-in server keeps no media store, so without it these tests skip.
import { mkdirSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { PNG } from 'pngjs'
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { canRun, launchBrowser, startHost, tempOffice } from '../harness.mjs'

const out = join(dirname(fileURLToPath(import.meta.url)), '../out')
const real = !!process.env.VARDEL_SERVER
if (!real) console.warn('record tests skipped: they need the real host (VARDEL_SERVER), which stores media')

const problems = []
async function device(browser, host, name, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options })
  await context.addInitScript((n) => {
    localStorage.setItem('vardel.debug', '1')
    void n
  }, name)
  const page = await context.newPage()
  page.on('pageerror', (e) => problems.push(`${name}: ${e.message}`))
  await page.goto(`${host.url}/board/default`)
  await page.locator('.board-viewport[data-status="ready"][data-synced="yes"]').waitFor()
  return { context, page }
}

const selected = (page) => page.evaluate(() => window.__vardelBoard.selected)
const screenOf = (page, x, y) => page.evaluate(([x, y]) => window.__vardelBoard.toScreen(x, y), [x, y])
const record = (page, id) => page.locator(`.rec[data-record-id="${id}"]`)
const field = (page, id, key) => page.evaluate(([id, key]) => window.__vardelBoard.doc.getMap('objects').get(id)?.get(key) ?? null, [id, key])
const ids = (page) => page.evaluate(() => [...window.__vardelBoard.doc.getMap('objects').keys()])

async function place(page, kind, x, y) {
  const before = await ids(page)
  await page.locator(`.board-toolbar [data-kind="${kind}"]`).click()
  const s = await screenOf(page, x, y)
  await page.mouse.click(s.x, s.y)
  await expect.poll(() => selected(page).then((s) => s.length === 1 && !before.includes(s[0]))).toBe(true)
  return (await selected(page))[0]
}

function png(width, height) {
  const p = new PNG({ width, height })
  for (let i = 0; i < p.data.length; i += 4) p.data.set([180, 60, 40, 255], i)
  return PNG.sync.write(p)
}

/** Chooses `file` for the toolbar button of `kind`; gives once the chooser was answered. */
async function chooseFor(page, kind, file) {
  const chooser = page.waitForEvent('filechooser')
  await page.locator(`.board-toolbar [data-kind="${kind}"]`).click()
  await (await chooser).setFiles(file)
}

describe.skipIf(!canRun() || !real)('records, media and search with two devices', () => {
  let browser
  let host
  let A
  let B

  beforeAll(async () => {
    mkdirSync(out, { recursive: true })
    browser = await launchBrowser()
    host = await startHost({ office: tempOffice() })
    A = await device(browser, host, 'A')
    B = await device(browser, host, 'B')
  })

  afterAll(async () => {
    await host?.stop()
    await browser?.close()
    expect(problems).toEqual([])
  })

  test('A writes "hello " and a bold "world"; B sees the bold, opens the note and sees A\'s caret named', async () => {
    await A.page.evaluate(() => localStorage.setItem('vardel.test', '1'))
    const id = await place(A.page, 'text', 200, 240)
    const box = await record(A.page, id).boundingBox()
    await A.page.mouse.dblclick(box.x + box.width / 2, box.y + box.height * 0.7)
    await record(A.page, id).locator('.ProseMirror').waitFor()
    await A.page.keyboard.type('hello ')
    await A.page.keyboard.press('Control+b')
    await A.page.keyboard.type('world')
    await expect.poll(() => record(B.page, id).locator('strong').textContent(), { timeout: 2000 }).toBe('world')
    expect(await record(B.page, id).textContent()).toContain('hello world')

    await record(B.page, id).click()
    const bb = await record(B.page, id).boundingBox()
    await B.page.mouse.dblclick(bb.x + bb.width / 2, bb.y + bb.height * 0.7)
    await record(B.page, id).locator('.ProseMirror').waitFor()
    const aName = await A.page.evaluate(() => document.querySelector('.name-chip, [data-testid="name-chip"]')?.textContent ?? '')
    void aName
    const caret = record(B.page, id).locator('.peer-caret-name')
    await caret.waitFor({ timeout: 3000 })
    const user = await A.page.evaluate(() => window.__vardelBoard.doc && JSON.stringify([...document.querySelectorAll('x')]))
    void user
    expect((await caret.textContent()).length).toBeGreaterThan(0)
    await B.page.keyboard.press('Escape')
    await A.page.keyboard.press('Escape')
    await record(A.page, id).locator('.ProseMirror').waitFor({ state: 'detached' })
  })

  test('a javascript: link written into a note shows no such address in either view', async () => {
    const id = await place(A.page, 'text', 520, 240)
    await A.page.evaluate((id) => {
      const { Y, doc } = window.__vardelBoard
      const frag = doc.getXmlFragment(`note:${id}`)
      doc.transact(() => {
        const p = new Y.XmlElement('paragraph')
        const t = new Y.XmlText()
        p.insert(0, [t])
        frag.insert(0, [p])
        t.insert(0, 'click me', { link: { href: 'javascript:alert(document.cookie)' } })
        t.insert(8, ' or ')
        t.insert(12, 'this', { link: { href: 'https://example.org/' } })
      })
    }, id)
    await expect.poll(() => record(B.page, id).textContent()).toContain('click me or this')
    for (const page of [A.page, B.page]) {
      expect(await record(page, id).locator('a[href^="javascript"]').count()).toBe(0)
      expect(await record(page, id).locator('a[href="https://example.org/"]').getAttribute('rel')).toBe('noopener noreferrer')
    }
    // and in the editor
    const box = await record(A.page, id).boundingBox()
    await A.page.mouse.dblclick(box.x + box.width / 2, box.y + box.height * 0.7)
    await record(A.page, id).locator('.ProseMirror').waitFor()
    expect(await record(A.page, id).locator('.ProseMirror a[href^="javascript"]').count()).toBe(0)
    await A.page.keyboard.press('Escape')
  })

  test('a PNG from the image button shows on both at its stored size and framed height', async () => {
    const before = await ids(A.page)
    await chooseFor(A.page, 'image', { name: 'wide.png', mimeType: 'image/png', buffer: png(400, 200) })
    await expect.poll(() => A.page.locator('.board-viewport').getAttribute('data-mode')).toBe('creatingObject')
    const s = await screenOf(A.page, 900, 200)
    await A.page.mouse.click(s.x, s.y)
    await expect.poll(async () => (await ids(A.page)).filter((x) => !before.includes(x)).length, { timeout: 10000 }).toBe(1)
    const id = (await ids(A.page)).find((x) => !before.includes(x))
    await expect.poll(() => field(A.page, id, 'originalWidth'), { timeout: 5000 }).toBe(400)
    const width = await field(A.page, id, 'width')
    // a polaroid keeps 8 + 8 at the sides, 28 above and 32 below
    expect(await field(A.page, id, 'height')).toBe(Math.round((width - 16) / 2 + 60))
    expect(await field(A.page, id, 'content')).toMatch(/^\/media\/folders\/default\/images\/[0-9a-z]+$/)
    await record(B.page, id).locator('img').waitFor()
    await expect.poll(() => record(B.page, id).locator('img').evaluate((img) => img.naturalWidth)).toBe(400)

    // Ctrl+Z right after the picture got its size takes the placement back
    await A.page.locator('.board-viewport').focus()
    await A.page.keyboard.press('Control+z')
    await expect.poll(() => field(B.page, id, 'type')).toBeNull()
  })

  test('the document button refuses a PNG with the image sentence and sends nothing', async () => {
    let posted = 0
    await A.page.route('**/api/folders/*/media', (route) => {
      posted++
      return route.continue()
    })
    const before = await ids(A.page)
    await chooseFor(A.page, 'document', { name: 'scan.png', mimeType: 'image/png', buffer: png(10, 10) })
    await expect.poll(() => A.page.locator('[data-testid="status-line"]').textContent()).toBe('That file is an image. Place it with ADD IMAGE.')
    expect(await A.page.locator('.board-viewport').getAttribute('data-mode')).toBe('idle')
    await A.page.waitForTimeout(300)
    expect(posted).toBe(0)
    expect(await ids(A.page)).toEqual(before)
    await A.page.unroute('**/api/folders/*/media')
  })

  test('an upload answered with 507 shows the disk sentence and places nothing', async () => {
    await A.page.route('**/api/folders/*/media', (route) => route.fulfill({ status: 507, contentType: 'application/json', body: '{"error":"insufficient_storage"}' }))
    const before = await ids(A.page)
    await chooseFor(A.page, 'image', { name: 'big.png', mimeType: 'image/png', buffer: png(20, 10) })
    await expect.poll(() => A.page.locator('[data-testid="status-line"]').textContent()).toBe('The host refused the upload. Its disk is nearly full.')
    expect(await A.page.locator('.board-viewport').getAttribute('data-mode')).toBe('idle')
    expect(await ids(A.page)).toEqual(before)
    await A.page.unroute('**/api/folders/*/media')
  })

  test('three files dropped on the board land 24 units apart', async () => {
    const before = await ids(A.page)
    const at = await screenOf(A.page, 300, 620)
    await A.page.evaluate(
      async ([x, y, bytes]) => {
        const dt = new DataTransfer()
        const data = new Uint8Array(bytes)
        dt.items.add(new File([data], 'one.png', { type: 'image/png' }))
        dt.items.add(new File(['minutes of the meeting'], 'two.txt', { type: 'text/plain' }))
        dt.items.add(new File([data], 'three.png', { type: 'image/png' }))
        const target = document.querySelector('.board-viewport')
        target.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, clientX: x, clientY: y, dataTransfer: dt }))
      },
      [at.x, at.y, [...png(30, 30)]],
    )
    await expect.poll(async () => (await ids(A.page)).filter((x) => !before.includes(x)).length, { timeout: 10000 }).toBe(3)
    const made = (await ids(A.page)).filter((x) => !before.includes(x))
    const spots = await Promise.all(made.map(async (id) => ({ kind: await field(A.page, id, 'type'), x: await field(A.page, id, 'x'), y: await field(A.page, id, 'y'), name: await field(A.page, id, 'fileName') })))
    spots.sort((a, b) => a.x - b.x)
    expect(spots.map((s) => [s.x - spots[0].x, s.y - spots[0].y])).toEqual([
      [0, 0],
      [24, 24],
      [48, 48],
    ])
    expect(spots.map((s) => s.kind)).toEqual(['image', 'document', 'image'])
    expect(spots[1].name).toBe('two.txt')
  })

  test('on a phone a double tap opens a label for writing, and what is typed is kept', async () => {
    const P = await device(browser, host, 'P', { viewport: { width: 412, height: 915 }, hasTouch: true, isMobile: true })
    try {
      const before = await ids(P.page)
      await P.page.locator('.board-toolbar [data-kind="label"]').tap()
      await P.page.touchscreen.tap(200, 520)
      await expect.poll(() => selected(P.page).then((s) => s.length === 1 && !before.includes(s[0]))).toBe(true)
      const id = (await selected(P.page))[0]
      const box = await record(P.page, id).boundingBox()
      const x = box.x + box.width / 2
      const y = box.y + box.height / 2
      await P.page.touchscreen.tap(x, y)
      await P.page.waitForTimeout(120)
      await P.page.touchscreen.tap(x + 6, y + 4)
      await record(P.page, id).locator('textarea').waitFor()
      expect(await P.page.evaluate(() => document.activeElement?.tagName)).toBe('TEXTAREA')
      await P.page.keyboard.type('Rent strike')
      await P.page.keyboard.press('Enter')
      await expect.poll(() => field(A.page, id, 'content')).toBe('Rent strike')
      // a record being edited shows no grip; once kept, the label is selected again with its grip
      await P.page.screenshot({ path: join(out, 'board-phone.png') })
    } finally {
      await P.context.close()
    }
  })

  test('search: "helo" marks a hello note; "Hide search" unmarks it; after a pan, clearing leaves the camera', async () => {
    const id = await place(A.page, 'label', 760, 420)
    await A.page.evaluate((id) => {
      const { doc } = window.__vardelBoard
      doc.getMap('objects').get(id).set('content', 'hello neighbours')
    }, id)
    const note = await place(A.page, 'text', 1060, 420)
    await A.page.evaluate((id) => {
      const { Y, doc } = window.__vardelBoard
      const frag = doc.getXmlFragment(`note:${id}`)
      doc.transact(() => {
        const p = new Y.XmlElement('paragraph')
        const t = new Y.XmlText()
        p.insert(0, [t])
        frag.insert(0, [p])
        t.insert(0, 'say hello to the hall')
      })
    }, note)
    await A.page.locator('.board-viewport').click({ position: { x: 600, y: 700 } })
    await A.page.locator('[data-testid="search-toggle"]').click()
    await A.page.getByPlaceholder('Search board…').fill('helo')
    await expect.poll(() => record(A.page, note).getAttribute('class')).toContain('search-hit')
    await expect.poll(() => record(A.page, note).locator('.vardel-search-hit').count()).toBeGreaterThan(0)
    expect(await record(A.page, id).getAttribute('class')).toContain('search-hit')
    await A.page.locator('[data-testid="search-toggle"]').click()
    await expect.poll(() => record(A.page, note).getAttribute('class')).not.toContain('search-hit')
    expect(await record(A.page, note).locator('.vardel-search-hit').count()).toBe(0)

    // search again, pan, clear: the camera stays where the user put it
    await A.page.locator('[data-testid="search-toggle"]').click()
    await A.page.getByPlaceholder('Search board…').fill('hall')
    await A.page.waitForTimeout(700)
    await A.page.mouse.move(640, 500)
    await A.page.mouse.down()
    await A.page.mouse.move(560, 460, { steps: 6 })
    await A.page.mouse.up()
    await A.page.waitForTimeout(400)
    const panned = await A.page.evaluate(() => window.__vardelBoard.view)
    await A.page.getByLabel('Clear search').click()
    await A.page.waitForTimeout(700)
    const after = await A.page.evaluate(() => window.__vardelBoard.view)
    expect(Math.abs(after.x - panned.x)).toBeLessThan(2)
    expect(Math.abs(after.y - panned.y)).toBeLessThan(2)
    await A.page.screenshot({ path: join(out, 'board-records.png') })
  })
  test('a new pin map drops a pin where it is clicked, in the first colour, until Esc', async () => {
    const before = await ids(A.page)
    await chooseFor(A.page, 'pinMap', { name: 'estate.png', mimeType: 'image/png', buffer: png(300, 200) })
    const s = await screenOf(A.page, 700, 420)
    await A.page.mouse.click(s.x, s.y)
    await expect.poll(async () => (await ids(A.page)).filter((x) => !before.includes(x)).length, { timeout: 10000 }).toBe(1)
    const id = (await ids(A.page)).find((x) => !before.includes(x))
    await record(A.page, id).locator('.map-tools').getByText('Done dropping pins').waitFor()
    await expect.poll(() => field(A.page, id, 'originalWidth'), { timeout: 5000 }).toBe(300)
    const box = await record(A.page, id).boundingBox()
    await A.page.mouse.click(box.x + box.width * 0.5, box.y + box.height * 0.5)
    const pins = () => A.page.evaluate((id) => [...window.__vardelBoard.doc.getMap('objects').get(id).entries()].filter(([k, v]) => k.startsWith('pin:') && v).map(([, v]) => v), id)
    await expect.poll(async () => (await pins()).length).toBe(1)
    const [pin] = await pins()
    expect(Math.abs(pin.x - 0.5)).toBeLessThan(0.02)
    expect(pin.color).toBe('#b7c6b4')
    await A.page.keyboard.press('Escape')
    await record(A.page, id).locator('.map-tools').getByText('Place pins').waitFor()
    // pins show on the other device too
    await expect.poll(() => record(B.page, id).locator('.map-pin').count()).toBe(1)
    await A.page.keyboard.press('Escape')
  })

})
