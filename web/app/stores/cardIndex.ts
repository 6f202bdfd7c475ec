import { defineStore } from 'pinia'
import * as Y from 'yjs'
import { mirrorMap } from '~/lib/mirrorMap'
import { RoomConnection, roomNameFor, type RoomNetwork } from '~/lib/sync/RoomConnection'
import { newUuid } from '~/lib/uuid'
import {
  compareCards,
  findByName,
  newCardEntries,
  readCardEntries,
  updateEntries,
  type CardPatch,
  type CardRecord,
} from '~/lib/index/cards'
import { hostWsUrl } from './hostSession'

/** A card from the value under its id in `cards`; anything but a map reads as an empty card. */
export function readCard(value: unknown, id: string): CardRecord {
  return readCardEntries(id, value instanceof Y.Map ? (value.toJSON() as Record<string, unknown>) : {})
}

let connection: RoomConnection | null = null
let stopMirror: (() => void) | null = null
let stopNetwork: (() => void) | null = null
// The connection only has a socket once the sync address is known; waiting for a sync must wait for that first.
let dialing: Promise<void> = Promise.resolve()
const records = new Map<string, CardRecord>()

export const useCardIndex = defineStore('cardIndex', {
  state: () => ({
    holders: 0,
    override: 'idle' as 'idle' | 'connecting' | 'disconnected' | null,
    network: null as RoomNetwork | null,
    /** Every card in the document's insertion order. */
    cards: [] as CardRecord[],
    byId: {} as Record<string, CardRecord>,
  }),
  getters: {
    status(s): string {
      if (s.override || !s.network) return s.override ?? 'idle'
      if (s.network.officeClosed) return 'closed'
      if (s.network.lost) return 'disconnected'
      return s.network.status
    },
    synced: (s) => !!s.network?.synced,
    lost: (s) => !!s.network?.lost,
    isUnreachable(): boolean {
      return this.status === 'disconnected' || this.status === 'closed'
    },
    canWrite(): boolean {
      return this.status === 'connected' && this.synced
    },
    orderedCards: (s) => [...s.cards].sort(compareCards),
    cardCount: (s) => s.cards.length,
  },
  actions: {
    async connect() {
      this.holders++
      if (connection) return
      const conn = new RoomConnection(roomNameFor('index'))
      connection = conn
      this.override = 'connecting'
      stopNetwork = conn.onNetwork((n) => {
        this.network = { ...n }
      })
      stopMirror = mirrorMap(conn.doc.getMap('cards'), readCard, records, () => {
        this.cards = [...records.values()]
        this.byId = Object.fromEntries(records)
      })
      const asked = hostWsUrl()
      dialing = asked.then(() => undefined)
      const url = await asked
      if (connection !== conn) return
      if (url) {
        this.override = null
        conn.connect(url)
      } else {
        this.override = 'disconnected'
      }
    },
    release() {
      if (this.holders <= 0) return
      this.holders--
      if (this.holders > 0) return
      stopMirror?.()
      stopNetwork?.()
      stopMirror = stopNetwork = null
      connection?.destroy()
      connection = null
      records.clear()
      this.cards = []
      this.byId = {}
      this.network = null
      this.override = 'idle'
      this.holders = 0
    },
    redial() {
      connection?.redial()
    },
    /** The index document while connected (for reading raw entries), else null. */
    indexDoc(): Y.Doc | null {
      return connection?.doc ?? null
    },
    async whenSynced(): Promise<void> {
      await dialing
      if (connection) await connection.whenSynced()
    },
    findByName(name: string): CardRecord | null {
      return findByName(this.cards, name)
    },
    /** Gives the new card's id, or null for a blank name or without a connection. */
    createCard(name: string, fields: CardPatch & { createdAt?: number; updatedAt?: number } = {}): string | null {
      const entries = newCardEntries(name, fields, Date.now())
      if (!entries || !connection) return null
      const doc = connection.doc
      const id = newUuid()
      doc.transact(() => {
        const card = new Y.Map<unknown>()
        for (const [k, v] of entries) card.set(k, v)
        doc.getMap('cards').set(id, card)
      })
      return id
    },
    /** Writes what the patch changes; nothing when the card is gone. */
    updateCard(id: string, patch: CardPatch): void {
      if (!connection) return
      const doc = connection.doc
      const card = doc.getMap('cards').get(id)
      if (!(card instanceof Y.Map)) return
      const entries = updateEntries(readCard(card, id), patch, Date.now())
      doc.transact(() => {
        for (const [k, v] of entries) card.set(k, v)
      })
    },
    deleteCard(id: string): void {
      if (!connection) return
      const cards = connection.doc.getMap('cards')
      if (cards.has(id)) connection.doc.transact(() => cards.delete(id))
    },
  },
})
