// The index of people on two devices against a host started for the test (the real program with
// VARDEL_SERVER): cards made, printed, edited together, photographed and deleted.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { PNG } from 'pngjs'
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { canRun, launchBrowser, startHost, tempOffice } from '../harness.mjs'

const out = join(dirname(fileURLToPath(import.meta.url)), '../out')
const runnable = canRun()

const problems = []
async function device(browser, host, name, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options })
  await context.addInitScript((n) => {
    localStorage.setItem('vardel.debug', '1')
    localStorage.setItem('vardel.lastUserName', n)
  }, name)
  const page = await context.newPage()
  page.on('pageerror', (e) => problems.push(`${name}: ${e.message}`))
  return { context, page }
}

const openIndex = async (page, host, search = '') => {
  await page.goto(`${host.url}/cards${search}`)
  await page.waitForFunction(() => !!window.__vardel?.index?.canWrite, null, { timeout: 15000 })
}
const makeCard = (page, name, fields = {}) => page.evaluate(([n, f]) => window.__vardel.index.createCard(n, f), [name, fields])
const cardOf = (page, id) => page.evaluate((id) => JSON.parse(JSON.stringify(window.__vardel.index.byId[id] ?? null)), id)
const cardEl = (page, id) => page.locator(`[id="card-${id}"]`)

/** A small PNG of one colour, for an upload. */
function pngOf(r, g, b) {
  const png = new PNG({ width: 24, height: 30 })
  for (let i = 0; i < png.data.length; i += 4) png.data.set([r, g, b, 255], i)
  return PNG.sync.write(png)
}

export const EIGHT = [
  ['Ruth Okafor', { role: 'Steward, Local 12', org: 'Riverside Tenants Union', dept: 'Building committee', note: 'calls after six', lines: { a: { id: 'a', kind: 'phone', value: '555 0142', createdAt: 1 }, b: { id: 'b', kind: 'email', value: 'ruth.okafor@riverside-tenants.org', createdAt: 2 } } }],
  ['Sam Reyes', { role: 'Night charge nurse', org: 'Harbor Nurses', lines: { a: { id: 'a', kind: 'signal', value: '+1 555 0199', createdAt: 1 } } }],
  ['Lena Fischer', { role: 'Coordinator', org: 'Mutual Aid Network', dept: 'Food runs', lines: { a: { id: 'a', kind: 'address', value: '14 Mill Street, back door', createdAt: 1 } } }],
  ['Omar Haddad', { role: 'Organizer', org: 'Transit Riders', note: 'bring the petition', lines: { a: { id: 'a', kind: 'handle', value: '@omar.rides', createdAt: 1 } } }],
  ['Priya Natarajan', { role: 'Treasurer', org: 'Seed Library', lines: { a: { id: 'a', kind: 'email', value: 'priya@seedlibrary.example', createdAt: 1 }, b: { id: 'b', kind: 'phone', value: '555 0107', createdAt: 2 } } }],
  ['Jonas Berg', { role: 'Shop steward', org: 'Dock Workers', dept: 'Pier 4', lines: { a: { id: 'a', kind: 'phone', value: '555 0123', createdAt: 1 } } }],
  ['Ada Lindqvist', { role: 'Librarian', org: 'Northside Library', note: 'ask about the room', lines: {} }],
  ['Marisol Vega', { role: 'Youth lead', org: 'Youth Climate Strike', lines: { a: { id: 'a', kind: 'other', value: 'Saturdays at the square', createdAt: 1 } } }],
]

