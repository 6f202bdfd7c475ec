import { normalizeColour, randomColour } from './colour'
import { onOfficeScopeChange, readScoped, writeScoped } from './storage'

export const PARTICIPANT_COLOURS_KEY = 'vardel.participantColors.v1'

let cache: Record<string, string> | null = null
onOfficeScopeChange(() => {
  cache = null
})

function load(): Record<string, string> {
  if (cache) return cache
  let map: Record<string, string> = {}
  try {
    const raw = readScoped(PARTICIPANT_COLOURS_KEY)
    const v = raw === null ? null : JSON.parse(raw)
    if (v && typeof v === 'object' && !Array.isArray(v)) map = v as Record<string, string>
  } catch {
    map = {}
  }
  cache = map
  return map
}

/**
 * The colour this device shows for a participant: the announced one when it has one, else the one
 * this device gave them before (per office), else a new random one that is then kept.
 */
export function participantColour(id: string, announced?: string | null): string {
  const map = load()
  const kept = typeof map[id] === 'string' ? map[id] : undefined
  const colour = normalizeColour(announced || kept || randomColour())
  if (colour !== kept) {
    map[id] = colour
    writeScoped(PARTICIPANT_COLOURS_KEY, JSON.stringify(map))
  }
  return colour
}

export function dropParticipantColourCache(): void {
  cache = null
}
