// A poll's rules apart from its drawing: its local state, the tally, the ballot's buttons and the
// one entry a device writes (its own vote).
import { cleanSelection, type Vote } from './schema'
import { removeEntry, replaceEntry } from './entries'

export type PollState = 'editing' | 'voting' | 'results'
export type PollMode = 'single' | 'multi'

export const POLL_QUESTION_PLACEHOLDER = 'POLL QUESTION'
export const POLL_DEFAULT_QUESTION = 'New Poll'
export const OPTION_PLACEHOLDER = 'Option text...'
export const START_HINT = 'Add at least 2 options to start the poll'

/** A poll with two options is under way; with fewer it is still being written. */
export const initialPollState = (options: readonly string[]): PollState => (options.length >= 2 ? 'voting' : 'editing')

/** Votes are keyed by the voter's user id, or one shared key for a device without identity. */
export const voterKey = (userId: string | null | undefined) => (userId ? userId : 'anonymous')

export function myVote(votes: readonly Vote[], userId: string): number[] | null {
  const v = votes.find((x) => x.clientId === userId)
  return v ? [...v.selectedOptions] : null
}

export interface Tally {
  counts: number[]
  voters: number
}

export function tally(votes: readonly Vote[], optionCount: number): Tally {
  const counts = new Array<number>(optionCount).fill(0)
  let voters = 0
  for (const v of votes) {
    const sel = cleanSelection(v.selectedOptions, optionCount)
    if (sel.length === 0) continue
    voters++
    for (const i of sel) counts[i]!++
  }
  return { counts, voters }
}

export const percent = (count: number, voters: number) => (voters === 0 ? 0 : Math.round((count / voters) * 100))

/** A click on an option: alone for a single-choice poll, toggled for a multiple-choice one. */
export function toggleOption(mode: PollMode, selection: readonly number[], i: number): number[] {
  if (mode === 'single') return [i]
  return selection.includes(i) ? selection.filter((x) => x !== i) : [...selection, i]
}

const sameSet = (a: readonly number[], b: readonly number[]) =>
  a.length === b.length && a.every((x) => b.includes(x))

/** The ballot's button: what to offer for this selection and this user's stored vote. */
export function ballotButton(selection: readonly number[], mine: readonly number[] | null, optionCount: number) {
  const sel = cleanSelection(selection, optionCount)
  if (sel.length > 0 && !(mine && sameSet(sel, mine))) return mine ? 'Update Vote' : 'Vote'
  return mine ? 'See Results' : null
}

/** The family to submit for this user's vote; the cleaned selection keeps the order of clicks. */
export function withVote(votes: readonly Vote[], userId: string, selection: readonly number[], optionCount: number): Vote[] {
  const sel = cleanSelection(selection, optionCount)
  if (sel.length === 0) return removeEntry(votes, userId, (v) => v.clientId)
  return replaceEntry(votes, { clientId: userId, selectedOptions: sel }, (v) => v.clientId)
}

export const votesSoFar = (n: number) => `${n} vote${n === 1 ? '' : 's'}`
export const totalVotes = (n: number) => `${n} total vote${n === 1 ? '' : 's'}`

/** The option rows to start editing from: the stored options, or two empty rows. */
export const startRows = (options: readonly string[]) => (options.length > 0 ? [...options] : ['', ''])
export const filledRows = (rows: readonly string[]) => rows.filter((r) => r.trim() !== '')
export const canStart = (rows: readonly string[]) => filledRows(rows).length >= 2
