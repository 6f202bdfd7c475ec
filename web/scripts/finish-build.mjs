// Turns the generator's output into the web root the host serves: dist/. The application page
// 200.html gets its own description, and 404.html is made byte-identical to it; the manual is
// printed to its PDF.
import { cpSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { compiledPath } from './manual/build.mjs'
import { printManual } from './manual/pdf.mjs'
import { writeServiceWorker } from './service-worker.mjs'

const root = join(dirname(fileURLToPath(import.meta.url)), '..')
const out = join(root, '.output/public')
const dist = join(root, 'dist')

if (!existsSync(join(out, '200.html'))) {
  console.error('finish-build: the generator wrote no 200.html')
  process.exit(1)
}
rmSync(dist, { recursive: true, force: true })
cpSync(out, dist, { recursive: true })

const fallbackDescription =
  'A desktop board for grassroots organizing. It runs on your own machine, works over the local network with no internet at all, and anyone in the room joins from a browser.'
let page = readFileSync(join(dist, '200.html'), 'utf8')
const described = page.replace(
  /<meta name="description" content="[^"]*">/,
  `<meta name="description" content="${fallbackDescription}">`,
)
if (described === page && !page.includes(fallbackDescription)) {
  console.error('finish-build: 200.html has no description to replace')
  process.exit(1)
}
page = described
writeFileSync(join(dist, '200.html'), page)
writeFileSync(join(dist, '404.html'), page)

const { pdf } = JSON.parse(readFileSync(compiledPath, 'utf8'))
mkdirSync(join(dist, 'manual'), { recursive: true })
try {
  await printManual(dist, join(dist, 'manual', pdf))
} catch (e) {
  console.error(`finish-build: the manual was not printed: ${e.message}`)
  process.exit(1)
}

const worker = await writeServiceWorker(dist)
for (const warning of worker.warnings) console.warn(`finish-build: ${warning}`)

const required = [
  'index.html',
  'folders/index.html',
  'cards/index.html',
  'offices/index.html',
  'manual/index.html',
  'manual/print/index.html',
  `manual/${pdf}`,
  '_payload.json',
  '_nuxt/builds/latest.json',
  'robots.txt',
  'manifest.webmanifest',
  'site.webmanifest',
  'sw.js',
  'favicon.ico',
  'assets/fonts/courier-prime/OFL.txt',
  'assets/fonts/caveat/Caveat-Variable-latin.woff2',
  ...['veneer', 'veneer_mask', 'veneer_spotlight', 'top_highlight', 'pin', 'paper', 'grain'].map((t) => `board/${t}.webp`),
]
const missing = required.filter((f) => !existsSync(join(dist, f)))
if (missing.length) {
  console.error(`finish-build: missing from the web root: ${missing.join(', ')}`)
  process.exit(1)
}
const { id } = JSON.parse(readFileSync(join(dist, '_nuxt/builds/latest.json'), 'utf8'))
console.log(`web root: ${dist} (build ${id})`)
