// Colours reach styles from other devices (awareness, documents), so every colour that is
// shown goes through normalizeColour: whatever a peer sends, a style only ever sees "#rrggbb".

export const PALETTE = [
  '#c9a227',
  '#7f9c6a',
  '#8c6f5a',
  '#6b8ca3',
  '#a4736b',
  '#8a7fa8',
  '#9c8b5a',
  '#5f8f86',
] as const

export const FALLBACK_COLOUR = '#ffa500'

/** A palette entry chosen by a 31-multiplier string hash of `text`. */
export function paletteColour(text: string): string {
  let h = 0
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) >>> 0
  return PALETTE[h % PALETTE.length]!
}

function channel(v: number): string {
  const n = Math.round(Math.min(255, Math.max(0, v * 255)))
  return n.toString(16).padStart(2, '0')
}

/** HSL (degrees, percent, percent) to "#rrggbb". */
export function hslToHex(h: number, s: number, l: number): string {
  const sat = Math.min(100, Math.max(0, s)) / 100
  const lig = Math.min(100, Math.max(0, l)) / 100
  const c = (1 - Math.abs(2 * lig - 1)) * sat
  let hue = h % 360
  if (hue < 0) hue += 360
  if (!Number.isFinite(hue)) hue = 0
  const hp = hue / 60
  const x = c * (1 - Math.abs((hp % 2) - 1))
  let rgb: [number, number, number]
  if (hp < 1) rgb = [c, x, 0]
  else if (hp < 2) rgb = [x, c, 0]
  else if (hp < 3) rgb = [0, c, x]
  else if (hp < 4) rgb = [0, x, c]
  else if (hp < 5) rgb = [x, 0, c]
  else rgb = [c, 0, x]
  const m = lig - c / 2
  return '#' + rgb.map((v) => channel(v + m)).join('')
}

const HEX = /^#[0-9a-fA-F]{6}$/
const NUM = '(-?(?:\\d+(?:\\.\\d*)?|\\.\\d+))'
const HSL = new RegExp(`^hsl\\(\\s*${NUM}\\s*,\\s*${NUM}\\s*%\\s*,\\s*${NUM}\\s*%\\s*\\)$`, 'i')

/** Any value to a safe "#rrggbb"; unknown forms give the fallback orange. */
export function normalizeColour(value: unknown): string {
  if (typeof value !== 'string' || value === '') return FALLBACK_COLOUR
  const text = value.trim()
  if (HEX.test(text)) return text.toLowerCase()
  const m = HSL.exec(text)
  if (m) {
    const [h, s, l] = [Number(m[1]), Number(m[2]), Number(m[3])]
    if (Number.isFinite(h) && Number.isFinite(s) && Number.isFinite(l)) return hslToHex(h, s, l)
  }
  return FALLBACK_COLOUR
}

/** A fresh, lively colour for a new identity: random hue, saturation 80 %, lightness 60 %. */
export function randomColour(random: () => number = Math.random): string {
  return hslToHex(Math.floor(random() * 360), 80, 60)
}
