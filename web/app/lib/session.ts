// The host session as the page keeps it: the JSON of /api/session (or of the desktop command),
// read defensively since it comes from outside the page.

export interface NetworkInfo {
  kind: string
  ssid: string | null
}

export interface HostSession {
  wsUrl: string
  wsPort: number
  httpPort: number
  persistenceDegraded: boolean
  network: NetworkInfo | null
  localIps: string[]
  officeId: string
  officeName: string
  officeShade: string | null
  officeCabinet: string | null
  officePath?: string
}

const str = (v: unknown, d = ''): string => (typeof v === 'string' ? v : d)
const strOrNull = (v: unknown): string | null => (typeof v === 'string' ? v : null)
const port = (v: unknown): number => (typeof v === 'number' && Number.isInteger(v) && v > 0 && v < 65536 ? v : 0)

export function normalizeSession(raw: unknown): HostSession {
  const o = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>
  const net = o.network && typeof o.network === 'object' ? (o.network as Record<string, unknown>) : null
  const session: HostSession = {
    wsUrl: str(o.wsUrl),
    wsPort: port(o.wsPort),
    httpPort: port(o.httpPort),
    persistenceDegraded: o.persistenceDegraded === true,
    network: net ? { kind: str(net.kind), ssid: strOrNull(net.ssid) } : null,
    localIps: Array.isArray(o.localIps) ? o.localIps.filter((x): x is string => typeof x === 'string') : [],
    officeId: str(o.officeId),
    officeName: str(o.officeName),
    officeShade: strOrNull(o.officeShade),
    officeCabinet: strOrNull(o.officeCabinet),
  }
  if (typeof o.officePath === 'string') session.officePath = o.officePath
  return session
}

/** The host's HTTP base: the page's own host in a browser, loopback in the desktop window. */
export function httpBaseFor(
  session: HostSession | null,
  desktop: boolean,
  location: { protocol: string; hostname: string },
): string {
  if (!session || !session.httpPort) throw new Error('Host HTTP server not ready')
  if (desktop) return `http://127.0.0.1:${session.httpPort}`
  const host = location.hostname.includes(':') ? `[${location.hostname}]` : location.hostname
  return `${location.protocol}//${host}:${session.httpPort}`
}

/** The last path component of a directory, split at slashes and backslashes. */
export function lastPathComponent(path: string): string {
  const parts = path.split(/[\\/]+/).filter(Boolean)
  return parts[parts.length - 1] ?? ''
}
