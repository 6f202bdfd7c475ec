#!/usr/bin/env node
// Captures the field manual's figures from the real pages: starts the real host on a fresh office,
// fills it through the host's own API and the pages themselves (case files, boards with a record
// of every kind, index cards, pictures, a clip and a document), drives chromium over the pages and
// writes each figure as WebP with an sRGB profile to web/manual/figures/, where the manual's pages
// import them. A developer tool: neither the build nor CI runs it; the figures are committed.
//
//   node scripts/manual-figures.mjs [--host <vardel executable>] [--only name,name] [--marks]
//
// The host comes from --host, else VARDEL_SERVER, else ../build/release/src/vardel; the web root
// is dist/ (run `npm run build` first) or VARDEL_WEB_ROOT. --marks prints where the parts that the
// captions point at sit on each picture, in percentages, for the figure blocks of the manual.
import { existsSync, mkdirSync, statSync, writeFileSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { parseArgs } from 'node:util'
import sharp from 'sharp'

const web = join(dirname(fileURLToPath(import.meta.url)), '..')
const { values: opts } = parseArgs({
  options: { host: { type: 'string' }, only: { type: 'string' }, marks: { type: 'boolean', default: false } },
})
const hostPath = resolve(opts.host ?? process.env.VARDEL_SERVER ?? join(web, '../build/release/src/vardel'))
if (!existsSync(hostPath)) {
  console.error(`manual-figures: no host at ${hostPath} (give --host or VARDEL_SERVER)`)
  process.exit(1)
}
// the browser tests' harness starts whatever VARDEL_SERVER names
process.env.VARDEL_SERVER = hostPath
const { canRun, launchBrowser, startHost, tempOffice } = await import('../tests/browser/harness.mjs')
if (!canRun()) {
  console.error('manual-figures: needs chromium on PATH (or CHROMIUM_PATH) and a built web root (npm run build)')
  process.exit(1)
}

const outDir = join(web, 'manual/figures')
const only = opts.only ? new Set(opts.only.split(',')) : null
const QUALITY = 45

// ---------------------------------------------------------------------------------------------
// Pictures for the records: drawn here, so the figures need no file from anywhere else.

/** A poster photographed on a wall: paper, a heading block and a few lines. */
function posterSvg(width, height) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 600 400">
  <defs><linearGradient id="wall" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#8a7f70"/><stop offset="1" stop-color="#5d5448"/></linearGradient></defs>
  <rect width="600" height="400" fill="url(#wall)"/>
  <g transform="rotate(-3 300 200)">
    <rect x="150" y="40" width="300" height="330" fill="#efe6cf"/>
    <rect x="170" y="62" width="260" height="70" fill="#b8432f"/>
    <text x="300" y="110" font-family="DejaVu Sans" font-weight="bold" font-size="30" fill="#efe6cf" text-anchor="middle">HALL MEETING</text>
    <text x="300" y="170" font-family="DejaVu Serif" font-size="22" fill="#2b2b2b" text-anchor="middle">Saturday 14th, 7 pm</text>
    <text x="300" y="200" font-family="DejaVu Serif" font-size="18" fill="#2b2b2b" text-anchor="middle">Community hall, Mill Street</text>
    <circle cx="300" cy="275" r="50" fill="none" stroke="#2b2b2b" stroke-width="6"/>
    <path d="M270 275 l22 22 l40 -44" fill="none" stroke="#b8432f" stroke-width="10"/>
    <text x="300" y="350" font-family="DejaVu Sans" font-size="16" fill="#2b2b2b" text-anchor="middle">ALL TENANTS WELCOME</text>
  </g></svg>`
}

/** A street plan for the pin map. */
function mapSvg(width, height) {
  const streets = [
    'M0 120 L800 150', 'M0 330 L800 300', 'M0 480 L800 520', 'M140 0 L180 600', 'M420 0 L400 600', 'M650 0 L700 600', 'M0 40 L300 600',
  ]
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 800 600">
  <rect width="800" height="600" fill="#ece4d0"/>
  <path d="M520 0 C560 120 480 240 560 360 C620 450 560 540 600 600 L800 600 L800 0 Z" fill="#b9cfd6"/>
  <rect x="200" y="180" width="170" height="100" fill="#c8d6b0"/>
  <g stroke="#fffaf0" stroke-width="18" fill="none">${streets.map((d) => `<path d="${d}"/>`).join('')}</g>
  <g stroke="#b3a78e" stroke-width="1.5" fill="none">${streets.map((d) => `<path d="${d}"/>`).join('')}</g>
  <g font-family="DejaVu Sans" font-size="15" fill="#5d5448">
    <text x="225" y="235">Riverside Park</text><text x="20" y="112">Mill Street</text><text x="20" y="322">Station Road</text>
    <text x="660" y="200">River Lea</text><text x="20" y="472">Canal Row</text>
  </g></svg>`
}

const png = (svg) => sharp(Buffer.from(svg)).png().toBuffer()

// ---------------------------------------------------------------------------------------------
// The office

const CASE_FILES = [
  ['Hall campaign', '#c5d4be'],
  ['Rent strike', '#c4ccd8'],
  ['Food bank', '#e6c9c0'],
  ['Library hours', '#d9cfa8'],
  ['Bus route 9', '#c4ccd8'],
  ['Street fair', '#e6c9c0'],
  ['Old petition', '#d9cfa8'],
  ['Winter coats', '#c5d4be'],
]
const ARCHIVED = ['Old petition', 'Winter coats']

