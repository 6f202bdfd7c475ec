// The same pages in the desktop window, with the window's bridge played by the test.
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { canRun, launchBrowser, startHost, tempOffice } from './harness.mjs'

/** Installs a stand-in for the desktop shell's bridge; `plan` says what each command answers. */
function installBridge(plan) {
  const calls = []
  window.__calls = calls
  window.__VARDEL_DESKTOP__ = {
    async invoke(command, args) {
      calls.push(command)
      if (command === 'get_host_session') {
        if (plan.session === 'fail') throw 'The host has not started yet.'
        const reply = await fetch('/api/session')
        return { ...(await reply.json()), officePath: '/srv/office' }
      }
      if (command === 'office_status') return plan.status ?? { state: 'open' }
      if (command === 'list_offices') return plan.list ?? { offices: [], openId: null }
      throw `no ${command}`
    },
    async listen() {
      return () => {}
    },
    async appVersion() {
      return '1.7.1'
    },
    window: {
      isFullscreen: async () => false,
      isMaximized: async () => !!window.__maximized,
      onResized: async () => () => {},
      minimize: async () => {},
      toggleMaximize: async () => {
        window.__maximized = !window.__maximized
      },
      close: async () => {
        window.__closed = true
      },
    },
  }
}

describe.skipIf(!canRun())('the application in the desktop window', () => {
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

  async function desktopPage(plan) {
    const context = await browser.newContext({ viewport: { width: 1100, height: 700 } })
    await context.addInitScript(installBridge, plan)
    return { context, page: await context.newPage() }
  }

  test('with no office open, / lands on the offices room under the Linux title strip', async () => {
    const { context, page } = await desktopPage({})
    await page.goto(`${host.url}/`)
    await page.waitForURL(/\/offices$/)
    expect(await page.getAttribute('html', 'data-chrome')).toBe('linux')
    const strip = page.locator('.window-strip')
    await strip.waitFor()
    expect((await strip.boundingBox()).height).toBe(32)
    await page.getByRole('button', { name: 'Minimize' }).waitFor()
    await page.getByRole('button', { name: 'Maximize' }).click()
    await page.getByRole('button', { name: 'Restore' }).waitFor()
    await context.close()
  })

  test('with an office open, / lands on the cabinet', async () => {
    const { context, page } = await desktopPage({ list: { offices: [{ id: host.officeId, name: 'Office' }], openId: host.officeId } })
    await page.goto(`${host.url}/`)
    await page.waitForURL(/\/folders$/)
    await context.close()
  })

  test('an office held by a server that does not answer shows the served-here overlay', async () => {
    const record = {
      path: '/srv/vardel/Hall office',
      officeName: '',
      holderKind: 'server',
      pid: 4242,
      holderVersion: '1.6.0',
      appVersion: '1.7.1',
      httpPort: null,
      url: null,
    }
    const { context, page } = await desktopPage({ session: 'fail', status: { state: 'servedHere', servedHere: record } })
    await page.goto(`${host.url}/folders`)
    await page.getByText('This office is open in Vardel Server on this computer.').waitFor()
    const body = await page.textContent('body')
    expect(body).toContain('Hall office')
    expect(body).toContain('Vardel Server has it open (process 4242) and does not answer. Check the service, or open another office.')
    expect(body).toContain('Vardel Server is version 1.6.0. This app is version 1.7.1.')
    expect(await page.getByRole('button', { name: 'Open in browser' }).count()).toBe(0)
    // the read stopped at once: one session call, not sixty
    expect(await page.evaluate(() => window.__calls.filter((c) => c === 'get_host_session').length)).toBe(1)
    // the window's own strip stays above the overlay: its Close takes the click
    await page.getByRole('button', { name: 'Close' }).click({ timeout: 3000 })
    expect(await page.evaluate(() => window.__closed)).toBe(true)
    await context.close()
  })
})
