import type * as Y from 'yjs'

/**
 * Keeps `target` as plain records built from the entries of a shared map. Changes nested below an
 * entry rebuild that entry only; after each transaction the list (when given) is refreshed once,
 * then `onAdd` runs for each key that the transaction added. Gives the unsubscribe operation.
 */
export function mirrorMap<V, R>(
  shared: Y.Map<V>,
  build: (value: V, key: string) => R,
  target: Map<string, R>,
  refreshList?: () => void,
  onAdd?: (key: string, transaction: Y.Transaction) => void,
): () => void {
  target.clear()
  shared.forEach((value, key) => target.set(key, build(value, key)))
  refreshList?.()

  const observer = (events: Array<Y.YEvent<any>>, transaction: Y.Transaction) => {
    const rebuild = new Set<string>()
    const added: string[] = []
    for (const event of events) {
      if (event.target === shared) {
        for (const [key, change] of event.changes.keys) {
          if (change.action === 'delete') {
            target.delete(key)
            rebuild.delete(key)
          } else {
            rebuild.add(key)
            if (change.action === 'add') added.push(key)
          }
        }
      } else {
        const first = event.path[0]
        if (typeof first === 'string') rebuild.add(first)
      }
    }
    for (const key of rebuild) {
      if (!shared.has(key)) continue
      target.set(key, build(shared.get(key) as V, key))
    }
    refreshList?.()
    if (onAdd) for (const key of added) onAdd(key, transaction)
  }
  shared.observeDeep(observer)
  return () => shared.unobserveDeep(observer)
}
