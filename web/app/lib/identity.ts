import { normalizeColour, randomColour } from './colour'
import { readRaw, readScoped, writeRaw, writeScoped } from './storage'
import { newUuid } from './uuid'

export const IDENTITY_KEY = 'vardel.identity'
export const LAST_USER_NAME_KEY = 'vardel.lastUserName'

export interface Identity {
  userId: string
  userName: string
  color: string
  contactId?: string
}

const PLACEHOLDER = /^user_[a-z0-9]{2,8}$/i

/** An empty name or "User_" with 2 to 8 ASCII letters or digits: a name nobody chose. */
export function isPlaceholderName(name: string | null | undefined): boolean {
  if (!name) return true
  return PLACEHOLDER.test(name)
}

export function placeholderName(random: () => number = Math.random): string {
  const digits = random().toString(36)
  const dot = digits.indexOf('.')
  return 'User_' + (dot >= 0 ? digits.slice(dot + 1, dot + 5) : '')
}

export function lastUserName(): string {
  return readRaw(LAST_USER_NAME_KEY) ?? ''
}

function parseStored(raw: string | null): Partial<Identity> | null {
  if (raw === null) return null
  try {
    const v = JSON.parse(raw)
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Partial<Identity>) : null
  } catch {
    return null
  }
}

/**
 * The device's identity in the current office, made or updated. An absent name or contact id
 * keeps what is stored; an explicit null contact id removes it.
 */
export function saveIdentity(name?: string, contactId?: string | null): Identity {
  const stored = parseStored(readScoped(IDENTITY_KEY))
  let identity: Identity
  if (stored && typeof stored.userId === 'string' && stored.userId && typeof stored.color === 'string' && stored.color) {
    identity = {
      userId: stored.userId,
      userName: name || (typeof stored.userName === 'string' && stored.userName) || 'Anonymous',
      color: normalizeColour(stored.color),
    }
    const keep = contactId === undefined ? stored.contactId : contactId
    if (typeof keep === 'string' && keep) identity.contactId = keep
  } else {
    identity = { userId: newUuid(), userName: name || placeholderName(), color: randomColour() }
    if (typeof contactId === 'string' && contactId) identity.contactId = contactId
  }
  writeScoped(IDENTITY_KEY, JSON.stringify(identity))
  if (!isPlaceholderName(identity.userName)) writeRaw(LAST_USER_NAME_KEY, identity.userName)
  return identity
}
