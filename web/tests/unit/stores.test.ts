import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { officeScope, resetOfficeScopeForTests } from '~/lib/storage'
import { useCardIndex } from '~/stores/cardIndex'
import { useCrdtSession } from '~/stores/crdtSession'
import { useHostSession } from '~/stores/hostSession'
import { useOffice } from '~/stores/office'
import { installStorage } from './setup-storage'

function session(officeId: string, extra: Record<string, unknown> = {}) {
  return {
    wsUrl: 'ws://h:8080',
    wsPort: 8080,
    httpPort: 3883,
    persistenceDegraded: 'yes',
    localIps: ['10.0.0.2', 7],
    officeId,
    officeName: 'Hall',
    ...extra,
  }
}

function replyWith(...bodies: Array<unknown | number>) {
  const queue = [...bodies]
  return vi.fn(async () => {
    const next = queue.length > 1 ? queue.shift() : queue[0]
    if (typeof next === 'number') return { ok: false, status: next, json: async () => ({}) }
    if (next instanceof Error) throw next
    return { ok: true, status: 200, json: async () => next }
  })
}

beforeEach(() => {
  setActivePinia(createPinia())
  installStorage()
  resetOfficeScopeForTests()
})
afterEach(() => {
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

describe('hostSession', () => {
  test('a read keeps the normalised session and sets the office scope', async () => {
    vi.stubGlobal('fetch', replyWith(session('off1')))
    const host = useHostSession()
    await host.load()
    expect(host.isReady).toBe(true)
    expect(host.session).toMatchObject({ persistenceDegraded: false, network: null, officeShade: null, localIps: ['10.0.0.2'] })
    expect(officeScope()).toBe('off1')
  })

  test('reads are shared while one runs', async () => {
    const fetch = replyWith(session('off1'))
    vi.stubGlobal('fetch', fetch)
    const host = useHostSession()
    const [a, b] = await Promise.all([host.load(), host.load()])
    expect(a).toEqual(b)
    expect(fetch).toHaveBeenCalledTimes(1)
    await host.load()
    expect(fetch).toHaveBeenCalledTimes(2)
  })

  test('an error status is retried 20 times and its text kept', async () => {
    vi.useFakeTimers()
    const fetch = replyWith(503)
    vi.stubGlobal('fetch', fetch)
    const host = useHostSession()
    const p = host.load()
    const done = expect(p).rejects.toThrow('The host answered with an error (503).')
    await vi.advanceTimersByTimeAsync(20 * 150)
    await done
    expect(fetch).toHaveBeenCalledTimes(20)
    expect(host.status).toBe('error')
    expect(host.error).toBe('The host answered with an error (503).')
  })

  test('the host serving another office latches officeClosed and keeps the scope', async () => {
    vi.stubGlobal('fetch', replyWith(session('off1'), session('off2', { officeName: 'Other' })))
    const host = useHostSession()
    await host.load()
    expect(await host.refreshHealth()).toBe(true)
    expect(host.officeClosed).toBe(true)
    expect(host.officeName).toBe('Hall')
    expect(officeScope()).toBe('off1')
  })

  test('a health check refreshes the shade and name; a failed one reports the host unreachable', async () => {
    vi.stubGlobal('fetch', replyWith(session('off1'), session('off1', { officeShade: 'plum', officeName: 'Hall 2' }), new Error('down')))
    const host = useHostSession()
    expect(await host.refreshHealth()).toBe(true) // without a session
    await host.load()
    expect(await host.refreshHealth()).toBe(true)
    expect(host.officeShade).toBe('plum')
    expect(host.officeName).toBe('Hall 2')
    expect(await host.refreshHealth()).toBe(false)
    expect(host.officeClosed).toBe(false)
  })

  test('noteServedHere keeps the record only while the page has no session', async () => {
    const host = useHostSession()
    host.noteServedHere({ path: '/o', pid: 5, holderKind: 'server', httpPort: null })
    expect(host.servedHere).toMatchObject({ pid: 5, holderKind: 'server', url: null, httpPort: null })
    vi.stubGlobal('fetch', replyWith(session('off1')))
    await host.load()
    host.servedHere = null
    host.noteServedHere({ path: '/o', pid: 6 })
    expect(host.servedHere).toBeNull()
  })
})

describe('office store in a browser', () => {
  test('refresh only marks ready; every command is refused with one line', async () => {
    const office = useOffice()
    await office.refresh()
    expect(office.status).toBe('ready')
    await office.switchTo('x')
    expect(office.error).toBe('Choose offices in the desktop app on the host.')
    expect(office.switching).toBe(false)
    office.noteRequest('/srv/o')
    expect(office.error).toBeNull()
    expect(office.requestedPath).toBe('/srv/o')
    office.dismissRequest()
    expect(office.requestedPath).toBeNull()
  })
})

describe('office store in the desktop window', () => {
  test('a second switch while one runs is ignored; a failed one refreshes, shows the text and clears switching', async () => {
    let release: (v: unknown) => void = () => {}
    const calls: string[] = []
    vi.stubGlobal('window', {
      location: { assign: vi.fn() },
      __VARDEL_DESKTOP__: {
        invoke: vi.fn(async (cmd: string) => {
          calls.push(cmd)
          if (cmd === 'list_offices') return { offices: [{ id: 'a', name: 'A' }], openId: 'a' }
          if (cmd === 'switch_office') return new Promise((_, reject) => (release = () => reject('Cannot open that office.')))
          return null
        }),
        listen: vi.fn(),
      },
    })
    const office = useOffice()
    const first = office.switchTo('b')
    await office.switchTo('c')
    expect(calls.filter((c) => c === 'switch_office')).toHaveLength(1)
    expect(office.switching).toBe(true)
    release(null)
    await first
    expect(office.switching).toBe(false)
    expect(office.error).toBe('Cannot open that office.')
    expect(office.openId).toBe('a')
    expect(calls).toEqual(['switch_office', 'list_offices'])
  })
})

describe('crdtSession and cardIndex', () => {
  test('connecting a session that was never initialised fails', () => {
    expect(() => useCrdtSession().connect({ url: 'ws://h:1' })).toThrow('CRDT session not initialized')
  })

  test('the index connection lives while it has holders', async () => {
    vi.stubGlobal('fetch', replyWith(new Error('down')))
    vi.useFakeTimers()
    const index = useCardIndex()
    const a = index.connect()
    const b = index.connect()
    await vi.advanceTimersByTimeAsync(20 * 150)
    await Promise.all([a, b])
    expect(index.holders).toBe(2)
    expect(index.status).toBe('disconnected')
    expect(index.isUnreachable).toBe(true)
    index.release()
    expect(index.holders).toBe(1)
    index.release()
    expect(index.holders).toBe(0)
    expect(index.status).toBe('idle')
    index.release()
    expect(index.holders).toBe(0)
  })
})
