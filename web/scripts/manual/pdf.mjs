// Prints the manual's print copy to a PDF with chromium: the built web root is served on the
// loopback address only for as long as the page takes to print.
import { createReadStream, existsSync, readFileSync, statSync } from 'node:fs'
import { createServer } from 'node:http'
import { delimiter, extname, join, normalize, sep } from 'node:path'
import { chromium } from 'playwright-core'
import sharp from 'sharp'

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.webp': 'image/webp',
  '.woff2': 'font/woff2',
  '.png': 'image/png',
  '.ico': 'image/vnd.microsoft.icon',
  '.svg': 'image/svg+xml',
}

export function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH
  for (const dir of (process.env.PATH ?? '').split(delimiter))
    for (const name of ['chromium', 'chromium-browser']) if (dir && existsSync(join(dir, name))) return join(dir, name)
  return null
}

function serve(root) {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://127.0.0.1').pathname)
    let file = normalize(join(root, path))
    if (!file.startsWith(root + sep) && file !== root) {
      res.writeHead(403).end()
      return
    }
    if (existsSync(file) && statSync(file).isDirectory()) file = join(file, 'index.html')
    let status = 200
    if (!existsSync(file)) {
      // the host answers an unknown path with the application page; /api/ is not served here
      status = path.startsWith('/api/') ? 503 : 404
      file = join(root, '200.html')
    }
    res.writeHead(status, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' })
    createReadStream(file).pipe(res)
  })
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)))
}

/** Writes the PDF of /manual/print to `target`; throws when chromium is missing or printing fails. */
export async function printManual(root, target) {
  const executablePath = findChromium()
  if (!executablePath) throw new Error('chromium is needed to print the manual (set CHROMIUM_PATH or put chromium on PATH)')
  const server = await serve(root)
  const asRoot = typeof process.getuid === 'function' && process.getuid() === 0
  const browser = await chromium.launch({ executablePath, headless: true, chromiumSandbox: !asRoot, args: ['--disable-gpu', '--no-first-run'] })
  try {
    const page = await browser.newPage()
    const { port } = server.address()
    // chromium keeps a WebP figure in the PDF as lossless pixels, several megabytes a page, but a
    // JPEG as it is: the print gets the figures as JPEG
    await page.route(/\/manual\/fig-[^/]+\.webp$/, async (route) => {
      const file = normalize(join(root, decodeURIComponent(new URL(route.request().url()).pathname)))
      if (!file.startsWith(normalize(root) + sep) || !existsSync(file)) return route.fulfill({ status: 404 })
      const body = await sharp(readFileSync(file)).flatten({ background: '#ffffff' }).jpeg({ quality: 72, mozjpeg: true }).toBuffer()
      await route.fulfill({ status: 200, contentType: 'image/jpeg', body })
    })
    await page.goto(`http://127.0.0.1:${port}/manual/print`, { waitUntil: 'networkidle' })
    await page.waitForSelector('html[data-app="live"] .manual-print')
    await page.evaluate(() => document.fonts.ready)
    // the figures load lazily on screen; the print needs every one of them decoded
    await page.evaluate(async () => {
      const pictures = [...document.images]
      for (const img of pictures) img.loading = 'eager'
      await Promise.all(pictures.map((img) => img.decode().catch(() => {})))
    })
    await page.emulateMedia({ media: 'print' })
    // the page margins take the root's dark colour scheme: paper is light
    await page.addStyleTag({ content: ':root { color-scheme: light; } html, body { background: #fff !important; }' })
    await page.pdf({
      path: target,
      format: 'A4',
      printBackground: true,
      margin: { top: '18mm', bottom: '18mm', left: '20mm', right: '16mm' },
      displayHeaderFooter: true,
      headerTemplate: '<span></span>',
      footerTemplate:
        '<div style="width:100%;font:9px Courier Prime,monospace;text-align:center;color:#444"><span class="pageNumber"></span></div>',
    })
  } finally {
    await browser.close()
    server.close()
  }
}
