// The rules the manual's pages share: marks, section lists, fragments and which keys and clicks
// the pages take over. Pure, so they are tested without the compiled manual.

export interface ManualSection {
  id: string
  number: string | null
  text: string
  level: number
}

export interface ManualPage {
  slug: string
  group: 'front' | 'parts' | 'back'
  part: number | null
  title: string
  short: string
  summary: string
  html: string
  sections: ManualSection[]
  figures: string[]
  lines: number
  folio: string
}

export interface ManualRevision {
  rev: string
  date: string
  changes: string
}

export interface ManualRecord {
  form: string
  title: string
  subtitle: string
  authority: string
  version: string
  edition: string
  issued: string
  revisions: ManualRevision[]
  pdf: string
  pages: ManualPage[]
}


export const MANUAL_GROUPS = [
  { group: 'front', heading: 'FRONT MATTER' },
  { group: 'parts', heading: 'CONTENTS' },
  { group: 'back', heading: 'BACK MATTER' },
] as const

/** A chapter lists its sections at the top once it has this many. */
export const SECTION_LIST_AT = 6

/** The sections a chapter lists at its top: none below the threshold. */
export function sectionList(page: Pick<ManualPage, 'sections'>): ManualSection[] {
  return page.sections.length >= SECTION_LIST_AT ? page.sections.filter((s) => s.level === 2) : []
}

export function pageMark(page: Pick<ManualPage, 'part'> | null | undefined): string {
  return page?.part != null ? `§ ${page.part}` : ''
}


/** The element id a fragment names, or null when it is empty or its escapes are malformed. */
export function fragmentId(hash: string): string | null {
  const raw = hash.startsWith('#') ? hash.slice(1) : hash
  if (!raw) return null
  try {
    return decodeURIComponent(raw)
  } catch {
    return null
  }
}

/** Scrolls the element a fragment names to the top; false when there is none. */
export function scrollToFragment(hash: string): boolean {
  const id = fragmentId(hash)
  const el = id === null ? null : document.getElementById(id)
  if (!el) return false
  el.scrollIntoView({ block: 'start' })
  return true
}

function isTextEntry(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null
  if (!el || typeof el.tagName !== 'string') return false
  const tag = el.tagName.toLowerCase()
  return tag === 'input' || tag === 'textarea' || tag === 'select' || el.isContentEditable
}

export type ManualKey = 'contents' | 'previous' | 'next' | null

/** What a key press on a manual page asks for, or null for keys the page leaves alone. */
export function manualKey(e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey' | 'target'>): ManualKey {
  if (e.ctrlKey || e.metaKey || e.altKey || e.shiftKey || isTextEntry(e.target)) return null
  if (e.key === 'Escape') return 'contents'
  if (e.key === 'ArrowLeft') return 'previous'
  if (e.key === 'ArrowRight') return 'next'
  return null
}

/** A plain click: the primary button with no modifier key. */
export function isPlainClick(e: Pick<MouseEvent, 'button' | 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey'>): boolean {
  return e.button === 0 && !e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey
}
