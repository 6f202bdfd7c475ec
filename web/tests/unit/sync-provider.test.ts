import * as encoding from 'lib0/encoding'
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { Awareness } from 'y-protocols/awareness'
import * as syncProtocol from 'y-protocols/sync'
import * as Y from 'yjs'
import { resetOfficeScopeForTests, setOfficeScope } from '~/lib/storage'
import { RoomConnection, roomNameFor } from '~/lib/sync/RoomConnection'
import { backoffDelay, SyncProvider } from '~/lib/sync/SyncProvider'
import { awarenessProtocol, message, socketRecorder } from './fake-socket'

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(1_000_000)
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

function provider(options: { awareness?: Awareness } = {}) {
  const rec = socketRecorder()
  const doc = new Y.Doc()
  const p = new SyncProvider('ws://host:8080//', 'office:o1/board:b1', doc, { socketFactory: rec.factory, ...options })
  return { rec, doc, p }
}

describe('backoff', () => {
  test.each([
    [1, 200],
    [2, 400],
    [3, 800],
    [4, 1600],
    [5, 2500],
    [9, 2500],
  ])('attempt %i waits %i ms', (n, ms) => expect(backoffDelay(n)).toBe(ms))
})

describe('SyncProvider', () => {
  test('opens at once at the room address and greets with a state vector and its awareness', () => {
    const { rec, p } = provider()
    expect(rec.sockets).toHaveLength(1)
    expect(rec.last.url).toBe('ws://host:8080/office:o1/board:b1')
    expect(rec.last.binaryType).toBe('arraybuffer')
    rec.last.accept()
    expect(rec.last.kinds()).toEqual(['step1', 'awareness'])
    p.destroy()
  })

  test('a board that keeps failing is retried after 200, 400, 800, 1600, 2500 ms until a sync resets the count', () => {
    const { rec, doc } = provider()
    for (let i = 0; i < 5; i++) {
      rec.last.accept()
      rec.last.refuse(4500, 'board-open-failed')
      const before = rec.sockets.length
      const wait = [200, 400, 800, 1600, 2500][i]!
      vi.advanceTimersByTime(wait - 1)
      expect(rec.sockets.length).toBe(before)
      vi.advanceTimersByTime(1)
      expect(rec.sockets.length).toBe(before + 1)
    }
    // opened but never synced: still at the longest wait
    rec.last.accept()
    rec.last.refuse(1006, '')
    vi.advanceTimersByTime(2499)
    const n = rec.sockets.length
    vi.advanceTimersByTime(1)
    expect(rec.sockets.length).toBe(n + 1)
    // a sync resets it: the next drop waits 200 ms again
    rec.last.accept()
    rec.last.syncWith(new Y.Doc())
    rec.last.refuse(1006, '')
    vi.advanceTimersByTime(200)
    expect(rec.sockets.length).toBe(n + 2)
    doc.destroy()
  })

  test('a close code from 4400 to 4499 stops reconnecting and reports the stop once', () => {
    const { rec, p } = provider()
    const stops: unknown[] = []
    p.on('stop', (s) => stops.push(s))
    rec.last.refuse(4401, 'office-closed')
    vi.advanceTimersByTime(60_000)
    expect(rec.sockets).toHaveLength(1)
    expect(stops).toEqual([{ code: 4401, reason: 'office-closed' }])
    expect(p.shouldConnect).toBe(false)
  })

  test.each([4399, 4500, 1000, 1006])('code %i does not stop reconnecting', (code) => {
    const { rec } = provider()
    rec.last.refuse(code, '')
    vi.advanceTimersByTime(200)
    expect(rec.sockets).toHaveLength(2)
  })

  test('events of a replaced socket are ignored', () => {
    const { rec, p } = provider()
    const old = rec.last
    old.accept()
    const oldMessage = old.onmessage
    const oldClose = old.onclose
    p.disconnect()
    p.connect()
    expect(rec.sockets).toHaveLength(2)
    expect(old.onmessage).toBeNull()
    const statuses: string[] = []
    p.on('status', (s) => statuses.push(s))
    oldClose?.({ code: 4401, reason: 'office-closed' })
    oldMessage?.({ data: new Uint8Array([0, 1, 0]).buffer })
    expect(p.shouldConnect).toBe(true)
    expect(p.synced).toBe(false)
    expect(statuses).toEqual([])
    rec.last.accept()
    expect(p.connected).toBe(true)
  })

  test('a silent socket is replaced by the watchdog', () => {
    const { rec, p } = provider()
    rec.last.accept()
    rec.last.syncWith(new Y.Doc())
    vi.advanceTimersByTime(30_000)
    expect(rec.sockets).toHaveLength(1)
    vi.advanceTimersByTime(3_000)
    expect(rec.sockets[0]!.closedByPage).toBe(true)
    vi.advanceTimersByTime(200)
    expect(rec.sockets).toHaveLength(2)
    p.destroy()
  })

  test('messages keep the watchdog quiet, and a resync is sent every 30 s', () => {
    const { rec, p } = provider()
    rec.last.accept()
    for (let i = 0; i < 20; i++) {
      vi.advanceTimersByTime(3_000)
      rec.last.deliver(message(1, (e) => encoding.writeVarUint8Array(e, new Uint8Array([0]))))
    }
    expect(rec.sockets).toHaveLength(1)
    expect(rec.last.kinds().filter((k) => k === 'step1')).toHaveLength(3)
    p.destroy()
  })

  test('local edits go out while connected and otherwise reach the host with the next sync', () => {
    const { rec, doc, p } = provider()
    const host = new Y.Doc()
    rec.last.accept()
    rec.last.syncWith(host)
    doc.getMap('objects').set('a', 1)
    expect(rec.last.kinds()).toContain('update')
    rec.last.applySentTo(host)
    expect(host.getMap('objects').get('a')).toBe(1)

    rec.last.refuse(1006, '')
    doc.getMap('objects').set('b', 2) // while away: nothing can be sent
    vi.advanceTimersByTime(200)
    const next = rec.last
    next.accept()
    // the host begins with its state vector; the page answers with what the host lacks
    next.deliver(message(0, (e) => syncProtocol.writeSyncStep1(e, host)))
    next.applySentTo(host)
    expect(host.getMap('objects').get('b')).toBe(2)
    p.destroy()
  })

  test('updates from the host are applied with the provider as origin and not echoed', () => {
    const { rec, doc, p } = provider()
    const origins: unknown[] = []
    doc.on('update', (_u: Uint8Array, origin: unknown) => origins.push(origin))
    rec.last.accept()
    const host = new Y.Doc()
    host.getMap('m').set('k', 'v')
    rec.last.deliver(message(0, (e) => syncProtocol.writeUpdate(e, Y.encodeStateAsUpdate(host))))
    expect(doc.getMap('m').get('k')).toBe('v')
    expect(origins).toEqual([p])
    expect(rec.last.kinds()).not.toContain('update')
    p.destroy()
  })

  test('a broken update is dropped and the socket stays', () => {
    const { rec, p } = provider()
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    rec.last.accept()
    rec.last.deliver(message(0, (e) => {
      encoding.writeVarUint(e, 2)
      encoding.writeVarUint8Array(e, new Uint8Array([255, 255, 255, 1, 2, 3]))
    }))
    rec.last.deliver(new Uint8Array([9]))
    expect(errors).toHaveBeenCalled()
    expect(errors.mock.calls.some((c) => c[0] === 'Unable to compute message')).toBe(true)
    expect(rec.last.closedByPage).toBe(false)
    expect(p.connected).toBe(true)
    p.destroy()
  })

  test('auth denial is logged; an awareness query is answered with every client', () => {
    const aw = new Awareness(new Y.Doc())
    const { rec, p } = provider({ awareness: aw })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    rec.last.accept()
    rec.last.deliver(message(2, (e) => {
      encoding.writeVarUint(e, 0)
      encoding.writeVarString(e, 'nope')
    }))
    expect(warn).toHaveBeenCalledWith('Permission denied to access ws://host:8080/office:o1/board:b1.\nnope')
    rec.last.sent = []
    rec.last.deliver(message(3, () => {}))
    expect(rec.last.kinds()).toEqual(['awareness'])
    p.destroy()
  })

  test('a disconnect tells the others at once that this client is gone', () => {
    const aw = new Awareness(new Y.Doc())
    aw.setLocalStateField('user', { id: 'u', name: 'A', color: '#111111' })
    const { rec, p } = provider({ awareness: aw })
    rec.last.accept()
    rec.last.sent = []
    p.disconnect()
    const last = rec.sockets[0]!.awarenessStates().pop()!
    expect(last.get(aw.clientID)).toBeNull()
    p.destroy()
  })

  test('a drop removes the other clients from the awareness', () => {
    const aw = new Awareness(new Y.Doc())
    const { rec, p } = provider({ awareness: aw })
    rec.last.accept()
    const peer = new Awareness(new Y.Doc())
    peer.setLocalStateField('user', { id: 'p', name: 'P', color: '#222222' })
    rec.last.deliver(message(1, (e) => encoding.writeVarUint8Array(e, awarenessProtocol.encodeAwarenessUpdate(peer, [peer.clientID]))))
    expect(aw.getStates().has(peer.clientID)).toBe(true)
    rec.last.refuse(1006, '')
    expect(aw.getStates().has(peer.clientID)).toBe(false)
    expect(aw.getStates().has(aw.clientID)).toBe(true)
    p.destroy()
  })
})

