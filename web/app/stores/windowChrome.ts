import { defineStore } from 'pinia'
import { desktopBridge, type Platform } from '~/lib/desktop'

let stopResize: (() => void) | null = null

export const useWindowChrome = defineStore('windowChrome', {
  state: () => ({
    platform: null as Platform | null,
    fullscreen: false,
    maximized: false,
    started: false,
  }),
  getters: {
    mode: (s): 'macos' | 'linux' | null =>
      s.fullscreen ? null : s.platform === 'macos' || s.platform === 'linux' ? s.platform : null,
  },
  actions: {
    async start() {
      if (this.started) return
      this.started = true
      this.platform = desktopBridge.platform
      if (this.platform !== 'macos' && this.platform !== 'linux') return
      const win = desktopBridge.currentWindow()
      if (!win) return
      await this.readState()
      stopResize = await win.onResized(() => void this.readState())
    },
    async readState() {
      const win = desktopBridge.currentWindow()
      if (!win) return
      try {
        this.fullscreen = await win.isFullscreen()
        this.maximized = await win.isMaximized()
      } catch {
        // the window keeps its last known state
      }
    },
    async toggleMaximize() {
      await desktopBridge.currentWindow()?.toggleMaximize()
      await this.readState()
    },
    stop() {
      stopResize?.()
      stopResize = null
    },
  },
})