const line = (kind, value, n) => ({ [`l${n}`]: { id: `l${n}`, kind, value, createdAt: n } })
const PEOPLE = [
  ['Ruth Okafor', { role: 'Steward, Local 12', org: 'Riverside Tenants Union', dept: 'Building committee', note: 'calls after six', lines: { ...line('phone', '555 0142', 1), ...line('email', 'ruth@riverside-tenants.example', 2) } }],
  ['Tomasz Wojcik', { role: 'Caretaker', org: 'Riverside Tenants Union', dept: 'Block C', lines: line('phone', '555 0178', 1) }],
  ['Grace Mensah', { role: 'Volunteer lead', org: 'Eastside Food Bank', note: 'van on Thursdays', lines: line('signal', '+1 555 0150', 1) }],
  ['Felix Ahn', { role: 'Secretary', org: 'Bus Riders Forum', lines: line('email', 'felix@busriders.example', 1) }],
  ['Nadia Qureshi', { role: 'Librarian', org: 'Mill Street Library', dept: 'Community room', lines: line('address', '2 Mill Street', 1) }],
  ['Ivo Petrov', { role: 'Organizer', org: 'Street Fair Committee', note: 'has the gazebo', lines: line('handle', '@ivo.fair', 1) }],
]

function day(offset) {
  const d = new Date()
  d.setDate(d.getDate() + offset)
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`
}

class Office {
  constructor(host) {
    this.host = host
  }

  async api(method, path, body) {
    const r = await fetch(this.host.url + path, {
      method,
      headers: body ? { 'content-type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    })
    if (!r.ok) throw new Error(`${method} ${path}: ${r.status}`)
    const text = await r.text()
    return text ? JSON.parse(text) : null
  }

  /** Stores a file the way the page's upload does; gives the address a record keeps. */
  async upload(folderId, name, type, bytes) {
    const form = new FormData()
    form.append('file', new Blob([bytes], { type }), name)
    const path = folderId ? `/api/folders/${folderId}/media` : '/api/index/media'
    const r = await fetch(this.host.url + path, { method: 'POST', body: form })
    if (!r.ok) throw new Error(`upload ${name}: ${r.status}`)
    const stored = await r.json()
    const e = encodeURIComponent
    return { ...stored, url: folderId ? `/media/folders/${e(folderId)}/${e(stored.kind)}/${e(stored.id)}` : `/media/index/${e(stored.kind)}/${e(stored.id)}` }
  }

  async seedCaseFiles() {
    for (const [name, color] of CASE_FILES) await this.api('POST', '/api/folders', { name, color })
    this.folders = await this.api('GET', '/api/folders')
    for (const name of ARCHIVED) await this.api('PATCH', '/api/folders', { id: this.folder(name).id, archived: true })
  }

  folder(name) {
    return this.folders.find((f) => f.name === name)
  }
}

// ---------------------------------------------------------------------------------------------
// Pages

const LAPTOP = { viewport: { width: 1280, height: 800 }, deviceScaleFactor: 2 }
const WIDE = { viewport: { width: 1440, height: 900 }, deviceScaleFactor: 1 }

async function device(browser, { name = 'Avery Quinn', options = LAPTOP } = {}) {
  const context = await browser.newContext({ ...options, serviceWorkers: 'block' })
  await context.addInitScript(() => localStorage.setItem('vardel.debug', '1'))
  const page = await context.newPage()
  page.on('pageerror', (e) => console.warn(`manual-figures: page error: ${e.message}`))
  page.deviceName = name
  return page
}

async function settle(page, ms = 400) {
  await page.evaluate(() => document.fonts.ready)
  await page.evaluate(() => Promise.all([...document.images].map((i) => (i.complete ? null : i.decode().catch(() => null)))))
  await page.waitForTimeout(ms)
}

async function setName(page, name) {
  const chip = page.locator('.name-chip, button', { hasText: 'Set your name' }).first()
  if (!(await chip.count())) return
  await chip.click()
  const dialog = page.getByRole('dialog')
  await dialog.locator('input').first().fill(name)
  await dialog.locator('input').first().press('Enter')
  await dialog.waitFor({ state: 'hidden' })
}

async function openBoard(page, host, id) {
  await page.goto(`${host.url}/board/${id}`)
  await page.locator('.board-viewport[data-status="ready"][data-synced="yes"]').waitFor()
  await settle(page, 200)
}

const create = (page, input) => page.evaluate((input) => window.__vardelBoard.board.createObject(input), input)
const rec = (page, id) => page.locator(`.rec[data-record-id="${id}"]`)

/** Frame all, then waits until the camera has stopped gliding. */
async function frameAll(page) {
  await page.locator('.board-toolbar [aria-label="Frame all"]').click()
  await page.waitForFunction(
    () =>
      new Promise((resolve) => {
        const at = JSON.stringify(window.__vardelBoard.view)
        setTimeout(() => resolve(at === JSON.stringify(window.__vardelBoard.view)), 200)
      }),
    null,
    { polling: 250 },
  )
}

/** Frame all fits the records to the whole screen; this moves them out from under the toolbar. */
async function clearOfToolbar(page) {
  const bar = await page.locator('.board-toolbar').boundingBox()
  const { width, height } = page.viewportSize()
  await page.mouse.move(width / 2, height / 2)
  const before = await page.evaluate(() => window.__vardelBoard.view)
  await page.mouse.wheel(0, -(bar.y + bar.height) * 0.7)
  await page.waitForFunction((y) => window.__vardelBoard.view.y !== y, before.y).catch(() => null)
  await page.waitForTimeout(400)
  await restPointer(page)
}

/** Leaves the pointer on the empty cork at the bottom, where it shows no tooltip and selects nothing. */
async function restPointer(page) {
  const { width, height } = page.viewportSize()
  await page.mouse.click(width * 0.5, height - 30)
}

/** Writes a note's text through its editor, as typing would. */
async function writeNote(page, id, text) {
  await rec(page, id).dblclick()
  const editor = rec(page, id).locator('[contenteditable="true"]')
  await editor.waitFor()
  await page.keyboard.type(text)
  await page.mouse.click(5, 790)
}

// ---------------------------------------------------------------------------------------------
// Capturing

/**
 * A clip around `boxes` (page pixels) with `pad` around them, widened to the figure's aspect
 * ratio and kept inside the viewport.
 */
function clipFor(boxes, [w, h], viewport, pad) {
  let x0 = Math.min(...boxes.map((b) => b.x)) - pad
  let y0 = Math.min(...boxes.map((b) => b.y)) - pad
  let x1 = Math.max(...boxes.map((b) => b.x + b.width)) + pad
  let y1 = Math.max(...boxes.map((b) => b.y + b.height)) + pad
  const ratio = w / h
  let cw = x1 - x0
  let ch = y1 - y0
  if (cw / ch < ratio) cw = ch * ratio
  else ch = cw / ratio
  cw = Math.min(cw, viewport.width)
  ch = Math.min(ch, viewport.height)
  const cx = (x0 + x1) / 2
  const cy = (y0 + y1) / 2
  const x = Math.max(0, Math.min(viewport.width - cw, cx - cw / 2))
  const y = Math.max(0, Math.min(viewport.height - ch, cy - ch / 2))
  return { x, y, width: cw, height: ch }
}

const written = []

/**
 * Writes the figure `name` at `size` from what `target` covers (a locator, a list of them, or
 * nothing for the whole viewport). `marks` names the parts a caption points at, each a locator and
 * the side its callout goes (left, right, above or below), for the --marks listing.
 */
async function shoot(page, name, size, { target = null, pad = 16, marks = {} } = {}) {
  const viewport = page.viewportSize()
  let clip = { x: 0, y: 0, ...viewport }
  if (target) {
    const boxes = []
    for (const t of Array.isArray(target) ? target : [target]) {
      const box = await t.boundingBox()
      if (!box) throw new Error(`${name}: nothing to capture`)
      boxes.push(box)
    }
    clip = clipFor(boxes, size, viewport, pad)
  }
  const shot = await page.screenshot({ clip })
  const [w, h] = size
  const file = join(outDir, `${name}.webp`)
  await sharp(shot)
    .resize(w, h, { fit: 'fill' })
    .withIccProfile('srgb')
    .webp({ quality: QUALITY, effort: 6, smartSubsample: true })
    .toFile(file)
  written.push([name, statSync(file).size])
  if (opts.marks) {
    // a callout sits beside the part it names (left of it unless told otherwise), not on it
    const lines = []
    let n = 0
    for (const [label, [loc, side = 'left']] of Object.entries(marks)) {
      n += 1
      const b = await loc.first().boundingBox().catch(() => null)
      if (!b) {
        console.warn(`${name}: no ${label} to mark`)
        continue
      }
      const gap = 14
      const x = side === 'left' ? b.x - gap : side === 'right' ? b.x + b.width + gap : b.x + b.width / 2
      const y = side === 'above' ? b.y - gap : side === 'below' ? b.y + b.height + gap : b.y + b.height / 2
      const pct = (v, lo, span) => `${Math.max(3, Math.min(97, Math.round(((v - lo) / span) * 100)))}%`
      lines.push(`mark: ${n} | ${pct(x, clip.x, clip.width)} | ${pct(y, clip.y, clip.height)} | ${label}`)
    }
    console.log(`--- ${name}\n${lines.join('\n')}`)
  }
}

/** The desktop window's bridge, as far as the offices room asks it: one registered office, open. */
function desktopBridge({ officeId }) {
  const list = {
    openId: officeId,
    offices: [
      { id: officeId, name: 'Riverside Tenants', path: '/srv/office', open: true, missing: false, problem: null, syncWarning: null, shade: 'plum', cabinet: null },
      { id: 'hall000001', name: 'Hall Campaign', path: '/home/ann/Hall Campaign', open: false, missing: false, problem: null, syncWarning: null, shade: 'ledger', cabinet: 'steel' },
    ],
  }
  window.__VARDEL_DESKTOP__ = {
    async invoke(command) {
      if (command === 'get_host_session') return { ...(await (await fetch('/api/session')).json()), officePath: '/srv/office' }
      if (command === 'office_status') return { state: 'open' }
      if (command === 'list_offices') return list
      if (command === 'discover_hosts') return []
      return null
    },
    async listen() {
      return () => {}
    },
    async appVersion() {
      return '1.7.1'
    },
    dialog: { async open() { return null }, async save() { return null } },
  }
}

const wanted = (name) => !only || only.has(name)

// ---------------------------------------------------------------------------------------------
// The figures

async function run() {
  mkdirSync(outDir, { recursive: true })
  const host = await startHost({ office: tempOffice() })
  const browser = await launchBrowser()
  const office = new Office(host)
  try {
    await office.seedCaseFiles()
    const hall = office.folder('Hall campaign')
    const pictures = {
      poster: await office.upload(hall.id, 'hall-poster.png', 'image/png', await png(posterSvg(1200, 800))),
      map: await office.upload(hall.id, 'riverside.png', 'image/png', await png(mapSvg(1600, 1200))),
      face: await office.upload(null, 'ruth.png', 'image/png', await png(faceSvg())),
    }

    const page = await device(browser)
    Object.assign(pictures, await mediaFiles(page, office, hall.id))
    // the index first: the board's contact card names one of its cards
    await page.goto(`${host.url}/cards`)
    await page.locator('.status-chip', { hasText: 'Synced' }).first().waitFor()
    await setName(page, page.deviceName)
    const cards = {}
    for (const [n, fields] of PEOPLE) {
      cards[n] = await page.evaluate(([n, f]) => window.__vardel.index.createCard(n, f), [n, fields])
    }
    await page.evaluate(([id, photo]) => window.__vardel.index.updateCard?.(id, { photoPath: photo }), [cards['Ruth Okafor'], pictures.face.url])
    await settle(page, 800)

    await indexFigures(page, host, cards)
    await cabinetFigures(page, host, office)
    await boardFigures(browser, page, host, office, pictures, cards)
    await objectFigures(page, host, office, pictures, cards)
    await chromeFigures(browser, page, host, office)
  } finally {
    await browser.close()
    await host.stop()
  }
  const total = written.reduce((s, [, n]) => s + n, 0)
  for (const [name, n] of written) console.log(`${name.padEnd(30)} ${(n / 1024).toFixed(1).padStart(7)} KiB`)
  console.log(`manual-figures: ${written.length} figures, ${(total / 1024).toFixed(0)} KiB in ${outDir}`)
}

/** A short clip, its first frame as a still, and a document: made in the browser, stored on the host. */
async function mediaFiles(page, office, folderId) {
  const still = await png(rallySvg(0))
  const helper = await page.context().newPage()
  await helper.setContent('<body></body>')
  const webm = await helper.evaluate(async (frames) => {
    const canvas = document.createElement('canvas')
    canvas.width = 640
    canvas.height = 360
    const g = canvas.getContext('2d')
    const images = await Promise.all(
      frames.map((src) => new Promise((resolve) => Object.assign(new Image(), { src, onload() { resolve(this) } }))),
    )
    const recorder = new MediaRecorder(canvas.captureStream(25), { mimeType: 'video/webm' })
    const chunks = []
    recorder.ondataavailable = (e) => chunks.push(e.data)
    recorder.start()
    for (let i = 0; i < 60; i++) {
      g.drawImage(images[i % images.length], 0, 0, 640, 360)
      await new Promise((r) => setTimeout(r, 66))
    }
    recorder.stop()
    await new Promise((r) => (recorder.onstop = r))
    return Array.from(new Uint8Array(await new Blob(chunks).arrayBuffer()))
  }, await Promise.all([0, 1, 2, 3].map(async (f) => `data:image/png;base64,${(await png(rallySvg(f))).toString('base64')}`)))
  await helper.setContent(LEASE_HTML)
  const pdf = await helper.pdf({ format: 'A5' })
  await helper.close()
  return {
    still: await office.upload(folderId, 'rally.png', 'image/png', still),
    clip: await office.upload(folderId, 'rally.webm', 'video/webm', Buffer.from(webm)),
    lease: await office.upload(folderId, 'lease-terms.pdf', 'application/pdf', pdf),
  }
}

/** A crowd with a banner before the town hall; `frame` sways the banner for the clip. */
function rallySvg(frame) {
  const sway = [0, 4, 8, 4][frame % 4]
  const heads = Array.from({ length: 22 }, (_, i) => `<circle cx="${20 + i * 29}" cy="${300 - (i % 3) * 9}" r="13" fill="#2d2a28"/><rect x="${8 + i * 29}" y="${312 - (i % 3) * 9}" width="24" height="60" rx="8" fill="#3b3633"/>`).join('')
  return `<svg xmlns="http://www.w3.org/2000/svg" width="640" height="360" viewBox="0 0 640 360">
  <rect width="640" height="360" fill="#a9b8c4"/>
  <rect x="120" y="60" width="400" height="220" fill="#cdbfa6"/><polygon points="100,60 320,10 540,60" fill="#b5a68c"/>
  ${[160, 230, 300, 370, 440].map((x) => `<rect x="${x}" y="90" width="30" height="150" fill="#e4d9c3"/>`).join('')}
  <g transform="translate(${sway} 0)"><rect x="170" y="200" width="300" height="60" fill="#b8432f"/>
  <text x="320" y="242" font-family="DejaVu Sans" font-weight="bold" font-size="34" fill="#f3ead6" text-anchor="middle">RENT STRIKE</text></g>
  ${heads}</svg>`
}

const LEASE_HTML = `<html><body style="font: 13px/1.5 'DejaVu Serif', serif; margin: 40px">
<h1 style="font-size: 20px">Lease terms: Riverside Court</h1>
<p>1. The rent is due on the first day of each month.</p><p>2. Repairs that the landlord must make are listed in the schedule.</p>
<p>3. Notice of any increase is given in writing at least two months ahead.</p><p>4. Tenants may meet in the common room.</p></body></html>`

function faceSvg() {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="240" height="300" viewBox="0 0 240 300">
  <rect width="240" height="300" fill="#9aa6a0"/>
  <ellipse cx="120" cy="300" rx="105" ry="80" fill="#3d4a5c"/>
  <rect x="100" y="170" width="40" height="50" fill="#8a5a3c"/>
  <ellipse cx="120" cy="130" rx="52" ry="64" fill="#9c6a48"/>
  <path d="M66 120 C60 50 180 40 176 120 C170 90 150 75 120 78 C90 80 72 95 66 120 Z" fill="#1f1a17"/>
  </svg>`
}

