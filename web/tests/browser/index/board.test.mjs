// Index cards on a board, against a host started for the test: the card picker, the name dialog's
// own card, and contact cards that follow the index.
import { mkdirSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { canRun, launchBrowser, startHost, tempOffice } from '../harness.mjs'

const out = join(dirname(fileURLToPath(import.meta.url)), '../out')
const runnable = canRun()
const problems = []

async function device(browser, host, name) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  await context.addInitScript(() => localStorage.setItem('vardel.debug', '1'))
  const page = await context.newPage()
  page.on('pageerror', (e) => problems.push(`${name}: ${e.message}`))
  return { context, page }
}

const openBoard = async (page, host) => {
  await page.goto(`${host.url}/board/default`)
  await page.locator('.board-viewport[data-status="ready"][data-synced="yes"]').waitFor()
}
const openIndex = async (page, host, search = '') => {
  await page.goto(`${host.url}/cards${search}`)
  await page.waitForFunction(() => !!window.__vardel?.index?.canWrite, null, { timeout: 15000 })
}
const records = (page, type) =>
  page.evaluate((type) => {
    const out = []
    window.__vardelBoard.doc.getMap('objects').forEach((m, id) => {
      if (m.get('type') === type) out.push({ id, ...m.toJSON() })
    })
    return out
  }, type)

