// The cabinet's desktop parts and the offices room, with the window's bridge played by the test.
import { mkdirSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { canRun, launchBrowser, startHost, tempOffice } from './harness.mjs'

const out = join(dirname(fileURLToPath(import.meta.url)), 'out')

/** A stand-in for the desktop shell's bridge; `plan` says what each command answers. */
function installBridge(plan) {
  const calls = []
  const folders = [...(plan.folders ?? [])]
  const inspections = [...(plan.inspections ?? [])]
  window.__calls = calls
  window.__VARDEL_DESKTOP__ = {
    async invoke(command, args) {
      calls.push({ command, args })
      switch (command) {
        case 'get_host_session': {
          const reply = await fetch('/api/session')
          return { ...(await reply.json()), officePath: '/srv/office' }
        }
        case 'office_status':
          return { state: 'open' }
        case 'list_offices':
          return plan.list ?? { offices: [], openId: null }
        case 'discover_hosts':
          return plan.hosts ?? []
        case 'backup_all_folders':
          if (plan.backupFails) throw plan.backupFails
          return { targetDir: `${args.targetDir}/Office`, exported: [{ primaryPath: 'a', folderId: 'default', folderName: 'Default' }], skipped: [], partial: [], indexPath: 'i', indexPartial: false }
        case 'switch_office':
          return new Promise(() => {}) // the host would stop and start; the page waits for its reload
        case 'inspect_office_location':
          return inspections.length > 1 ? inspections.shift() : inspections[0]
        case 'create_office':
          return new Promise(() => {})
        case 'set_office_shade':
        case 'set_office_cabinet':
        case 'forget_office':
          return null
        default:
          throw `no ${command}`
      }
    },
    async listen() {
      return () => {}
    },
    async appVersion() {
      return '1.7.1'
    },
    async openUrl(url) {
      calls.push({ command: 'openUrl', args: { url } })
    },
    dialog: {
      async open(options) {
        calls.push({ command: 'dialog', args: options })
        return folders.length ? folders.shift() : null
      },
      async save() {
        return null
      },
    },
  }
}

const calls = (page, command) => page.evaluate((c) => window.__calls.filter((x) => x.command === c), command)

describe.skipIf(!canRun())('the cabinet and the offices room in the desktop window', () => {
  let browser
  let host

  beforeAll(async () => {
    mkdirSync(out, { recursive: true })
    browser = await launchBrowser()
    host = await startHost({ office: tempOffice() })
  })
  afterAll(async () => {
    await host?.stop()
    await browser?.close()
  })

  async function open(path, plan, options = {}) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options })
    if (plan) await context.addInitScript(installBridge, plan)
    const page = await context.newPage()
    const problems = []
    page.on('pageerror', (e) => problems.push(e.message))
    await page.goto(`${host.url}${path}`)
    return { context, page, problems }
  }

  test('in a browser, "Back up everything" says only the desktop app can', async () => {
    const { context, page, problems } = await open('/folders', null)
    await page.getByRole('button', { name: 'No backup yet' }).click()
    await page.getByRole('dialog').getByRole('button', { name: 'Back up everything' }).click()
    await page.getByRole('dialog').getByText('Only the desktop app can take a backup.').waitFor()
    expect(problems).toEqual([])
    await context.close()
  })

  test('with the bridge, a chosen folder runs the backup in the chosen format; a cancelled dialog leaves no error', async () => {
    const { context, page, problems } = await open('/folders', { folders: ['/media/usb', null] })
    await page.getByRole('button', { name: 'No backup yet' }).click()
    const dialog = page.getByRole('dialog')
    await dialog.getByRole('button', { name: 'JSON' }).click()
    await dialog.getByRole('button', { name: 'Back up everything' }).click()
    await page.locator('.backup-chip', { hasText: 'Backup just now' }).waitFor()
    expect((await calls(page, 'backup_all_folders')).map((c) => c.args)).toEqual([{ format: 'json', targetDir: '/media/usb' }])
    expect((await calls(page, 'dialog'))[0].args).toMatchObject({ title: 'Choose a folder for the backup', directory: true })
    await dialog.getByText('1 case file backed up, with the index').waitFor()
    await page.screenshot({ path: join(out, 'backup-dialog.png') })

    await dialog.getByRole('button', { name: 'Back up everything' }).click()
    await expect.poll(async () => (await calls(page, 'dialog')).length).toBe(2)
    await expect.poll(() => dialog.getByRole('button', { name: 'Back up everything' }).isEnabled()).toBe(true)
    expect(await dialog.locator('.backup-error').count()).toBe(0)
    expect((await calls(page, 'backup_all_folders')).length).toBe(1)
    expect(problems).toEqual([])
    await context.close()
  })

  test('a failed backup shows its text in the dialog and reaches the page as no unhandled rejection', async () => {
    const { context, page, problems } = await open('/folders', { folders: ['/media/usb'], backupFails: 'The host has not started yet.' })
    const rejections = []
    await page.exposeFunction('__rejected', (m) => rejections.push(m))
    await page.evaluate(() => window.addEventListener('unhandledrejection', (e) => window.__rejected(String(e.reason))))
    await page.getByRole('button', { name: 'No backup yet' }).click()
    await page.getByRole('dialog').getByRole('button', { name: 'Back up everything' }).click()
    await page.getByRole('dialog').getByText('The host has not started yet.').waitFor()
    await page.waitForTimeout(200)
    expect(rejections).toEqual([])
    expect(problems).toEqual([])
    await context.close()
  })

  test('the banner opens a discovered IPv4 host in the browser; a host without an IPv4 literal gets no button', async () => {
    const found = { name: 'Hall laptop', fullName: 'Hall laptop._vardel._tcp.local.', ips: ['192.168.1.30'], port: 3883, wsPort: 8080, version: '1.7.1' }
    const { context, page } = await open('/folders', { hosts: [found, { ...found, name: 'Other', fullName: 'o', ips: ['10.0.0.9'] }] })
    const banner = page.locator('.hosts-banner')
    await banner.waitFor({ timeout: 10000 })
    expect(await banner.textContent()).toContain('Another Vardel host is on this network: Hall laptop (+1 more). Its case files are separate from these.')
    await banner.getByRole('button', { name: 'Open in browser' }).click()
    await expect.poll(async () => (await calls(page, 'openUrl')).map((c) => c.args.url)).toEqual(['http://192.168.1.30:3883'])
    await banner.getByRole('button', { name: 'Keep hosting here' }).click()
    await banner.waitFor({ state: 'detached' })
    await context.close()

    const odd = await open('/folders', { hosts: [{ ...found, name: '<b>Hall</b>', ips: ['evil.example/x'] }] })
    const b2 = odd.page.locator('.hosts-banner')
    await b2.waitFor({ timeout: 10000 })
    expect(await b2.locator('strong').textContent()).toBe('<b>Hall</b>')
    expect(await b2.getByRole('button', { name: 'Open in browser' }).count()).toBe(0)
    await odd.context.close()
  })

  test('the maker\'s plate shows the version and opens the update dialog', async () => {
    const { context, page } = await open('/folders', {})
    await page.getByRole('button', { name: 'Vardel v1.7.1' }).click()
    await page.getByRole('dialog').getByText('Not checked yet.').waitFor()
    await page.getByRole('dialog').getByRole('button', { name: /^Check / }).click()
    await page.getByRole('dialog').getByText('no check_for_update').waitFor()
    await context.close()
  })

  const offices = (openId) => ({
    openId,
    offices: [
      { id: openId, name: 'Office', path: '/srv/office', open: true, missing: false, problem: null, syncWarning: null, shade: null, cabinet: null },
      { id: 'hall000001', name: 'Hall Tenants', path: '/home/ann/Hall Tenants', open: false, missing: false, problem: null, syncWarning: null, shade: 'plum', cabinet: 'steel' },
      { id: 'gone000001', name: 'Old union', path: '/media/usb/Old union', open: false, missing: true, problem: null, syncWarning: null, shade: null, cabinet: null },
      { id: 'sync000001', name: 'Riverside', path: '/home/ann/Dropbox/Riverside', open: false, missing: false, problem: null, syncWarning: 'Dropbox', shade: null, cabinet: 'shelf' },
    ],
  })

  test('the offices room: a missing office, one switch for two quick clicks', async () => {
    const { context, page, problems } = await open('/offices', { list: offices(host.officeId) })
    const gone = page.locator('.door-bay[data-office-id="gone000001"]')
    await gone.waitFor()
    expect(await gone.locator('.door-plaque').textContent()).toBe('NOT THERE')
    expect(await gone.locator('.door-note').textContent()).toBe('/media/usb/Old union is not there. Reconnect the drive, or locate it again.')
    for (const b of await gone.locator('.shade-row .swatch, .pattern-button').all()) expect(await b.isDisabled()).toBe(true)
    await gone.getByRole('button', { name: 'Locate' }).waitFor()
    await gone.getByRole('button', { name: 'Remove' }).waitFor()
    expect(await page.locator('.status-line').textContent()).toBe('4 registered. The host opens one at a time.')
    await page.mouse.move(5, 5)
    await page.screenshot({ path: join(out, 'offices-1280.png') })

    const hall = page.locator('.door-bay[data-office-id="hall000001"]')
    await hall.getByRole('button', { name: 'Steel cabinet' }).getAttribute('aria-pressed').then((v) => expect(v).toBe('true'))
    await hall.getByRole('button', { name: 'Open' }).dblclick()
    await page.locator('.status-line', { hasText: 'Closing the office. The host stops, then starts again.' }).waitFor()
    expect((await calls(page, 'switch_office')).map((c) => c.args)).toEqual([{ id: 'hall000001' }])
    expect(problems).toEqual([])
    await context.close()
  })

  test('"New office": a sync warning does not block Create; an overlap found by the re-check keeps the dialog open', async () => {
    const synced = { path: '/home/ann/Dropbox/Tenants', isOffice: false, notEmpty: false, nestedIn: null, syncWarning: 'Dropbox' }
    const nested = { ...synced, syncWarning: null, nestedIn: '/home/ann/Dropbox' }
    const { context, page } = await open('/offices', { list: offices(host.officeId), folders: ['/home/ann/Dropbox'], inspections: [synced, nested] })
    await page.getByRole('button', { name: 'New office' }).click()
    const dialog = page.getByRole('dialog')
    await dialog.getByPlaceholder('Riverside Tenants Union').fill('Tenants')
    await dialog.getByRole('button', { name: 'Choose a location' }).click()
    await dialog.getByText('/home/ann/Dropbox/Tenants is in Dropbox. Its sync client will corrupt the records.', { exact: false }).waitFor()
    const create = dialog.getByRole('button', { name: 'Create' })
    expect(await create.isEnabled()).toBe(true)
    await create.click()
    await dialog.getByText('That location overlaps the office at /home/ann/Dropbox. An office cannot hold another one.').waitFor()
    expect(await dialog.isVisible()).toBe(true)
    expect(await create.isEnabled()).toBe(false)
    expect(await calls(page, 'create_office')).toEqual([])
    expect((await calls(page, 'inspect_office_location')).map((c) => c.args)).toEqual([
      { parentDir: '/home/ann/Dropbox', name: 'Tenants' },
      { parentDir: '/home/ann/Dropbox', name: 'Tenants' },
    ])
    await context.close()
  })

  test('the offices room on a phone', async () => {
    const { context, page } = await open('/offices', { list: offices(host.officeId) }, { viewport: { width: 412, height: 915 }, hasTouch: true, isMobile: true })
    await page.locator('.door-bay').first().waitFor()
    await page.screenshot({ path: join(out, 'offices-412.png') })
    await context.close()
  })
})
