import { mkdirSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { canRun, launchBrowser, startHost, tempOffice } from './harness.mjs'

const out = join(dirname(fileURLToPath(import.meta.url)), 'out')
const runnable = canRun()
if (!runnable) console.warn('browser tests skipped: no chromium on PATH or no built web root (npm run build)')

// Turns on the page's debug handle, through which a test edits the board document directly.
const debug = () => localStorage.setItem('vardel.debug', '1')

// Every page must run without script errors and hydrate what was rendered ahead cleanly.
const problems = []
async function newPage(browser) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  await context.addInitScript(debug)
  const page = await context.newPage()
  page.on('pageerror', (e) => problems.push(`${page.url()}: ${e.message}`))
  page.on('console', (m) => {
    if (m.type() === 'error' && /hydration|mismatch/i.test(m.text())) problems.push(`${page.url()}: ${m.text()}`)
  })
  return { context, page }
}

/** Adds a text record to the open board through the page's own document. */
function addRecord(page, id, content) {
  return page.evaluate(
    ([id, content]) => {
      const doc = window.__vardel.board.doc
      const objects = doc.getMap('objects')
      const YMap = objects.constructor
      doc.transact(() => {
        const r = new YMap()
        r.set('type', 'text')
        r.set('x', 40)
        r.set('y', 60)
        r.set('content', content)
        objects.set(id, r)
      })
    },
    [id, content],
  )
}

