// Other hosts announce themselves on the network, and any device there can announce anything. A
// name or an address is only ever shown as text, and the browser is pointed only at an address
// built here from a dotted IPv4 literal and a port in range, never at a text a peer sent whole.

export interface DiscoveredHost {
  name: string
  fullName: string
  ips: string[]
  port: number
  wsPort: number | null
  version: string | null
}

const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/

export const isIpv4Literal = (v: unknown): v is string => typeof v === 'string' && IPV4.test(v)
export const isPort = (v: unknown): v is number => Number.isInteger(v) && (v as number) >= 1 && (v as number) <= 65535

export function normalizeHosts(raw: unknown): DiscoveredHost[] {
  if (!Array.isArray(raw)) return []
  return raw
    .filter((h): h is Record<string, unknown> => typeof h === 'object' && h !== null)
    .map((h) => ({
      name: typeof h.name === 'string' ? h.name : '',
      fullName: typeof h.fullName === 'string' ? h.fullName : '',
      ips: Array.isArray(h.ips) ? h.ips.filter((ip): ip is string => typeof ip === 'string') : [],
      port: typeof h.port === 'number' ? h.port : 0,
      wsPort: typeof h.wsPort === 'number' ? h.wsPort : null,
      version: typeof h.version === 'string' ? h.version : null,
    }))
}

/** The first non-empty address of a host, shown as text. */
export const hostAddress = (h: DiscoveredHost) => h.ips.find((ip) => ip.trim() !== '') ?? null

/** The address the banner may open in the browser, or null when the host's facts are not safe. */
export function browserUrl(h: DiscoveredHost): string | null {
  const ip = hostAddress(h)
  if (!isIpv4Literal(ip) || !isPort(h.port)) return null
  return `http://${ip}:${h.port}`
}

/** What the banner says: the first host with an address, and how many more there are. */
export function bannerHosts(hosts: readonly DiscoveredHost[]): { first: DiscoveredHost; more: number } | null {
  const withAddress = hosts.filter((h) => hostAddress(h) !== null)
  return withAddress.length ? { first: withAddress[0]!, more: withAddress.length - 1 } : null
}
