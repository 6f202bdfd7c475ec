// Reads the manual's sources under web/manual/ and writes the compiled record for the pages to
// import (app/generated/manual.json). The build stops here when the manual does not compile.
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { h } from 'vue'
import { renderToString } from 'vue/server-renderer'
import * as lucide from 'lucide-vue-next'
import sharp from 'sharp'
import { compileManual } from './compile.mjs'

const web = join(dirname(fileURLToPath(import.meta.url)), '../..')
export const manualDir = join(web, 'manual')
export const compiledPath = join(web, 'app/generated/manual.json')
/** The committed figures, made by scripts/manual-figures.mjs; the pages import them from here. */
export const figuresDir = join(manualDir, 'figures')
/** What the compiled markup holds in place of a figure's address until app/lib/manual.ts puts the built one in. */
export const FIGURE_SRC = 'manual-figure:'

async function figureSizes() {
  const sizes = {}
  if (!existsSync(figuresDir)) return sizes
  for (const file of readdirSync(figuresDir).filter((f) => f.endsWith('.webp'))) {
    const { width, height } = await sharp(join(figuresDir, file)).metadata()
    sizes[file.slice(0, -'.webp'.length)] = { width, height }
  }
  return sizes
}

/** The interface's icons by name, read from the page's own icon table so both show the same. */
async function interfaceIcons() {
  const text = readFileSync(join(web, 'app/lib/icons.ts'), 'utf8')
  const aliases = {}
  for (const m of text.matchAll(/(\w+) as (\w+)/g)) aliases[m[2]] = m[1]
  const table = text.slice(text.indexOf('const table = {'), text.indexOf('} as const'))
  const icons = {}
  for (const m of table.matchAll(/^\s+(\w+): (\w+),$/gm)) {
    const component = lucide[aliases[m[2]] ?? m[2]]
    if (component) icons[m[1]] = await renderToString(h(component, { size: 14, 'aria-hidden': 'true', focusable: 'false' }))
  }
  return icons
}

export function readSources(meta) {
  return Object.fromEntries(meta.pages.map((p) => [p.slug, readFileSync(join(manualDir, `${p.slug}.md`), 'utf8')]))
}

export async function buildManual() {
  const meta = JSON.parse(readFileSync(join(manualDir, 'manual.json'), 'utf8'))
  const { version } = JSON.parse(readFileSync(join(web, 'package.json'), 'utf8'))
  const sizes = await figureSizes()
  const figureUrl = (name) => {
    if (!sizes[name]) throw new Error(`the figure ${name} is not in manual/figures (scripts/manual-figures.mjs makes it)`)
    return FIGURE_SRC + name
  }
  const record = compileManual({
    meta,
    sources: readSources(meta),
    version,
    icons: await interfaceIcons(),
    figureUrl,
    figureSize: (name) => sizes[name] ?? null,
  })
  mkdirSync(dirname(compiledPath), { recursive: true })
  writeFileSync(compiledPath, `${JSON.stringify(record)}\n`)
  return record
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  try {
    const record = await buildManual()
    console.log(`manual: ${record.pages.length} pages compiled`)
  } catch (e) {
    console.error(`manual: ${e.message}`)
    process.exit(1)
  }
}
