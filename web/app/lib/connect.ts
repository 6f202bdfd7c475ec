// How another device reaches this host: the address a phone should scan and the list a person
// can type, from the host session and the page's own address.
import type { HostSession } from './session'

function octets(ip: string): number[] | null {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(ip)
  if (!m) return null
  const parts = m.slice(1).map(Number)
  return parts.every((n) => n <= 255) ? parts : null
}

/** 10.0.0.0/8, 192.168.0.0/16 or 172.16.0.0/12. */
export function isPrivateV4(ip: string): boolean {
  const o = octets(ip)
  if (!o) return false
  return o[0] === 10 || (o[0] === 192 && o[1] === 168) || (o[0] === 172 && o[1]! >= 16 && o[1]! <= 31)
}

const hostPart = (host: string) => (host.includes(':') ? `[${host}]` : host)
export const httpAddress = (host: string, port: number) => `http://${hostPart(host)}:${port}`

/** The address to put in the code: a private local address first, then any, then the page's host. */
export function preferredAddress(localIps: readonly string[], pageHost: string, httpPort: number): string | null {
  const ip = localIps.find(isPrivateV4) ?? localIps[0]
  if (ip) return httpAddress(ip, httpPort)
  if (pageHost && pageHost !== 'localhost') return httpAddress(pageHost, httpPort)
  return null
}

/**
 * The addresses to list. The session carries no host name, so the advertised `.local` name can
 * only be the page's own host name, and only when it is one.
 */
export function joinAddresses(localIps: readonly string[], pageHost: string, httpPort: number): string[] {
  if (localIps.length > 0) {
    const named = pageHost.toLowerCase().endsWith('.local') ? [httpAddress(pageHost, httpPort)] : []
    return [...named, ...localIps.map((ip) => httpAddress(ip, httpPort))]
  }
  return [httpAddress(pageHost || 'localhost', httpPort)]
}

export function networkLabel(s: Pick<HostSession, 'network'>): string {
  if (s.network?.kind === 'wifi') return s.network.ssid ? `Wi-Fi: ${s.network.ssid}` : 'Wi-Fi'
  return 'Wired network'
}
