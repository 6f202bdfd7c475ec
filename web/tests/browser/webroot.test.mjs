// The built web root: what the host serves and the desktop window packs.
import { existsSync, readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import sharp from 'sharp'
import { describe, expect, test } from 'vitest'
import { webRoot } from './harness.mjs'

const built = existsSync(join(webRoot, '200.html'))
const read = (p) => readFileSync(join(webRoot, p))

describe.skipIf(!built)('the web root', () => {
  test('200.html and 404.html are the same application page with the fallback description', () => {
    const page = read('200.html')
    expect(read('404.html').equals(page)).toBe(true)
    const html = page.toString()
    expect(html).toContain(
      '<meta name="description" content="A desktop board for grassroots organizing. It runs on your own machine, works over the local network with no internet at all, and anyone in the room joins from a browser.">',
    )
    expect(html).toContain('<title>Vardel</title>')
  })

  test.each(['/', '/folders', '/cards', '/offices', '/manual', '/manual/print', '/manual/the-board'])(
    '%s has its own page, data file and head',
    (route) => {
      const dir = route === '/' ? '' : route.slice(1) + '/'
      const html = read(`${dir}index.html`).toString()
      expect(existsSync(join(webRoot, `${dir}_payload.json`))).toBe(true)
      expect(html).toContain('content="Boards, case files and an index for a group that organizes on its own local network"')
      expect(html).toContain('content="width=device-width, initial-scale=1, maximum-scale=1, viewport-fit=cover"')
      expect(html).toContain('<meta name="theme-color" content="#0b0f14">')
      expect(html).toContain('<link rel="manifest" href="/manifest.webmanifest">')
      expect(html).toContain('href="/apple-touch-icon.png"')
      const { id } = JSON.parse(read('_nuxt/builds/latest.json'))
      expect(html).toContain(id)
    },
  )

  test('no board page is built ahead; the build lists what it rendered', () => {
    // board/ holds the board's textures and nothing else
    expect(readdirSync(join(webRoot, 'board')).sort()).toEqual(
      ['grain', 'paper', 'pin', 'top_highlight', 'veneer', 'veneer_mask', 'veneer_spotlight'].map((t) => `${t}.webp`),
    )
    const { id } = JSON.parse(read('_nuxt/builds/latest.json'))
    const meta = JSON.parse(read(`_nuxt/builds/meta/${id}.json`))
    expect(meta.id).toBe(id)
  })

  test.each([
    ['veneer', 2048, 2048, false],
    ['veneer_mask', 1024, 1024, false],
    ['veneer_spotlight', 1024, 1024, false],
    ['top_highlight', 1024, 1024, false],
    ['paper', 2048, 2048, false],
    ['grain', 96, 96, false],
    ['pin', 160, 160, true],
  ])('the texture %s is a %ix%i WebP (lossless: %s)', async (name, width, height, lossless) => {
    const bytes = read(`board/${name}.webp`)
    expect(bytes.subarray(8, 12).toString()).toBe('WEBP')
    const chunks = []
    for (let at = 12; at + 8 <= bytes.length; at += 8 + bytes.readUInt32LE(at + 4) + (bytes.readUInt32LE(at + 4) & 1))
      chunks.push(bytes.subarray(at, at + 4).toString())
    expect(chunks.includes('VP8L')).toBe(lossless)
    expect(chunks.includes('VP8 ')).toBe(!lossless)
    const meta = await sharp(bytes).metadata()
    expect([meta.width, meta.height]).toEqual([width, height])
  })

  test('fonts and their licences, icons and robots.txt are packed', () => {
    for (const f of ['Regular', 'Italic', 'Bold', 'BoldItalic']) {
      expect(read(`assets/fonts/courier-prime/CourierPrime-${f}-latin.woff2`).subarray(0, 4).toString()).toBe('wOF2')
    }
    expect(read('assets/fonts/caveat/Caveat-Variable-latin.woff2').subarray(0, 4).toString()).toBe('wOF2')
    for (const d of ['courier-prime', 'caveat']) expect(read(`assets/fonts/${d}/OFL.txt`).toString()).toContain('SIL Open Font License')
    for (const [file, size] of [
      ['favicon-32x32.png', 32],
      ['apple-touch-icon.png', 180],
      ['android-chrome-192x192.png', 192],
      ['android-chrome-512x512.png', 512],
    ]) {
      const png = read(file)
      expect(png.readUInt32BE(16)).toBe(size)
      expect(png.readUInt32BE(20)).toBe(size)
    }
    const ico = read('favicon.ico')
    expect(ico.readUInt16LE(2)).toBe(1)
    expect(ico.readUInt16LE(4)).toBe(2)
    expect(read('robots.txt').toString()).toBe('User-Agent: *\nDisallow:\n')
  })

  test('the licences of the packed npm code travel with it', () => {
    const text = read('_nuxt/third-party-licences.txt').toString()
    for (const name of ['vue-router', 'pinia', 'yjs', 'y-protocols', 'lucide-vue-next']) expect(text).toContain(`\n${name} `)
    expect(text).toContain('ISC')
  })

  test('no page loads anything from another origin', () => {
    for (const page of ['200.html', 'index.html', 'folders/index.html']) {
      const html = read(page).toString()
      expect(html).not.toMatch(/(src|href)="(https?:)?\/\//)
    }
  })

  test('the offline worker and its toolkit script are in the root, and both manifests say exactly what they must', () => {
    const worker = read('sw.js').toString()
    const toolkit = /define\(\["\.\/(workbox-[0-9a-f]+)"\]/.exec(worker)
    expect(toolkit).not.toBeNull()
    expect(existsSync(join(webRoot, `${toolkit[1]}.js`))).toBe(true)
    expect(worker).toContain('vardel-media')
    expect(worker).toContain('vardel-manual-figures')
    expect(worker).not.toContain('clientsClaim')

    const icon192 = { src: '/android-chrome-192x192.png', sizes: '192x192', type: 'image/png' }
    const icon512 = { src: '/android-chrome-512x512.png', sizes: '512x512', type: 'image/png' }
    const shared = {
      name: 'Vardel',
      short_name: 'Vardel',
      start_url: '/',
      display: 'standalone',
      background_color: '#0b0f14',
      theme_color: '#0b0f14',
    }
    expect(JSON.parse(read('manifest.webmanifest'))).toEqual({
      ...shared,
      description: 'A local-network board for grassroots organizing',
      lang: 'en',
      scope: '/',
      icons: [icon192, { ...icon512, purpose: 'any maskable' }],
    })
    expect(JSON.parse(read('site.webmanifest'))).toEqual({ ...shared, icons: [icon192, icon512] })
  })

  test('the manual carries its 34 figures under content-hashed names, each a WebP with an sRGB profile, none precached', async () => {
    const sizes = {
      'board-overview': [1440, 900], 'board-thread-drawing': [720, 489], 'cabinet-archived': [688, 171],
      'cabinet-drawer-open': [786, 184], 'cabinet-drawers': [864, 740], 'cabinet-index': [213, 102],
      'cabinet-run': [1012, 538], 'chrome-connect': [936, 1040], 'chrome-disconnected': [936, 416],
      'chrome-name-dialog': [936, 978], 'chrome-search': [1440, 900], 'chrome-toolbar': [1284, 168],
      'index-card': [469, 298], 'index-editor': [908, 632], 'index-grid': [1296, 546],
      'multi-user-card': [1320, 920], 'room-shade': [314, 272], 'object-board-link': [832, 672],
      'object-case-file': [784, 604], 'object-contact-card': [684, 736], 'object-document': [800, 680],
      'object-event-deadline': [952, 1072], 'object-event-gathering': [952, 1152], 'object-event-meeting': [952, 1104],
      'object-event-workshop': [952, 1152], 'object-image': [952, 898], 'object-label': [992, 530],
      'object-pin-map': [1816, 1376], 'object-poll-results': [872, 920], 'object-poll-voting': [872, 920],
      'object-signup': [1072, 1192], 'object-text-note': [1072, 912], 'object-todo': [1032, 992], 'object-video': [1152, 856],
    }
    const files = readdirSync(join(webRoot, '_nuxt/manual')).sort()
    const named = files.map((f) => /^fig-([a-z-]+)\.[A-Za-z0-9_-]+\.webp$/.exec(f)?.[1] ?? f)
    expect(named).toEqual(Object.keys(sizes).sort())
    let total = 0
    for (const f of files) {
      const bytes = read(`_nuxt/manual/${f}`)
      total += bytes.length
      const meta = await sharp(bytes).metadata()
      expect(meta.format).toBe('webp')
      expect([meta.width, meta.height], f).toEqual(sizes[/^fig-([a-z-]+)\./.exec(f)[1]])
      expect(meta.icc, f).toBeDefined()
    }
    // small enough for a phone to keep in its cache
    expect(total).toBeLessThan(800 * 1024)
    // the figures have their own runtime cache; the precache list names none of them
    expect(read('sw.js').toString()).not.toMatch(/url:"[^"]*fig-[^"]*"/)
    // the pages point at the built names
    expect(read('manual/the-board/index.html').toString()).toMatch(/src="\/_nuxt\/manual\/fig-board-overview\.[A-Za-z0-9_-]+\.webp"/)
  })
})
