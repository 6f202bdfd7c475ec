// The window's side of the bridge, installed before any page script runs in the top frame of
// the packed front end. Every call carries this load's token, which only this closure knows, so
// a message from another frame or a foreign page is refused by the program.
(() => {
  const token = '@TOKEN@'
  const version = '@VERSION@'
  const handler = window.webkit.messageHandlers.vardel
  const post = async (kind, fields) => {
    let answer
    try {
      answer = await handler.postMessage({ token, kind, ...fields })
    } catch (error) {
      // The page shows a failure as the plain sentence.
      throw error && typeof error.message === 'string' ? error.message : String(error)
    }
    return answer === undefined || answer === null ? null : JSON.parse(answer)
  }
  const listeners = new Map()
  let nextListener = 1
  const deliver = (event, payload) => {
    for (const entry of [...listeners.values()]) {
      if (entry.event !== event) continue
      try {
        entry.handler(payload)
      } catch (error) {
        console.error(error)
      }
    }
  }
  Object.defineProperty(window, '__VARDEL_DESKTOP_EVENT__', { value: deliver })
  const resized = new Set()
  window.addEventListener('resize', () => {
    for (const callback of [...resized]) {
      try {
        callback()
      } catch (error) {
        console.error(error)
      }
    }
  })
  const bridge = Object.freeze({
    invoke: (command, args) => post('invoke', { command: String(command), args: args ?? {} }),
    listen: async (event, handler) => {
      const id = nextListener++
      listeners.set(id, { event: String(event), handler })
      return () => {
        listeners.delete(id)
      }
    },
    dialog: Object.freeze({
      open: (options) => post('dialog.open', { options: options ?? {} }),
      save: (options) => post('dialog.save', { options: options ?? {} }),
    }),
    appVersion: async () => version,
    openUrl: async (url) => {
      await post('openUrl', { url: String(url) })
    },
    window: Object.freeze({
      isFullscreen: () => post('window.isFullscreen', {}),
      isMaximized: () => post('window.isMaximized', {}),
      onResized: async (callback) => {
        resized.add(callback)
        return () => {
          resized.delete(callback)
        }
      },
      minimize: async () => {
        await post('window.minimize', {})
      },
      toggleMaximize: async () => {
        await post('window.toggleMaximize', {})
      },
      close: async () => {
        await post('window.close', {})
      },
    }),
  })
  Object.defineProperty(window, '__VARDEL_DESKTOP__', { value: bridge })
  // The page's own title strip moves the window; a double click maximises or restores it.
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return
    if (!event.target.hasAttribute('data-webview-drag-region')) return
    event.preventDefault()
    post(event.detail === 2 ? 'window.toggleMaximize' : 'window.startDragging', {}).catch(() => {})
  })
})()
