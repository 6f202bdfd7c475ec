import { describe, expect, test } from 'vitest'
import { FALLBACK_COLOUR, hslToHex, normalizeColour, paletteColour, PALETTE, randomColour } from '~/lib/colour'
import { fnv1a, hashUnit, mulberry32 } from '~/lib/hash'
import { defaultShade, shadeFor, WALL_SHADES } from '~/lib/shades'

describe('fnv1a', () => {
  test.each([
    ['', 2166136261],
    ['a', 0xe40c292c],
    ['foobar', 0xbf9cf968],
  ])('%j', (text, want) => expect(fnv1a(text)).toBe(want))

  test('hashes UTF-16 code units, not bytes', () => {
    // an astral character is two code units; hashing them one by one is the rule
    let h = 2166136261n
    for (const unit of [0xd83d, 0xde00]) h = ((h ^ BigInt(unit)) * 16777619n) % 2n ** 32n
    expect(fnv1a('\u{1F600}')).toBe(Number(h))
  })
})

describe('mulberry32', () => {
  test.each([
    [0, [0.26642920868471265, 0.0003297457005828619, 0.2232720274478197]],
    [1, [0.6270739405881613, 0.002735721180215478, 0.5274470399599522]],
    [42, [0.6011037519201636, 0.44829055899754167, 0.8524657934904099]],
    [4294967295, [0.8964226141106337, 0.189478256739676, 0.7156526781618595]],
  ])('seed %i', (seed, want) => {
    const next = mulberry32(seed)
    expect([next(), next(), next()]).toEqual(want)
  })
})

describe('hashUnit', () => {
  // An independent BigInt form of the same rule, so a slip in the 32-bit tricks shows.
  const M = 2n ** 32n
  const ref = (seed: number, index: number) => {
    let n = BigInt(seed) ^ ((BigInt(index + 1) * 2654435769n) % M)
    n = ((n ^ (n >> 15n)) * 2246822507n) % M
    n = ((n ^ (n >> 13n)) * 3266489909n) % M
    return Number(n ^ (n >> 16n)) / 2 ** 32
  }
  test.each([
    [0, 0],
    [1, 0],
    [12345, 7],
    [4294967295, 99],
    [fnv1a('office-1'), 3],
  ])('seed %i index %i', (seed, index) => {
    const v = hashUnit(seed, index)
    expect(v).toBe(ref(seed, index))
    expect(v).toBeGreaterThanOrEqual(0)
    expect(v).toBeLessThan(1)
    expect(hashUnit(seed, index)).toBe(v)
  })
})

describe('colours', () => {
  test('paletteColour', () => {
    expect(paletteColour('')).toBe('#c9a227')
    expect(paletteColour('a')).toBe(PALETTE[97 % 8])
    // h = h*31 + c over UTF-16 units, kept to 32 bits
    let h = 0
    for (const c of 'Riverside Tenants Union') h = (h * 31 + c.charCodeAt(0)) % 2 ** 32
    expect(paletteColour('Riverside Tenants Union')).toBe(PALETTE[h % 8])
  })

  test.each([
    [0, 100, 50, '#ff0000'],
    [120, 100, 50, '#00ff00'],
    [240, 100, 25, '#000080'],
    [-120, 100, 50, '#0000ff'],
    [420, 100, 50, '#ffff00'],
    [0, 0, 50, '#808080'],
    [200, 150, -10, '#000000'],
    [30, 80, 60, '#eb9947'],
    [359, 80, 60, '#eb474a'],
  ])('hslToHex(%d, %d, %d) = %s', (h, s, l, want) => expect(hslToHex(h, s, l)).toBe(want))

  test.each([
    ['hsl(0, 100%, 50%)', '#ff0000'],
    ['HSL( 120 ,100% , 50% )', '#00ff00'],
    ['hsl(-120,100%,50%)', '#0000ff'],
    ['hsl(30.5, 80.0%, 60%)', hslToHex(30.5, 80, 60)],
    ['#ABCDEF', '#abcdef'],
    ['  #abcdef  ', '#abcdef'],
    ['red', FALLBACK_COLOUR],
    ['#abc', FALLBACK_COLOUR],
    ['#abcdefg', FALLBACK_COLOUR],
    ['', FALLBACK_COLOUR],
    [null, FALLBACK_COLOUR],
    [42, FALLBACK_COLOUR],
    ['#000000;background:url(http://x)', FALLBACK_COLOUR],
    ['hsl(0, 100%, 50%); color: red', FALLBACK_COLOUR],
    ['expression(alert(1))', FALLBACK_COLOUR],
  ])('normalizeColour(%j) = %s', (input, want) => expect(normalizeColour(input)).toBe(want))

  test('randomColour has saturation 80 % and lightness 60 %', () => {
    expect(randomColour(() => 0)).toBe('#eb4747')
    const seen = new Set(Array.from({ length: 360 }, (_, h) => hslToHex(h, 80, 60)))
    for (let i = 0; i < 50; i++) expect(seen.has(randomColour())).toBe(true)
  })
})

describe('wall shades', () => {
  test('an unset or unknown shade gives the default of the office id', () => {
    for (const id of ['default', 'k3j4h5g6f7', 'x']) {
      expect(shadeFor(id, null)).toBe(WALL_SHADES[fnv1a(id) % 5])
      expect(shadeFor(id, 'chartreuse')).toBe(defaultShade(id))
    }
    expect(shadeFor('', null).id).toBe('ledger')
    expect(shadeFor('x', 'plum').id).toBe('plum')
  })
})