async function indexFigures(page, host, cards) {
  await page.goto(`${host.url}/cards`)
  const first = page.locator(`[id="card-${cards['Ruth Okafor']}"]`)
  await first.waitFor()
  await settle(page, 800)
  if (wanted('fig-index-grid'))
    await shoot(page, 'fig-index-grid', [1296, 546], {
      target: page.locator('.index-grid'),
      pad: 12,
      marks: { 'A card': [first, 'above'] },
    })
  if (wanted('fig-index-card'))
    await shoot(page, 'fig-index-card', [469, 298], {
      target: first,
      pad: 4,
      marks: { Name: [first.getByText('Ruth Okafor').first(), 'right'], Photograph: [first.locator('.card-photo, img').first(), 'below'], Organization: [first.getByText('Riverside Tenants Union').first(), 'right'], "The organization's mark": [first.locator('svg.card-logo'), 'above'], 'Contact lines': [first.getByText('555 0142'), 'right'] },
    })
  if (wanted('fig-index-editor')) {
    await first.dblclick()
    const dialog = page.getByRole('dialog')
    await dialog.waitFor()
    await settle(page)
    await shoot(page, 'fig-index-editor', [908, 632], {
      target: dialog,
      pad: 0,
      marks: { 'The fields': [dialog.locator('input').first(), 'above'], 'The proof': [dialog.getByText('Proof', { exact: true }), 'right'], "The photograph's buttons": [dialog.getByRole('button', { name: /photograph/ }), 'below'], '`SAVE`': [dialog.getByRole('button', { name: 'Save' }), 'above'] },
    })
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'hidden' }).catch(() => null)
  }
}

