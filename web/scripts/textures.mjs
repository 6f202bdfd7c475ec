// The board's textures, drawn from fixed seeds and encoded as WebP with sharp, so the same build
// gives the same files and no image needs to live in the repository. Every tile wraps at its
// edges: the noise lattices are periodic over the tile.
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import sharp from 'sharp'

function mulberry32(seed) {
  let s = seed >>> 0
  return () => {
    s = (s + 1831565813) >>> 0
    let t = Math.imul(s ^ (s >>> 15), 1 | s)
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}

/** Periodic value noise: `px` by `py` lattice cells over the tile, smooth between them. */
function lattice(seed, px, py = px) {
  const next = mulberry32(seed)
  const values = Float32Array.from({ length: px * py }, () => next())
  return (u, v) => {
    const x = u * px
    const y = v * py
    const x0 = Math.floor(x)
    const y0 = Math.floor(y)
    const fx = x - x0
    const fy = y - y0
    const sx = fx * fx * (3 - 2 * fx)
    const sy = fy * fy * (3 - 2 * fy)
    const at = (i, j) => values[(((j % py) + py) % py) * px + (((i % px) + px) % px)]
    const a = at(x0, y0) + (at(x0 + 1, y0) - at(x0, y0)) * sx
    const b = at(x0, y0 + 1) + (at(x0 + 1, y0 + 1) - at(x0, y0 + 1)) * sx
    return a + (b - a) * sy
  }
}

/** Octaves of periodic noise in [0, 1). */
function fractal(seed, basePeriod, octaves, falloff = 0.5, stretch = 1) {
  const layers = Array.from({ length: octaves }, (_, i) =>
    lattice(seed + i * 7919, basePeriod * 2 ** i, Math.max(1, Math.round((basePeriod * 2 ** i) / stretch))),
  )
  const norm = layers.reduce((sum, _, i) => sum + falloff ** i, 0)
  return (u, v) => layers.reduce((sum, f, i) => sum + f(u, v) * falloff ** i, 0) / norm
}

function image(w, h, channels, pixel) {
  const data = Buffer.alloc(w * h * channels)
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++) {
      const px = pixel(x / w, y / h, x, y)
      const o = (y * w + x) * channels
      for (let c = 0; c < channels; c++) data[o + c] = Math.max(0, Math.min(255, Math.round(px[c])))
    }
  return { data, info: { width: w, height: h, channels } }
}

const mix = (a, b, t) => a + (b - a) * t

function veneer() {
  const size = 2048
  const warp = fractal(11, 3, 3, 0.5, 2)
  const figure = fractal(13, 6, 3, 0.5, 4)
  const fibre = fractal(12, 256, 2, 0.5, 24)
  const pores = fractal(14, 512, 1, 0.5, 16)
  const light = [168, 118, 74]
  const dark = [104, 64, 36]
  return image(size, size, 3, (u, v) => {
    // grain runs down the tile; the warp bends it into a slow cathedral figure
    const w = warp(u, v) * 3.5 + figure(u, v) * 1.2
    const ring = 0.5 + 0.5 * Math.sin((u * 7 + w) * Math.PI * 2)
    const t = Math.pow(ring, 3) * 0.5 + fibre(u, v) * 0.32 + pores(u, v) * 0.18
    return light.map((c, i) => mix(c, dark[i], t))
  })
}

function veneerMask() {
  const n = fractal(21, 16, 5)
  return image(1024, 1024, 3, (u, v) => {
    const g = 128 + (n(u, v) - 0.5) * 150
    return [g, g, g]
  })
}

function spotlight() {
  // a soft pool of light in the middle of each repeat, fading to the edges and down the board
  return image(1024, 1024, 3, (u, v) => {
    const across = Math.cos((u - 0.5) * Math.PI) ** 2
    const down = Math.exp(-((v - 0.35) ** 2) / 0.12)
    const g = 96 + 110 * across * down
    return [g, g, g]
  })
}

function topHighlight() {
  const n = fractal(31, 8, 2)
  return image(1024, 1024, 3, (u, v) => {
    const g = 255 * Math.exp(-v * 9) * (0.8 + 0.2 * n(u, 0))
    return [g, g, g]
  })
}

function paper() {
  const size = 2048
  const fibre = fractal(41, 24, 4, 0.55)
  const blot = fractal(42, 4, 3)
  // brown fibres and blots at low alpha: the sheet's own colour shows through
  return image(size, size, 4, (u, v) => {
    const t = Math.max(0, (fibre(u, v) - 0.42) * 1.6 + (blot(u, v) - 0.5) * 0.5)
    return [90, 70, 40, Math.min(40, t * 60)]
  })
}

function grain() {
  const next = mulberry32(51)
  const cells = Float32Array.from({ length: 96 * 96 }, () => next())
  // light and dark specks at low alpha, laid over whatever colour is beneath
  return image(96, 96, 4, (_u, _v, x, y) => {
    const n = cells[y * 96 + x] - 0.5
    const g = n > 0 ? 255 : 0
    return [g, g, g, Math.abs(n) * 44]
  })
}

function pin() {
  // a brass-edged red push pin seen from above, lit from the top left, with its shadow
  const size = 160
  const c = 74
  const head = 44
  return image(size, size, 4, (_u, _v, x, y) => {
    const px = x + 0.5
    const py = y + 0.5
    const d = Math.hypot(px - c, py - c)
    const shadow = Math.hypot(px - c - 9, py - c - 11)
    if (d <= head) {
      const edge = Math.min(1, (head - d) / 1.5)
      const lx = (px - c) / head
      const ly = (py - c) / head
      const shade = 0.55 + 0.45 * Math.max(0, 1 - Math.hypot(lx + 0.35, ly + 0.4))
      const rim = d > head - 5 ? 0.75 : 1
      const spec = Math.exp(-(((lx + 0.35) ** 2 + (ly + 0.4) ** 2) / 0.02)) * 140
      return [196 * shade * rim + spec, 55 * shade * rim + spec, 43 * shade * rim + spec, 255 * edge]
    }
    if (shadow <= head + 6) {
      const a = Math.min(1, (head + 6 - shadow) / 10) * 90
      return [0, 0, 0, a]
    }
    return [0, 0, 0, 0]
  })
}

const TEXTURES = [
  ['veneer.webp', veneer, { quality: 72 }],
  ['veneer_mask.webp', veneerMask, { quality: 60 }],
  ['veneer_spotlight.webp', spotlight, { quality: 60 }],
  ['top_highlight.webp', topHighlight, { quality: 60 }],
  ['paper.webp', paper, { quality: 40, alphaQuality: 40 }],
  ['grain.webp', grain, { quality: 70 }],
  ['pin.webp', pin, { lossless: true }],
]

export async function drawTextures(pub) {
  const dir = join(pub, 'board')
  mkdirSync(dir, { recursive: true })
  for (const [name, draw, options] of TEXTURES) {
    const { data, info } = draw()
    const webp = await sharp(data, { raw: info }).webp({ ...options, effort: 4 }).toBuffer()
    writeFileSync(join(dir, name), webp)
  }
}
