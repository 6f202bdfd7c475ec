import { describe, expect, test } from 'vitest'
import {
  blankCard,
  cardFinder,
  compareCards,
  findByName,
  matchesQuery,
  mergeEdit,
  newCardEntries,
  readCardEntries,
  updateEntries,
  type CardLine,
  type CardRecord,
} from '~/lib/index/cards'

const line = (id: string, value: string, extra: Partial<CardLine> = {}): CardLine => ({ id, kind: 'phone', value, createdAt: 1, ...extra })
const card = (fields: Partial<CardRecord> = {}): CardRecord => ({ ...blankCard('c1'), createdAt: 5, updatedAt: 5, ...fields })
const written = (entries: Array<[string, unknown]> | null) => Object.fromEntries(entries ?? [])

describe('read rules', () => {
  test.each([
    ['a line of kind fax reads as other', { 'line:a': { kind: 'fax', value: '555' } }, { a: { id: 'a', kind: 'other', value: '555', createdAt: 0 } }],
    ['a numeric value is skipped', { 'line:a': { kind: 'phone', value: 555 } }, {}],
    ['a removed (null) line is skipped', { 'line:a': null }, {}],
    ['a key without a line id is skipped', { 'line:': { kind: 'phone', value: '1' } }, {}],
    ['the value is kept untrimmed, the id is the key suffix', { 'line:b': { id: 'zzz', kind: 'email', value: ' x@y ', createdAt: 9 } }, { b: { id: 'b', kind: 'email', value: ' x@y ', createdAt: 9 } }],
  ])('%s', (_, entries, lines) => {
    expect(readCardEntries('c', entries, 0).lines).toEqual(lines)
  })

  test('malformed fields read as empty texts and the time of reading', () => {
    const c = readCardEntries('c', { name: 7, role: 'Steward', createdAt: Number.NaN, updatedAt: '3' }, 1234)
    expect(c).toMatchObject({ id: 'c', name: '', role: 'Steward', org: '', createdAt: 1234, updatedAt: 1234 })
  })

  test('a 61-character name is written as its first 60, other fields as their first 120', () => {
    const long = 'n'.repeat(61)
    expect(written(newCardEntries(long, { role: ` ${'r'.repeat(130)} ` }, 1))).toMatchObject({ name: 'n'.repeat(60), role: 'r'.repeat(120) })
    expect(written(updateEntries(card(), { name: long }, 2)).name).toBe('n'.repeat(60))
  })

  test('a name of blanks can be neither created nor saved', () => {
    expect(newCardEntries('   ', {}, 1)).toBeNull()
    expect(newCardEntries('', { role: 'x' }, 1)).toBeNull()
  })

  test('a new card has every field, its times and one entry per line', () => {
    expect(written(newCardEntries(' Ada ', { org: 'Union', lines: { l1: line('l1', '555') } }, 7))).toEqual({
      name: 'Ada',
      role: '',
      org: 'Union',
      dept: '',
      note: '',
      photoPath: '',
      createdAt: 7,
      updatedAt: 7,
      'line:l1': line('l1', '555'),
    })
  })
})

describe('updates', () => {
  test('a removed line is written as null, an unchanged one not at all, a changed one whole', () => {
    const current = card({ lines: { a: line('a', '1'), b: line('b', '2'), c: line('c', '3') } })
    const out = written(updateEntries(current, { lines: { a: line('a', '1'), b: line('b', '22') } }, 9))
    expect(out).toEqual({ 'line:b': line('b', '22'), 'line:c': null, updatedAt: 9 })
  })

  test('an empty patch still moves updatedAt', () => {
    expect(updateEntries(card(), {}, 42)).toEqual([['updatedAt', 42]])
  })

  test('texts are trimmed, photoPath is written as given, unknown keys are ignored', () => {
    const out = written(updateEntries(card(), { role: '  Chair ', photoPath: ' /media/index/image/a ', colour: 'red' } as never, 1))
    expect(out).toEqual({ role: 'Chair', photoPath: ' /media/index/image/a ', updatedAt: 1 })
  })
})

describe('the merge of a save', () => {
  // base: what the editor opened with; edited: what it saves; current: the card as it is now.
  test('role edited here and note edited there both survive', () => {
    const base = card({ role: 'Member', note: '' })
    const current = card({ role: 'Member', note: 'Calls after six' })
    const patch = mergeEdit(base, { ...base, role: 'Steward' }, current)
    expect(patch).toEqual({ role: 'Steward', lines: {} })
    expect(written(updateEntries(current, patch, 1))).toEqual({ role: 'Steward', updatedAt: 1 })
  })

  test('a field this device did not touch keeps a concurrent save', () => {
    const base = card({ name: 'Ada', org: 'Old' })
    const patch = mergeEdit(base, { ...base, name: 'Ada L' }, card({ name: 'Ada', org: 'New' }))
    expect(patch).not.toHaveProperty('org')
  })

  test('a line that was blank in the base and is filled meanwhile survives its removal', () => {
    const base = card({ lines: { a: line('a', ' '), b: line('b', '2') } })
    const current = card({ lines: { a: line('a', '555'), b: line('b', '2') } })
    const patch = mergeEdit(base, { ...base, lines: {} }, current)
    expect(Object.keys(patch.lines!)).toEqual(['a'])
    expect(written(updateEntries(current, patch, 1))).toEqual({ 'line:b': null, updatedAt: 1 })
  })

  test('a line added elsewhere stays, one edited here replaces the current one', () => {
    const base = card({ lines: { a: line('a', '1') } })
    const current = card({ lines: { a: line('a', '1'), n: line('n', 'new') } })
    const patch = mergeEdit(base, { ...base, lines: { a: line('a', '11'), m: line('m', 'mine') } }, current)
    expect(patch.lines).toEqual({ a: line('a', '11'), n: line('n', 'new'), m: line('m', 'mine') })
  })
})

describe('order and names', () => {
  const cards = [
    card({ id: 'x', name: 'Delta', createdAt: 30 }),
    card({ id: 'y', name: 'alpha', createdAt: 10 }),
    card({ id: 'z', name: 'delta', createdAt: 20 }),
    card({ id: 'w', name: 'Ábel', createdAt: 40 }),
  ]

  test('"delta" and "Delta" sort together, the older first; accents are ignored', () => {
    expect([...cards].sort(compareCards).map((c) => c.id)).toEqual(['w', 'y', 'z', 'x'])
  })

  test('findByName trims and ignores case, giving the first inserted', () => {
    expect(findByName(cards, ' DELTA ')?.id).toBe('x')
    expect(findByName(cards, '   ')).toBeNull()
    expect(findByName(cards, 'delt')).toBeNull()
  })
})

describe('search', () => {
  const steward = card({ id: 's', name: 'Ruth Okafor', role: 'Steward, Local 12', lines: { l: line('l', 'ruth@example.org', { kind: 'email' }) } })
  const other = card({ id: 'o', name: 'Sam Reyes', org: 'Harbor Nurses' })

  test.each([
    ['local', true],
    [' LOCAL ', true],
    ['lacal', false],
    ['example.org', true],
    ['', true],
  ])('the page search for %j matches: %s', (query, hit) => {
    expect(matchesQuery(steward, query)).toBe(hit)
  })

  test('the finder tolerates one wrong letter and ranks the name above the rest', () => {
    const find = cardFinder([other, steward])
    expect(find('lacal').map((c) => c.id)).toEqual(['s'])
    expect(find('Ruht Okafor')[0]?.id).toBe('s')
    expect(find('  ').map((c) => c.id)).toEqual(['o', 's'])
    expect(find('zzzzqq')).toEqual([])
  })
})
