// Per-device preferences live in local storage, scoped by office id ("<key>.<officeId>") so that
// two offices served at the same address never see each other's identity or colours.

type ScopeListener = (scope: string | null, previous: string | null) => void

let scope: string | null = null
const listeners = new Set<ScopeListener>()

export function officeScope(): string | null {
  return scope
}

/** Sets the scope; gives true when it really changed (listeners then ran). */
export function setOfficeScope(next: string | null): boolean {
  const value = next || null
  if (value === scope) return false
  const previous = scope
  scope = value
  for (const l of [...listeners]) {
    try {
      l(value, previous)
    } catch (e) {
      console.error(e)
    }
  }
  return true
}

export function onOfficeScopeChange(listener: ScopeListener): () => void {
  listeners.add(listener)
  return () => listeners.delete(listener)
}

export function scopedKey(key: string, officeId: string | null = scope): string {
  return officeId ? `${key}.${officeId}` : key
}

function store(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage
  } catch {
    return null
  }
}

export function readRaw(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null
  } catch {
    return null
  }
}

export function writeRaw(key: string, value: string): void {
  try {
    store()?.setItem(key, value)
  } catch {
    // A full or blocked storage only costs this device its preference.
  }
}

function removeRaw(key: string): void {
  try {
    store()?.removeItem(key)
  } catch {
    // ignored, as for writes
  }
}

/**
 * Reads a scoped preference. A value kept under the bare key (written before the first session
 * told us the office) is adopted by the current office: moved to the scoped key.
 */
export function readScoped(key: string): string | null {
  const own = readRaw(scopedKey(key))
  if (own !== null) return own
  if (scope) {
    const bare = readRaw(key)
    if (bare !== null) {
      writeRaw(scopedKey(key), bare)
      removeRaw(key)
      return bare
    }
  }
  return null
}

export function writeScoped(key: string, value: string): void {
  writeRaw(scopedKey(key), value)
}

/** For tests: back to no scope, telling the listeners as any change would. */
export function resetOfficeScopeForTests(): void {
  setOfficeScope(null)
}
