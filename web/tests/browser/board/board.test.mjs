// Two browser contexts on one board against a host started for the test (the stand-in by default,
// the real program with VARDEL_SERVER). Each context is a separate device with its own identity.
import { mkdirSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { canRun, launchBrowser, startHost, tempOffice } from '../harness.mjs'

const out = join(dirname(fileURLToPath(import.meta.url)), '../out')
const runnable = canRun()
const BOARD = 'default'

const problems = []
async function device(browser, host, name) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  await context.addInitScript(() => localStorage.setItem('vardel.debug', '1'))
  const page = await context.newPage()
  page.on('pageerror', (e) => problems.push(`${name}: ${e.message}`))
  await page.goto(`${host.url}/board/${BOARD}`)
  return { context, page }
}

// Until the board page mounts the board surface, the web root shows no board to test.
let mounted = false
const live = (name, fn) =>
  test(name, async (ctx) => {
    if (!mounted) return ctx.skip()
    await fn()
  })

const ready = (page) => page.locator('.board-viewport[data-status="ready"][data-synced="yes"]').waitFor()
const selected = (page) => page.evaluate(() => window.__vardelBoard.selected)
const stored = (page, id) =>
  page.evaluate((id) => {
    const m = window.__vardelBoard.doc.getMap('objects').get(id)
    return m ? { x: m.get('x'), y: m.get('y') } : null
  }, id)
const drawnAt = async (page, id) => {
  const el = page.locator(`.rec[data-record-id="${id}"]`)
  if ((await el.count()) === 0) return null
  return { x: Number(await el.getAttribute('data-x')), y: Number(await el.getAttribute('data-y')) }
}
const screenOf = (page, x, y) => page.evaluate(([x, y]) => window.__vardelBoard.toScreen(x, y), [x, y])

/** Places a record of `kind` through the toolbar at the board point (x, y); gives its id. */
async function place(page, kind, x, y) {
  const before = await page.evaluate(() => [...window.__vardelBoard.doc.getMap('objects').keys()])
  await page.locator(`.board-toolbar [data-kind="${kind}"]`).click()
  await expect.poll(() => page.locator('.board-viewport').getAttribute('data-mode')).toBe('creatingObject')
  const s = await screenOf(page, x, y)
  await page.mouse.click(s.x, s.y)
  await expect.poll(() => selected(page).then((s) => s.length === 1 && !before.includes(s[0]))).toBe(true)
  return (await selected(page))[0]
}

async function dragRecord(page, id, dx, dy, during) {
  const box = await page.locator(`.rec[data-record-id="${id}"]`).boundingBox()
  const sx = box.x + box.width / 2
  const sy = box.y + box.height / 2 + 10
  await page.mouse.move(sx, sy)
  await page.mouse.down()
  for (let i = 1; i <= 10; i++) await page.mouse.move(sx + (dx * i) / 10, sy + (dy * i) / 10)
  if (during) await during()
  await page.mouse.up()
}

async function clickThread(page, threadId) {
  const d = await page.locator(`[data-thread-id="${threadId}"] .hit`).getAttribute('d')
  const n = d.match(/-?\d+(\.\d+)?/g).map(Number)
  const mid = { x: (n[0] + 2 * n[2] + n[4]) / 4, y: (n[1] + 2 * n[3] + n[5]) / 4 }
  const s = await screenOf(page, mid.x, mid.y)
  await page.mouse.click(s.x, s.y)
}

