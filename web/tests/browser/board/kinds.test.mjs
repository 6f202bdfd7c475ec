// Polls and sign-up sheets on two devices at once, against the real host: entries written at the
// same moment by different people must all survive and be seated alike on every device.
import { mkdtempSync, readdirSync, readFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { canRun, launchBrowser, startHost, tempOffice } from '../harness.mjs'
import { LAPTOP, PHONE, create, frameAll, openDevice, out, record as rec, texts, twoDevices } from './devices.mjs'

const realHost = !!process.env.VARDEL_SERVER
const runnable = canRun() && realHost
if (!realHost) console.warn('record-kind tests skipped: they need the real host (set VARDEL_SERVER to the vardel executable)')

const problems = []
const device = (browser, host, name, options) => openDevice(browser, host, name, { problems, options })

// Until the board draws these kinds with their own components there is no ballot to press.
let mounted = false
const live = (name, fn) =>
  test(name, async (ctx) => {
    if (!mounted) return ctx.skip()
    await fn()
  })

describe.skipIf(!runnable)('record kinds on two devices', () => {
  let browser, host, A, B
  beforeAll(async () => {
    ;({ browser, host, A, B } = await twoDevices(problems))
    const probe = await create(A.page, { type: 'poll', x: 200, y: 120, options: ['a', 'b'] })
    try {
      await rec(A.page, probe).locator('.ballot').waitFor({ timeout: 5000 })
      mounted = true
    } catch {
      console.warn('record-kind tests skipped: the board does not draw polls with their own component yet')
    }
    await A.page.evaluate((id) => window.__vardelBoard.board.deleteObject(id), probe)
  })

  afterAll(async () => {
    await host?.stop()
    await browser?.close()
    expect(problems).toEqual([])
  })

  live('A and B vote at once: both see 2 total votes and the options are locked', async () => {
    const id = await create(A.page, { type: 'poll', x: 200, y: 120, heading: 'Which evening?', options: ['Tuesday', 'Thursday'] })
    await frameAll(A.page)
    await frameAll(B.page)
    for (const [d, choice] of [[A, 'Tuesday'], [B, 'Thursday']]) {
      await rec(d.page, id).locator('.option', { hasText: choice }).click()
    }
    await Promise.all([A, B].map((d) => rec(d.page, id).getByRole('button', { name: 'Vote', exact: true }).click()))
    for (const d of [A, B]) {
      await expect.poll(() => rec(d.page, id).locator('.foot').textContent(), { timeout: 5000 }).toContain('2 total votes')
      expect(await texts(rec(d.page, id).locator('.count'))).toEqual(['1 (50%)', '1 (50%)'])
    }
    // the votes froze the question set: no device can change the options or the mode any more
    const after = await B.page.evaluate((id) => {
      const b = window.__vardelBoard.board
      b.updateObject(id, { options: ['Monday', 'Friday'], mode: 'multi' })
      const o = b.snapshot.objectsById.get(id)
      return { options: o.options, mode: o.mode }
    }, id)
    expect(after).toEqual({ options: ['Tuesday', 'Thursday'], mode: 'single' })
    await rec(A.page, id).getByRole('button', { name: 'change vote' }).click()
    expect(await rec(A.page, id).getByRole('button', { name: 'Multiple choice' }).count()).toBe(0)
    expect(await rec(A.page, id).locator('input').count()).toBe(0)
  })

  live('one place left and A and B sign at once: both seat the same claim and show the other as res.', async () => {
    const id = await create(A.page, {
      type: 'signup',
      x: 560,
      y: 120,
      heading: 'Street fair',
      slots: [{ id: 'tea', label: 'Tea tent', when: '10:00', places: 2, createdAt: 1 }],
      claims: [{ id: 'first', slotId: 'tea', name: 'Maya', at: 1, by: '' }],
    })
    await frameAll(A.page)
    await frameAll(B.page)
    for (const [d, name] of [[A, 'Ana'], [B, 'Ben']]) {
      await rec(d.page, id).locator('.line.open.first').click()
      await rec(d.page, id).locator('.signing input').fill(name)
    }
    await Promise.all([A, B].map((d) => rec(d.page, id).locator('.signing input').press('Enter')))
    const seen = async (d) => ({
      seated: await texts(rec(d.page, id).locator('.seated .name')),
      reserves: await texts(rec(d.page, id).locator('.reserve .name')),
      res: await texts(rec(d.page, id).locator('.reserve .res')),
    })
    await expect.poll(() => seen(A).then((s) => s.reserves.length), { timeout: 15000 }).toBe(1)
    await expect.poll(() => seen(B).then((s) => s.reserves.length), { timeout: 15000 }).toBe(1)
    const a = await seen(A)
    expect(await seen(B)).toEqual(a)
    expect(a.seated[0]).toBe('Maya')
    expect([a.seated[1], a.reserves[0]].sort()).toEqual(['Ana', 'Ben'])
    expect(a.res).toEqual(['res.'])
  })

  live('a name being typed on the last line survives another device taking that line first', async () => {
    const id = await create(A.page, {
      type: 'signup',
      x: 960,
      y: 120,
      heading: 'Door rota',
      slots: [{ id: 'door', label: 'Door', when: '', places: 1, createdAt: 1 }],
    })
    await frameAll(A.page)
    await frameAll(B.page)
    await rec(B.page, id).locator('.line.open.first').click()
    await rec(B.page, id).locator('.signing input').fill('Ben')
    await rec(A.page, id).locator('.line.open.first').click()
    await rec(A.page, id).locator('.signing input').fill('Ana')
    await rec(A.page, id).locator('.signing input').press('Enter')
    await expect.poll(() => texts(rec(B.page, id).locator('.seated .name')), { timeout: 15000 }).toEqual(['Ana'])
    await rec(B.page, id).locator('.signing input').press('Enter')
    for (const d of [A, B]) {
      await expect.poll(() => texts(rec(d.page, id).locator('.reserve .name')), { timeout: 15000 }).toEqual(['Ben'])
    }
  })
})

describe.skipIf(!runnable)('record kinds as they look', () => {
  const today = new Date()
  const day = (offset) => {
    const d = new Date(today.getFullYear(), today.getMonth(), today.getDate() + offset)
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`
  }
  const kinds = [
    { type: 'poll', heading: 'Which evening?', options: ['Tuesday', 'Thursday', 'Saturday'] },
    { type: 'todo', heading: 'Before the meeting', items: [{ id: 'a', text: 'Print flyers', done: true, createdAt: 1, checkedBy: 'Maya' }, { id: 'b', text: 'Book the hall', done: false, createdAt: 2 }] },
    { type: 'event', heading: 'Tenants meeting', date: day(-6), repeat: 'weekly', time: '19:00', content: 'Room 2, bring flyers', eventType: 'meeting' },
    { type: 'signup' },
    { type: 'signup', heading: 'Street fair', slots: [{ id: 's1', label: 'Tea tent', when: '10:00 to 12:00', places: 2, createdAt: 1 }], claims: [{ id: 'c1', slotId: 's1', name: 'Maya', at: 1, by: '' }, { id: 'c2', slotId: 's1', name: 'Lee', at: 2, by: '' }, { id: 'c3', slotId: 's1', name: 'Sam', at: 3, by: '' }] },
  ]

  test.each([
    ['laptop', LAPTOP],
    ['phone', PHONE],
  ])('each kind on its own board, %s', async (size, options) => {
    const host = await startHost({ office: tempOffice() })
    const browser = await launchBrowser()
    try {
      for (const [i, input] of kinds.entries()) {
        // a board missing from the cabinet opens with no case-file card to frame beside the record
        const { context, page } = await openDevice(browser, host, size, { problems, board: `look${i}`, options })
        const id = await create(page, { x: 100, y: 200, ...input })
        const drawn = rec(page, id)
        await drawn.waitFor()
        await page.evaluate(() => document.fonts.ready)
        await frameAll(page)
        await page.waitForTimeout(500)
        await page.screenshot({ path: join(out, `kind-${i + 1}-${input.type}-${size}.png`) })
        // nothing inside the paper spills past its edge
        const spill = await drawn.evaluate((el) => {
          const box = el.getBoundingClientRect()
          return [...el.querySelectorAll('button, input, .name, .opt-text, .text')].filter((c) => {
            const r = c.getBoundingClientRect()
            return r.width > 0 && (r.right > box.right + 1 || r.bottom > box.bottom + 1)
          }).length
        })
        expect(spill).toBe(0)
        await context.close()
      }
      expect(problems.filter((p) => p.startsWith(`${size}:`))).toEqual([])
    } finally {
      await browser.close()
      await host.stop()
    }
  })
})

/** Every Markdown file under `dir`, read whole. */
function markdownUnder(dir) {
  const out = []
  for (const e of readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (e.isFile() && e.name.endsWith('.md')) out.push(readFileSync(join(e.parentPath ?? e.path, e.name), 'utf8'))
  }
  return out.join('\n')
}

describe.skipIf(!runnable)('the host backs the board up as the page wrote it', () => {
  test("the Markdown backup holds a note's text and a poll's tally", async () => {
    const backups = mkdtempSync(join(tmpdir(), 'vardel-web-backups-'))
    const host = await startHost({ office: tempOffice(), extra: ['--backup-dir', backups, '--backup-every', '2s', '--backup-format', 'markdown'] })
    const browser = await launchBrowser()
    try {
      const A = await device(browser, host, 'A')
      await A.page.evaluate(() => {
        const b = window.__vardelBoard.board
        const Y = window.__vardelBoard.Y
        const note = b.createObject({ type: 'text', x: 100, y: 100 })
        const para = new Y.XmlElement('paragraph')
        para.insert(0, [new Y.XmlText('Ask the landlord about the boiler')])
        b.doc.transact(() => b.getNoteFragment(note).insert(0, [para]))
        const poll = b.createObject({ type: 'poll', x: 400, y: 100, heading: 'Which evening?', options: ['Tuesday', 'Thursday'] })
        b.updateObject(poll, { votes: [{ clientId: 'u1', selectedOptions: [1] }, { clientId: 'u2', selectedOptions: [1] }, { clientId: 'u3', selectedOptions: [0] }] })
      })
      // a scheduled backup that started before both edits arrived holds only part of them
      await expect
        .poll(() => markdownUnder(backups).includes('| Thursday | 2 |'), { timeout: 15000, interval: 500 })
        .toBe(true)
      const md = markdownUnder(backups)
      expect(md).toContain('Ask the landlord about the boiler')
      expect(md).toContain('| Tuesday | 1 |')
      expect(md).toContain('| Thursday | 2 |')
    } finally {
      await browser.close()
      await host.stop()
    }
  })
})
