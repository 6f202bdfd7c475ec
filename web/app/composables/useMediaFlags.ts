import { onMounted, onScopeDispose, ref } from 'vue'

const queries = new Map<string, MediaQueryList | null>()

function query(text: string): MediaQueryList | null {
  if (!queries.has(text)) {
    queries.set(text, typeof window !== 'undefined' && typeof window.matchMedia === 'function' ? window.matchMedia(text) : null)
  }
  return queries.get(text)!
}

export function mediaMatches(text: string): boolean {
  return query(text)?.matches ?? false
}

function flag(text: string) {
  const value = ref(false)
  const update = () => {
    value.value = mediaMatches(text)
  }
  onMounted(() => {
    update()
    query(text)?.addEventListener('change', update)
  })
  onScopeDispose(() => query(text)?.removeEventListener('change', update))
  return value
}

export const useReducedMotion = () => flag('(prefers-reduced-motion: reduce)')
export const usePointerCoarse = () => flag('(pointer: coarse)')
