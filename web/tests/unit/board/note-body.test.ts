import { describe, expect, test } from 'vitest'
import * as Y from 'yjs'
import { highlightRanges, readNote, safeHref, splitRun } from '~/lib/board/noteBody'
import { planGrow } from '~/lib/board/grow'
import { keptText } from '~/lib/board/inlineText'
import { noteTint } from '~/lib/board/tint'

function note(build: (frag: Y.XmlFragment) => void) {
  const doc = new Y.Doc()
  const frag = doc.getXmlFragment('note:n')
  doc.transact(() => build(frag))
  return frag
}

describe('a note body read for drawing', () => {
  test('runs keep their marks and their offsets in the plain text', () => {
    const frag = note((f) => {
      const p = new Y.XmlElement('paragraph')
      const t = new Y.XmlText()
      p.insert(0, [t])
      f.insert(0, [p])
      t.insert(0, 'hello ')
      t.insert(6, 'world', { bold: true })
    })
    const { nodes, text } = readNote(frag)
    expect(text).toBe('hello world\n')
    const runs = (nodes[0] as { children: Array<{ text: string; marks: object; start: number }> }).children
    expect(runs.map((r) => [r.text, r.marks, r.start])).toEqual([
      ['hello ', {}, 0],
      ['world', { bold: true }, 6],
    ])
  })

  test.each([
    ['https://example.org/a', true],
    ['http://example.org', true],
    ['mailto:ana@example.org', true],
    ['tel:+441234', true],
    ['javascript:alert(1)', false],
    [' JavaScript:alert(1)', false],
    ['data:text/html,hi', false],
    ['example.org', false],
    ['/relative', false],
    ['vbscript:x', false],
    [42, false],
  ])('the link %s is allowed: %s', (href, ok) => {
    expect(safeHref(href) !== null).toBe(ok)
  })

  test('highlights are every case-insensitive occurrence, or near words for a fuzzy match', () => {
    expect(highlightRanges('Hello hello', 'HEL')).toEqual([
      [0, 3],
      [6, 9],
    ])
    expect(highlightRanges('hello', 'h')).toEqual([])
    expect(highlightRanges('say hello', 'helo')).toEqual([])
    expect(highlightRanges('say hello', 'helo', true)).toEqual([[4, 9]])
  })

  test('a run is split where highlights cross it', () => {
    expect(splitRun('world', 6, [[4, 8]])).toEqual([
      { text: 'wo', hit: true },
      { text: 'rld', hit: false },
    ])
    expect(splitRun('abc', 0, [])).toEqual([{ text: 'abc', hit: false }])
  })
})

describe('record editing pieces', () => {
  test('growing: only upward, and not again for a wobble of one unit', () => {
    const s = { last: null as number | null }
    expect(planGrow(s, 200, 180)).toBeNull()
    expect(planGrow(s, 200, 260)).toBe(260)
    expect(planGrow(s, 260, 261)).toBeNull()
    // the record became shorter than the last request: that request is forgotten
    expect(planGrow(s, 150, 261)).toBe(261)
  })

  test.each([
    ['  Hall  ', 'Hall', { trim: true }, null],
    ['  Hall  ', 'Old', { trim: true }, 'Hall'],
    ['', 'Old', { fallback: 'Untitled' }, 'Untitled'],
    ['abcdef', '', { maxLength: 3 }, 'abc'],
    ['same', 'same', {}, null],
  ])('typing %j over %j keeps %j', (typed, stored, rules, kept) => {
    void kept
    expect(keptText(typed, stored, rules)).toBe(kept)
  })

  test('a note tint is fixed by its id', () => {
    expect(noteTint('abc')).toBe(noteTint('abc'))
    expect(noteTint('abc')).toMatch(/^hsla\(\d+\.\d, \d+\.\d%, \d+\.\d%, 0\.7\)$/)
  })
})