async function cabinetFigures(page, host, office) {
  await page.goto(`${host.url}/folders`)
  await page.locator('.status-line', { hasText: 'Ready' }).waitFor()
  await settle(page, 1200)
  const drawer = (name) => page.locator('.drawer', { has: page.locator('.label-card', { hasText: new RegExp(`^${name}$`) }) })
  if (wanted('fig-cabinet-run'))
    await shoot(page, 'fig-cabinet-run', [1012, 538], {
      target: page.locator('.cabinet-run'),
      pad: 8,
      marks: { 'The cabinet, one drawer for each case file': [page.locator('.bank.home'), 'right'], 'The plan chest, for archived case files': [drawer(ARCHIVED[1]), 'below'], 'The index': [page.locator('.card-index'), 'right'], 'The wall calendar': [page.locator('.wall-calendar'), 'left'], 'This manual on its hook': [page.getByTitle('Open the field manual'), 'left'] },
    })
  if (wanted('fig-cabinet-drawers'))
    await shoot(page, 'fig-cabinet-drawers', [864, 740], { target: page.locator('.bank.home'), pad: 8, marks: { 'A drawer: its label names the case file': [drawer('Street fair').locator('.label-card'), 'right'] } })
  if (wanted('fig-cabinet-index')) await shoot(page, 'fig-cabinet-index', [213, 102], { target: page.locator('.card-index'), pad: 4 })
  if (wanted('fig-cabinet-archived'))
    await shoot(page, 'fig-cabinet-archived', [688, 171], {
      target: drawer(ARCHIVED[0]),
      pad: 4,
      marks: { 'The label': [drawer(ARCHIVED[1]).locator('.label-card'), 'right'], '`UNARCHIVE`': [drawer(ARCHIVED[1]).locator('.seal'), 'left'] },
    })
  if (wanted('fig-cabinet-drawer-open')) {
    const d = drawer('Rent strike')
    await d.hover()
    await settle(page, 600)
    await shoot(page, 'fig-cabinet-drawer-open', [786, 184], { target: [d, d.locator('.drawer-top')], pad: 6, marks: { 'The colour swatches': [d.locator('.tab-colours')], '`ARCHIVE`': [d.getByRole('button', { name: 'Archive' }), 'above'], '`DELETE`': [d.getByRole('button', { name: 'Delete' }), 'right'] } })
  }
  void office
}