describe.skipIf(!runnable)('the application in a browser', () => {
  let browser
  let host
  let office

  beforeAll(async () => {
    mkdirSync(out, { recursive: true })
    browser = await launchBrowser()
    office = tempOffice()
    host = await startHost({ office })
  })

  afterAll(async () => {
    await host?.stop()
    await browser?.close()
  })

  test.each(['/', '/folders', '/cards', '/offices', '/manual', '/manual/the-board', '/board/abc'])(
    '%s loads without script errors or hydration mismatches',
    async (path) => {
      const { context, page } = await newPage(browser)
      const before = problems.length
      await page.goto(`${host.url}${path}`)
      await page.locator('html[data-app="live"] .room').first().waitFor()
      expect(problems.slice(before)).toEqual([])
      await context.close()
    },
  )

  test('an unknown path shows the 404 page', async () => {
    const { context, page } = await newPage(browser)
    const reply = await page.goto(`${host.url}/nope`)
    expect(reply.status()).toBe(404)
    await expect.poll(() => page.locator('h1').textContent()).toBe('This page does not exist')
    expect(await page.textContent('body')).toContain('The address matches no page in Vardel.')
    await page.screenshot({ path: join(out, 'not-found.png') })
    await page.getByRole('button', { name: 'Back to the cabinet' }).click()
    await page.waitForURL(/\/folders$/)
    await context.close()
  })

  test('the cabinet shows the office and looks like the product', async () => {
    const { context, page } = await newPage(browser)
    await page.goto(`${host.url}/`)
    await page.waitForURL(/\/folders$/)
    await page.locator('.office-chip', { hasText: 'Office' }).waitFor()
    await page.locator('.name-chip', { hasText: 'Set your name' }).waitFor()
    await page.evaluate(() => document.fonts.ready)
    await page.screenshot({ path: join(out, 'cabinet.png') })
    await context.close()
  })

  test('the name dialog saves the name under the office-scoped key', async () => {
    const { context, page } = await newPage(browser)
    await page.goto(`${host.url}/folders`)
    await page.locator('html[data-app="live"]').waitFor()
    await page.locator('.name-chip', { hasText: 'Set your name' }).click()
    const field = page.getByPlaceholder('e.g. Alex')
    await field.waitFor()
    await page.screenshot({ path: join(out, 'name-dialog.png') })
    await field.fill('  Alex  ')
    await field.press('Enter')
    await page.locator('.name-chip', { hasText: 'Alex' }).waitFor()
    const stored = await page.evaluate((id) => localStorage.getItem(`vardel.identity.${id}`), host.officeId)
    expect(JSON.parse(stored)).toMatchObject({ userName: 'Alex' })
    expect(await page.evaluate(() => localStorage.getItem('vardel.identity'))).toBeNull()
    expect(await page.evaluate(() => localStorage.getItem('vardel.lastUserName'))).toBe('Alex')
    await context.close()
  })

  test('the dialog frame keeps the focus inside and gives it back', async () => {
    const { context, page } = await newPage(browser)
    await page.goto(`${host.url}/folders`)
    await page.locator('html[data-app="live"]').waitFor()
    const chip = page.locator('.name-chip')
    await chip.click()
    const field = page.getByPlaceholder('e.g. Alex')
    await field.waitFor()
    const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim() || document.activeElement?.tagName)
    expect(await focused()).toBe('INPUT')
    // Save is disabled while the name is empty: the field and Cancel are the only stops
    await page.keyboard.press('Shift+Tab')
    expect(await focused()).toBe('Cancel')
    await page.keyboard.press('Tab')
    expect(await focused()).toBe('INPUT')
    await page.keyboard.press('Escape')
    await field.waitFor({ state: 'detached' })
    expect(await page.evaluate(() => document.activeElement?.classList.contains('name-chip'))).toBe(true)
    await context.close()
  })

  test('a name can become a card of the index, and the card is offered next time', async () => {
    const { context, page } = await newPage(browser)
    await page.goto(`${host.url}/folders`)
    await page.locator('html[data-app="live"]').waitFor()
    await page.locator('.name-chip').click()
    await page.getByPlaceholder('e.g. Alex').fill('Robin')
    await page.getByRole('button', { name: 'Add me to the index' }).click()
    await page.getByRole('option', { name: 'Robin' }).waitFor()
    await page.getByRole('button', { name: 'Save' }).click()
    await page.locator('.name-chip', { hasText: 'Robin' }).waitFor()
    const stored = JSON.parse(await page.evaluate((id) => localStorage.getItem(`vardel.identity.${id}`), host.officeId))
    expect(stored.contactId).toMatch(/^[0-9a-f-]{36}$/)

    // another device picks the same card from the list
    const other = await newPage(browser)
    await other.page.goto(`${host.url}/folders`)
    await other.page.locator('html[data-app="live"]').waitFor()
    await other.page.locator('.name-chip').click()
    await other.page.getByText('Pick your card').waitFor()
    await other.page.getByRole('option', { name: 'Robin' }).click()
    expect(await other.page.getByPlaceholder('e.g. Alex').inputValue()).toBe('Robin')
    await other.page.getByRole('button', { name: 'Save' }).click()
    const theirs = JSON.parse(await other.page.evaluate((id) => localStorage.getItem(`vardel.identity.${id}`), host.officeId))
    expect(theirs.contactId).toBe(stored.contactId)
    await other.context.close()
    await context.close()
  })

  test('two devices on a board: presence, edits, a host restart, another office', async () => {
    const a = await newPage(browser)
    const b = await newPage(browser)
    const board = `${host.url}/board/x`
    const reply = await a.page.goto(board)
    expect(reply.status()).toBe(404)
    expect(new URL(a.page.url()).pathname).toBe('/board/x')
    await b.page.goto(board)
    for (const p of [a.page, b.page]) await p.locator('.board-surface[data-synced="yes"]').waitFor()

    // presence: each sees the other
    await a.page.locator('[data-testid="remote-user"]').first().waitFor({ timeout: 1000 })
    await b.page.locator('[data-testid="remote-user"]').first().waitFor({ timeout: 1000 })
    await a.page.mouse.move(300, 300)
    await b.page.locator('.peer-pointer').first().waitFor({ timeout: 1000 })

    // an edit reaches the other device within a second
    await addRecord(a.page, 'r1', 'Agenda for Thursday')
    await b.page.locator('[data-record-id="r1"]', { hasText: 'Agenda for Thursday' }).waitFor({ timeout: 1000 })
    await b.page.screenshot({ path: join(out, 'board.png') })

    // the host stops: both show Disconnected; an edit made meanwhile arrives after the restart
    const { httpPort, wsPort } = host
    await host.stop()
    await a.page.getByText('This device cannot reach the host.').waitFor({ timeout: 5000 })
    await b.page.getByText('This device cannot reach the host.').waitFor({ timeout: 5000 })
    await a.page.screenshot({ path: join(out, 'disconnected.png') })
    // the dialog cannot be dismissed
    await a.page.keyboard.press('Escape')
    await a.page.mouse.click(20, 400)
    expect(await a.page.getByText('This device cannot reach the host.').count()).toBe(1)
    await addRecord(a.page, 'r2', 'Written while the host was away')
    host = await startHost({ office, httpPort, wsPort })
    await b.page.locator('[data-record-id="r2"]').waitFor({ timeout: 10000 })
    await a.page.getByText('This device cannot reach the host.').waitFor({ state: 'detached', timeout: 5000 })
    await b.page.getByText('This device cannot reach the host.').waitFor({ state: 'detached', timeout: 5000 })

    // the host comes back serving another office: the page says this office is closed
    await host.stop()
    host = await startHost({ office: tempOffice(), httpPort, wsPort })
    await a.page.getByText('This office is closed').waitFor({ timeout: 10000 })
    expect(await a.page.getByText('This device cannot reach the host.').count()).toBe(0)
    await a.page.screenshot({ path: join(out, 'office-closed.png') })

    await a.context.close()
    await b.context.close()
  })
})