describe.skipIf(!runnable)('index cards on a board', () => {
  let host
  let browser
  let a
  let ids

  beforeAll(async () => {
    mkdirSync(out, { recursive: true })
    host = await startHost({ office: tempOffice() })
    browser = await launchBrowser()
    a = await device(browser, host, 'A')
    await openIndex(a.page, host)
    ids = await a.page.evaluate(() => ({
      marisol: window.__vardel.index.createCard('Marisol Vega', { role: 'Youth lead', org: 'Youth Climate Strike' }),
      jonas: window.__vardel.index.createCard('Jonas Berg', { role: 'Shop steward', org: 'Dock Workers' }),
    }))
    await openBoard(a.page, host)
  })
  afterAll(async () => {
    await browser?.close()
    await host?.stop()
    expect(problems).toEqual([])
  })

  test('the card picker finds a card through a typo; Down, Enter and a click on the cork place it', async () => {
    await a.page.locator('.board-toolbar [data-kind="contactCard"]').click()
    const dialog = a.page.getByRole('dialog')
    await dialog.getByRole('heading', { name: 'Place a contact card' }).waitFor()
    await dialog.getByText('2 cards').waitFor()
    await a.page.evaluate(() => document.fonts.ready)
    await a.page.screenshot({ path: join(out, 'index-picker-laptop.png') })
    await dialog.getByPlaceholder('Find a card').fill('Marisl Vega')
    await dialog.getByText('1 of 2').waitFor()
    await dialog.getByPlaceholder('Find a card').press('ArrowDown')
    await dialog.getByPlaceholder('Find a card').press('Enter')
    await expect.poll(() => dialog.count()).toBe(0)
    await a.page.mouse.click(640, 420)
    await expect.poll(() => records(a.page, 'contactCard')).toMatchObject([{ contactId: ids.marisol, name: 'Marisol Vega', role: 'Youth lead' }])

    await a.page.locator('.board-toolbar [data-kind="contactCard"]').click()
    await dialog.getByPlaceholder('Find a card').fill('zzzz')
    await dialog.getByText('No card matches "zzzz".').waitFor()
    await a.page.keyboard.press('Escape')
  })

  test('"Add me to the index" creates the card and picks it; the saved identity carries its id, and a sign-up under that name links it', async () => {
    await a.page.locator('.name-chip').click()
    const dialog = a.page.getByRole('dialog')
    await dialog.getByRole('heading', { name: 'Your name' }).waitFor()
    await dialog.getByPlaceholder('e.g. Alex').fill('Taylor Brooks')
    await dialog.getByRole('button', { name: 'Add me to the index' }).click()
    await expect.poll(() => dialog.getByRole('button', { name: 'Add me to the index' }).count()).toBe(0)
    const card = await a.page.evaluate(() => JSON.parse(JSON.stringify(window.__vardel.index.findByName('taylor brooks'))))
    expect(card).toMatchObject({ name: 'Taylor Brooks', role: '' })
    await dialog.getByRole('button', { name: 'Save' }).click()
    await expect.poll(() => a.page.evaluate(() => window.__vardel.board.identity?.contactId)).toBe(card.id)
    expect(await a.page.evaluate(() => window.__vardel.board.identity?.userName)).toBe('Taylor Brooks')

    // a sign-up under that name is linked to the card
    const sheet = await a.page.evaluate(() =>
      window.__vardelBoard.board.createObject({
        type: 'signup',
        x: 900,
        y: 140,
        heading: 'Phone bank',
        slots: [{ id: 'eve', label: 'Evening', when: '18:00', places: 2, createdAt: 1 }],
        claims: [],
      }),
    )
    await a.page.locator('.board-toolbar [aria-label="Frame all"]').click()
    const rec = a.page.locator(`.rec[data-record-id="${sheet}"]`)
    await rec.locator('.line.open.first').click()
    await rec.locator('.signing input').fill('Taylor Brooks')
    await rec.locator('.signing input').press('Enter')
    const claims = () => a.page.evaluate((id) => window.__vardelBoard.doc.getMap('objects').get(id).toJSON(), sheet).then((o) => Object.entries(o).filter(([k]) => k.startsWith('claim:')).map(([, v]) => v))
    await expect.poll(claims).toMatchObject([{ name: 'Taylor Brooks', contactId: card.id }])
  })

  test('a contact card follows a rename in the index, outside undo; a double-click opens its card in the index', async () => {
    const [placed] = await records(a.page, 'contactCard')
    expect(placed.contactId).toBe(ids.marisol)
    // a tracked edit of A's own after the card was placed, for the undo below to take back
    await a.page.locator('.board-toolbar [data-kind="label"]').click()
    await a.page.mouse.click(300, 600)
    await expect.poll(async () => (await records(a.page, 'label')).length).toBe(1)
    const b = await device(browser, host, 'B')
    await openIndex(b.page, host)
    await b.page.evaluate((id) => window.__vardel.index.updateCard(id, { name: 'Marisol Vega-Ruiz', role: 'Youth organizer' }), ids.marisol)
    await expect.poll(async () => (await records(a.page, 'contactCard'))[0]).toMatchObject({ name: 'Marisol Vega-Ruiz', role: 'Youth organizer' })
    const rec = a.page.locator(`.rec[data-record-id="${placed.id}"]`)
    await rec.getByText('Marisol Vega-Ruiz').first().waitFor()
    await a.page.evaluate(() => document.fonts.ready)
    await a.page.screenshot({ path: join(out, 'index-contact-card-laptop.png') })

    // the refresh is not an edit of this device's: undo leaves it alone
    await a.page.keyboard.press('Escape')
    await a.page.keyboard.press('Control+z')
    await expect.poll(async () => (await records(a.page, 'label')).length).toBe(0)
    expect((await records(a.page, 'contactCard'))[0]).toMatchObject({ name: 'Marisol Vega-Ruiz', role: 'Youth organizer' })

    await rec.dblclick()
    await a.page.waitForURL((url) => url.pathname === '/cards' && url.searchParams.get('card') === ids.marisol)
    const el = a.page.locator(`[id="card-${ids.marisol}"]`)
    await expect.poll(() => el.getAttribute('class')).toContain('highlighted')
    const box = await el.boundingBox()
    expect(box.y + box.height).toBeLessThanOrEqual(800)
    expect(box.y).toBeGreaterThanOrEqual(0)
    await b.context.close()
  })

  test('the picker on a phone', async () => {
    const context = await browser.newContext({ viewport: { width: 412, height: 915 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 })
    await context.addInitScript(() => localStorage.setItem('vardel.debug', '1'))
    const page = await context.newPage()
    page.on('pageerror', (e) => problems.push(`phone: ${e.message}`))
    await openBoard(page, host)
    await page.evaluate(() => document.fonts.ready)
    await page.locator('.board-toolbar [data-kind="contactCard"]').tap()
    await page.getByRole('dialog').getByText(/\d+ cards/).waitFor()
    await page.screenshot({ path: join(out, 'index-picker-phone.png') })
    await context.close()
  })
})
