import { describe, expect, test } from 'vitest'
// @ts-expect-error a build script without types
import { compileManual } from '../../../scripts/manual/compile.mjs'

const page = (slug: string, group: string, part: number | null = null) => ({
  slug,
  group,
  part,
  title: slug,
  short: slug,
  folio: '1',
  summary: '',
})

function meta(over: Record<string, unknown> = {}) {
  return {
    form: 'F-1',
    title: 'T',
    subtitle: 'S',
    authority: 'A',
    edition: '1.7',
    issued: '2026-12',
    revisions: [
      { rev: '1.7.1', date: '2026-12', changes: 'now' },
      { rev: '1.7.0', date: '2026-11', changes: 'before' },
    ],
    pages: [page('intro', 'front'), page('part-one', 'parts', 1), page('glossary', 'back')],
    glossary: { board: ['board', 'boards'], host: ['host'] },
    controls: { SEARCH: 'search' },
    ...over,
  }
}

const sections = (n: number) => Array.from({ length: n }, (_, i) => `## Step ${i + 1}\n\nText.\n`).join('\n')

function compile(sources: Record<string, string>, over: Record<string, unknown> = {}, version = '1.7.1') {
  return compileManual({
    meta: meta(over),
    sources: { intro: '', 'part-one': '', glossary: 'TERM board: A surface.\n\nTERM host: The machine.\n', ...sources },
    version,
    icons: { search: '<svg class="i-search"></svg>' },
  })
}

describe('the manual compiler', () => {
  test('refuses a newest revision that is not the application version', () => {
    expect(() => compile({}, {}, '1.7.2')).toThrow(/newest revision is 1\.7\.1.*version 1\.7\.2/)
    expect(() => compile({}, { revisions: [] })).toThrow(/no revisions/)
    expect(compile({}).version).toBe('1.7.1')
    expect(compile({}).pdf).toBe('Vardel-Field-Manual-1.7.1.pdf')
  })

  test('numbers the sections of a part page and gives matter pages plain ids', () => {
    const r = compile({ 'part-one': sections(6), intro: '## What It Covers\n\n## What It Covers\n' })
    const part = r.pages[1]
    expect(part.sections).toHaveLength(6)
    expect(part.sections[2]).toEqual({ id: 'sec-1-3', number: '1.3', text: 'Step 3', level: 2 })
    expect(part.html).toContain('<h2 id="sec-1-3"><span class="sec-num">1.3</span> Step 3</h2>')
    expect(r.pages[0].sections.map((s: { id: string }) => s.id)).toEqual(['what-it-covers', 'what-it-covers-2'])
    expect(r.pages[0].sections[0].number).toBeNull()
  })

  test('links only the first use of a glossary word on each page and lists the pages', () => {
    const r = compile({
      intro: 'The board and the boards. Another **board**, a [board link](/x) and the host.',
      'part-one': '## Boards\n\nA `SEARCH` on a board.',
    })
    const intro = r.pages[0].html
    expect(intro.match(/class="gloss"/g)).toHaveLength(2)
    expect(intro).toContain('<a class="gloss" id="gloss-board-intro" href="/manual/glossary#term-board">board</a> and the boards')
    expect(intro).toContain('id="gloss-host-intro"')
    const part = r.pages[1].html
    // not in a heading: the first use is in the paragraph
    expect(part).toContain('<h2 id="sec-1-1"><span class="sec-num">1.1</span> Boards</h2>')
    expect(part).toContain('id="gloss-board-part-one"')
    expect(part).toContain('<code class="control"><span class="control-icon" aria-hidden="true"><svg class="i-search"></svg></span>SEARCH</code>')
    const glossary = r.pages[2].html
    expect(glossary).toContain('id="term-board"')
    expect(glossary).toContain('href="/manual/intro#gloss-board-intro"')
    expect(glossary).toContain('href="/manual/part-one#gloss-board-part-one"')
    expect(glossary).not.toContain('class="gloss"')
  })

  test('notices, keys and notes', () => {
    const r = compile({
      intro: [
        '> PROCEDURE:',
        '>',
        '> 1. Press [ENTER].',
        '> 2. Then [ESC].',
        '',
        '> CAUTION: Deleting cannot be undone.[^gone]',
        '',
        '[^gone]: The host removes the files.',
      ].join('\n'),
    })
    const html = r.pages[0].html
    expect(html).toContain('<aside class="notice notice-procedure">\n<p class="notice-label">PROCEDURE:</p>\n<ol>')
    expect(html).toContain('<kbd>ENTER</kbd>')
    expect(html).toContain('<p class="notice-label">CAUTION:</p>\n<p>Deleting cannot be undone.<sup class="fn-ref"><a href="#fn-1" id="fnref-1">1</a></sup></p>\n</aside>')
    expect(html).toContain('<h2 id="notes">Notes</h2>')
    expect(html).toContain('<a class="fn-back" href="#fnref-1" aria-label="Return to the text" title="Return to the text">↑</a>')
    expect(() => compile({ intro: 'A mark[^none] with no text.' })).toThrow(/no text/)
  })

  test('a glossary term without an entry stops the build', () => {
    expect(() => compile({ glossary: 'TERM board: A surface.\n' })).toThrow(/no entry for host/)
  })

  test('a figure block gives the picture, its numbered marks, caption and key; an unknown figure stops the build', () => {
    const block = (name: string) =>
      ['```figure', `name: ${name}`, 'caption: The toolbar.', 'mark: 1 | 10% | 20% | `SHOW SEARCH`', 'mark: 2 | 50% | below | The status line', '```'].join('\n')
    const r = compileManual({
      meta: meta(),
      sources: { intro: '', 'part-one': `${block('fig-toolbar')}\n\n${block('fig-toolbar')}`, glossary: 'TERM board: A surface.\n\nTERM host: The machine.\n' },
      version: '1.7.1',
      figureUrl: (name: string) => {
        if (name !== 'fig-toolbar') throw new Error(`the figure ${name} is not there`)
        return `manual-figure:${name}`
      },
      figureSize: () => ({ width: 1284, height: 168 }),
    })
    const part = r.pages[1]
    expect(part.figures).toEqual(['1-1', '1-2'])
    // a figure's caption does not start the page's sections afresh
    expect(
      compileManual({
        meta: meta(),
        sources: { intro: '', 'part-one': `## Before\n\n${block('fig-toolbar')}\n\n## After\n`, glossary: 'TERM board: A surface.\n\nTERM host: The machine.\n' },
        version: '1.7.1',
      }).pages[1].sections.map((x: { id: string }) => x.id),
    ).toEqual(['sec-1-1', 'sec-1-2'])
    expect(part.html).toContain('<figure class="figure" id="fig-1-2">')
    expect(part.html).toContain('<div class="fig-picture" style="max-width:642px"><img src="manual-figure:fig-toolbar" width="1284" height="168" alt="The toolbar."')
    expect(part.html).toContain('<span class="callout" style="left:10%;top:20%">1</span></div>')
    expect(part.html).toContain('<div class="fig-below"><span class="callout">2</span></div>')
    expect(part.html).toContain('<figcaption><span class="fig-number">FIG. 1-1</span> The toolbar.</figcaption>')
    expect(part.html).toContain('<li value="1"><code class="control">SHOW SEARCH</code></li><li value="2">The status line</li>')
    expect(() => compile({ 'part-one': block('fig-nope') })).not.toThrow() // without figureUrl the block is drawn blank
    expect(() =>
      compileManual({
        meta: meta(),
        sources: { intro: '', 'part-one': block('fig-nope'), glossary: 'TERM board: A surface.\n\nTERM host: The machine.\n' },
        version: '1.7.1',
        figureUrl: () => {
          throw new Error('the figure fig-nope is not there')
        },
      }),
    ).toThrow(/fig-nope is not there/)
  })

  test('a page reference takes the page title and folio from the record; an unknown page or place stops the build', () => {
    const pages = [page('intro', 'front'), { ...page('part-one', 'parts', 1), title: 'The Board', folio: '13' }, page('glossary', 'back')]
    const r = compile({ intro: 'See [[page:part-one]] and [[page:part-one#sec-1-2]].', 'part-one': sections(2) }, { pages })
    expect(r.pages[0].html).toContain(
      'See <a class="page-ref" href="/manual/part-one"><em>The Board</em>, page&nbsp;13</a> and ' +
        '<a class="page-ref" href="/manual/part-one#sec-1-2"><em>The Board</em>, page&nbsp;13</a>.',
    )
    // the reference is not a glossary use, nor a key cap
    expect(compile({ intro: 'The [[page:glossary]] board.' }).pages[0].html).toContain('<a class="gloss" id="gloss-board-intro"')
    expect(() => compile({ intro: 'See [[page:nope]].' })).toThrow(/intro: the reference \[\[page:nope\]\] names no page/)
    expect(() => compile({ intro: 'See [[page:part-one#sec-1-9]].', 'part-one': sections(2) })).toThrow(/names no place/)
    // in code it stays as written
    expect(compile({ intro: 'Write `[[page:nope]]`.' }).pages[0].html).toContain('<code>[[page:nope]]</code>')
  })
})

