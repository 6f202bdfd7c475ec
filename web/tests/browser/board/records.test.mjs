// Notes, media, search and undo with two devices on one board against the real host (run with
// VARDEL_SERVER); the stand-in server keeps no media store, so without it these tests skip.
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { canRun } from '../harness.mjs'
import { PHONE, centreOf, chooseFor, field, frameAll, ids, gridPointAt, madeSince, mapPinsOf, mode, openDevice, out, overlappingControls, place, png, record, screenOf, selected, twoDevices, writeNote } from './devices.mjs'

const real = !!process.env.VARDEL_SERVER
if (!real) console.warn('record tests skipped: they need the real host (VARDEL_SERVER), which stores media')

const problems = []
const device = (browser, host, name, options) => openDevice(browser, host, name, { problems, options })

describe.skipIf(!canRun() || !real)('records, media and search with two devices', () => {
  let browser, host, A, B
  beforeAll(async () => {
    ;({ browser, host, A, B } = await twoDevices(problems))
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
    const aName = await A.page.evaluate(() => {
      const key = Object.keys(localStorage).find((k) => k.startsWith('vardel.identity.'))
      return JSON.parse(localStorage.getItem(key)).userName
    })
    const caret = record(B.page, id).locator('.peer-caret-name')
    await caret.waitFor({ timeout: 3000 })
    expect(aName).toMatch(/\S/)
    expect((await caret.textContent()).trim()).toBe(aName)
    await B.page.keyboard.press('Escape')
    await A.page.keyboard.press('Escape')
    await record(A.page, id).locator('.ProseMirror').waitFor({ state: 'detached' })
  })

  test('a javascript: link written into a note shows no such address in either view', async () => {
    const id = await place(A.page, 'text', 520, 240)
    await writeNote(A.page, id, [['click me', { link: { href: 'javascript:alert(document.cookie)' } }], [' or '], ['this', { link: { href: 'https://example.org/' } }]])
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
    await expect.poll(() => mode(A.page)).toBe('creatingObject')
    const s = await screenOf(A.page, 900, 200)
    await A.page.mouse.click(s.x, s.y)
    const [id] = await madeSince(A.page, before)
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
    expect(await mode(A.page)).toBe('idle')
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
    expect(await mode(A.page)).toBe('idle')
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
    const made = await madeSince(A.page, before, 3)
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
    const P = await device(browser, host, 'P', PHONE)
    try {
      const before = await ids(P.page)
      await P.page.locator('.board-toolbar [data-kind="label"]').tap()
      await P.page.touchscreen.tap(200, 820)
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
    await writeNote(A.page, note, [['say hello to the hall']])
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
    const s = await screenOf(A.page, 700, 280)
    await A.page.mouse.click(s.x, s.y)
    const [id] = await madeSince(A.page, before)
    await record(A.page, id).locator('.map-tools').getByText('Done dropping pins').waitFor()
    await expect.poll(() => field(A.page, id, 'originalWidth'), { timeout: 5000 }).toBe(300)
    const box = await record(A.page, id).boundingBox()
    // the mouse shows where the pin would go before it goes in
    await A.page.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.5, { steps: 2 })
    const ghost = record(A.page, id).locator('.map-pin.ghost')
    await ghost.waitFor()
    const g = await centreOf(ghost)
    expect(Math.abs(g.x - (box.x + box.width * 0.5))).toBeLessThan(2)
    await A.page.screenshot({ path: join(out, 'board-pin-ghost-1280.png') })
    expect(await overlappingControls(A.page, `.rec[data-record-id="${id}"] .map-tools button`)).toEqual([])
    await A.page.mouse.click(box.x + box.width * 0.5, box.y + box.height * 0.5)
    const pins = () => mapPinsOf(A.page, id)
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

  test('A renames the case file from the card on its board: the host, the card and B follow; a refusal keeps the name', async () => {
    const card = 'folder-default'
    await frameAll(A.page)
    const nameOf = (page) => record(page, card).locator('.folder-name').textContent()
    const before = await nameOf(A.page)
    await record(A.page, card).locator('.folder-name').click()
    const input = record(A.page, card).locator('.folder-name textarea')
    await input.waitFor()
    await A.page.screenshot({ path: join(out, 'board-rename-1280.png') })
    expect(await overlappingControls(A.page, '.folder-name textarea')).toEqual([])
    await input.fill('  Rent strike  ')
    await input.press('Enter')
    await expect.poll(() => field(A.page, card, 'name')).toBe('Rent strike')
    const listed = await (await fetch(`${host.url}/api/folders`)).json()
    expect(listed.find((f) => f.id === 'default').name).toBe('Rent strike')
    expect(await nameOf(A.page)).toBe('Rent strike')
    await expect.poll(() => nameOf(B.page), { timeout: 5000 }).toBe('Rent strike')
    expect(before).not.toBe('Rent strike')

    // the host refuses: the card keeps its name and says why in place
    await A.page.route('**/api/folders', (route) => (route.request().method() === 'PATCH' ? route.fulfill({ status: 500, body: 'no' }) : route.continue()))
    await record(A.page, card).locator('.folder-name').click()
    await input.fill('Another name')
    await input.press('Enter')
    await expect.poll(() => record(A.page, card).locator('.folder-line.failed').textContent()).toMatch(/^Not renamed: /)
    expect(await nameOf(A.page)).toBe('Rent strike')
    expect(await field(A.page, card, 'name')).toBe('Rent strike')
    await A.page.unroute('**/api/folders')
  })

  test('a record waiting for its place shows a chalk outline under the mouse: "Copying" and the file until the copy lands', async () => {
    const outline = A.page.locator('[data-placement-outline]')
    // a kind without a file: its label, at the snapped point under the mouse
    await A.page.locator('.board-toolbar [data-kind="label"]').click()
    const spot = await gridPointAt(A.page, 400, 500)
    const there = await gridPointAt(A.page, 700, 560)
    let s = await screenOf(A.page, spot.x, spot.y)
    // a nudge well inside the grid step at any framed zoom, so the outline stays at that point
    await A.page.mouse.move(s.x + 2, s.y + 2)
    await expect.poll(() => outline.textContent()).toBe('label')
    let box = await outline.boundingBox()
    expect(Math.abs(box.x - s.x)).toBeLessThan(2)
    expect(Math.abs(box.y - s.y)).toBeLessThan(2)
    await A.page.keyboard.press('Escape')
    await expect.poll(() => outline.count()).toBe(0)

    // a picture whose copy takes a while
    let release
    const held = new Promise((r) => (release = r))
    await A.page.route('**/api/folders/*/media', async (route) => {
      await held
      await route.continue()
    })
    const before = await ids(A.page)
    await chooseFor(A.page, 'image', { name: 'slow.png', mimeType: 'image/png', buffer: png(60, 40) })
    await A.page.mouse.move(s.x + 40, s.y + 40, { steps: 3 })
    await expect.poll(() => outline.textContent()).toBe('Copying slow.png')
    const s2 = await screenOf(A.page, there.x, there.y)
    await A.page.mouse.move(s2.x, s2.y, { steps: 3 })
    await expect.poll(async () => Math.round((await outline.boundingBox()).x)).toBe(Math.round(s2.x))
    await A.page.screenshot({ path: join(out, 'board-placing-1280.png') })
    await A.page.mouse.click(s2.x, s2.y)
    // placed: the outline stays at the spot with the name and a rule until the copy lands
    await expect.poll(() => outline.count()).toBe(0)
    const placed = A.page.locator('[data-transit]')
    expect(await placed.locator('.transit-text').textContent()).toBe('Copying slow.png')
    box = await placed.boundingBox()
    expect(Math.abs(box.x - s2.x)).toBeLessThan(2)
    expect(await mode(A.page)).toBe('idle')
    release()
    const [id] = await madeSince(A.page, before)
    await expect.poll(() => placed.count()).toBe(0)
    expect({ x: await field(A.page, id, 'x'), y: await field(A.page, id, 'y') }).toEqual(there)
    await A.page.unroute('**/api/folders/*/media')
  })

})
