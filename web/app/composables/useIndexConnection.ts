import { getCurrentScope, onMounted, onScopeDispose } from 'vue'
import { useCardIndex } from '~/stores/cardIndex'

/** Holds the index connection for as long as the caller wants it (and at most its scope's life). */
export function useIndexConnection(options: { mounted?: boolean } = {}) {
  const index = useCardIndex()
  let held = false
  const acquire = () => {
    if (held) return
    held = true
    void index.connect()
  }
  const release = () => {
    if (!held) return
    held = false
    index.release()
  }
  if (options.mounted) onMounted(acquire)
  if (getCurrentScope()) onScopeDispose(release)
  return { acquire, release }
}
