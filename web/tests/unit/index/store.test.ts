import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import * as Y from 'yjs'
import { resetOfficeScopeForTests } from '~/lib/storage'
import { useCardIndex } from '~/stores/cardIndex'
import { installStorage } from '../setup-storage'

// Without a host the connection still holds its document, so the card operations write locally.
async function offlineIndex() {
  vi.stubGlobal('fetch', vi.fn(async () => { throw new Error('down') }))
  vi.useFakeTimers()
  const index = useCardIndex()
  const held = index.connect()
  await vi.advanceTimersByTimeAsync(20 * 150)
  await held
  vi.useRealTimers()
  return index
}

const docOf = (index: ReturnType<typeof useCardIndex>) => index.indexDoc()!

beforeEach(() => {
  setActivePinia(createPinia())
  installStorage()
  resetOfficeScopeForTests()
})
afterEach(() => {
  useCardIndex().release()
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

describe('cardIndex card operations', () => {
  test('without a connection nothing is created', () => {
    expect(useCardIndex().createCard('Ada')).toBeNull()
  })

  test('create, update, find and delete go through the document and back into the records', async () => {
    const index = await offlineIndex()
    expect(index.createCard('   ')).toBeNull()
    const a = index.createCard(' Delta ', { role: 'Steward', lines: { l1: { id: 'l1', kind: 'phone', value: '555', createdAt: 1 } } })!
    const b = index.createCard('delta')!
    expect(index.cardCount).toBe(2)
    expect(index.byId[a]).toMatchObject({ name: 'Delta', role: 'Steward', lines: { l1: { value: '555' } } })
    expect(index.findByName(' DELTA ')?.id).toBe(a)

    const before = index.byId[a]!.updatedAt
    await new Promise((r) => setTimeout(r, 2))
    index.updateCard(a, { note: 'after six', lines: {} })
    const card = index.byId[a]!
    expect(card).toMatchObject({ note: 'after six', lines: {}, role: 'Steward' })
    expect(card.updatedAt).toBeGreaterThan(before)
    // the removed line stays as a null key, which reads as no line
    expect(docOf(index).getMap('cards').get(a)).toBeInstanceOf(Y.Map)
    expect((docOf(index).getMap('cards').get(a) as Y.Map<unknown>).get('line:l1')).toBeNull()

    index.deleteCard(a)
    index.updateCard(a, { name: 'ghost' })
    expect(index.byId[a]).toBeUndefined()
    expect(index.cards.map((c) => c.id)).toEqual([b])
  })
})
