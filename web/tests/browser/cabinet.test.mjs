// The cabinet on two devices against a host started for the test (the real program with
// VARDEL_SERVER). The statistics cases need the real host; the stand-in has none.
import { mkdirSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { afterAll, beforeAll, describe, expect, test as vitestTest } from 'vitest'
import { editBoard, record } from './boardWriter.mjs'
import { canRun, launchBrowser, startHost, tempOffice } from './harness.mjs'

const out = join(dirname(fileURLToPath(import.meta.url)), 'out')

const problems = []
async function device(browser, name, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options })
  const page = await context.newPage()
  page.on('pageerror', (e) => problems.push(`${name}: ${e.message}`))
  return { context, page }
}

describe.skipIf(!canRun())('the cabinet', () => {
  // the stand-in host serves no case-file API; these cases need the real one
  let hasApi = false
  const test = (name, fn) =>
    vitestTest(name, async (ctx) => {
      if (!hasApi) return ctx.skip()
      await fn()
    })
  let browser
  let host
  let A
  let B
  const api = async (method, path, body) => {
    const reply = await fetch(`${host.url}${path}`, {
      method,
      headers: body ? { 'Content-Type': 'application/json' } : undefined,
      body: body ? JSON.stringify(body) : undefined,
    })
    expect(reply.ok).toBe(true)
    const text = await reply.text()
    return text ? JSON.parse(text) : null
  }
  const cabinet = async (page) => {
    await page.goto(`${host.url}/folders`)
    await page.locator('.status-line', { hasText: 'Ready' }).waitFor()
  }
  const drawer = (page, name) => page.locator('.drawer', { has: page.locator('.label-card', { hasText: new RegExp(`^${name}$`) }) })

  beforeAll(async () => {
    mkdirSync(out, { recursive: true })
    browser = await launchBrowser()
    host = await startHost({ office: tempOffice() })
    hasApi = (await fetch(`${host.url}/api/folders`)).ok
    A = await device(browser, 'A')
    B = await device(browser, 'B')
  })
  afterAll(async () => {
    await A?.context.close()
    await B?.context.close()
    await host?.stop()
    await browser?.close()
  })

  test('A creates "Hall campaign" in Blush and lands on its board; B refreshes and opens its drawer', async () => {
    await cabinet(B.page)
    await cabinet(A.page)
    await A.page.getByPlaceholder('Name a new case file').fill('  Hall campaign ')
    await A.page.locator('.case-file-form').getByRole('button', { name: 'Blush' }).click()
    await A.page.getByRole('button', { name: 'New', exact: true }).click()
    await A.page.waitForURL(/\/board\/[0-9a-z]+$/)
    const id = A.page.url().split('/').pop()
    const listed = (await api('GET', '/api/folders')).find((f) => f.id === id)
    expect(listed).toMatchObject({ name: 'Hall campaign', color: '#dcc4c4' })

    await B.page.getByRole('button', { name: 'Refresh' }).click()
    const d = drawer(B.page, 'Hall campaign')
    await d.waitFor()
    await d.locator('.drawer-front').click({ position: { x: 20, y: 30 } })
    await B.page.waitForURL(new RegExp(`/board/${id}$`))
  })

  test('nine case files show two banks; archive moves a drawer to a plan chest, whose front opens nothing and whose seal brings it back', async () => {
    const have = (await api('GET', '/api/folders')).filter((f) => !f.archived).length
    for (let i = have; i < 9; i++) await api('POST', '/api/folders', { name: `Case ${i + 1}`, color: '#c5d4be' })
    await cabinet(A.page)
    expect(await A.page.locator('.bank[data-wing="working"]').count()).toBe(2)
    expect(await A.page.locator('.bank[data-wing="working"]').first().locator('.drawer').count()).toBe(1)

    // the stored colour's swatch sends nothing; another one changes the case file
    const patches = []
    A.page.on('request', (r) => r.method() === 'PATCH' && patches.push(r.postDataJSON()))
    const nine = drawer(A.page, 'Case 9')
    await nine.getByRole('button', { name: 'Sage' }).focus()
    await A.page.keyboard.press('Enter')
    await A.page.waitForTimeout(300)
    expect(patches).toEqual([])
    await nine.getByRole('button', { name: 'Cream' }).focus()
    await A.page.keyboard.press('Enter')
    await expect.poll(() => nine.getByRole('button', { name: 'Cream' }).getAttribute('aria-pressed')).toBe('true')
    await expect.poll(() => patches).toEqual([{ id: expect.any(String), color: '#ddd8c8' }])

    // the keyboard slides a drawer out too: its tabs take the focus
    const target = drawer(A.page, 'Case 3')
    await target.getByRole('button', { name: 'Archive' }).focus()
    await A.page.keyboard.press('Enter')
    const chest = A.page.locator('.bank[data-wing="archive"]')
    await chest.locator('.label-card', { hasText: 'Case 3' }).waitFor()
    expect(await A.page.locator('.bank[data-wing="working"]').count()).toBe(1)
    await chest.locator('.drawer-front').first().click({ position: { x: 120, y: 10 } })
    await A.page.waitForTimeout(300)
    expect(A.page.url()).toMatch(/\/folders\/?$/)
    await chest.getByRole('button', { name: 'Unarchive' }).click()
    await A.page.locator('.bank[data-wing="working"]').nth(1).waitFor()
    expect(await chest.count()).toBe(0)
  })

  test('delete asks first and names the path; "Keep it" keeps the case file, "Delete" removes it', async () => {
    const victim = (await api('GET', '/api/folders')).find((f) => f.name === 'Case 5')
    const d = drawer(A.page, 'Case 5')
    await d.hover()
    await expect.poll(() => d.locator('.drawer-top').evaluate((el) => el.getBoundingClientRect().height)).toBeGreaterThan(30)
    await A.page.screenshot({ path: join(out, 'cabinet-drawer-out.png') })
    await d.getByRole('button', { name: 'Delete' }).click()
    const dialog = A.page.getByRole('dialog')
    await expect.poll(() => dialog.textContent()).toContain(`at boards/${victim.id}. You cannot undo this.`)
    await dialog.getByRole('button', { name: 'Keep it' }).click()
    await dialog.waitFor({ state: 'detached' })
    expect((await api('GET', '/api/folders')).some((f) => f.id === victim.id)).toBe(true)

    await d.getByRole('button', { name: 'Delete' }).focus()
    await A.page.keyboard.press('Enter')
    await A.page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click()
    await d.waitFor({ state: 'detached' })
    expect((await api('GET', '/api/folders')).some((f) => f.id === victim.id)).toBe(false)
  })

  test('from the host\'s statistics: 3 records make a tape; an event next week marks its day and dates the drawer', async () => {
    const folder = (await api('GET', '/api/folders')).find((f) => f.name === 'Hall campaign')
    const next = new Date()
    next.setDate(next.getDate() + 7)
    const date = `${next.getFullYear()}-${String(next.getMonth() + 1).padStart(2, '0')}-${String(next.getDate()).padStart(2, '0')}`
    await editBoard({
      wsPort: host.wsPort,
      officeId: host.officeId,
      boardId: folder.id,
      edit: (doc, Y) => {
        const objects = doc.getMap('objects')
        objects.set('n1', record(Y, { type: 'text' }))
        objects.set('n2', record(Y, { type: 'label', content: 'Hall' }))
        objects.set('e1', record(Y, { type: 'event', date, repeat: 'none', eventType: 'meeting', heading: 'Tenants meeting' }))
      },
    })
    await expect.poll(async () => (await api('GET', '/api/folders/stats'))[folder.id]?.objectCount, { timeout: 5000 }).toBe(3)

    await cabinet(A.page)
    const d = drawer(A.page, 'Hall campaign')
    await d.locator('.tape').waitFor()
    const months = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC']
    expect(await d.locator('.postit').textContent()).toBe(`${months[next.getMonth()]} ${next.getDate()}`)
    const calendar = A.page.locator('.wall-calendar')
    if (next.getMonth() !== new Date().getMonth()) await calendar.getByRole('button', { name: /^Show next month/ }).click()
    const day = calendar.locator(`.cal-day[data-day="${next.getDate()}"]`)
    expect(await day.getAttribute('title')).toBe('Meeting')
    expect(await day.locator('.marks i').count()).toBe(1)
    // a second bank and a plan chest for the picture
    for (let i = 0; i < 3; i++) await api('POST', '/api/folders', { name: `Rent strike ${i + 1}`, color: '#c4ccd8' })
    const old = (await api('GET', '/api/folders')).find((f) => f.name === 'Case 4')
    await api('PATCH', '/api/folders', { id: old.id, archived: true })
    await cabinet(A.page)
    await A.page.locator('.bank[data-wing="archive"]').waitFor()
    await A.page.mouse.move(5, 400)
    await A.page.screenshot({ path: join(out, 'cabinet-1280.png') })
  })

  test('the pattern row and the calendar print are the same on both devices', async () => {
    await cabinet(A.page)
    await cabinet(B.page)
    const row = (page) => page.locator('.bank').evaluateAll((els) => els.map((e) => e.dataset.pattern))
    const print = (page) => page.locator('.calendar-print').innerHTML()
    expect(await row(A.page)).toEqual(await row(B.page))
    expect((await row(A.page))[0]).not.toBe((await row(A.page))[1])
    expect(await print(A.page)).toEqual(await print(B.page))
    expect(await A.page.locator('.calendar-print').getAttribute('aria-label')).toMatch(/^Print for \S+ \d{4}$/)
  })

  test('at phone size with touch, a held drawer slides out and the click ending the hold opens nothing', async () => {
    const phone = await device(browser, 'phone', { viewport: { width: 412, height: 915 }, hasTouch: true, isMobile: true })
    await cabinet(phone.page)
    const d = drawer(phone.page, 'Hall campaign')
    await d.scrollIntoViewIfNeeded()
    const box = await d.locator('.drawer-front').boundingBox()
    const cdp = await phone.context.newCDPSession(phone.page)
    const at = [{ x: box.x + 20, y: box.y + box.height / 2 }]
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: at })
    await phone.page.waitForTimeout(650)
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] })
    await expect.poll(() => d.evaluate((el) => el.classList.contains('held'))).toBe(true)
    await phone.page.waitForTimeout(300)
    expect(phone.page.url()).toMatch(/\/folders\/?$/)
    await d.getByRole('button', { name: 'Archive' }).waitFor()
    await phone.page.screenshot({ path: join(out, 'cabinet-412.png') })
    await phone.page.getByText('Cabinet', { exact: true }).first().dispatchEvent('pointerdown')
    await expect.poll(() => d.evaluate((el) => el.classList.contains('held'))).toBe(false)
    await phone.context.close()
  })

  test('an empty office shows the poster and the empty home bank', async () => {
    for (const f of await api('GET', '/api/folders')) await api('DELETE', '/api/folders', { id: f.id })
    await cabinet(A.page)
    await A.page.getByText('No case files yet. Type a name above and click New.').waitFor()
    await A.page.getByRole('img', { name: /^How to start a board\./ }).waitFor()
    await A.page.screenshot({ path: join(out, 'cabinet-empty-1280.png') })
    expect(problems).toEqual([])
  })
})