async function boardFigures(browser, page, host, office, pictures, cards) {
  const hall = office.folder('Hall campaign')
  await openBoard(page, host, hall.id)
  // room above the records, so the camera can move them out from under the toolbar
  const at = (x, y) => ({ x, y: y + 240 })
  const note1 = await create(page, { type: 'text', ...at(420, 140), width: 220, height: 160 })
  await writeNote(page, note1, 'Ask the council for the hall on the 14th')
  const note2 = await create(page, { type: 'text', ...at(1300, 700), width: 200, height: 150, frameStyle: 'card' })
  await writeNote(page, note2, 'Bring the banners and the sound system')
  const label = await create(page, { type: 'label', ...at(700, 60), content: 'SATURDAY MARCH' })
  const poster = await create(page, { type: 'image', ...at(760, 200), width: 300, height: 230, content: pictures.poster.url, filePath: pictures.poster.url, originalWidth: 1200, originalHeight: 800, caption: 'Poster at the post office' })
  const poll = await create(page, { type: 'poll', ...at(1120, 160), heading: 'Which evening?', options: ['Tuesday', 'Thursday', 'Saturday'] })
  const todo = await create(page, { type: 'todo', ...at(420, 420), heading: 'Before the meeting', items: [{ id: 'a', text: 'Print flyers', done: true, createdAt: 1, checkedBy: 'Ruth' }, { id: 'b', text: 'Book the hall', done: false, createdAt: 2 }, { id: 'c', text: 'Ask the library for chairs', done: false, createdAt: 3 }] })
  const event = await create(page, { type: 'event', ...at(780, 520), heading: 'Tenants meeting', date: day(3), time: '19:00', repeat: 'weekly', eventType: 'meeting', content: 'Room 2, bring flyers' })
  const contact = await create(page, { type: 'contactCard', ...at(1150, 470), contactId: cards['Ruth Okafor'], name: 'Ruth Okafor', role: 'Steward, Local 12' })
  const rent = office.folder('Rent strike')
  const link = await create(page, { type: 'folderLink', ...at(120, 560), folderId: rent.id, name: rent.name, color: rent.color })
  const thread = (s, sp, t, tp) =>
    page.evaluate(([s, sp, t, tp]) => window.__vardelBoard.board.createConnection({ sourceObjectId: s, sourcePinId: `${s}-pin-${sp}`, targetObjectId: t, targetPinId: `${t}-pin-${tp}` }), [s, sp, t, tp])
  await thread(note1, 'top-right', poster, 'top-left')
  await thread(poster, 'top-right', poll, 'top-left')
  await thread(event, 'top-right', contact, 'top')
  await frameAll(page)
  await clearOfToolbar(page)
  await settle(page, 800)
  const main = { note1, note2, label, poster, poll, todo, event, contact, link }
  // this device's pointer would show on the other's board
  await page.goto(`${host.url}/folders`)

  const wide = await device(browser, { options: WIDE })
  await openBoard(wide, host, hall.id)
  await setName(wide, 'Avery Quinn')
  await frameAll(wide)
  await clearOfToolbar(wide)
  await settle(wide, 800)
  if (wanted('fig-board-overview'))
    await shoot(wide, 'fig-board-overview', [1440, 900], {
      marks: {
        'The toolbar': [wide.locator('.board-toolbar'), 'below'],
        'The chips': [wide.locator('.status-chip'), 'below'],
        'The case file card': [wide.locator('.rec[data-record-id^="folder-"]'), 'left'],
        'A record': [rec(wide, todo), 'left'],
        'A thread': [wide.locator('path.string').first(), 'below'],
      },
    })
  if (wanted('fig-chrome-toolbar')) {
    // the rooms, the kinds, search and frame all; the status line below them has its own words
    const bar = wide.locator('.board-toolbar')
    await shoot(wide, 'fig-chrome-toolbar', [1284, 168], {
      target: [bar.locator('.room-nav'), bar.locator('[data-kind]').last(), bar.locator('[data-testid="search-toggle"]')],
      pad: 6,
      marks: {
        'The rooms': [bar.locator('.room-nav'), 'below'],
        'One button for each kind of record': [bar.locator('[data-kind="poll"]'), 'below'],
        '`SHOW SEARCH`': [bar.locator('[data-testid="search-toggle"]'), 'below'],
        '`FRAME ALL`': [bar.getByRole('button', { name: 'Frame all' }), 'right'],
      },
    })
  }
  if (wanted('fig-chrome-search')) {
    await wide.locator('[data-testid="search-toggle"]').click()
    await wide.getByPlaceholder('Search board…').fill('hall')
    await wide.mouse.move(720, 880)
    await settle(wide, 800)
    await shoot(wide, 'fig-chrome-search', [1440, 900], { marks: { 'The search field': [wide.getByPlaceholder('Search board…'), 'below'], 'A record that matches': [rec(wide, todo), 'left'] } })
    await wide.keyboard.press('Escape')
  }
  if (wanted('fig-multi-user-card')) {
    await openBoard(page, host, hall.id)
    await frameAll(page)
    await clearOfToolbar(page)
    const other = await device(browser, { name: 'Blake Moreno' })
    await openBoard(other, host, hall.id)
    await setName(other, 'Blake Moreno')
    await frameAll(other)
    await clearOfToolbar(other)
    // a press on the paper's top edge selects the record without ticking anything on it
    await rec(other, todo).click({ position: { x: 30, y: 6 } })
    await settle(other, 300)
    await rec(page, poll).click({ position: { x: 30, y: 6 } })
    await settle(page, 1000)
    await shoot(page, 'fig-multi-user-card', [1320, 920], {
      target: [rec(page, todo), rec(page, poster), rec(page, poll)],
      pad: 30,
      marks: { "Another person's pointer and name": [page.locator('.peer-name'), 'below'], 'A record selected on this device': [rec(page, poll), 'below'] },
    })
    await other.context().close()
  }
  if (wanted('fig-board-thread-drawing')) {
    await openBoard(page, host, hall.id)
    await frameAll(page)
    await clearOfToolbar(page)
    const from = page.locator(`.pin-hit[data-pin="${note2}-pin-top-left"]`)
    await from.click()
    const target = await rec(page, contact).boundingBox()
    const start = await from.boundingBox()
    await page.mouse.move((start.x + target.x + target.width / 2) / 2, (start.y + target.y) / 2 + 20, { steps: 8 })
    await settle(page, 300)
    await shoot(page, 'fig-board-thread-drawing', [720, 489], {
      target: [from, rec(page, note2), rec(page, contact)],
      pad: 24,
      marks: { 'The pin where the thread began': [from, 'below'], 'The loose end, following the pointer': [page.locator('path.temp'), 'right'] },
    })
    await page.keyboard.press('Escape')
  }
  await wide.context().close()
  return main
}

