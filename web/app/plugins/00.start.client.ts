// Start-up, in order, before the root component mounts: a UUID generator where the page has none,
// the host session (its failure stays in the store), then the service worker.
import { installUuidFallback } from '~/lib/uuid'
import { useHostSession } from '~/stores/hostSession'
import { useCardIndex } from '~/stores/cardIndex'
import { useCrdtSession } from '~/stores/crdtSession'
import { registerOfflineCache } from '~/lib/offlineCache'

export default defineNuxtPlugin({
  name: 'vardel:start',
  parallel: false,
  async setup(nuxtApp) {
    installUuidFallback()
    const host = useHostSession(nuxtApp.$pinia as never)
    try {
      await host.load()
    } catch {
      // each page reports its own failure to load
    }
    registerOfflineCache()
    try {
      if (localStorage.getItem('vardel.debug') === '1') {
        ;(window as unknown as { __vardel: unknown }).__vardel = {
          host,
          board: useCrdtSession(nuxtApp.$pinia as never),
          index: useCardIndex(nuxtApp.$pinia as never),
        }
      }
    } catch {
      // no storage, no debug handle
    }
  },
})
