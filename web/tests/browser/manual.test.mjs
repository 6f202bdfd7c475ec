// The field manual against a real host: contents, chapters, keys, fragments, links and the PDF
// note in the desktop window.
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { canRun, launchBrowser, startHost, tempOffice } from './harness.mjs'

function installBridge() {
  window.__calls = []
  window.__VARDEL_DESKTOP__ = {
    async invoke(command, args) {
      window.__calls.push({ command, args })
      if (command === 'get_host_session') {
        const reply = await fetch('/api/session')
        return { ...(await reply.json()), officePath: '/srv/office' }
      }
      if (command === 'office_status') return { state: 'open' }
      if (command === 'list_offices') return { offices: [], openId: null }
      if (command === 'save_manual_pdf') return null
      throw `no ${command}`
    },
    async listen() {
      return () => {}
    },
    async appVersion() {
      return '1.7.1'
    },
    dialog: {
      async open() {
        return null
      },
      async save(options) {
        window.__calls.push({ command: 'dialog.save', args: options })
        return '/home/op/Desktop/manual.pdf'
      },
    },
  }
}

describe.skipIf(!canRun())('the field manual', () => {
  let browser
  let host

  beforeAll(async () => {
    browser = await launchBrowser()
    host = await startHost({ office: tempOffice() })
  })
  afterAll(async () => {
    await host?.stop()
    await browser?.close()
  })

  async function open(path, { desktop = false } = {}) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
    if (desktop) await context.addInitScript(installBridge)
    const page = await context.newPage()
    await page.goto(`${host.url}${path}`)
    await page.waitForSelector('html[data-app="live"]')
    return { context, page }
  }

  test('the contents lists the three groups with their folios', async () => {
    const { context, page } = await open('/manual')
    const groups = page.locator('.contents-group')
    expect(await groups.locator('h3').allTextContents()).toEqual(['FRONT MATTER', 'CONTENTS', 'BACK MATTER'])
    const folios = async (g) => page.locator(`.contents-group[data-group="${g}"] .folio`).allTextContents()
    expect(await folios('front')).toEqual(['i', 'iii', 'vii', 'x'])
    expect((await folios('parts')).slice(0, 2)).toEqual(['1', '13'])
    expect(await folios('back')).toEqual(['69', '72', '77', '78'])
    expect(await page.title()).toMatch(/ TABLE OF CONTENTS$/)
    await context.close()
  })

  test('the cabinet chapter lists its sections; the keys turn pages, but not in a text field', async () => {
    const { context, page } = await open('/manual/the-cabinet')
    const items = page.locator('.section-list li')
    expect(await items.count()).toBeGreaterThanOrEqual(6)
    expect(await items.first().locator('a').getAttribute('href')).toBe('#sec-1-1')

    await page.keyboard.press('ArrowRight')
    await page.waitForURL(/\/manual\/the-board$/)
    await page.keyboard.press('ArrowLeft')
    await page.waitForURL(/\/manual\/the-cabinet$/)

    // a text field keeps its arrows
    await page.evaluate(() => {
      const input = document.createElement('input')
      input.id = 'probe'
      document.querySelector('.manual-content').append(input)
      input.focus()
    })
    await page.keyboard.press('ArrowRight')
    await page.keyboard.press('ArrowLeft')
    await page.waitForTimeout(300)
    expect(new URL(page.url()).pathname).toMatch(/^\/manual\/the-cabinet\/?$/)
    await page.locator('#probe').blur()

    await page.keyboard.press('Escape')
    await page.waitForURL(/\/manual$/)
    await context.close()
  })

  test('the first page has no way back and the Colophon no way on', async () => {
    const { context, page } = await open('/manual/about-this-manual')
    expect(await page.locator('a.foot-prev').count()).toBe(0)
    await page.keyboard.press('ArrowLeft')
    await page.waitForTimeout(300)
    expect(new URL(page.url()).pathname).toMatch(/^\/manual\/about-this-manual\/?$/)
    await page.goto(`${host.url}/manual/colophon`)
    await page.waitForSelector('html[data-app="live"]')
    expect(await page.locator('a.foot-next').count()).toBe(0)
    await page.keyboard.press('ArrowRight')
    await page.waitForTimeout(300)
    expect(new URL(page.url()).pathname).toMatch(/^\/manual\/colophon\/?$/)
    await context.close()
  })

  test('an unknown page is the 404 page; a glossary fragment opens scrolled to its term', async () => {
    const { context, page } = await open('/manual/nope')
    await page.getByRole('heading', { name: 'This page does not exist' }).waitFor()

    await page.goto(`${host.url}/manual/glossary#term-board`)
    await page.waitForSelector('html[data-app="live"]')
    const term = page.locator('#term-board')
    await expect.poll(async () => (await term.boundingBox())?.y ?? -1).toBeLessThan(120)
    expect((await term.boundingBox()).y).toBeGreaterThanOrEqual(0)

    // a malformed fragment scrolls nowhere and breaks nothing
    await page.goto(`${host.url}/manual/glossary#bad%E0%A4%A`)
    await page.waitForSelector('html[data-app="live"] .manual-body')
    await context.close()
  })

  test('a plain click on a glossary word routes in the app; with Ctrl it is left to the browser', async () => {
    const { context, page } = await open('/manual/the-cabinet')
    await page.evaluate(() => (window.__samePage = true))
    const link = page.locator('a.gloss').first()
    const popup = context.waitForEvent('page', { timeout: 5000 })
    await link.click({ modifiers: ['Control'] })
    const other = await popup
    expect(other.url()).toMatch(/\/manual\/glossary\/?#term-/)
    expect(new URL(page.url()).pathname).toMatch(/^\/manual\/the-cabinet\/?$/)

    await link.click()
    await page.waitForURL(/\/manual\/glossary#term-/)
    expect(await page.evaluate(() => window.__samePage)).toBe(true)
    await context.close()
  })

  test('in the desktop window "print copy" saves the PDF through the program', async () => {
    const { context, page } = await open('/manual', { desktop: true })
    await page.getByText('print copy').click()
    await expect.poll(() => page.evaluate(() => window.__calls.map((c) => c.command).filter((c) => c !== 'get_host_session'))).toContain('save_manual_pdf')
    const calls = (await page.evaluate(() => window.__calls)).filter((c) => c.command !== 'get_host_session')
    const dialog = calls.findIndex((c) => c.command === 'dialog.save')
    const save = calls.findIndex((c) => c.command === 'save_manual_pdf')
    expect(dialog).toBeGreaterThanOrEqual(0)
    expect(dialog).toBeLessThan(save)
    expect(calls[dialog].args).toMatchObject({ title: 'Save the field manual', defaultPath: 'Vardel-Field-Manual-1.7.1.pdf' })
    expect(calls[save].args).toEqual({ fileName: 'Vardel-Field-Manual-1.7.1.pdf', destination: '/home/op/Desktop/manual.pdf' })
    await context.close()
  })

  // The sentences a failure shows, as the media, move, offices, cabinet, index and backup screens
  // word them; a word in braces stands for what the message names at the time.
  const FAILURES = [
    'File is too large (max 100 MB)',
    'That file is a video. Place it with ADD VIDEO.',
    'That file is an image. Place it with ADD IMAGE.',
    'The copy failed',
    'The host did not answer',
    'The host did not take the file.',
    'The host refused the upload ({status})',
    'The host refused the upload. Its disk is nearly full.',
    'The host took too long to answer',
    'Vardel placed nothing on the board.',
    'A record changed during the move. Nothing moved.',
    'The host did not answer in time. Nothing moved here. Look in the cabinet for {name}.',
    'The host refused the case file. Nothing moved.',
    "The host's disk is nearly full. Nothing moved.",
    'The records are on this board as they were.',
    'You can move records to a new case file only while this board is synced with the host.',
    'Choose offices in the desktop app on the host.',
    'That location overlaps the office at {nestedIn}. An office cannot hold another one.',
    'The office did not close in time. It is still open; try again.',
    'This office is in {syncWarning}. Its sync client copies files while Vardel writes them and corrupts the boards. Move the office to a disk nothing syncs.',
    '{path} already holds files. Pick a name nothing else uses.',
    '{path} is already an office. Locate it instead.',
    '{path} is in {syncWarning}. Its sync client will corrupt the records. Continue only if you know nothing syncs this directory.',
    '{path} is not there. Reconnect the drive, or locate it again.',
    'The case files did not load.',
    'The host did not change the case file.',
    'The host did not create the case file.',
    'The host did not delete the case file.',
    'Vardel could not open the browser.',
    'Someone deleted this card and you cannot save it. Copy anything you want to keep before you close the editor.',
    'The index is on the host. This device cannot reach it.',
    'The photograph did not reach the host.',
    'Only the desktop app can take a backup.',
    'The host has not started yet.',
    'Backup failed',
  ]

  test('Error Messages lists every failure sentence verbatim, each in a row of its own with advice', async () => {
    const { context, page } = await open('/manual/error-messages')
    const rows = await page.locator('.manual-body table tbody tr').evaluateAll((trs) =>
      trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent.trim())),
    )
    const messages = new Map(rows.map(([message, advice]) => [message, advice]))
    const missing = FAILURES.filter((f) => !messages.has(f))
    expect(missing).toEqual([])
    for (const f of FAILURES) expect(messages.get(f), f).not.toBe('')
    await context.close()
  })
})
