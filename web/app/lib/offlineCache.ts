// The offline cache's worker, registered as the page's last start-up step. The desktop window
// loads the application from the program itself, and a page served over plain HTTP from another
// machine is not a secure context: neither registers anything.
import { Workbox } from 'workbox-window'
import { desktopBridge } from '~/lib/desktop'

export function registerOfflineCache(): void {
  if (desktopBridge.isDesktop || !window.isSecureContext || !('serviceWorker' in navigator)) return
  try {
    const wb = new Workbox('/sw.js', { scope: '/' })
    // The first worker only takes charge from the next load on; a worker that replaces an older
    // one, or that another tab installed, means this page runs old files: load the new ones.
    wb.addEventListener('controlling', (event) => {
      if (event.isUpdate || event.isExternal) window.location.reload()
    })
    void wb.register({ immediate: true }).catch(() => {
      // the page works without its offline cache
    })
  } catch {
    // the page works without its offline cache
  }
}
