import { beforeEach, describe, expect, test, vi } from 'vitest'
import { hslToHex } from '~/lib/colour'
import { IDENTITY_KEY, isPlaceholderName, LAST_USER_NAME_KEY, lastUserName, placeholderName, saveIdentity } from '~/lib/identity'
import { onOfficeScopeChange, readScoped, resetOfficeScopeForTests, setOfficeScope, writeScoped } from '~/lib/storage'
import { fallbackUuid } from '~/lib/uuid'
import { installStorage, type MemoryStorage } from './setup-storage'

let storage: MemoryStorage
beforeEach(() => {
  storage = installStorage()
  resetOfficeScopeForTests()
})

describe('placeholder names', () => {
  test.each([
    ['', true],
    ['User_ab12', true],
    ['user_AB', true],
    ['USER_abcdefgh', true],
    ['User_a', false],
    ['User_abcdefghi', false],
    ['User_ab-1', false],
    ['User ab12', false],
    ['Alex', false],
    ['User_ab12 ', false],
  ])('%j is a placeholder: %s', (name, want) => expect(isPlaceholderName(name)).toBe(want))

  test('new placeholders are User_ and four base-36 characters', () => {
    expect(placeholderName(() => 0.123456)).toBe('User_' + (0.123456).toString(36).slice(2, 6))
    for (let i = 0; i < 100; i++) {
      const name = placeholderName()
      expect(isPlaceholderName(name)).toBe(true)
    }
  })
})

describe('office-scoped storage', () => {
  test('keys carry the office id once a scope is set', () => {
    writeScoped('vardel.x', 'bare')
    expect(storage.getItem('vardel.x')).toBe('bare')
    setOfficeScope('off1')
    writeScoped('vardel.y', 'scoped')
    expect(storage.getItem('vardel.y.off1')).toBe('scoped')
    expect(readScoped('vardel.y')).toBe('scoped')
    expect(readScoped('vardel.missing')).toBeNull()
  })

  test('a value under the bare key moves to the scoped key on first read', () => {
    storage.setItem(IDENTITY_KEY, '{"old":true}')
    setOfficeScope('off1')
    expect(readScoped(IDENTITY_KEY)).toBe('{"old":true}')
    expect(storage.getItem(`${IDENTITY_KEY}.off1`)).toBe('{"old":true}')
    expect(storage.getItem(IDENTITY_KEY)).toBeNull()
  })

  test('without a scope the bare key is read and never moved', () => {
    storage.setItem('vardel.z', 'v')
    expect(readScoped('vardel.z')).toBe('v')
    expect(storage.getItem('vardel.z')).toBe('v')
  })

  test('listeners run only when the scope really changes', () => {
    const seen: Array<[string | null, string | null]> = []
    const stop = onOfficeScopeChange((s, p) => seen.push([s, p]))
    expect(setOfficeScope('a')).toBe(true)
    expect(setOfficeScope('a')).toBe(false)
    expect(setOfficeScope('b')).toBe(true)
    expect(seen).toEqual([
      ['a', null],
      ['b', 'a'],
    ])
    stop()
  })

  test('a storage that throws reads as nothing and ignores writes', () => {
    Object.defineProperty(globalThis, 'localStorage', {
      configurable: true,
      value: {
        getItem: () => {
          throw new Error('blocked')
        },
        setItem: () => {
          throw new Error('full')
        },
        removeItem: () => {},
      },
    })
    setOfficeScope('a')
    expect(readScoped('k')).toBeNull()
    expect(() => writeScoped('k', 'v')).not.toThrow()
    expect(() => saveIdentity('Alex')).not.toThrow()
  })
})