describe('the manual pages', async () => {
  const { fragmentId, manualKey, sectionList } = await import('~/lib/manualRules')
  const withSections = (n: number) => ({
    sections: Array.from({ length: n }, (_, i) => ({ id: `sec-1-${i + 1}`, number: `1.${i + 1}`, text: 'x', level: 2 })),
  })

  test('a chapter lists its sections from six on', () => {
    expect(sectionList(withSections(5))).toEqual([])
    expect(sectionList(withSections(6))).toHaveLength(6)
  })

  test('fragments are decoded, and malformed escapes name nothing', () => {
    expect(fragmentId('#term-board')).toBe('term-board')
    expect(fragmentId('#caf%C3%A9')).toBe('café')
    expect(fragmentId('#bad%E0%A4%A')).toBeNull()
    expect(fragmentId('#')).toBeNull()
  })

  test('keys turn pages only without modifiers and outside text fields', () => {
    const key = (key: string, extra: Record<string, unknown> = {}) =>
      manualKey({ key, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, target: null, ...extra } as KeyboardEvent)
    expect(key('ArrowLeft')).toBe('previous')
    expect(key('ArrowRight')).toBe('next')
    expect(key('Escape')).toBe('contents')
    expect(key('ArrowRight', { altKey: true })).toBeNull()
    expect(key('ArrowRight', { target: { tagName: 'INPUT', isContentEditable: false } })).toBeNull()
    expect(key('ArrowLeft', { target: { tagName: 'DIV', isContentEditable: true } })).toBeNull()
  })
})
