// Compiles the manual's Markdown pages into the record the pages show. Pure: the caller reads the
// files and hands in their text; nothing here touches the disk.
import MarkdownIt from 'markdown-it'
import { controls, figures, footnotes, glossary, keys, notices, pageRefs, renderNotes, sections, slugify, takeFootnotes } from './plugins.mjs'

const GROUPS = ['front', 'parts', 'back']

export class ManualError extends Error {}

function fail(message) {
  throw new ManualError(message)
}

function checkMeta(meta, version) {
  const revisions = Array.isArray(meta.revisions) ? meta.revisions : []
  if (revisions.length === 0) fail('the manual lists no revisions')
  if (revisions[0].rev !== version)
    fail(`the manual's newest revision is ${revisions[0].rev}, but the application is version ${version}`)
  if (meta.version !== undefined && meta.version !== version)
    fail(`the manual says version ${meta.version}, but the application is version ${version}`)
  for (const p of meta.pages) {
    if (!GROUPS.includes(p.group)) fail(`${p.slug}: no such group ${p.group}`)
    if ((p.group === 'parts') !== (typeof p.part === 'number')) fail(`${p.slug}: only the parts have a part number`)
  }
}

function glossaryEntries(source) {
  // "TERM key: definition" paragraphs; everything else on the page is ordinary text
  const entries = []
  const rest = []
  for (const para of source.split(/\n{2,}/)) {
    const m = /^TERM ([a-z0-9-]+):\s*([\s\S]*)$/.exec(para.trim())
    if (m) entries.push({ term: m[1], text: m[2] })
    else rest.push(para)
  }
  return { entries, rest: rest.join('\n\n') }
}

function revisionsTable(revisions) {
  const esc = (s) => String(s).replace(/\|/g, '\\|')
  return [
    '| REV | DATE | CHANGES |',
    '|---|---|---|',
    ...revisions.map((r) => `| ${esc(r.rev)} | ${esc(r.date)} | ${esc(r.changes)} |`),
  ].join('\n')
}

/**
 * @param {object} input
 * @param {object} input.meta      the manual's record without pages' bodies (manual.json)
 * @param {Record<string,string>} input.sources  Markdown text by slug
 * @param {string} input.version   the application's version
 * @param {Record<string,string>} [input.icons]  SVG markup by icon name
 * @param {(name: string) => string|null} [input.figureUrl]
 * @param {(name: string) => {width: number, height: number}|null} [input.figureSize]
 * @returns the compiled record; throws ManualError when the sources are not a whole manual
 */
export function compileManual({ meta, sources, version, icons = {}, figureUrl, figureSize }) {
  checkMeta(meta, version)
  const terms = meta.glossary ?? {}
  const md = new MarkdownIt({ html: false, typographer: false, linkify: false })
  md.use(pageRefs, { pages: meta.pages }).use(sections).use(notices).use(keys).use(footnotes).use(glossary, { terms })
  md.use(controls, { controls: meta.controls ?? {}, icons }).use(figures, { figureUrl, figureSize })

  const uses = {} // term -> [slug]
  const envs = [] // [slug, env]: each page's references, checked once every page is known
  const pages = []
  let glossaryPage = null
  for (const p of meta.pages) {
    let source = sources[p.slug]
    if (typeof source !== 'string') fail(`the page ${p.slug} has no source`)
    source = source.replace(/^\[\[revisions\]\]$/m, () => revisionsTable(meta.revisions))
    const isGlossary = p.slug === 'glossary'
    let entries = []
    if (isGlossary) ({ entries, rest: source } = glossaryEntries(source))
    const { body, defs } = takeFootnotes(source)
    const env = { slug: p.slug, part: p.part ?? null, footnoteDefs: defs, noGlossaryLinks: isGlossary, pageRefs: [] }
    let html = md.render(body, env)
    const page = {
      slug: p.slug,
      group: p.group,
      part: p.part ?? null,
      title: p.title,
      short: p.short,
      summary: p.summary,
      html: '',
      sections: env.sections,
      figures: env.figures ?? [],
      lines: body.split('\n').filter((l) => l.trim() !== '').length,
      folio: p.folio,
    }
    for (const t of new Set(env.glossaryUses)) (uses[t] ??= []).push(p.slug)
    envs.push([p.slug, env])
    if (isGlossary) glossaryPage = { page, html, env, entries }
    else page.html = html + renderNotes(md, env)
    pages.push(page)
  }

  if (glossaryPage) {
    const { page, env, entries } = glossaryPage
    const bySlug = new Map(pages.map((p) => [p.slug, p]))
    const known = new Set(entries.map((e) => e.term))
    for (const t of Object.keys(terms)) if (!known.has(t)) fail(`the glossary has no entry for ${t}`)
    const list = entries
      .map((e) => {
        const word = terms[e.term]?.[0] ?? e.term
        const where = (uses[e.term] ?? [])
          .map((slug) => `<a href="/manual/${slug}#gloss-${e.term}-${slug}" title="${bySlug.get(slug).title}">${bySlug.get(slug).folio}</a>`)
          .join(', ')
        return (
          `<div class="gloss-entry" id="term-${e.term}"><dt>${md.utils.escapeHtml(word)}</dt>` +
          `<dd>${md.renderInline(e.text, env)}${where ? ` <span class="gloss-pages">Pages ${where}.</span>` : ''}</dd></div>`
        )
      })
      .join('\n')
    page.html = `${glossaryPage.html}<dl class="glossary">\n${list}\n</dl>\n${renderNotes(md, env)}`
  }

  for (const [from, { slug, fragment }] of envs.flatMap(([from, env]) => (env.pageRefs ?? []).map((r) => [from, r]))) {
    const target = pages.find((p) => p.slug === slug)
    if (fragment && !target.sections.some((s) => s.id === fragment) && !target.html.includes(`id="${fragment}"`))
      fail(`${from}: the reference [[page:${slug}#${fragment}]] names no place on that page`)
  }

  return {
    form: meta.form,
    title: meta.title,
    subtitle: meta.subtitle,
    authority: meta.authority,
    version,
    edition: meta.edition,
    issued: meta.issued,
    revisions: meta.revisions,
    pdf: meta.pdf ?? `Vardel-Field-Manual-${version}.pdf`,
    pages,
  }
}

export { slugify }
