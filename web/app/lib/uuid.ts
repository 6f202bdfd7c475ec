// Pages served over plain HTTP on the LAN are not a secure context, where crypto.randomUUID is
// missing; ids made by the pages must still be version-4 UUIDs.

function randomBytes(): Uint8Array {
  const bytes = new Uint8Array(16)
  const c = (globalThis as { crypto?: Crypto }).crypto
  if (c && typeof c.getRandomValues === 'function') {
    c.getRandomValues(bytes)
  } else {
    for (let i = 0; i < 16; i++) bytes[i] = Math.floor(Math.random() * 256)
  }
  return bytes
}

export function fallbackUuid(bytes: Uint8Array = randomBytes()): string {
  const b = Uint8Array.from(bytes)
  b[6] = (b[6]! & 0x0f) | 0x40
  b[8] = (b[8]! & 0x3f) | 0x80
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('')
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`
}

/** Installs the fallback as crypto.randomUUID where the browser has none. */
export function installUuidFallback(): void {
  const g = globalThis as { crypto?: Crypto }
  if (g.crypto && typeof g.crypto.randomUUID === 'function') return
  if (!g.crypto) {
    Object.defineProperty(g, 'crypto', { value: {}, configurable: true })
  }
  Object.defineProperty(g.crypto, 'randomUUID', {
    value: () => fallbackUuid(),
    configurable: true,
    writable: true,
  })
}

export function newUuid(): string {
  const c = (globalThis as { crypto?: Crypto }).crypto
  return c && typeof c.randomUUID === 'function' ? c.randomUUID() : fallbackUuid()
}