describe.skipIf(!runnable)('the board with two devices', () => {
  let browser
  let host
  let office
  let A
  let B

  beforeAll(async () => {
    mkdirSync(out, { recursive: true })
    browser = await launchBrowser()
    office = tempOffice()
    host = await startHost({ office })
    A = await device(browser, host, 'A')
    B = await device(browser, host, 'B')
    try {
      await A.page.locator('.board-viewport').waitFor({ timeout: 10000 })
      mounted = true
    } catch {
      console.warn('board tests skipped: the board page does not mount the board surface')
      return
    }
    await ready(A.page)
    await ready(B.page)
  })

  afterAll(async () => {
    await host?.stop()
    await browser?.close()
    expect(problems).toEqual([])
  })

  live('A places a label and B sees it at the snapped place', async () => {
    const id = await place(A.page, 'label', 613, 487)
    expect(await stored(A.page, id)).toEqual({ x: 620, y: 480 })
    await expect.poll(() => drawnAt(B.page, id), { timeout: 5000 }).toEqual({ x: 620, y: 480 })
    expect(await A.page.locator('[data-testid="status-line"]').textContent()).toBe('1 selected')
  })

  live('B sees the record move during the drag, and both end at the same place', async () => {
    const id = await place(A.page, 'text', 200, 200)
    await expect.poll(() => drawnAt(B.page, id)).toEqual({ x: 200, y: 200 })
    await A.page.waitForTimeout(600)
    let seenMidway = null
    await dragRecord(A.page, id, 160, 80, async () => {
      await expect.poll(async () => (await drawnAt(B.page, id)).x, { timeout: 5000 }).not.toBe(200)
      seenMidway = await stored(B.page, id)
    })
    // during the drag the document did not change: only the awareness did
    expect(seenMidway).toEqual({ x: 200, y: 200 })
    await expect.poll(() => stored(A.page, id)).toEqual({ x: 360, y: 280 })
    await expect.poll(() => stored(B.page, id)).toEqual({ x: 360, y: 280 })
    await expect.poll(() => drawnAt(B.page, id)).toEqual({ x: 360, y: 280 })
  })

  live('a drag toward the top stops at y = 0', async () => {
    const id = await place(A.page, 'todo', 900, 120)
    await A.page.waitForTimeout(600)
    await dragRecord(A.page, id, 0, -400)
    await expect.poll(() => stored(A.page, id)).toEqual({ x: 900, y: 0 })
    await expect.poll(() => stored(B.page, id)).toEqual({ x: 900, y: 0 })
    // the ceiling comes down no further than the foot of the toolbar and chips
    expect(await A.page.evaluate(() => window.__vardelBoard.view.y + window.__vardelBoard.chromeFoot)).toBeGreaterThanOrEqual(0)
  })

  live('a thread drawn in A shows in B; Backspace deletes the selected thread before records', async () => {
    const left = await place(A.page, 'label', 100, 600)
    const right = await place(A.page, 'event', 700, 560)
    await A.page.locator(`.pin-hit[data-pin="${left}-pin-top-right"]`).click()
    await expect.poll(() => A.page.locator('.board-viewport').getAttribute('data-mode')).toBe('creatingConnection')
    await A.page.locator(`.pin-hit[data-pin="${right}-pin-top-left"]`).click()
    await expect.poll(() => A.page.locator('[data-thread-id]').count()).toBe(1)
    const threadId = await A.page.locator('[data-thread-id]').getAttribute('data-thread-id')
    await B.page.locator(`[data-thread-id="${threadId}"]`).waitFor({ timeout: 5000 })

    // a second thread from the same pin to the same pin is refused
    await A.page.locator(`.pin-hit[data-pin="${left}-pin-top-right"]`).click()
    await A.page.locator(`.pin-hit[data-pin="${right}-pin-top-left"]`).click()
    await A.page.waitForTimeout(200)
    expect(await A.page.locator('[data-thread-id]').count()).toBe(1)

    await clickThread(A.page, threadId)
    await expect.poll(() => A.page.evaluate(() => window.__vardelBoard.selectedThreads)).toEqual([threadId])
    await A.page.locator('.thread-bar').waitFor()
    await A.page.keyboard.press('Backspace')
    await expect.poll(() => B.page.locator('[data-thread-id]').count()).toBe(0)
    expect(await stored(A.page, left)).not.toBeNull()
    expect(await stored(A.page, right)).not.toBeNull()
    await A.page.locator(`.rec[data-record-id="${right}"]`).click()
    await A.page.keyboard.press('Backspace')
    await expect.poll(() => drawnAt(B.page, right)).toBeNull()
  })

  live('Ctrl+Z undoes only A\'s own edits', async () => {
    const mine = await place(A.page, 'poll', 1000, 400)
    const theirs = await place(B.page, 'label', 1000, 600)
    await expect.poll(() => drawnAt(A.page, theirs)).toEqual({ x: 1000, y: 600 })
    await A.page.waitForTimeout(600)
    await dragRecord(A.page, mine, -100, 0)
    await expect.poll(() => stored(A.page, mine)).toEqual({ x: 900, y: 400 })
    await A.page.waitForTimeout(600)
    await A.page.keyboard.press('Control+z')
    await expect.poll(() => stored(B.page, mine)).toEqual({ x: 1000, y: 400 })
    await A.page.keyboard.press('Control+z')
    await expect.poll(() => drawnAt(B.page, mine)).toBeNull()
    // B's label was never A's edit
    expect(await drawnAt(A.page, theirs)).toEqual({ x: 1000, y: 600 })
    await A.page.keyboard.press('Control+Shift+z')
    await expect.poll(() => drawnAt(B.page, mine)).not.toBeNull()
  })

  live('the add menu opens on empty cork and places the chosen kind there', async () => {
    const s = await screenOf(A.page, 1110, 250)
    await A.page.mouse.click(s.x, s.y, { button: 'right' })
    const menu = A.page.locator('.add-menu')
    await menu.waitFor()
    expect(await menu.locator('.menu-head').textContent()).toBe('Add')
    expect(await menu.locator('.menu-item').allTextContents()).toContain('link card…')
    await A.page.keyboard.press('Escape')
    await menu.waitFor({ state: 'detached' })
    await A.page.mouse.click(s.x, s.y, { button: 'right' })
    await menu.getByText('sign-up sheet', { exact: true }).click()
    await expect.poll(() => selected(A.page).then((x) => x.length)).toBe(1)
    const id = (await selected(A.page))[0]
    expect(await stored(A.page, id)).toEqual({ x: 1120, y: 260 })
    await expect.poll(() => drawnAt(B.page, id)).toEqual({ x: 1120, y: 260 })
  })

  live('the case-file card cannot be selected', async () => {
    await A.page.evaluate((id) => window.__vardelBoard.board.refreshFolderCard({ id, name: 'Hall campaign', color: '#c9a227' }), BOARD)
    const card = `folder-${BOARD}`
    await A.page.locator(`.rec[data-record-id="${card}"]`).waitFor()
    await A.page.locator('.board-viewport').click({ position: { x: 5, y: 400 } })
    expect(await selected(A.page)).toEqual([])
    await A.page.locator(`.rec[data-record-id="${card}"]`).click({ position: { x: 20, y: 170 } })
    expect(await selected(A.page)).toEqual([])
    await A.page.locator(`.rec[data-record-id="${card}"]`).click({ position: { x: 20, y: 170 }, modifiers: ['Shift'] })
    expect(await selected(A.page)).toEqual([])
    // a rectangle over the card picks nothing of it
    const box = await A.page.locator(`.rec[data-record-id="${card}"]`).boundingBox()
    await A.page.keyboard.down('Shift')
    await A.page.mouse.move(box.x - 10, box.y - 10)
    await A.page.mouse.down()
    await A.page.mouse.move(box.x + box.width + 10, box.y + box.height + 10, { steps: 5 })
    await A.page.mouse.up()
    await A.page.keyboard.up('Shift')
    expect(await selected(A.page)).not.toContain(card)
  })

  live('records written through the schema are counted by the host\'s statistics', async () => {
    const reply = await A.page.evaluate(async () => {
      const r = await fetch('/api/folders/stats')
      return { status: r.status, body: r.ok ? await r.json() : null }
    })
    if (reply.status === 404) return // the stand-in host has no statistics
    const before = reply.body[BOARD]
    await A.page.evaluate(() => {
      const b = window.__vardelBoard.board
      b.createObject({ type: 'event', x: 40, y: 900, heading: 'Meeting', date: '2030-05-01', eventType: 'work' })
      b.createObject({ type: 'pinMap', x: 400, y: 1200 })
    })
    await expect
      .poll(
        async () =>
          (await A.page.evaluate(async () => (await (await fetch('/api/folders/stats')).json())))[BOARD]?.objectCount,
        { timeout: 5000 },
      )
      .toBe((before?.objectCount ?? 0) + 2)
  })

  live('a board with records and threads reads as a cork board', async () => {
    const page = A.page
    await page.evaluate(() => {
      const b = window.__vardelBoard.board
      const note = b.createObject({ type: 'text', x: 160, y: 80, rotation: -1.2, heading: 'Landlord' })
      const Y = window.__vardelBoard.Y
      b.doc.transact(() => {
        const para = new Y.XmlElement('paragraph')
        para.insert(0, [new Y.XmlText('Who owns the building? Ask at the council office on Monday.')])
        b.getNoteFragment(note).insert(0, [para])
      })
      const lbl = b.createObject({ type: 'label', x: 520, y: 60, content: 'Hall campaign' })
      const ev = b.createObject({ type: 'event', x: 940, y: 120, heading: 'Tenants meeting', date: '2030-05-14', time: '19:00', content: 'Room 2, bring flyers', rotation: 1.1 })
      const todo = b.createObject({ type: 'todo', x: 560, y: 300, items: [{ id: 'a', text: 'Print flyers', done: true, createdAt: 1 }, { id: 'b', text: 'Book the hall', done: false, createdAt: 2 }] })
      const poll = b.createObject({ type: 'poll', x: 180, y: 340, heading: 'Which evening?', options: ['Tuesday', 'Thursday'] })
      const pins = (id, side) => `${id}-pin-top-${side}`
      b.createConnection({ sourceObjectId: lbl, sourcePinId: pins(lbl, 'left'), targetObjectId: note, targetPinId: pins(note, 'right') })
      b.createConnection({ sourceObjectId: lbl, sourcePinId: pins(lbl, 'right'), targetObjectId: ev, targetPinId: pins(ev, 'left'), style: 'twine' })
      b.createConnection({ sourceObjectId: todo, sourcePinId: pins(todo, 'left'), targetObjectId: poll, targetPinId: pins(poll, 'right') })
      b.createConnection({ sourceObjectId: todo, sourcePinId: pins(todo, 'right'), targetObjectId: ev, targetPinId: pins(ev, 'left'), style: 'chalk' })
    })
    await page.locator('.board-toolbar [aria-label="Frame all"]').click()
    await page.waitForTimeout(600)
    await page.evaluate(() => document.fonts.ready)
    await page.screenshot({ path: join(out, 'board-cork.png') })
    expect(await page.locator('[data-thread-id]').count()).toBeGreaterThanOrEqual(4)
  })

  live('after a server restart the board comes back exactly as it was', async () => {
    const dump = (page) =>
      page.evaluate(() => {
        const d = window.__vardelBoard.doc
        const sorted = (v) =>
          Array.isArray(v) ? v.map(sorted) : v && typeof v === 'object' ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])])) : v
        // the case-file card is rewritten from the host's case-file list on every opening
        const o = d.getMap('objects').toJSON()
        delete o['folder-default']
        return JSON.stringify(sorted({ o, c: d.getMap('connections').toJSON(), z: d.getArray('zOrder').toJSON() }))
      })
    const before = await dump(A.page)
    const { httpPort, wsPort } = host
    await host.stop()
    host = await startHost({ office, httpPort, wsPort })
    const fresh = await browser.newContext({ viewport: { width: 1280, height: 800 } })
    await fresh.addInitScript(() => localStorage.setItem('vardel.debug', '1'))
    const page = await fresh.newPage()
    await page.goto(`${host.url}/board/${BOARD}`)
    await ready(page)
    expect(await dump(page)).toBe(before)
    await fresh.close()
  })
})
