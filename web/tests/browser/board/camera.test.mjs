// The camera against the page's chrome on a phone (412 x 915, touch) and a laptop (1280 x 800):
// "Frame all" shows a record at the board's very top whole, below the toolbar and chips, and a
// swipe or drag cannot lift the board's top edge back under them.
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { canRun, launchBrowser, startHost, tempOffice } from '../harness.mjs'
import { LAPTOP, PHONE, create, frameAll, openDevice, out, overlappingControls, record, swipe } from './devices.mjs'

const problems = []

/** The record's box and the foot of the chrome, in window pixels. */
const layout = (page, id) =>
  page.evaluate((id) => {
    const r = document.querySelector(`.rec[data-record-id="${id}"]`).getBoundingClientRect()
    const foot = Math.max(...[...document.querySelectorAll('.board-top > *')].map((e) => e.getBoundingClientRect().bottom))
    return { top: r.top, left: r.left, right: r.right, bottom: r.bottom, foot, width: innerWidth, height: innerHeight }
  }, id)

describe.skipIf(!canRun())('the camera below the chrome', () => {
  let browser, host
  beforeAll(async () => {
    browser = await launchBrowser()
    host = await startHost({ office: tempOffice() })
  })
  afterAll(async () => {
    await host?.stop()
    await browser?.close()
    expect(problems).toEqual([])
  })

  test.each([
    ['phone', PHONE, 412],
    ['laptop', LAPTOP, 1280],
  ])('on a %s, "Frame all" shows a record at the board top whole, clear of every control', async (_n, options, width) => {
    const { context, page } = await openDevice(browser, host, `camera-${width}`, { problems, options })
    const top = await create(page, { type: 'text', x: 40, y: 0, width: 240, height: 160 })
    await create(page, { type: 'label', x: 200, y: 900, content: 'far below' })
    await frameAll(page)
    await page.screenshot({ path: join(out, `camera-top-record-${width}.png`) })
    const box = await layout(page, top)
    expect(box.top).toBeGreaterThanOrEqual(box.foot)
    expect(box.left).toBeGreaterThanOrEqual(0)
    expect(box.right).toBeLessThanOrEqual(box.width)
    expect(box.bottom).toBeLessThanOrEqual(box.height)
    expect(await overlappingControls(page, `.rec[data-record-id="${top}"]`)).toEqual([])

    // pushed up the record goes under the chrome; pulled down again past the ceiling and let go,
    // the board settles with its top edge just below the chrome's foot
    if (options.hasTouch) {
      const x = width / 2
      await swipe(page, { x, y: 700 }, { x, y: 450 }, 10)
      await page.waitForTimeout(1800)
      expect((await layout(page, top)).top).toBeLessThan(box.top - 100)
      await swipe(page, { x, y: 400 }, { x, y: 850 }, 10)
      await page.waitForTimeout(1800)
      const after = await layout(page, top)
      expect(after.top).toBeGreaterThanOrEqual(after.foot)
      expect(after.top).toBeLessThanOrEqual(after.foot + 12)
      expect(await record(page, top).isVisible()).toBe(true)
    }
    await context.close()
  })
})