describe('saveIdentity', () => {
  test('a new identity gets a placeholder, a UUID and a lively colour, kept per office', () => {
    setOfficeScope('office1')
    const first = saveIdentity()
    expect(isPlaceholderName(first.userName)).toBe(true)
    expect(first.userName).toMatch(/^User_[0-9a-z]{1,4}$/)
    expect(first.userId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
    const lively = new Set(Array.from({ length: 360 }, (_, h) => hslToHex(h, 80, 60)))
    expect(lively.has(first.color)).toBe(true)
    const again = saveIdentity()
    expect(again.userId).toBe(first.userId)
    expect(again.color).toBe(first.color)
    expect(again.userName).toBe(first.userName)
    setOfficeScope('office2')
    const other = saveIdentity()
    expect(other.userId).not.toBe(first.userId)
    expect(JSON.parse(storage.getItem('vardel.identity.office1')!).userId).toBe(first.userId)
  })

  test('a placeholder never becomes the last user name; a real name does', () => {
    setOfficeScope('o')
    saveIdentity()
    expect(storage.getItem(LAST_USER_NAME_KEY)).toBeNull()
    expect(lastUserName()).toBe('')
    saveIdentity('Alex')
    expect(lastUserName()).toBe('Alex')
    saveIdentity('User_zz99')
    expect(lastUserName()).toBe('Alex')
  })

  test('contact ids: absent keeps, null removes, a text replaces', () => {
    setOfficeScope('o')
    saveIdentity('Alex', 'card-1')
    expect(saveIdentity('Alex').contactId).toBe('card-1')
    expect(saveIdentity(undefined, 'card-2').contactId).toBe('card-2')
    const cleared = saveIdentity('Alex', null)
    expect(cleared.contactId).toBeUndefined()
    expect(JSON.parse(storage.getItem('vardel.identity.o')!)).not.toHaveProperty('contactId')
  })

  test('a stored identity keeps its name when none is given and its colour is normalised', () => {
    setOfficeScope('o')
    storage.setItem('vardel.identity.o', JSON.stringify({ userId: 'u1', userName: 'Sam', color: '#ABCDEF' }))
    expect(saveIdentity()).toEqual({ userId: 'u1', userName: 'Sam', color: '#abcdef' })
    storage.setItem('vardel.identity.o', JSON.stringify({ userId: 'u1', color: 'url(javascript:x)' }))
    expect(saveIdentity()).toEqual({ userId: 'u1', userName: 'Anonymous', color: '#ffa500' })
  })

  test.each([
    ['not json'],
    ['[1,2]'],
    [JSON.stringify({ userId: 'u1' })],
    [JSON.stringify({ color: '#123456' })],
  ])('an unusable stored identity %s is replaced by a new one', (raw) => {
    setOfficeScope('o')
    storage.setItem('vardel.identity.o', raw)
    const id = saveIdentity('Kim')
    expect(id.userId).not.toBe('u1')
    expect(id.userName).toBe('Kim')
  })
})

describe('UUID fallback', () => {
  test('sets the version and variant bits', () => {
    expect(fallbackUuid(new Uint8Array(16).fill(0xff))).toBe('ffffffff-ffff-4fff-bfff-ffffffffffff')
    expect(fallbackUuid(new Uint8Array(16))).toBe('00000000-0000-4000-8000-000000000000')
  })
})

describe('withRetries and errorText', async () => {
  const { errorText, withRetries } = await import('~/lib/errors')

  test.each([
    ['plain', 'fb', 'plain'],
    ['   ', 'fb', 'fb'],
    [new Error('boom'), 'fb', 'boom'],
    [{ message: 'm' }, 'fb', 'm'],
    [{ message: ' ', error: 'e' }, 'fb', 'e'],
    [{}, 'fb', 'fb'],
    [null, 'fb', 'fb'],
  ])('errorText(%j)', (failure, fallback, want) => expect(errorText(failure, fallback)).toBe(want))

  test('retries with a pause after each failure and gives the last failure text', async () => {
    vi.useFakeTimers()
    try {
      let calls = 0
      const p = withRetries(
        async () => {
          calls++
          throw new Error(`attempt ${calls}`)
        },
        3,
        150,
        'The host did not answer.',
      )
      const done = expect(p).rejects.toThrow('attempt 3')
      await vi.advanceTimersByTimeAsync(449)
      expect(calls).toBe(3)
      await vi.advanceTimersByTimeAsync(1)
      await done
    } finally {
      vi.useRealTimers()
    }
  })

  test('a fatal failure passes unchanged at once; a blank one gives the fallback', async () => {
    const fatal = new TypeError('fatal')
    await expect(withRetries(() => Promise.reject(fatal), 5, 0, 'fb', (e) => e === fatal)).rejects.toBe(fatal)
    await expect(withRetries(() => Promise.reject(''), 2, 0, 'The host did not answer.')).rejects.toThrow(
      'The host did not answer.',
    )
    let n = 0
    await expect(withRetries(async () => (++n < 3 ? Promise.reject('no') : 'yes'), 5, 0, 'fb')).resolves.toBe('yes')
  })
})