/** One record alone on a board of its own, framed, as every figure of a record kind. */
async function objectFigures(page, host, office, pictures, cards) {
  const rent = office.folder('Rent strike')
  const kinds = [
    ['fig-object-text-note', [1072, 912], { type: 'text', width: 240, height: 200 }, 'Ask the council for the hall on the 14th. Ruth knows the clerk.'],
    ['fig-object-label', [992, 530], { type: 'label', content: 'SATURDAY MARCH' }],
    ['fig-object-image', [952, 898], { type: 'image', width: 300, height: 240, content: pictures.poster.url, filePath: pictures.poster.url, originalWidth: 1200, originalHeight: 800, caption: 'Poster at the post office' }],
    ['fig-object-video', [1152, 856], { type: 'video', width: 400, height: 225, content: pictures.clip.url, filePath: pictures.clip.url, thumbnailPath: pictures.still.url, originalWidth: 640, originalHeight: 360, duration: 4, caption: 'Rally at the town hall' }],
    ['fig-object-pin-map', [1816, 1376], { type: 'pinMap', heading: 'Where we leaflet', content: pictures.map.url, filePath: pictures.map.url, originalWidth: 1600, originalHeight: 1200, pins: [{ id: 'p1', x: 0.3, y: 0.28, color: '#c0392b', createdAt: 1 }, { id: 'p2', x: 0.55, y: 0.52, color: '#2e6fb7', createdAt: 2 }, { id: 'p3', x: 0.2, y: 0.8, color: '#3c8d4f', createdAt: 3 }] }],
    ['fig-object-document', [800, 680], { type: 'document', heading: 'Lease terms', content: pictures.lease.url, filePath: pictures.lease.url, fileName: 'lease-terms.pdf', mime: 'application/pdf', size: pictures.lease.size }],
    ['fig-object-poll-voting', [872, 920], { type: 'poll', heading: 'Which evening?', options: ['Tuesday', 'Thursday', 'Saturday'] }],
    ['fig-object-poll-results', [872, 920], { type: 'poll', heading: 'Which evening?', options: ['Tuesday', 'Thursday', 'Saturday'], votes: [{ clientId: 'x1', selectedOptions: [0] }, { clientId: 'x2', selectedOptions: [1] }, { clientId: 'x3', selectedOptions: [1] }] }],
    ['fig-object-todo', [1032, 992], { type: 'todo', heading: 'Before the meeting', items: [{ id: 'a', text: 'Print flyers', done: true, createdAt: 1, checkedBy: 'Ruth' }, { id: 'b', text: 'Book the hall', done: false, createdAt: 2 }, { id: 'c', text: 'Ask the library for chairs', done: false, createdAt: 3 }] }],
    ['fig-object-signup', [1072, 1192], { type: 'signup', heading: 'Street fair', slots: [{ id: 's1', label: 'Tea tent', when: '10:00 to 12:00', places: 2, createdAt: 1 }, { id: 's2', label: 'Leaflets', when: '12:00 to 14:00', places: 3, createdAt: 2 }], claims: [{ id: 'c1', slotId: 's1', name: 'Maya', at: 1, by: '' }, { id: 'c2', slotId: 's1', name: 'Lee', at: 2, by: '' }, { id: 'c3', slotId: 's1', name: 'Sam', at: 3, by: '' }, { id: 'c4', slotId: 's2', name: 'Omar', at: 4, by: '' }] }],
    ['fig-object-event-meeting', [952, 1104], { type: 'event', eventType: 'meeting', heading: 'Tenants meeting', date: day(3), time: '19:00', repeat: 'weekly', content: 'Room 2, bring flyers' }],
    ['fig-object-event-gathering', [952, 1152], { type: 'event', eventType: 'gathering', heading: 'Street fair', date: day(12), time: '10:00', content: 'Mill Street, all day' }],
    ['fig-object-event-workshop', [952, 1152], { type: 'event', eventType: 'workshop', heading: 'Know your lease', date: day(8), time: '18:30', content: 'Library back room' }],
    ['fig-object-event-deadline', [952, 1072], { type: 'event', eventType: 'deadline', heading: 'Council objections close', date: day(20), content: 'Letters to the planning office' }],
    ['fig-object-board-link', [832, 672], { type: 'folderLink', folderId: rent.id, name: rent.name, color: rent.color }],
    ['fig-object-contact-card', [684, 736], { type: 'contactCard', contactId: cards['Ruth Okafor'], name: 'Ruth Okafor', role: 'Steward, Local 12', photoPath: pictures.face.url }],
  ]
  // what each figure's callouts point at: a locator inside the record, and the callout's side
  const t = (r, text, side) => [r.getByText(text, { exact: false }), side]
  const KIND_MARKS = {
    'fig-object-text-note': (r, id) => ({ 'The text, in handwriting': t(r, 'Ask the council'), 'A pin: threads start here': [page.locator(`.pin-hit[data-pin="${id}-pin-top-right"]`), 'above'] }),
    'fig-object-label': (r) => ({ 'The words, typed in capitals': t(r, 'SATURDAY MARCH', 'above') }),
    'fig-object-image': (r) => ({ 'The picture': [r.locator('img'), 'left'], 'The caption': t(r, 'Poster at the post office') }),
    'fig-object-video': (r) => ({ '`PLAY`': [r.getByRole('button', { name: 'Play' })], 'The caption': t(r, 'Rally at the town hall') }),
    'fig-object-pin-map': (r) => ({ "The map's name": t(r, 'Where we leaflet', 'right'), 'A pin': [page.locator('.pin-hit').first(), 'right'] }),
    'fig-object-document': (r) => ({ 'The label: what the file is': t(r, 'Lease terms'), 'The kind and size of the file': t(r, 'PDF'), '`OPEN`': [r.getByRole('button', { name: 'Open' }), 'right'] }),
    'fig-object-poll-voting': (r) => ({ 'The question': t(r, 'Which evening?'), 'The chosen option': [r.locator('.option.chosen')], '`VOTE`': [r.getByRole('button', { name: 'Vote', exact: true })], '"view results"': t(r, 'view results', 'right') }),
    'fig-object-poll-results': (r) => ({ 'Votes for an option, and its share': t(r, '2 (67%)', 'right'), 'The total, and "cast your vote"': t(r, 'total votes') }),
    'fig-object-todo': (r) => ({ 'A task done, with who did it': [r.locator('input[type="checkbox"]').first()], '`REMOVE ITEM`': [r.getByTitle('Remove item').first(), 'right'], '"Add a task…"': [r.getByPlaceholder('Add a task…')], 'How many are done': t(r, 'of 3 done') }),
    'fig-object-signup': (r) => ({ 'A slot: its name, time and places taken': t(r, 'Tea tent'), 'A reserve, marked "res."': t(r, 'res.'), '"sign here"': [r.getByText('sign here').first()], 'How many places are taken, and "edit"': t(r, 'places taken') }),
    'fig-object-event-meeting': (r) => ({ 'The kind': [r.locator('.kind')], 'The stamp of a repeat': [r.locator('.stamp'), 'right'], 'The day, with month, weekday and time': [r.locator('.day')], 'Title and line': [r.locator('.title')], 'How far away it is, and "edit"': [r.locator('.foot')] }),
    'fig-object-board-link': (r) => ({ '"SEE ALSO" and the case file\'s name': t(r, 'Rent strike') }),
    'fig-object-contact-card': (r) => ({ 'The photograph': [r.locator('img, .card-photo, svg').first()], 'Name and role': t(r, 'Steward', 'right'), 'The index card itself': [r.locator('.index-card')] }),
  }
  let n = 0
  for (const [name, size, input, text] of kinds) {
    if (!wanted(name)) continue
    n += 1
    await openBoard(page, host, `figure${n}`)
    const id = await create(page, { x: 100, y: 200, ...input })
    await rec(page, id).waitFor()
    if (text) await writeNote(page, id, text)
    await frameAll(page)
    await restPointer(page)
    if (name === 'fig-object-poll-voting') await rec(page, id).locator('.option', { hasText: 'Thursday' }).click()
    if (name === 'fig-object-poll-results') await rec(page, id).getByText('view results').click()
    await settle(page, 700)
    await shoot(page, name, size, { target: rec(page, id), pad: 28, marks: KIND_MARKS[name]?.(rec(page, id), id) ?? {} })
  }
  if (wanted('fig-object-case-file')) {
    const hall = office.folder('Hall campaign')
    await openBoard(page, host, hall.id)
    await frameAll(page)
    await page.mouse.click(5, 790)
    await settle(page, 600)
    const card = page.locator('.rec[data-record-id^="folder-"]').first()
    await shoot(page, 'fig-object-case-file', [784, 604], { target: card, pad: 24, marks: { 'The name': [card.getByText('Hall campaign')], 'What lies on the board': [card.getByText('notes', { exact: false })] } })
  }
}

