// The manual's own Markdown extensions, as markdown-it plugins. Each works on the token stream of
// one page; what a plugin learns about the page (sections, glossary uses, notes, figures) goes into
// `env`, which the compiler reads after rendering.

const escapeHtml = (s) =>
  String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;')

export function slugify(text) {
  return String(text)
    .normalize('NFKD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
}

function htmlToken(state, content, inline = true) {
  const t = new state.Token(inline ? 'html_inline' : 'html_block', '', 0)
  t.content = content
  return t
}

/** Level-2 headings: `sec-<part>-<n>` with a number span on part pages, plain ids elsewhere. */
export function sections(md) {
  md.core.ruler.push('manual_sections', (state) => {
    const env = state.env
    env.sections = []
    const used = new Set()
    let n = 0
    const tokens = state.tokens
    for (let i = 0; i < tokens.length; i++) {
      const t = tokens[i]
      if (t.type !== 'heading_open' || t.tag !== 'h2') continue
      const inline = tokens[i + 1]
      const text = inline.content
      let id
      let number = null
      if (env.part != null) {
        n += 1
        number = `${env.part}.${n}`
        id = `sec-${env.part}-${n}`
        const span = new state.Token('html_inline', '', 0)
        span.content = `<span class="sec-num">${number}</span> `
        inline.children.unshift(span)
      } else {
        let base = slugify(text) || 'section'
        id = base
        for (let k = 2; used.has(id); k++) id = `${base}-${k}`
      }
      used.add(id)
      t.attrSet('id', id)
      env.sections.push({ id, number, text, level: 2 })
    }
  })
}

const NOTICES = ['NOTE', 'CAUTION', 'PROCEDURE']

/** A block quote whose text begins "NOTE:", "CAUTION:" or "PROCEDURE:" becomes a labelled box. */
export function notices(md) {
  md.core.ruler.push('manual_notices', (state) => {
    const tokens = state.tokens
    const open = []
    for (let i = 0; i < tokens.length; i++) {
      const t = tokens[i]
      if (t.type === 'blockquote_open') {
        open.push(t)
        const inline = tokens[i + 2]
        const m = inline?.type === 'inline' ? /^(NOTE|CAUTION|PROCEDURE):\s*/.exec(inline.content) : null
        if (!m) continue
        const kind = m[1]
        t.tag = 'aside'
        t.attrSet('class', `notice notice-${kind.toLowerCase()}`)
        t.meta = { notice: kind }
        const first = inline.children[0]
        if (first?.type === 'text') first.content = first.content.slice(m[0].length)
        inline.content = inline.content.slice(m[0].length)
        tokens.splice(i + 1, 0, htmlToken(state, `<p class="notice-label">${kind}:</p>\n`, false))
        i += 1
        // a label alone on its line leaves an empty paragraph behind
        if (inline.content.trim() === '' && tokens[i + 1]?.type === 'paragraph_open') {
          tokens.splice(i + 1, 3)
        }
      } else if (t.type === 'blockquote_close') {
        const o = open.pop()
        if (o?.meta?.notice) t.tag = 'aside'
      }
    }
  })
}

/**
 * Inline code in capitals names a control; it gets the icon the interface shows beside that
 * control, when the control has one. `icons` maps control names to SVG markup.
 */
export function controls(md, { controls: table = {}, icons = {} } = {}) {
  md.renderer.rules.code_inline = (tokens, idx) => {
    const text = tokens[idx].content
    if (!/^[A-Z0-9][A-Z0-9 '&.,…/+-]*$/.test(text) || !/[A-Z]/.test(text)) return `<code>${escapeHtml(text)}</code>`
    const icon = icons[table[text]] ?? ''
    return `<code class="control">${icon ? `<span class="control-icon" aria-hidden="true">${icon}</span>` : ''}${escapeHtml(text)}</code>`
  }
}

const KEY = /\[((?:CTRL|SHIFT|ALT|CMD)\+[A-Z0-9]+|[A-Z][A-Z0-9]*(?: [A-Z0-9]+)*|←|→|↑|↓|\+|-)\]/g

/** Keys in brackets, such as [ENTER], become key caps. */
export function keys(md) {
  md.core.ruler.push('manual_keys', (state) => {
    for (const block of state.tokens) {
      if (block.type !== 'inline') continue
      const out = []
      for (const child of block.children) {
        if (child.type !== 'text' || !child.content.includes('[')) {
          out.push(child)
          continue
        }
        let last = 0
        const s = child.content
        for (const m of s.matchAll(KEY)) {
          if (m.index > last) out.push(textToken(state, s.slice(last, m.index)))
          out.push(htmlToken(state, `<kbd>${escapeHtml(m[1])}</kbd>`))
          last = m.index + m[0].length
        }
        if (last === 0) out.push(child)
        else if (last < s.length) out.push(textToken(state, s.slice(last)))
      }
      block.children = out
    }
  })
}

function textToken(state, content) {
  const t = new state.Token('text', '', 0)
  t.content = content
  return t
}

/**
 * The first use of a glossary word on a page links to its entry. `terms` maps a term key to its
 * word forms; `env.slug` names the page; each use is noted in `env.glossaryUses`.
 */
export function glossary(md, { terms = {} } = {}) {
  const forms = []
  for (const [term, words] of Object.entries(terms)) for (const w of words) forms.push({ term, word: w })
  forms.sort((a, b) => b.word.length - a.word.length)
  const escaped = (w) => w.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
  md.core.ruler.push('manual_glossary', (state) => {
    const env = state.env
    env.glossaryUses = []
    if (env.noGlossaryLinks || forms.length === 0) return
    const seen = new Set()
    let inHeading = false
    for (const block of state.tokens) {
      if (block.type === 'heading_open') inHeading = true
      if (block.type === 'heading_close') inHeading = false
      if (block.type !== 'inline' || inHeading) continue
      const out = []
      let linkDepth = 0
      for (const child of block.children) {
        if (child.type === 'link_open') linkDepth++
        if (child.type === 'link_close') linkDepth--
        if (child.type !== 'text' || linkDepth > 0) {
          out.push(child)
          continue
        }
        out.push(...linkFirstUses(state, child.content, forms, seen, env, escaped))
      }
      block.children = out
    }
  })
}

function linkFirstUses(state, text, forms, seen, env, escaped) {
  const pending = forms.filter((f) => !seen.has(f.term))
  if (pending.length === 0) return [textToken(state, text)]
  const re = new RegExp(`(?<![\\p{L}\\p{N}-])(${pending.map((f) => escaped(f.word)).join('|')})(?![\\p{L}\\p{N}-])`, 'giu')
  const out = []
  let last = 0
  for (const m of text.matchAll(re)) {
    const hit = pending.find((f) => f.word.toLowerCase() === m[1].toLowerCase())
    if (!hit || seen.has(hit.term)) continue
    seen.add(hit.term)
    if (m.index > last) out.push(textToken(state, text.slice(last, m.index)))
    const id = `gloss-${hit.term}-${env.slug}`
    out.push(htmlToken(state, `<a class="gloss" id="${id}" href="/manual/glossary#term-${hit.term}">`))
    out.push(textToken(state, m[1]))
    out.push(htmlToken(state, '</a>'))
    env.glossaryUses.push(hit.term)
    last = m.index + m[0].length
  }
  if (last === 0) return [textToken(state, text)]
  if (last < text.length) out.push(textToken(state, text.slice(last)))
  return out
}

/**
 * Footnotes: `[^name]` in the text, `[^name]: text` on a line of its own. The definitions are
 * taken out before parsing (see `takeFootnotes`); the marks are numbered in order of first use.
 */
export function footnotes(md) {
  md.core.ruler.push('manual_footnotes', (state) => {
    const env = state.env
    const defs = env.footnoteDefs ?? {}
    env.footnotes = []
    const order = new Map()
    for (const block of state.tokens) {
      if (block.type !== 'inline') continue
      const out = []
      for (const child of block.children) {
        if (child.type !== 'text' || !child.content.includes('[^')) {
          out.push(child)
          continue
        }
        const s = child.content
        let last = 0
        for (const m of s.matchAll(/\[\^([\w-]+)\]/g)) {
          if (!(m[1] in defs)) throw new Error(`${env.slug}: the note [^${m[1]}] has no text`)
          if (m.index > last) out.push(textToken(state, s.slice(last, m.index)))
          let n = order.get(m[1])
          if (n === undefined) {
            n = order.size + 1
            order.set(m[1], n)
            env.footnotes.push({ n, text: defs[m[1]] })
          }
          out.push(htmlToken(state, `<sup class="fn-ref"><a href="#fn-${n}" id="fnref-${n}">${n}</a></sup>`))
          last = m.index + m[0].length
        }
        if (last === 0) out.push(child)
        else if (last < s.length) out.push(textToken(state, s.slice(last)))
      }
      block.children = out
    }
  })
}

/** Splits `[^name]: text` lines out of a source. */
export function takeFootnotes(source) {
  const defs = {}
  const body = source
    .split('\n')
    .filter((line) => {
      const m = /^\[\^([\w-]+)\]:\s+(.*)$/.exec(line)
      if (!m) return true
      defs[m[1]] = m[2]
      return false
    })
    .join('\n')
  return { body, defs }
}

/** The "Notes" list under a page's body, each note with its way back to the mark. */
export function renderNotes(md, env) {
  if (!env.footnotes?.length) return ''
  const items = env.footnotes
    .map(
      (f) =>
        `<li id="fn-${f.n}">${md.renderInline(f.text, { ...env, noGlossaryLinks: true })} <a class="fn-back" href="#fnref-${f.n}" aria-label="Return to the text" title="Return to the text">↑</a></li>`,
    )
    .join('\n')
  return `<section class="notes"><h2 id="notes">Notes</h2>\n<ol>\n${items}\n</ol>\n</section>\n`
}

/**
 * A fenced block `figure` draws a figure:
 *
 *     name: fig-board-overview
 *     caption: The board with two records.
 *     mark: 1 | 12% | 8% | The toolbar
 *     mark: 2 | 40% | below | The status line
 *
 * The picture's address comes from `figureUrl(name)`, its pixel size from `figureSize(name)`;
 * marks sit at percentages of the picture's width and height, or below it.
 */
// The figures are taken at twice the screen's pixels: shown at half they match the page's type,
// but a small one (a drawer, a card) is shown larger, up to its own pixels, to stay readable.
const shownWidth = (width) => Math.round(Math.max(width / 2, Math.min(width, 420)))

export function figures(md, { figureUrl = () => null, figureSize = () => null } = {}) {
  const fence = md.renderer.rules.fence
  md.renderer.rules.fence = (tokens, idx, options, env, self) => {
    const t = tokens[idx]
    if (t.info.trim() !== 'figure') return fence(tokens, idx, options, env, self)
    const spec = { marks: [] }
    for (const line of t.content.split('\n')) {
      const m = /^(\w+):\s*(.*)$/.exec(line.trim())
      if (!m) continue
      if (m[1] === 'mark') {
        const [n, x, y, ...text] = m[2].split('|').map((s) => s.trim())
        spec.marks.push({ n, x, y, text: text.join('|') })
      } else spec[m[1]] = m[2]
    }
    if (!spec.name || !spec.caption) throw new Error(`${env.slug}: a figure needs a name and a caption`)
    env.figures ??= []
    const number = `${env.part ?? 0}-${env.figures.length + 1}`
    env.figures.push(number)
    // captions and keys are parsed on their own: with the page's own env that parse would start
    // the page's sections, notes and glossary uses afresh, and link a word a second time
    const inner = { ...env, noGlossaryLinks: true }
    const src = figureUrl(spec.name)
    const onPicture = spec.marks.filter((m) => m.y !== 'below')
    const below = spec.marks.filter((m) => m.y === 'below')
    const mark = (m) =>
      `<span class="callout" style="left:${escapeHtml(m.x)};top:${escapeHtml(m.y)}">${escapeHtml(m.n)}</span>`
    const size = figureSize(spec.name)
    const dims = size ? ` width="${size.width}" height="${size.height}"` : ''
    const picture = src
      ? `<img src="${escapeHtml(src)}"${dims} alt="${escapeHtml(spec.caption)}" loading="lazy" decoding="async">`
      : `<span class="fig-blank">${escapeHtml(spec.name)}</span>`
    const key = spec.marks.length
      ? `<ol class="fig-key">${spec.marks.map((m) => `<li value="${escapeHtml(m.n)}">${md.renderInline(m.text, inner)}</li>`).join('')}</ol>`
      : ''
    return (
      // a picture taller than it is wide (a notice, a dialog) is kept narrower, on screen and on paper
      `<figure class="figure${size && size.height > size.width * 0.9 ? ' tall' : ''}" id="fig-${number}">` +
      `<div class="fig-picture"${size ? ` style="max-width:${shownWidth(size.width)}px"` : ''}>${picture}${onPicture.map(mark).join('')}</div>` +
      (below.length ? `<div class="fig-below">${below.map((m) => `<span class="callout">${escapeHtml(m.n)}</span>`).join('')}</div>` : '') +
      `<figcaption><span class="fig-number">FIG. ${number}</span> ${md.renderInline(spec.caption, inner)}</figcaption>${key}</figure>\n`
    )
  }
}

/**
 * A reference to another page, `[[page:the-cabinet]]` or `[[page:the-cabinet#sec-1-3]]`, becomes a
 * link with that page's title in italics and its folio, so a retitled or renumbered page never
 * leaves a stale reference behind. A slug that names no page stops the build; a fragment is noted
 * in `env.pageRefs` for the compiler to check once every page's sections are known.
 */
export function pageRefs(md, { pages = [] } = {}) {
  const bySlug = new Map(pages.map((p) => [p.slug, p]))
  const REF = /^\[\[page:([a-z0-9-]+)(?:#([A-Za-z0-9_-]+))?\]\]/
  md.inline.ruler.before('link', 'manual_page_ref', (state, silent) => {
    if (state.src.charCodeAt(state.pos) !== 0x5b /* [ */) return false
    const m = REF.exec(state.src.slice(state.pos))
    if (!m) return false
    if (!silent) {
      const target = bySlug.get(m[1])
      if (!target) throw new Error(`${state.env.slug}: the reference [[page:${m[1]}]] names no page`)
      const t = state.push('manual_page_ref', '', 0)
      t.meta = { slug: m[1], fragment: m[2] ?? null }
      ;(state.env.pageRefs ??= []).push(t.meta)
    }
    state.pos += m[0].length
    return true
  })
  md.renderer.rules.manual_page_ref = (tokens, idx) => {
    const { slug, fragment } = tokens[idx].meta
    const p = bySlug.get(slug)
    const href = `/manual/${slug}${fragment ? `#${fragment}` : ''}`
    return `<a class="page-ref" href="${escapeHtml(href)}"><em>${escapeHtml(p.title)}</em>, page&nbsp;${escapeHtml(p.folio)}</a>`
  }
}
