// What the board's browser tests do to a device: open it on a board, read the document, place and
// create records, choose files, and wait for the camera. Each page exposes the board's hooks on
// `window.__vardelBoard` when `vardel.debug` is set.
import { mkdirSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { PNG } from 'pngjs'
import { expect } from 'vitest'
import { launchBrowser, startHost, tempOffice } from '../harness.mjs'

export const out = join(dirname(fileURLToPath(import.meta.url)), '../out')
export const LAPTOP = { viewport: { width: 1280, height: 800 } }
export const PHONE = { viewport: { width: 412, height: 915 }, hasTouch: true, isMobile: true }

/**
 * Opens a new device (browser context) on `board` and waits until the board is synced; page
 * errors are noted in `problems` under the device's name.
 */
export async function openDevice(browser, host, name, { problems, board = 'default', options = LAPTOP } = {}) {
  const context = await browser.newContext(options)
  await context.addInitScript(() => localStorage.setItem('vardel.debug', '1'))
  const page = await context.newPage()
  page.on('pageerror', (e) => problems?.push(`${name}: ${e.message}`))
  await page.goto(`${host.url}/board/${board}`)
  await page.locator('.board-viewport[data-status="ready"][data-synced="yes"]').waitFor()
  return { context, page }
}

/** A host on a new office, a browser and two laptops A and B on its first board. */
export async function twoDevices(problems) {
  mkdirSync(out, { recursive: true })
  const browser = await launchBrowser()
  const host = await startHost({ office: tempOffice() })
  const A = await openDevice(browser, host, 'A', { problems })
  const B = await openDevice(browser, host, 'B', { problems })
  return { browser, host, A, B }
}

export const record = (page, id) => page.locator(`.rec[data-record-id="${id}"]`)
export const selected = (page) => page.evaluate(() => window.__vardelBoard.selected)
export const screenOf = (page, x, y) => page.evaluate(([x, y]) => window.__vardelBoard.toScreen(x, y), [x, y])
export const field = (page, id, key) => page.evaluate(([id, key]) => window.__vardelBoard.doc.getMap('objects').get(id)?.get(key) ?? null, [id, key])
export const ids = (page) => page.evaluate(() => [...window.__vardelBoard.doc.getMap('objects').keys()])
export const texts = (loc) => loc.evaluateAll((els) => els.map((e) => e.textContent.trim()))
export const mode = (page) => page.locator('.board-viewport').getAttribute('data-mode')

/** Creates a record through the board's store, as another part of the page would; gives its id. */
export const create = (page, input) => page.evaluate((input) => window.__vardelBoard.board.createObject(input), input)

/** Gives the ids of the records made since `before`, once `count` of them exist. */
export async function madeSince(page, before, count = 1) {
  await expect.poll(async () => (await ids(page)).filter((x) => !before.includes(x)).length, { timeout: 10000 }).toBe(count)
  return (await ids(page)).filter((x) => !before.includes(x))
}

/** Places a record of `kind` through the toolbar at the board point (x, y) with a click; gives its id. */
export async function place(page, kind, x, y) {
  const before = await ids(page)
  await page.locator(`.board-toolbar [data-kind="${kind}"]`).click()
  const s = await screenOf(page, x, y)
  await page.mouse.click(s.x, s.y)
  await expect.poll(() => selected(page).then((s) => s.length === 1 && !before.includes(s[0]))).toBe(true)
  return (await selected(page))[0]
}

/** Frames the board and waits out the camera's glide, so a press lands where it was aimed. */
export async function frameAll(page) {
  await page.locator('.board-toolbar [aria-label="Frame all"]').click()
  const view = () => page.evaluate(() => JSON.stringify(window.__vardelBoard.view))
  let last = ''
  for (let now = await view(); now !== last; now = await view()) {
    last = now
    await page.waitForTimeout(150)
  }
}

/** A PNG of one colour. */
export function png(width, height) {
  const p = new PNG({ width, height })
  for (let i = 0; i < p.data.length; i += 4) p.data.set([180, 60, 40, 255], i)
  return PNG.sync.write(p)
}

/** Chooses `file` for the toolbar button of `kind` (clicked, or tapped with `tap`). */
export async function chooseFor(page, kind, file, { tap = false } = {}) {
  const chooser = page.waitForEvent('filechooser')
  const button = page.locator(`.board-toolbar [data-kind="${kind}"]`)
  await (tap ? button.tap() : button.click())
  await (await chooser).setFiles(file)
}

/** Writes one paragraph into a note's fragment: runs of [text, marks] in order. */
export const writeNote = (page, id, runs) =>
  page.evaluate(
    ([id, runs]) => {
      const { Y, doc } = window.__vardelBoard
      const frag = doc.getXmlFragment(`note:${id}`)
      doc.transact(() => {
        const p = new Y.XmlElement('paragraph')
        const t = new Y.XmlText()
        p.insert(0, [t])
        frag.insert(0, [p])
        let at = 0
        for (const [text, marks] of runs) {
          t.insert(at, text, marks ?? {})
          at += text.length
        }
      })
    },
    [id, runs],
  )

/** A one-finger swipe from one screen point to another, in `steps` moves. */
export async function swipe(page, from, to, steps = 8) {
  const cdp = await page.context().newCDPSession(page)
  const at = (p) => [{ x: p.x, y: p.y, id: 1 }]
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: at(from) })
  for (let i = 1; i <= steps; i++) {
    const p = { x: from.x + ((to.x - from.x) * i) / steps, y: from.y + ((to.y - from.y) * i) / steps }
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: at(p) })
  }
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] })
  await cdp.detach()
}

