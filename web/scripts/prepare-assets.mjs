// Puts the packed assets that come from npm packages or are drawn here into public/: the fonts
// with their licence texts, the icons and the board's textures; and compiles the field manual.
// Run before every build, so nothing is fetched at run time and no binary file needs to live in
// the repository.
import { copyFileSync, mkdirSync, writeFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { deflateSync } from 'node:zlib'
import { buildManual } from './manual/build.mjs'
import { drawTextures } from './textures.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const root = join(here, '..')
const pub = join(root, 'public')
const require = createRequire(import.meta.url)

function packageDir(name) {
  return dirname(require.resolve(`${name}/package.json`))
}

function copyFonts() {
  const courier = packageDir('@fontsource/courier-prime')
  const caveat = packageDir('@fontsource-variable/caveat')
  const cDir = join(pub, 'assets/fonts/courier-prime')
  const vDir = join(pub, 'assets/fonts/caveat')
  mkdirSync(cDir, { recursive: true })
  mkdirSync(vDir, { recursive: true })
  const faces = {
    'CourierPrime-Regular-latin.woff2': 'courier-prime-latin-400-normal.woff2',
    'CourierPrime-Italic-latin.woff2': 'courier-prime-latin-400-italic.woff2',
    'CourierPrime-Bold-latin.woff2': 'courier-prime-latin-700-normal.woff2',
    'CourierPrime-BoldItalic-latin.woff2': 'courier-prime-latin-700-italic.woff2',
  }
  for (const [to, from] of Object.entries(faces)) copyFileSync(join(courier, 'files', from), join(cDir, to))
  copyFileSync(join(courier, 'LICENSE'), join(cDir, 'OFL.txt'))
  copyFileSync(join(caveat, 'files/caveat-latin-wght-normal.woff2'), join(vDir, 'Caveat-Variable-latin.woff2'))
  copyFileSync(join(caveat, 'LICENSE'), join(vDir, 'OFL.txt'))
}

// --- a small PNG writer (8-bit RGBA) ---
const crcTable = new Uint32Array(256).map((_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})
function crc32(buf) {
  let c = 0xffffffff
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}
function chunk(type, data) {
  const len = Buffer.alloc(4)
  len.writeUInt32BE(data.length)
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data])
  const crc = Buffer.alloc(4)
  crc.writeUInt32BE(crc32(body))
  return Buffer.concat([len, body, crc])
}
function png(size, pixel) {
  const raw = Buffer.alloc((size * 4 + 1) * size)
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0
    for (let x = 0; x < size; x++) {
      const [r, g, b, a] = pixel(x, y, size)
      const o = y * (size * 4 + 1) + 1 + x * 4
      raw[o] = r
      raw[o + 1] = g
      raw[o + 2] = b
      raw[o + 3] = a
    }
  }
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(size, 0)
  ihdr.writeUInt32BE(size, 4)
  ihdr[8] = 8
  ihdr[9] = 6
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ])
}

// The mark: a cream note pinned with a red pin on a ledger-blue tile.
const hex = (h) => [parseInt(h.slice(1, 3), 16), parseInt(h.slice(3, 5), 16), parseInt(h.slice(5, 7), 16)]
const TILE = hex('#2f4553')
const NOTE = hex('#fdfbf4')
const LINE = hex('#6b8ca3')
const PIN = hex('#c4372b')
function sample(u, v) {
  // u, v in [0, 1): the colour at that point, or null outside the tile
  const r = 0.2
  const dx = Math.max(r - u, 0, u - (1 - r))
  const dy = Math.max(r - v, 0, v - (1 - r))
  if (dx * dx + dy * dy > r * r) return null
  const a = (-5 * Math.PI) / 180
  const cu = u - 0.5
  const cv = v - 0.53
  const ru = cu * Math.cos(a) - cv * Math.sin(a)
  const rv = cu * Math.sin(a) + cv * Math.cos(a)
  if ((u - 0.5) ** 2 + (v - 0.26) ** 2 < 0.085 ** 2) return PIN
  if (Math.abs(ru) < 0.29 && Math.abs(rv) < 0.27) {
    for (const line of [-0.06, 0.05, 0.16]) if (Math.abs(rv - line) < 0.018 && ru < 0.2 && ru > -0.2) return LINE
    return NOTE
  }
  return TILE
}
function pixel(x, y, size) {
  const n = 4
  let r = 0
  let g = 0
  let b = 0
  let a = 0
  for (let i = 0; i < n; i++)
    for (let j = 0; j < n; j++) {
      const c = sample((x + (i + 0.5) / n) / size, (y + (j + 0.5) / n) / size)
      if (!c) continue
      r += c[0]
      g += c[1]
      b += c[2]
      a += 1
    }
  if (a === 0) return [0, 0, 0, 0]
  return [Math.round(r / a), Math.round(g / a), Math.round(b / a), Math.round((a / (n * n)) * 255)]
}

function ico(images) {
  const header = Buffer.alloc(6)
  header.writeUInt16LE(0, 0)
  header.writeUInt16LE(1, 2)
  header.writeUInt16LE(images.length, 4)
  const entries = []
  let offset = 6 + 16 * images.length
  for (const { size, data } of images) {
    const e = Buffer.alloc(16)
    e[0] = size === 256 ? 0 : size
    e[1] = size === 256 ? 0 : size
    e.writeUInt16LE(1, 4)
    e.writeUInt16LE(32, 6)
    e.writeUInt32LE(data.length, 8)
    e.writeUInt32LE(offset, 12)
    offset += data.length
    entries.push(e)
  }
  return Buffer.concat([header, ...entries, ...images.map((i) => i.data)])
}

function makeIcons() {
  const write = (name, size) => writeFileSync(join(pub, name), png(size, pixel))
  write('favicon-32x32.png', 32)
  write('apple-touch-icon.png', 180)
  write('android-chrome-192x192.png', 192)
  write('android-chrome-512x512.png', 512)
  writeFileSync(join(pub, 'favicon.ico'), ico([16, 32].map((size) => ({ size, data: png(size, pixel) }))))
}

copyFonts()
makeIcons()
await drawTextures(pub)
try {
  await buildManual()
} catch (e) {
  console.error(`prepare-assets: the manual does not compile: ${e.message}`)
  process.exit(1)
}
