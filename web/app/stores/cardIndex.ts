import { defineStore } from 'pinia'
import * as Y from 'yjs'
import { mirrorMap } from '~/lib/mirrorMap'
import { RoomConnection, roomNameFor, type RoomNetwork } from '~/lib/sync/RoomConnection'
import { newUuid } from '~/lib/uuid'
import { hostWsUrl } from './hostSession'

export interface CardSummary {
  id: string
  name: string
  role: string
  createdAt: number
}

const text = (v: unknown) => (typeof v === 'string' ? v : '')
const num = (v: unknown) => (typeof v === 'number' && !Number.isNaN(v) ? v : 0)

export function readCard(value: unknown, id: string): CardSummary {
  const get = (k: string) => (value instanceof Y.Map ? value.get(k) : undefined)
  return { id, name: text(get('name')), role: text(get('role')), createdAt: num(get('createdAt')) }
}

const collator = typeof Intl !== 'undefined' ? new Intl.Collator(undefined, { sensitivity: 'base' }) : null

let connection: RoomConnection | null = null
let stopMirror: (() => void) | null = null
let stopNetwork: (() => void) | null = null
const records = new Map<string, CardSummary>()

export const useCardIndex = defineStore('cardIndex', {
  state: () => ({
    holders: 0,
    override: 'idle' as 'idle' | 'connecting' | 'disconnected' | null,
    network: null as RoomNetwork | null,
    cards: [] as CardSummary[],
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
    orderedCards: (s) =>
      [...s.cards].sort((a, b) => (collator ? collator.compare(a.name, b.name) : a.name.localeCompare(b.name)) || a.createdAt - b.createdAt),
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
      })
      const url = await hostWsUrl()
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
      this.network = null
      this.override = 'idle'
      this.holders = 0
    },
    redial() {
      connection?.redial()
    },
    whenSynced(): Promise<void> {
      return connection ? connection.whenSynced() : Promise.resolve()
    },
    findByName(name: string): CardSummary | null {
      const wanted = name.trim().toLowerCase()
      if (!wanted) return null
      for (const c of records.values()) if (c.name.toLowerCase() === wanted) return c
      return null
    },
    createCard(name: string): string | null {
      const clean = name.trim().slice(0, 60)
      if (!clean || !connection) return null
      const id = newUuid()
      const now = Date.now()
      const card = new Y.Map<unknown>()
      connection.doc.transact(() => {
        card.set('name', clean)
        for (const k of ['role', 'org', 'dept', 'note', 'photoPath']) card.set(k, '')
        card.set('createdAt', now)
        card.set('updatedAt', now)
        connection!.doc.getMap('cards').set(id, card)
      })
      return id
    },
  },
})
