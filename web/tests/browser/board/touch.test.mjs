// Pin-dropping and the case-file card on a phone (412 x 915, touch) against the real host, which
// stores the map's picture: a finger taps pins in, a swipe over the map pans, a tapped pin shows
// its palette and a second tap pulls it out.
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { canRun, launchBrowser, startHost, tempOffice } from '../harness.mjs'
import { PHONE, centreOf, chooseFor, frameAll, ids, madeSince, mapPinsOf, openDevice, out, overlappingControls, png, record, swipe } from './devices.mjs'

const real = !!process.env.VARDEL_SERVER
if (!real) console.warn('touch tests skipped: they need the real host (VARDEL_SERVER), which stores the map picture')

const problems = []
const tap = async (page, locator) => {
  const c = await centreOf(locator)
  await page.touchscreen.tap(c.x, c.y)
}

describe.skipIf(!canRun() || !real)('on a phone', () => {
  let browser, host, P
  beforeAll(async () => {
    browser = await launchBrowser()
    host = await startHost({ office: tempOffice() })
    P = await openDevice(browser, host, 'P', { problems, options: PHONE })
  })
  afterAll(async () => {
    await host?.stop()
    await browser?.close()
    expect(problems).toEqual([])
  })

  // first, while the board holds only its card, which it shows at full size above the window's foot
  test('a tap on the case-file card\'s name opens it for renaming, clear of every other control', async () => {
    const page = P.page
    const card = record(page, 'folder-default')
    await card.locator('.folder-name').tap()
    const input = card.locator('.folder-name textarea')
    await input.waitFor()
    await page.screenshot({ path: join(out, 'board-rename-412.png') })
    expect(await overlappingControls(page, '.folder-name textarea')).toEqual([])
    await input.fill('Tenants union')
    await input.press('Enter')
    await expect.poll(() => card.locator('.folder-name').textContent()).toBe('Tenants union')
  })

  test('pins go in by taps; a swipe over the map pans; a tapped pin shows its palette, and a second tap pulls it out', async () => {
    const page = P.page
    const before = await ids(page)
    await chooseFor(page, 'pinMap', { name: 'estate.png', mimeType: 'image/png', buffer: png(300, 200) }, { tap: true })
    await page.touchscreen.tap(120, 848)
    const [id] = await madeSince(page, before)
    const map = record(page, id)
    await map.locator('.map-tools').getByText('Done dropping pins').waitFor()
    await frameAll(page)

    // a tap on the map drops a pin where the finger came down
    const box = await map.boundingBox()
    await page.touchscreen.tap(box.x + box.width * 0.5, box.y + box.height * 0.6)
    await expect.poll(async () => (await mapPinsOf(page, id)).length).toBe(1)
    const [pin] = await mapPinsOf(page, id)
    expect(Math.abs(pin.y - 0.6)).toBeLessThan(0.03)

    // a swipe that starts on the map pans the board and drops nothing
    const view = () => page.evaluate(() => window.__vardelBoard.view)
    const v0 = await view()
    await swipe(page, { x: box.x + box.width * 0.3, y: box.y + box.height * 0.3 }, { x: box.x + box.width * 0.3 + 90, y: box.y + box.height * 0.3 + 60 })
    await expect.poll(async () => Math.round((await view()).x)).not.toBe(Math.round(v0.x))
    expect((await mapPinsOf(page, id)).length).toBe(1)

    // the first tap on the pin shows its palette; a swatch recolours it and closes the palette
    const hit = page.locator(`.pin-hit[data-pin="${pin.id}"]`)
    const palette = page.locator('[data-pin-palette]')
    await tap(page, hit)
    await palette.waitFor()
    expect((await mapPinsOf(page, id)).length).toBe(1)
    await page.screenshot({ path: join(out, 'board-pin-palette-412.png') })
    expect(await overlappingControls(page, '[data-pin-palette] button, .map-tools, .map-title')).toEqual([])
    await tap(page, palette.getByLabel('Colour this pin Blush'))
    await expect.poll(async () => (await mapPinsOf(page, id))[0]?.color).toBe('#e8b4b0')
    await expect.poll(() => palette.count()).toBe(0)

    // tapped twice, the pin comes out
    await tap(page, hit)
    await palette.waitFor()
    await tap(page, hit)
    await expect.poll(async () => (await mapPinsOf(page, id)).length).toBe(0)
    await expect.poll(() => palette.count()).toBe(0)
    // a double tap on the title tab names the map and drops no pin
    const title = map.locator('.map-title')
    const t = await centreOf(title)
    await page.touchscreen.tap(t.x, t.y)
    await page.waitForTimeout(100)
    await page.touchscreen.tap(t.x, t.y)
    const name = title.locator('textarea')
    await name.waitFor()
    await name.fill('Estate')
    await name.press('Enter')
    await expect.poll(() => title.textContent()).toBe('Estate')
    expect((await mapPinsOf(page, id)).length).toBe(0)

    await map.locator('.map-tools').getByText('Done dropping pins').tap()
    await map.locator('.map-tools').getByText('Place pins').waitFor()
  })

  test('a picture placed by a tap before its copy lands keeps a chalk outline with its name there', async () => {
    const page = P.page
    let release
    const held = new Promise((r) => (release = r))
    await page.route('**/api/folders/*/media', async (route) => {
      await held
      await route.continue()
    })
    const before = await ids(page)
    await chooseFor(page, 'image', { name: 'flyer.png', mimeType: 'image/png', buffer: png(60, 40) }, { tap: true })
    await page.touchscreen.tap(200, 760)
    const placed = page.locator('[data-transit]')
    await placed.waitFor()
    expect(await placed.locator('.transit-text').textContent()).toBe('Copying flyer.png')
    await page.screenshot({ path: join(out, 'board-copying-412.png') })
    expect(await overlappingControls(page, '[data-transit]')).toEqual([])
    release()
    await madeSince(page, before)
    await expect.poll(() => placed.count()).toBe(0)
    await page.unroute('**/api/folders/*/media')
  })
})
