import { onMounted, ref } from 'vue'

let ready = false

/**
 * True once the page's web fonts have loaded. Content measured in fallback faces is taller than
 * it will be, and a record grown on that measure stays too tall on every device.
 */
export function useFontsReady() {
  const flag = ref(ready)
  onMounted(() => {
    if (ready || typeof document === 'undefined' || !document.fonts) {
      flag.value = true
      return
    }
    void document.fonts.ready.then(() => {
      ready = true
      flag.value = true
    })
  })
  return flag
}
