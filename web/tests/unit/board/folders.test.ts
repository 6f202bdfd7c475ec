import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'

vi.mock('~/stores/hostSession', () => ({ hostHttpBase: () => 'http://host:3883' }))
const { normalizeStats, useFolders } = await import('~/stores/folders')

const folder = (id: string, createdAt: number, extra = {}) => ({ id, name: id, color: '#111111', createdAt, archived: false, isTemplate: false, ...extra })

let calls: Array<{ method: string; url: string; body: unknown }> = []
function answer(fn: (method: string, url: string) => { status?: number; body?: unknown } | Promise<{ status?: number; body?: unknown }>) {
  vi.stubGlobal('fetch', async (url: string, init: RequestInit = {}) => {
    const method = init.method ?? 'GET'
    calls.push({ method, url, body: init.body })
    const r = await fn(method, url)
    const status = r.status ?? 200
    return new Response(r.body === undefined ? '' : JSON.stringify(r.body), { status, statusText: status === 200 ? 'OK' : 'Not Found' })
  })
}

beforeEach(() => {
  setActivePinia(createPinia())
  calls = []
})
afterEach(() => vi.unstubAllGlobals())

describe('the folders store', () => {
  test('refresh sorts newest first, keeping the order of equal times; a second refresh while one runs does nothing', async () => {
    let release!: () => void
    const gate = new Promise<void>((r) => (release = r))
    answer(async () => {
      await gate
      return { body: [folder('a', 1), folder('b', 3), folder('c', 1), { bogus: true }] }
    })
    const s = useFolders()
    const first = s.refresh()
    const second = s.refresh()
    expect(s.status).toBe('loading')
    release()
    await Promise.all([first, second])
    expect(calls).toHaveLength(1)
    expect(s.folders.map((f) => f.id)).toEqual(['b', 'a', 'c'])
    expect(s.isReady).toBe(true)
  })

  test('a failed list sets the error text naming method, address and status', async () => {
    answer(() => ({ status: 404 }))
    const s = useFolders()
    await s.refresh()
    expect(s.status).toBe('error')
    expect(s.error).toBe('GET http://host:3883/api/folders failed: 404 Not Found')
  })

  test('insert replaces an entry with the same id; updateFolder adds an answer the list lacks', async () => {
    const s = useFolders()
    s.insert(folder('x', 5) as never)
    s.insert({ ...folder('x', 5), name: 'renamed' } as never)
    expect(s.folders.map((f) => f.name)).toEqual(['renamed'])
    answer(() => ({ body: folder('y', 9, { name: 'new' }) }))
    await s.updateFolder('y', { name: 'new' })
    expect(s.folders.map((f) => f.id)).toEqual(['y', 'x'])
    expect(calls[0]).toMatchObject({ method: 'PATCH', url: 'http://host:3883/api/folders', body: JSON.stringify({ id: 'y', name: 'new' }) })
  })

  test('statistics that cannot be read leave the old ones', async () => {
    answer(() => ({ body: { a: { objectCount: 3, events: [] } } }))
    const s = useFolders()
    await s.refreshStats()
    answer(() => ({ status: 404 }))
    await s.refreshStats()
    expect(s.stats.a!.objectCount).toBe(3)
  })

  test('statistics are normalised', () => {
    const st = normalizeStats({
      objectCount: 2,
      events: [
        { date: '2025-01-02', repeat: 'daily', eventType: 'work' },
        { date: '2025-01-03', repeat: 'weekly', eventType: 'open' },
        { date: 'soon', repeat: 'none' },
      ],
    })
    expect(st.pinMapCount).toBe(0)
    expect(st.contactCount).toBe(0)
    expect(st.events).toEqual([
      { date: '2025-01-02', repeat: 'none', eventType: 'workshop' },
      { date: '2025-01-03', repeat: 'weekly', eventType: 'deadline' },
    ])
  })
})