async function chromeFigures(browser, page, host, office) {
  const hall = office.folder('Hall campaign')
  await openBoard(page, host, hall.id)
  if (wanted('fig-chrome-connect')) {
    await page.locator('.connect-chip').click()
    const dialog = page.getByRole('dialog')
    await dialog.waitFor()
    await settle(page, 800)
    await shoot(page, 'fig-chrome-connect', [936, 1040], {
      target: dialog,
      pad: 0,
      marks: { 'The code to scan': [dialog.locator('svg, canvas').first(), 'right'], 'The network and the host\'s port': [dialog.getByText('Network', { exact: true }), 'left'], 'An address of the host, with `COPY`': [dialog.getByRole('button', { name: 'Copy' }).first(), 'below'], '`CLOSE`': [dialog.getByRole('button', { name: 'Close' }), 'left'] },
    })
    await page.keyboard.press('Escape')
  }
  if (wanted('fig-chrome-name-dialog')) {
    const fresh = await device(browser)
    await openBoard(fresh, host, hall.id)
    await fresh.locator('button', { hasText: 'Set your name' }).first().click()
    const dialog = fresh.getByRole('dialog')
    await dialog.waitFor()
    await settle(fresh, 600)
    await shoot(fresh, 'fig-chrome-name-dialog', [936, 978], {
      target: dialog,
      pad: 0,
      marks: { 'What the name is for': [dialog.getByText('Other people see', { exact: false }), 'right'], '"Pick your card"': [dialog.getByText('Pick your card'), 'right'], 'The name': [dialog.getByPlaceholder('e.g. Alex'), 'above'], '`SAVE`': [dialog.getByRole('button', { name: 'Save' }), 'above'] },
    })
    await fresh.context().close()
  }
  if (wanted('fig-room-shade')) {
    // the offices room lists the window's register of offices: the window's bridge plays it here
    const window = await device(browser)
    await window.context().addInitScript(desktopBridge, { officeId: host.officeId })
    await window.goto(`${host.url}/offices`)
    const door = window.locator('.door-bay').first()
    await door.waitFor()
    await settle(window, 1200)
    await shoot(window, 'fig-room-shade', [314, 272], {
      target: door.locator('.swatch-row').first(),
      pad: 30,
      marks: { 'The wall shades': [door.locator('.swatch-row').first(), 'left'], 'The cabinet patterns': [door.locator('.pattern-button').first(), 'left'], '`ENTER`': [door.getByRole('button', { name: 'Enter' }), 'left'] },
    })
    await window.context().close()
  }
  if (wanted('fig-chrome-disconnected')) {
    // a host of its own, stopped under an open board
    const spare = await startHost({ office: tempOffice() })
    const lone = await device(browser)
    await openBoard(lone, spare, 'default')
    await spare.stop()
    const dialog = lone.getByRole('dialog', { name: 'Disconnected' })
    await dialog.waitFor({ timeout: 30000 })
    await settle(lone, 600)
    await shoot(lone, 'fig-chrome-disconnected', [936, 416], { target: dialog, pad: 0, marks: { '`RECONNECT`': [dialog.getByRole('button', { name: 'Reconnect' }), 'left'] } })
    await lone.context().close()
  }
}

await run()
