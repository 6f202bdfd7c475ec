import { describe, expect, test } from 'vitest'
import * as Y from 'yjs'
import { BoardDoc } from '~/lib/board/boardDoc'
import type { Vote } from '~/lib/board/schema'
import {
  ballotButton,
  canStart,
  filledRows,
  initialPollState,
  myVote,
  percent,
  startRows,
  tally,
  toggleOption,
  totalVotes,
  votesSoFar,
  withVote,
} from '~/lib/board/polls'

const v = (clientId: string, ...selectedOptions: number[]): Vote => ({ clientId, selectedOptions })

describe('polls', () => {
  test('tally and percentages', () => {
    const t = tally([v('a', 0), v('b', 0, 1), v('c', 2)], 3)
    expect(t).toEqual({ counts: [2, 1, 1], voters: 3 })
    expect(t.counts.map((c) => percent(c, t.voters))).toEqual([67, 33, 33])
    expect(percent(0, 0)).toBe(0)
  })

  test.each([
    ['single choice selects alone', 'single', [1], 2, [2]],
    ['multiple choice adds', 'multi', [1], 2, [1, 2]],
    ['multiple choice removes', 'multi', [1, 2], 1, [2]],
  ] as const)('%s', (_, mode, sel, i, out) => expect(toggleOption(mode, sel, i)).toEqual(out))

  test.each([
    ['nothing chosen, not voted', [], null, null],
    ['chosen, not voted', [0], null, 'Vote'],
    ['same as my vote', [1, 0], [0, 1], 'See Results'],
    ['different from my vote', [0], [0, 1], 'Update Vote'],
    ['out of range only', [7], null, null],
  ] as const)('ballot button: %s', (_, sel, mine, label) => expect(ballotButton(sel, mine as number[] | null, 3)).toBe(label))

  test('counted words', () => {
    expect([votesSoFar(1), votesSoFar(0), totalVotes(1), totalVotes(2)]).toEqual(['1 vote', '0 votes', '1 total vote', '2 total votes'])
  })

  test('editing starts with two empty rows; starting needs two filled rows', () => {
    expect(initialPollState([])).toBe('editing')
    expect(initialPollState(['a', 'b'])).toBe('voting')
    expect(startRows([])).toEqual(['', ''])
    expect(canStart(['Tea', '  ', ''])).toBe(false)
    expect(filledRows(['Tea', ' ', 'Coffee'])).toEqual(['Tea', 'Coffee'])
  })

  test('multiple choice: voting two writes both; updating to one writes one; only my entry is written', () => {
    let n = 0
    const board = new BoardDoc(new Y.Doc(), 'b', () => {}, () => `id-${++n}`)
    const id = board.createObject({ type: 'poll', heading: 'Lunch?', options: ['Soup', 'Bread', 'Fruit'], mode: 'multi' })
    const read = () => board.snapshot.objectsById.get(id)!
    const raw = board.doc.getMap('objects').get(id) as Y.Map<unknown>
    raw.set('vote:other', { clientId: 'other', selectedOptions: [2] })
    board.updateObject(id, { votes: withVote(read().votes as Vote[], 'me', [0, 2], 3) })
    expect(raw.get('vote:me')).toEqual({ clientId: 'me', selectedOptions: [0, 2] })
    board.updateObject(id, { votes: withVote(read().votes as Vote[], 'me', toggleOption('multi', [0, 2], 0), 3) })
    expect(raw.get('vote:me')).toEqual({ clientId: 'me', selectedOptions: [2] })
    expect(myVote(read().votes as Vote[], 'me')).toEqual([2])
    expect(raw.get('vote:other')).toEqual({ clientId: 'other', selectedOptions: [2] })
    // the vote froze the question set
    board.updateObject(id, { options: ['x', 'y'], mode: 'single', heading: 'Lunch at one?' })
    expect([read().options, read().mode, read().heading]).toEqual([['Soup', 'Bread', 'Fruit'], 'multi', 'Lunch at one?'])
  })
})
