// The tint of a note's heading strip, derived from the record id so every device agrees.
import { fnv1a } from '~/lib/hash'

const unit = (id: string, seed: number) => (fnv1a(id, (2166136261 ^ seed) >>> 0) % 1000) / 999

export function noteTint(id: string): string {
  const hue = 50 + 90 * unit(id, 40503)
  const sat = 10 + 6 * unit(id, 31161)
  const light = 58 + 8 * unit(id, 34283)
  return `hsla(${hue.toFixed(1)}, ${sat.toFixed(1)}%, ${light.toFixed(1)}%, 0.7)`
}
