// The card press: every card's design comes from its organisation's name alone, through hashes
// that give bit-identical results in every browser, so colleagues get matching cards on every
// device without anyone storing a design. Pure; the components only draw what this decides.
import { fnv1a, hashUnit } from '~/lib/hash'

export const LAYOUTS = ['boxed', 'monogram', 'ruled', 'centred', 'wordmark', 'embossed', 'column', 'division'] as const
export type CardLayout = (typeof LAYOUTS)[number]

export const INKS = {
  blue: '#1f3d6b',
  red: '#c4372b',
  black: '#22201d',
  gold: '#b8912e',
  green: '#2a7039',
  rust: '#8a3f27',
  teal: '#2f7266',
  navy: '#1f2a5a',
} as const
export type InkName = keyof typeof INKS

/** Key ink first, accent second. */
export const INK_PAIRS: ReadonlyArray<readonly [InkName, InkName]> = [
  ['blue', 'red'],
  ['black', 'gold'],
  ['black', 'red'],
  ['green', 'green'],
  ['black', 'blue'],
  ['blue', 'blue'],
  ['rust', 'black'],
  ['teal', 'gold'],
  ['navy', 'rust'],
]

export const CARD_STOCK = '#f3ecd9'

export const CONSTRUCTIONS = [
  'swoosh',
  'orbit',
  'arrows',
  'triskelion',
  'fan',
  'emboss',
  'stripes',
  'hourglass',
  'bars',
  'sunburst',
] as const
export type Construction = (typeof CONSTRUCTIONS)[number]

const COUNT_RANGE: Record<Construction, readonly [number, number]> = {
  swoosh: [1, 1],
  orbit: [1, 2],
  arrows: [2, 2],
  triskelion: [1, 2],
  fan: [6, 9],
  emboss: [1, 1],
  stripes: [5, 7],
  hourglass: [2, 3],
  bars: [4, 7],
  sunburst: [9, 16],
}

export interface CardDesign {
  seed: string
  layout: CardLayout
  inks: readonly [InkName, InkName]
  hex: readonly [string, string]
  nameInk: 'accent' | 'key'
  hash: number
}

export interface CardMark {
  construction: Construction
  initials: string
  inks: readonly [string, string]
  count: number
  spread: number
  flip: boolean
}

/** Trimmed, lower case, every run of white space one blank. */
export function normaliseKey(text: string): string {
  return text.trim().toLowerCase().replace(/\s+/g, ' ')
}

/** The organisation, else the department, else the name, normalised; empty when all three are. */
export function designKey(card: { org: string; dept: string; name: string }): string {
  for (const t of [card.org, card.dept, card.name]) {
    const k = normaliseKey(t)
    if (k) return k
  }
  return ''
}

export const pressHash = (key: string) => fnv1a('press:' + key)

function linear(channel: number): number {
  const c = channel / 255
  return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4
}

export function relativeLuminance(hex: string): number {
  const n = parseInt(hex.slice(1), 16)
  return 0.2126 * linear((n >> 16) & 255) + 0.7152 * linear((n >> 8) & 255) + 0.0722 * linear(n & 255)
}

export function contrastRatio(a: string, b: string): number {
  const la = relativeLuminance(a)
  const lb = relativeLuminance(b)
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05)
}

/** The accent prints the name only when it is a second ink and reads well enough on the stock. */
export function nameInk(key: InkName, accent: InkName): 'accent' | 'key' {
  return accent !== key && contrastRatio(INKS[accent], CARD_STOCK) >= 4.5 ? 'accent' : 'key'
}

export function designOf(card: { org: string; dept: string; name: string }): CardDesign {
  const seed = designKey(card)
  const hash = pressHash(seed)
  const layout = LAYOUTS[Math.floor(hashUnit(hash, 0) * LAYOUTS.length)]!
  const inks = INK_PAIRS[Math.floor(hashUnit(hash, 1) * INK_PAIRS.length)]!
  return { seed, layout, inks, hex: [INKS[inks[0]], INKS[inks[1]]], nameInk: nameInk(inks[0], inks[1]), hash }
}

const STOP_WORDS = new Set([
  'the', 'of', 'a', 'an', 'and', '&', 'inc', 'inc.', 'corp', 'corp.', 'corporation', 'co', 'co.',
  'ltd', 'ltd.', 'llc', 'plc', 'gmbh', 'company',
])