describe('RoomConnection', () => {
  function room() {
    const rec = socketRecorder()
    const conn = new RoomConnection('office:o1/board:b1', { withAwareness: true, socketFactory: rec.factory })
    return { rec, conn }
  }

  test('board-open-failed keeps retrying, shows as failing and not lost, and clears on sync', async () => {
    const { rec, conn } = room()
    conn.connect('ws://h:1/')
    expect(conn.network).toMatchObject({ status: 'connecting', url: 'ws://h:1' })
    for (let i = 0; i < 5; i++) {
      rec.last.accept()
      rec.last.refuse(4500, 'board-open-failed')
      expect(conn.network).toMatchObject({ boardOpenFailed: true, lost: false, synced: false })
      vi.advanceTimersByTime(2500)
    }
    let synced = false
    void conn.whenSynced().then(() => (synced = true))
    rec.last.accept()
    rec.last.syncWith(new Y.Doc())
    await Promise.resolve()
    expect(synced).toBe(true)
    expect(conn.network).toMatchObject({ status: 'connected', synced: true, boardOpenFailed: false, lost: false })
    conn.destroy()
  })

  test('office-closed latches, releases waiters, and redial does nothing', async () => {
    const { rec, conn } = room()
    conn.connect('ws://h:1')
    let released = false
    void conn.whenSynced().then(() => (released = true))
    rec.last.refuse(4401, 'office-closed')
    await Promise.resolve()
    expect(released).toBe(true)
    expect(conn.network).toMatchObject({ officeClosed: true, lost: false, boardOpenFailed: false })
    await expect(conn.whenSynced()).resolves.toBeUndefined()
    conn.redial()
    vi.advanceTimersByTime(10_000)
    expect(rec.sockets).toHaveLength(1)
    conn.destroy()
  })

  test('another 44xx code stops and leaves the room lost until redialled', () => {
    const { rec, conn } = room()
    conn.connect('ws://h:1')
    rec.last.refuse(4403, 'forbidden')
    vi.advanceTimersByTime(10_000)
    expect(rec.sockets).toHaveLength(1)
    expect(conn.network.lost).toBe(true)
    conn.redial()
    expect(rec.sockets).toHaveLength(2)
    conn.destroy()
  })

  test('a drop marks the room lost until the next sync; redial opens at once', () => {
    const { rec, conn } = room()
    conn.connect('ws://h:1')
    rec.last.accept()
    rec.last.syncWith(new Y.Doc())
    rec.last.refuse(1006, '')
    expect(conn.network).toMatchObject({ status: 'disconnected', lost: true, synced: false })
    conn.redial()
    expect(rec.sockets).toHaveLength(2)
    rec.last.accept()
    expect(conn.network.lost).toBe(true)
    rec.last.syncWith(new Y.Doc())
    expect(conn.network.lost).toBe(false)
    conn.destroy()
  })

  test('whenSynced resolves at once without a provider; the document guid is the room name', async () => {
    const { conn } = room()
    await expect(conn.whenSynced()).resolves.toBeUndefined()
    expect(conn.doc.guid).toBe('office:o1/board:b1')
    conn.destroy()
  })

  test('room names follow the office scope at the time of the call', () => {
    resetOfficeScopeForTests()
    expect(roomNameFor('index')).toBe('index')
    expect(roomNameFor({ board: 'abc' })).toBe('board:abc')
    setOfficeScope('k3j4h5g6f7')
    expect(roomNameFor('index')).toBe('office:k3j4h5g6f7/index')
    expect(roomNameFor({ board: 'default' })).toBe('office:k3j4h5g6f7/board:default')
    resetOfficeScopeForTests()
  })
})
