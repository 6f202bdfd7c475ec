import { defineStore } from 'pinia'

let ticking = false

export const useWallClock = defineStore('wallClock', {
  state: () => ({ now: 0 }),
  actions: {
    ensureTicking() {
      if (ticking || typeof window === 'undefined') return
      ticking = true
      const tick = () => {
        this.now = Date.now()
        const wait = 60000 - (this.now % 60000) + 20
        setTimeout(tick, wait)
      }
      tick()
      document.addEventListener('visibilitychange', () => {
        if (document.visibilityState === 'visible') this.now = Date.now()
      })
    },
  },
})
