// The board's document side: the records and threads read from the shared document, kept current
// by deep observers, every edit in one transaction with this binding's own origin, and an undo
// manager that sees only those transactions (another device's edits are never undone here).
import * as Y from 'yjs'
import { mirrorMap } from '../mirrorMap'
import {
  bringToFront,
  createConnection,
  createObject,
  deleteConnections,
  deleteMapPin,
  deleteObjects,
  drawOrder,
  dedupeOrder,
  isFolderCard,
  readConnection,
  readObject,
  refreshFolderCard,
  roots,
  updateConnection,
  updateObjects,
  noteFragmentName,
  type BoardConnection,
  type BoardObject,
  type ConnectionInput,
  type ObjectChange,
  type ObjectInput,
} from './schema'

export interface BoardSnapshot {
  objects: BoardObject[]
  connections: BoardConnection[]
  objectsById: Map<string, BoardObject>
  connectionsById: Map<string, BoardConnection>
  zOrder: string[]
  orderedObjects: BoardObject[]
}

/** Bringing to the front is not an edit anyone wants undone, so it has an untracked origin. */
export const Z_ORDER_ORIGIN = 'z-order'
/**
 * Writes the page makes by itself (a picture's measured size, growing to fit). Undo must not see
 * them: undoing one would only make the page write it again, and undo could never get past it.
 */
export const AUTO_ORIGIN = 'auto'

export class BoardDoc {
  readonly origin = { board: true }
  readonly undoManager: Y.UndoManager
  private readonly objectsById = new Map<string, BoardObject>()
  private readonly connectionsById = new Map<string, BoardConnection>()
  private readonly stops: Array<() => void> = []
  private addListeners: Array<(id: string, local: boolean) => void> = []
  private autoHold: ((id: string) => boolean) | null = null
  private readonly heldAuto = new Map<string, Record<string, unknown>>()
  snapshot: BoardSnapshot

  constructor(
    readonly doc: Y.Doc,
    readonly boardId: string,
    private readonly onChange: (s: BoardSnapshot) => void = () => {},
    private readonly newId: () => string = () => crypto.randomUUID(),
  ) {
    const { objects, connections, zOrder } = roots(doc)
    // until the snapshot below exists, the mirrors only fill their maps
    let live = false
    const publish = () => {
      if (live) this.publish()
    }
    this.stops.push(
      mirrorMap(objects, (v, k) => readObject(k, v), this.objectsById, publish, (id, tr) => {
        for (const l of this.addListeners) l(id, tr.local)
      }),
      mirrorMap(connections, (v, k) => readConnection(k, v), this.connectionsById, publish),
    )
    const onOrder = () => this.publish()
    zOrder.observe(onOrder)
    this.stops.push(() => zOrder.unobserve(onOrder))
    this.undoManager = new Y.UndoManager([objects, connections, zOrder], {
      trackedOrigins: new Set([this.origin]),
      captureTimeout: 500,
    })
    this.snapshot = this.build()
    live = true
  }

  private build(): BoardSnapshot {
    const objects = [...this.objectsById.values()]
    const connections = [...this.connectionsById.values()]
    const zOrder = dedupeOrder(roots(this.doc).zOrder.toArray())
    return {
      objects,
      connections,
      objectsById: new Map(this.objectsById),
      connectionsById: new Map(this.connectionsById),
      zOrder,
      orderedObjects: drawOrder(objects, zOrder),
    }
  }

  private publish() {
    this.snapshot = this.build()
    this.onChange(this.snapshot)
  }

  onObjectAdd(cb: (id: string, local: boolean) => void): () => void {
    this.addListeners.push(cb)
    return () => {
      this.addListeners = this.addListeners.filter((l) => l !== cb)
    }
  }

  createObject(input: ObjectInput): string {
    return createObject(this.doc, input, this.origin, this.newId)
  }
  updateObject(id: string, changes: Record<string, unknown>): number {
    return this.updateObjects([{ id, changes }])
  }
  updateObjects(list: readonly ObjectChange[]): number {
    const live = list.filter((c) => this.objectsById.has(c.id))
    if (live.length === 0) return 0
    return updateObjects(this.doc, live, this.origin)
  }
  /** Like updateObject, but untracked: for writes the page makes by itself. */
  autoUpdate(id: string, changes: Record<string, unknown>): number {
    if (!this.objectsById.has(id)) return 0
    if (this.autoHold?.(id)) {
      // merged, so the last measured value wins when the writes go out
      this.heldAuto.set(id, { ...this.heldAuto.get(id), ...changes })
      return 0
    }
    return updateObjects(this.doc, [{ id, changes }], AUTO_ORIGIN)
  }
  /**
   * Holds back the page's own writes to the records `hold` names (a move to a new case file
   * watches them, and a measured size must not cancel it) until releaseAutoWrites.
   */
  holdAutoWrites(hold: (id: string) => boolean): void {
    this.autoHold = hold
  }
  /** Lets the held writes go; those to records that no longer exist are dropped. */
  releaseAutoWrites(): void {
    this.autoHold = null
    const held = [...this.heldAuto]
    this.heldAuto.clear()
    for (const [id, changes] of held) this.autoUpdate(id, changes)
  }
  bringObjectToFront(id: string): boolean {
    return bringToFront(this.doc, id, Z_ORDER_ORIGIN)
  }
  deleteObjects(ids: readonly string[]): void {
    // the board's own case-file card is never taken off by the page
    const list = ids.filter((id) => this.objectsById.has(id) && !isFolderCard(this.objectsById.get(id)!))
    if (list.length > 0) deleteObjects(this.doc, list, this.origin)
  }
  deleteObject(id: string): void {
    this.deleteObjects([id])
  }
  deleteMapPin(mapId: string, pinId: string): void {
    deleteMapPin(this.doc, mapId, pinId, this.origin)
  }
  createConnection(input: ConnectionInput): string {
    return createConnection(this.doc, input, this.origin, this.newId)
  }
  updateConnection(id: string, changes: Partial<Record<keyof BoardConnection, unknown>>): boolean {
    return updateConnection(this.doc, id, changes, this.origin)
  }
  deleteConnections(ids: readonly string[]): void {
    const list = ids.filter((id) => this.connectionsById.has(id))
    if (list.length > 0) deleteConnections(this.doc, list, this.origin)
  }
  refreshFolderCard(folder: { id: string; name: string; color: string }): void {
    // the card is the board's furniture, not the user's edit: keep it out of undo
    refreshFolderCard(this.doc, folder, 'folder-card')
  }
  getNoteFragment(id: string): Y.XmlFragment {
    return this.doc.getXmlFragment(noteFragmentName(id))
  }
  undo(): void {
    this.undoManager.undo()
  }
  redo(): void {
    this.undoManager.redo()
  }

  destroy(): void {
    for (const s of this.stops.splice(0)) s()
    this.undoManager.destroy()
    this.addListeners = []
  }
}