/** The centre of an element on the screen. */
export async function centreOf(locator) {
  const b = await locator.boundingBox()
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 }
}

/** The pins of a pin map as stored: fractions, colour, id. */
export const mapPinsOf = (page, id) =>
  page.evaluate((id) => [...window.__vardelBoard.doc.getMap('objects').get(id).entries()].filter(([k, v]) => k.startsWith('pin:') && v).map(([, v]) => v), id)

/** The board point on the 20-unit grid nearest the screen point (x, y). */
export const gridPointAt = (page, x, y) =>
  page.evaluate(([x, y]) => {
    const v = window.__vardelBoard.view
    return { x: Math.round((x + v.x) / v.zoom / 20) * 20, y: Math.round((y + v.y) / v.zoom / 20) * 20 }
  }, [x, y])

/**
 * The pairs of the board's chrome controls and of `extra` (a selector) that overlap on the
 * screen. Each box is first cut to what its scrolling or clipping containers show of it.
 */
export const overlappingControls = (page, extra) =>
  page.evaluate((extra) => {
    const shownBox = (el) => {
      let r = el.getBoundingClientRect()
      let box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom }
      for (let a = el.parentElement; a; a = a.parentElement) {
        const s = getComputedStyle(a)
        if (s.overflowX === 'visible' && s.overflowY === 'visible') continue
        r = a.getBoundingClientRect()
        box = { left: Math.max(box.left, r.left), top: Math.max(box.top, r.top), right: Math.min(box.right, r.right), bottom: Math.min(box.bottom, r.bottom) }
      }
      return box
    }
    const boxes = [...document.querySelectorAll(`.board-top button, .board-top input, ${extra}`)]
      .map((el) => ({ el, r: shownBox(el) }))
      .filter(({ r }) => r.right - r.left > 0 && r.bottom - r.top > 0)
    const hits = []
    for (let i = 0; i < boxes.length; i++) {
      for (let j = i + 1; j < boxes.length; j++) {
        const a = boxes[i]
        const b = boxes[j]
        if (a.el.contains(b.el) || b.el.contains(a.el)) continue
        const x = Math.min(a.r.right, b.r.right) - Math.max(a.r.left, b.r.left)
        const y = Math.min(a.r.bottom, b.r.bottom) - Math.max(a.r.top, b.r.top)
        const name = (e) => e.getAttribute('aria-label') || e.className || e.tagName
        if (x > 1 && y > 1) hits.push(`${name(a.el)} / ${name(b.el)}`)
      }
    }
    return hits
  }, extra)
