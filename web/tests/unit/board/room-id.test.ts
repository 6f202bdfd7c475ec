import { describe, expect, test } from 'vitest'
import { isCaseFileId } from '~/lib/board/schema'
import { roomNameFor } from '~/lib/sync/RoomConnection'

describe('a board address', () => {
  test.each([
    ['default', true],
    ['k3j4h5g6f7', true],
    ['a'.repeat(64), true],
    ['a'.repeat(65), false],
    ['', false],
    ['Default', false],
    ['a b/../c', false],
    ['a-b', false],
  ])('%s is a case-file id: %s', (id, ok) => {
    expect(isCaseFileId(id)).toBe(ok)
  })

  test('a room name cannot gain path segments, a query or a fragment', () => {
    expect(roomNameFor({ board: 'a b/../c' }, 'k3')).toBe('office:k3/board:a%20b%2F%2E%2E%2Fc')
    expect(roomNameFor({ board: 'x?y#z' }, null)).toBe('board:x%3Fy%23z')
    expect(roomNameFor({ board: 'default' }, 'k3')).toBe('office:k3/board:default')
  })
})
