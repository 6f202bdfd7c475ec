// The compiled field manual, made from web/manual/ before the build.
import compiled from '~/generated/manual.json'
import type { ManualPage, ManualRecord } from './manualRules'

export * from './manualRules'

// Importing the figures makes the build copy each one under a name with its content hash.
const figureFiles = import.meta.glob('../../manual/figures/fig-*.webp', { eager: true, query: '?url', import: 'default' }) as Record<string, string>
const figureUrls = new Map(Object.entries(figureFiles).map(([path, url]) => [path.slice(path.lastIndexOf('/') + 1, -'.webp'.length), url]))

function withFigures(page: ManualPage): ManualPage {
  if (!page.figures.length) return page
  return { ...page, html: page.html.replace(/src="manual-figure:(fig-[a-z0-9-]+)"/g, (all, name: string) => (figureUrls.has(name) ? `src="${figureUrls.get(name)}"` : all)) }
}

export const manual: ManualRecord = { ...(compiled as ManualRecord), pages: (compiled as ManualRecord).pages.map(withFigures) }

export function findPage(slug: string): { page: ManualPage; previous: ManualPage | null; next: ManualPage | null } | null {
  const i = manual.pages.findIndex((p) => p.slug === slug)
  if (i < 0) return null
  return { page: manual.pages[i]!, previous: manual.pages[i - 1] ?? null, next: manual.pages[i + 1] ?? null }
}

export function pdfHref(): string {
  return `/manual/${manual.pdf}`
}
