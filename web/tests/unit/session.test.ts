import { describe, expect, test } from 'vitest'
import { platformFromUserAgent } from '~/lib/desktop'
import { iconForKind, ICON_NAMES, ICONS } from '~/lib/icons'
import { httpBaseFor, lastPathComponent, normalizeSession } from '~/lib/session'

describe('session reading', () => {
  test('strict boolean, nulls for missing parts, junk dropped', () => {
    const s = normalizeSession({ wsUrl: 'ws://h:8080', wsPort: 8080, httpPort: 3883, persistenceDegraded: 1, localIps: ['a', null], officeId: 'o' })
    expect(s).toEqual({
      wsUrl: 'ws://h:8080',
      wsPort: 8080,
      httpPort: 3883,
      persistenceDegraded: false,
      network: null,
      localIps: ['a'],
      officeId: 'o',
      officeName: '',
      officeShade: null,
      officeCabinet: null,
    })
    expect(normalizeSession({ persistenceDegraded: true, network: { kind: 'wifi', ssid: 'Hall' }, officePath: '/x' })).toMatchObject({
      persistenceDegraded: true,
      network: { kind: 'wifi', ssid: 'Hall' },
      officePath: '/x',
    })
    expect(normalizeSession(null).officeId).toBe('')
  })

  test('the HTTP base: the page host in a browser, loopback in the window', () => {
    const s = normalizeSession({ httpPort: 3883 })
    expect(httpBaseFor(s, false, { protocol: 'http:', hostname: '192.168.1.20' })).toBe('http://192.168.1.20:3883')
    expect(httpBaseFor(s, false, { protocol: 'http:', hostname: '::1' })).toBe('http://[::1]:3883')
    expect(httpBaseFor(s, true, { protocol: 'vardel:', hostname: 'localhost' })).toBe('http://127.0.0.1:3883')
    expect(() => httpBaseFor(normalizeSession({}), false, { protocol: 'http:', hostname: 'h' })).toThrow('Host HTTP server not ready')
    expect(() => httpBaseFor(null, false, { protocol: 'http:', hostname: 'h' })).toThrow('Host HTTP server not ready')
  })

  test.each([
    ['/srv/vardel/Hall office', 'Hall office'],
    ['C:\\Users\\sam\\Office\\', 'Office'],
    ['relative', 'relative'],
    ['', ''],
  ])('last path component of %j', (path, want) => expect(lastPathComponent(path)).toBe(want))

  test.each([
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15', 'macos'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'linux'],
  ])('platform of %s', (ua, want) => expect(platformFromUserAgent(ua)).toBe(want))
})

describe('icons', () => {
  test('every name draws something; record kinds map to their icons', () => {
    for (const name of ICON_NAMES) if (name !== 'resize') expect(ICONS[name], name).toBeTruthy()
    expect(iconForKind('text')).toBe('note')
    expect(iconForKind('contactCard')).toBe('contactCard')
    expect(iconForKind('pinMap')).toBe('pinMap')
    expect(iconForKind('nonsense')).toBe('note')
  })
})