/** Up to three capitals, one per word that is not a stop word; "X" when none is left. */
export function initialsOf(key: string): string {
  const letters: string[] = []
  for (const word of key.split(' ')) {
    if (!word || STOP_WORDS.has(word)) continue
    const first = word.replace(/[^\p{L}\p{N}]/gu, '').charAt(0)
    if (first) letters.push(first)
    if (letters.length === 3) break
  }
  return letters.length ? letters.join('').toUpperCase() : 'X'
}

export function markOf(design: CardDesign): CardMark {
  const u = (n: number) => hashUnit(design.hash, n)
  const construction = CONSTRUCTIONS[Math.floor(u(2) * CONSTRUCTIONS.length)]!
  const [low, high] = COUNT_RANGE[construction]
  const initials = initialsOf(design.seed)
  return {
    construction,
    initials: construction === 'emboss' ? initials.slice(0, 2).toLowerCase() : initials,
    inks: design.hex,
    count: low + Math.floor(u(3) * (high - low + 1)),
    spread: Math.round(u(7) * 100) / 100,
    flip: u(8) < 0.5,
  }
}

/** Degrees, within ±1.2, the same for one name everywhere. */
export function tiltOf(name: string): number {
  return Math.round((((fnv1a(name) % 1000) / 999) * 2 - 1) * 1.2 * 100) / 100
}

/** Pixels downwards: -1, 0 or 1. */
export function nudgeOf(name: string): number {
  return (fnv1a(name + ':nudge') % 3) - 1
}

/**
 * Widths in characters for the stylesheet's fitting: the text on one line, and the longer line
 * of the best break into two (the same as one for a single word).
 */
export function fitWidths(textValue: string): { one: number; two: number } {
  const words = textValue.split(/\s+/).filter(Boolean)
  const one = Math.max(1, words.join(' ').length)
  let two = one
  for (let i = 1; i < words.length; i++) {
    const longer = Math.max(words.slice(0, i).join(' ').length, words.slice(i).join(' ').length)
    if (longer < two) two = longer
  }
  return { one, two }
}

/** The font size, as a fraction of the card's width, that the stylesheet's clamp() works out. */
export interface FitScale {
  measure: number
  advance: number
  max: number
  knee: number
  min: number
}

export const NAME_FIT: FitScale = { measure: 0.86, advance: 0.7, max: 0.074, knee: 0.056, min: 0.038 }
export const ORG_FIT: FitScale = { measure: 0.56, advance: 0.68, max: 0.046, knee: 0.036, min: 0.028 }

/**
 * The CSS size of a text fitted to a card `cqw` wide: one line at or above the knee size, else a
 * smaller size that breaks onto two lines, always within min..max.
 */
export function fitSize(widths: { one: number; two: number }, scale: FitScale): string {
  const pct = (x: number) => `${+(x * 100).toFixed(3)}cqw`
  const one = pct(scale.measure / (widths.one * scale.advance))
  const two = pct(scale.measure / (widths.two * scale.advance))
  return `clamp(${pct(scale.min)}, max(${one}, min(${two}, ${pct(scale.knee)})), ${pct(scale.max)})`
}

/** Each layout's own changes to the fitting scales, where its columns leave the texts less room. */
export const LAYOUT_FIT: Record<CardLayout, { name?: Partial<FitScale>; org?: Partial<FitScale> }> = {
  boxed: { name: { measure: 0.66, max: 0.064 }, org: { measure: 0.8, max: 0.05 } },
  monogram: { org: { measure: 0.62 } },
  ruled: { org: { measure: 0.52 } },
  centred: { name: { measure: 0.8 }, org: { measure: 0.5 } },
  wordmark: { org: { measure: 0.66, max: 0.064, knee: 0.05, min: 0.034, advance: 0.72 } },
  embossed: { name: { measure: 0.7 }, org: { measure: 0.46, max: 0.04 } },
  column: { name: { measure: 0.56, max: 0.066 }, org: { measure: 0.22, max: 0.03, knee: 0.026, min: 0.022 } },
  division: { name: { measure: 0.84 } },
}

export function fitFor(layout: CardLayout, which: 'name' | 'org'): FitScale {
  return { ...(which === 'name' ? NAME_FIT : ORG_FIT), ...LAYOUT_FIT[layout][which] }
}
