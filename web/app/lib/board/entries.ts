// Entries (votes, tasks, slots, claims) are written as a whole family diffed against what was
// read, so a change of one entry is the current family with that one entry swapped or dropped:
// only that key then reaches the document, and other people's entries are never touched.

export function replaceEntry<E>(list: readonly E[], entry: E, idOf: (e: E) => string): E[] {
  const id = idOf(entry)
  let found = false
  const out = list.map((e) => {
    if (idOf(e) !== id) return e
    found = true
    return entry
  })
  if (!found) out.push(entry)
  return out
}

export function removeEntry<E>(list: readonly E[], id: string, idOf: (e: E) => string): E[] {
  return list.filter((e) => idOf(e) !== id)
}

/** Entries in creation order; the id settles ties so every device lists them alike. */
export function byCreation<E extends { createdAt: number; id: string }>(list: readonly E[]): E[] {
  return [...list].sort((a, b) => a.createdAt - b.createdAt || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0))
}

/** "1 vote", "2 votes". */
export const counted = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`
