// The compiled field manual, made from web/manual/ before the build.
import compiled from '~/generated/manual.json'
import type { ManualPage, ManualRecord } from './manualRules'

export * from './manualRules'

export const manual = compiled as ManualRecord

export function findPage(slug: string): { page: ManualPage; previous: ManualPage | null; next: ManualPage | null } | null {
  const i = manual.pages.findIndex((p) => p.slug === slug)
  if (i < 0) return null
  return { page: manual.pages[i]!, previous: manual.pages[i - 1] ?? null, next: manual.pages[i + 1] ?? null }
}

export function pdfHref(): string {
  return `/manual/${manual.pdf}`
}