describe.skipIf(!runnable)('the index of people', () => {
  let host
  let browser
  let a
  let b
  const office = tempOffice()

  beforeAll(async () => {
    mkdirSync(out, { recursive: true })
    host = await startHost({ office })
    browser = await launchBrowser()
    a = await device(browser, host, 'Avery')
    b = await device(browser, host, 'Blake')
    await openIndex(a.page, host)
    await openIndex(b.page, host)
  })
  afterAll(async () => {
    await browser?.close()
    await host?.stop()
    expect(problems).toEqual([])
  })

  test('a card made in A prints in B with the same layout, inks and mark', async () => {
    const id = await makeCard(a.page, 'Ruth Okafor', EIGHT[0][1])
    await cardEl(b.page, id).waitFor()
    const look = async (page) => {
      const el = cardEl(page, id)
      return {
        layout: await el.getAttribute('data-layout'),
        inks: await el.getAttribute('data-inks'),
        logo: await el.locator('svg.card-logo').evaluate((svg) => svg.outerHTML.replace(/mark-[^"')]+/g, 'mark')),
      }
    }
    const [la, lb] = [await look(a.page), await look(b.page)]
    expect(lb).toEqual(la)
    expect(la).toMatchObject({ layout: 'embossed', inks: 'navy rust' })
    expect(la.logo).toContain('data-construction="fan"')
  })

  test('A edits the role and B the note of one card at once: both survive on both devices', async () => {
    const id = await makeCard(a.page, 'Sam Reyes', { role: 'Nurse', org: 'Harbor Nurses' })
    await cardEl(a.page, id).waitFor()
    await cardEl(b.page, id).waitFor()
    for (const { page } of [a, b]) await cardEl(page, id).dblclick()
    const dialogA = a.page.getByRole('dialog')
    const dialogB = b.page.getByRole('dialog')
    await dialogA.getByPlaceholder('Steward, Local 12').fill('Night charge nurse')
    await dialogB.getByPlaceholder('a note, in your hand').fill('swaps shifts on Fridays')
    await dialogA.getByRole('button', { name: 'Save' }).click()
    await dialogB.getByRole('button', { name: 'Save' }).click()
    for (const { page } of [a, b]) {
      await expect.poll(() => cardOf(page, id)).toMatchObject({ role: 'Night charge nurse', note: 'swaps shifts on Fridays' })
    }
  })

  // The stand-in host keeps no media; the real one does.
  test.skipIf(!process.env.VARDEL_SERVER)('a photograph uploaded in the editor shows in sepia in B; a missing file shows the silhouette', async () => {
    const id = await makeCard(a.page, 'Lena Fischer', EIGHT[2][1])
    await cardEl(a.page, id).dblclick()
    const dialog = a.page.getByRole('dialog')
    const chooser = a.page.waitForEvent('filechooser')
    await dialog.getByRole('button', { name: 'Add a photograph' }).click()
    await (await chooser).setFiles({ name: 'lena.png', mimeType: 'image/png', buffer: pngOf(200, 120, 60) })
    await dialog.getByRole('button', { name: 'Replace the photograph' }).waitFor()
    await dialog.getByRole('button', { name: 'Save' }).click()
    const img = cardEl(b.page, id).locator('img')
    await img.waitFor()
    expect(await img.getAttribute('src')).toMatch(/^\/media\/index\/[a-z]+\/[0-9a-z]+\?v=2$/)
    expect(await img.getAttribute('alt')).toBe('Photograph of Lena Fischer')
    expect(await img.evaluate((el) => getComputedStyle(el).filter)).toContain('sepia(0.28)')
    await expect.poll(() => img.evaluate((el) => el.complete && el.naturalWidth)).toBeGreaterThan(0)

    const gone = await makeCard(a.page, 'Omar Haddad', { ...EIGHT[3][1], photoPath: '/media/index/image/zzzzzzzzzz' })
    await cardEl(b.page, gone).getByRole('img', { name: 'A drawn silhouette in place of a photograph.' }).waitFor()
    const foreign = await makeCard(a.page, 'Jonas Berg', { ...EIGHT[5][1], photoPath: 'https://elsewhere.example/x.jpg' })
    await cardEl(b.page, foreign).waitFor()
    expect(await cardEl(b.page, foreign).locator('img').count()).toBe(0)
  })

  test('B deletes the card that A is editing: A cannot save it', async () => {
    const id = await makeCard(a.page, 'Priya Natarajan', EIGHT[4][1])
    await cardEl(a.page, id).dblclick()
    const dialog = a.page.getByRole('dialog')
    await cardEl(b.page, id).hover()
    await cardEl(b.page, id).getByRole('button', { name: 'Delete' }).click()
    await b.page.getByRole('dialog').getByRole('button', { name: 'Delete', exact: true }).click()
    await dialog.getByText('Someone deleted this card and you cannot save it. Copy anything you want to keep before you close the editor.').waitFor()
    expect(await dialog.getByRole('button', { name: 'Save' }).isDisabled()).toBe(true)
    await dialog.getByRole('button', { name: 'Cancel' }).click()
  })

  test('the page search is plain, the address highlights only an existing card', async () => {
    await b.page.getByPlaceholder('Find a card').fill('local')
    await expect.poll(() => b.page.locator('.index-grid article').count()).toBe(1)
    await b.page.getByPlaceholder('Find a card').fill('lacal')
    await b.page.getByText('No card matches "lacal".').waitFor()
    await b.page.getByPlaceholder('Find a card').fill('')

    const id = (await a.page.evaluate(() => window.__vardel.index.findByName('Ruth Okafor').id))
    await openIndex(b.page, host, `?card=${id}`)
    await expect.poll(() => cardEl(b.page, id).getAttribute('class')).toContain('highlighted')
    await b.page.mouse.click(5, 700)
    await expect.poll(() => cardEl(b.page, id).getAttribute('class')).not.toContain('highlighted')
    await openIndex(b.page, host, `?card=${encodeURIComponent('"] , * { color: red } [x="')}`)
    await b.page.locator('.index-grid article').first().waitFor()
    expect(await b.page.locator('.index-card.highlighted').count()).toBe(0)
  })

  test('a new card from the menu opens the editor on Role and lands centred', async () => {
    await a.page.getByPlaceholder('Name a card').fill('Ada Lindqvist')
    await a.page.getByPlaceholder('Name a card').press('Enter')
    const dialog = a.page.getByRole('dialog')
    await dialog.getByRole('heading', { name: 'New card' }).waitFor()
    await expect.poll(() => dialog.getByPlaceholder('Steward, Local 12').evaluate((el) => el === document.activeElement)).toBe(true)
    await dialog.getByPlaceholder('Riverside Tenants Union').fill('Northside Library')
    await dialog.getByRole('button', { name: 'Add line' }).click()
    await a.page.keyboard.type('ada@northside.example')
    await dialog.getByRole('combobox', { name: 'Kind of contact line' }).selectOption('email')
    await dialog.getByRole('button', { name: 'Save' }).click()
    await expect.poll(() => dialog.count()).toBe(0)
    const card = await a.page.evaluate(() => JSON.parse(JSON.stringify(window.__vardel.index.findByName('ada lindqvist'))))
    expect(card).toMatchObject({ org: 'Northside Library' })
    expect(Object.values(card.lines)).toMatchObject([{ kind: 'email', value: 'ada@northside.example' }])
    expect(await a.page.getByPlaceholder('Name a card').inputValue()).toBe('')
  })

  test('eight organisations read as printed business cards, at a laptop and on a phone', async () => {
    const have = await a.page.evaluate(() => window.__vardel.index.cards.map((c) => c.name))
    for (const [name, fields] of EIGHT) if (!have.includes(name)) await makeCard(a.page, name, fields)
    await expect.poll(() => a.page.locator('.index-grid article').count()).toBeGreaterThanOrEqual(8)
    await a.page.evaluate(() => document.fonts.ready)
    await a.page.screenshot({ path: join(out, 'index-laptop.png'), fullPage: false })
    // a card with many lines grows instead of clipping them
    const many = Object.fromEntries(Array.from({ length: 9 }, (_, i) => [`l${i}`, { id: `l${i}`, kind: 'phone', value: `555 01${i}${i}`, createdAt: i }]))
    const tall = await makeCard(a.page, 'Quinn Many-Lines', { org: 'Switchboard Collective', lines: many })
    const lastLine = cardEl(a.page, tall).getByText('555 0188')
    await lastLine.waitFor()
    const [cardBox, lineBox] = [await cardEl(a.page, tall).boundingBox(), await lastLine.boundingBox()]
    expect(lineBox.y + lineBox.height).toBeLessThanOrEqual(cardBox.y + cardBox.height)
    await a.page.evaluate((id) => window.__vardel.index.deleteCard(id), tall)
    const id = await a.page.evaluate(() => window.__vardel.index.findByName('Ruth Okafor').id)
    await cardEl(a.page, id).dblclick()
    await a.page.getByRole('dialog').waitFor()
    await a.page.screenshot({ path: join(out, 'index-editor-laptop.png') })
    await a.page.keyboard.press('Escape')

    const phone = await device(browser, host, 'Casey', { viewport: { width: 412, height: 915 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 })
    await openIndex(phone.page, host)
    await phone.page.evaluate(() => document.fonts.ready)
    await phone.page.screenshot({ path: join(out, 'index-phone.png') })
    await cardEl(phone.page, id).getByRole('button', { name: 'Edit' }).tap()
    await phone.page.getByRole('dialog').waitFor()
    await phone.page.screenshot({ path: join(out, 'index-editor-phone.png') })
    await phone.context.close()
  })

  // The real host backs the office up as it starts when given a backup directory.
  test.skipIf(!process.env.VARDEL_SERVER)("the host's backup index.md lists a card with its role and lines", async () => {
    await a.context.close()
    await b.context.close()
    await host.stop()
    const backups = mkdtempSync(join(tmpdir(), 'vardel-backups-'))
    host = await startHost({ office, extra: ['--backup-dir', backups] })
    const indexMd = () => {
      for (const dir of readdirSync(backups).filter((d) => d.startsWith('vardel-backup-'))) {
        for (const officeDir of readdirSync(join(backups, dir))) {
          const file = join(backups, dir, officeDir, 'index.md')
          if (existsSync(file)) return readFileSync(file, 'utf8')
        }
      }
      return ''
    }
    await expect.poll(indexMd, { timeout: 15000 }).toContain('Ruth Okafor')
    const text = indexMd()
    expect(text).toContain('Steward, Local 12')
    expect(text).toContain('555 0142')
    expect(text).toContain('ruth.okafor@riverside-tenants.org')
  })
})
