// A sign-up sheet's rules: who is seated and who waits, signing a line, and the form that edits
// the slots (its rows, its keys and what posting it writes). Claims are separate entries, so two
// people taking the last line at once both keep theirs; the earlier one sits, on every device.
import type { Identity } from '../identity'
import { isPlaceholderName } from '../identity'
import { clampPlaces, PLACES_MAX, PLACES_MIN, type BoardObject, type Claim, type Slot } from './schema'
import { byCreation, counted } from './entries'

export const JOB_MAX = 40
export const WHEN_MAX = 24
export const NAME_MAX = 40
export const SHEET_DEFAULT_HEADING = 'Sign-up sheet'

export interface SeatedSlot {
  slot: Slot
  seated: Claim[]
  reserves: Claim[]
  open: number
}

const byTime = (a: Claim, b: Claim) => a.at - b.at || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0)

/** Slots in creation order, each with its first `places` claims seated and the rest in reserve. */
export function seatSheet(slots: readonly Slot[], claims: readonly Claim[]): SeatedSlot[] {
  return byCreation(slots).map((slot) => {
    const mine = claims.filter((c) => c.slotId === slot.id).sort(byTime)
    const seated = mine.slice(0, slot.places)
    return { slot, seated, reserves: mine.slice(slot.places), open: slot.places - seated.length }
  })
}

export const sheetOf = (o: BoardObject) => seatSheet((o.slots as Slot[]) ?? [], (o.claims as Claim[]) ?? [])

const fold = (name: string) => name.trim().toLocaleLowerCase()
export const sameName = (a: string, b: string) => fold(a) === fold(b)

/** Whether a seated or waiting claim of the slot carries this name. */
export const nameOnSlot = (s: SeatedSlot, name: string) =>
  fold(name) !== '' && [...s.seated, ...s.reserves].some((c) => sameName(c.name, name))

/** This device's own name when it is one worth writing on a sheet. */
const ownName = (identity: Pick<Identity, 'userName'> | null) =>
  identity && !isPlaceholderName(identity.userName) ? identity.userName : ''

/** The first open line while nobody here is signing it. */
export function openLineText(s: SeatedSlot, identity: Pick<Identity, 'userName'> | null): string {
  const name = ownName(identity)
  return name && nameOnSlot(s, name) ? 'add a name' : 'sign here'
}

/** The signing field as it opens: prefilled with this device's name unless it is already there. */
export function signingField(s: SeatedSlot, identity: Pick<Identity, 'userName'> | null) {
  const name = ownName(identity)
  const already = name !== '' && nameOnSlot(s, name)
  return { value: already ? '' : name, placeholder: already ? 'Another name' : 'Your name' }
}

export type SignOutcome = { kind: 'refused' } | { kind: 'end' } | { kind: 'sign'; name: string }

/** Enter in the signing field. */
export function signOnEnter(s: SeatedSlot, typed: string): SignOutcome {
  const name = typed.trim().slice(0, NAME_MAX)
  if (name === '') return { kind: 'end' }
  if (nameOnSlot(s, name)) return { kind: 'refused' }
  return { kind: 'sign', name }
}

/** Leaving the signing field: signs only a new name that is not the untouched prefill. */
export function signOnLeave(s: SeatedSlot, typed: string, prefilled: string): SignOutcome {
  const name = typed.trim().slice(0, NAME_MAX)
  if (name === '' || name === prefilled.trim() || nameOnSlot(s, name)) return { kind: 'end' }
  return { kind: 'sign', name }
}

/** The claim a signature writes, linked to an index card when the name is known there. */
export function makeClaim(
  slotId: string,
  name: string,
  identity: Pick<Identity, 'userId' | 'userName' | 'contactId'> | null,
  cards: ReadonlyArray<{ id: string; name: string }>,
  id: string,
  now: number,
): Claim {
  const claim: Claim = { id, slotId, name, at: now, by: identity?.userId ?? '' }
  const contactId =
    identity?.contactId && name === identity.userName
      ? identity.contactId
      : cards.find((c) => c.name.trim() !== '' && sameName(c.name, name))?.id
  if (contactId) claim.contactId = contactId
  return claim
}

export function slotCount(s: SeatedSlot) {
  return `${s.seated.length}/${s.slot.places}`
}

export function sheetFoot(sheet: readonly SeatedSlot[]): string {
  const taken = sheet.reduce((n, s) => n + s.seated.length, 0)
  const places = sheet.reduce((n, s) => n + s.slot.places, 0)
  return `${taken} of ${places} ${places === 1 ? 'place' : 'places'} taken`
}

// ---------------------------------------------------------------------------------------------
// The form

export interface SignupRow {
  id: string
  label: string
  when: string
  places: number
  struck: boolean
  isNew: boolean
}

export const newRow = (id: string): SignupRow => ({ id, label: '', when: '', places: 1, struck: false, isNew: true })

/** The rows the form opens with: the sheet's slots, or one new row. */
export function startRows(o: BoardObject, newId: () => string): SignupRow[] {
  const slots = byCreation((o.slots as Slot[]) ?? [])
  if (slots.length === 0) return [newRow(newId())]
  return slots.map((s) => ({ id: s.id, label: s.label, when: s.when, places: s.places, struck: false, isNew: false }))
}

export const stepPlaces = (places: number, by: number) => Math.min(PLACES_MAX, Math.max(PLACES_MIN, Math.round(places) + by))

export function struckNote(claimCount: number): string {
  return claimCount === 0 ? 'struck' : `struck with ${counted(claimCount, 'name')}`
}

export const rowButtonTitle = (r: SignupRow) =>
  r.isNew ? 'Remove the slot' : r.struck ? 'Keep the slot' : 'Strike the slot. Post the sheet to remove it.'

/** Posting needs one row that stays: not struck, and not a new row without a job. */
export const canPostSheet = (rows: readonly SignupRow[]) =>
  rows.some((r) => !r.struck && !(r.isNew && r.label.trim() === ''))

/**
 * The one change posting makes: struck slots go with their claims, posted rows take the fields
 * changed since the form opened, new rows with a job become slots that keep the form's order,
 * and the heading is written when it changed.
 */
export function postSheet(
  o: BoardObject,
  form: { heading: string; rows: readonly SignupRow[] },
  start: { heading: string; rows: readonly SignupRow[] },
  now: number,
): Record<string, unknown> {
  const current = (o.slots as Slot[]) ?? []
  const claims = (o.claims as Claim[]) ?? []
  const struck = new Set(form.rows.filter((r) => r.struck && !r.isNew).map((r) => r.id))
  const before = new Map(start.rows.map((r) => [r.id, r]))
  const rows = new Map(form.rows.map((r) => [r.id, r]))
  const slots: Slot[] = []
  for (const slot of current) {
    if (struck.has(slot.id)) continue
    const row = rows.get(slot.id)
    const was = before.get(slot.id)
    if (!row || !was || row.isNew) {
      slots.push(slot)
      continue
    }
    const next = { ...slot }
    const job = row.label.trim().slice(0, JOB_MAX)
    if (row.label !== was.label && job !== '') next.label = job
    if (row.when !== was.when) next.when = row.when.trim().slice(0, WHEN_MAX)
    if (row.places !== was.places) next.places = clampPlaces(row.places)
    slots.push(next)
  }
  let position = 0
  for (const row of form.rows) {
    if (!row.isNew || row.struck) continue
    const job = row.label.trim().slice(0, JOB_MAX)
    if (job === '') continue
    slots.push({
      id: row.id,
      label: job,
      when: row.when.trim().slice(0, WHEN_MAX),
      places: clampPlaces(row.places),
      createdAt: now + position++,
    })
  }
  const changes: Record<string, unknown> = { slots }
  if (form.heading !== start.heading) changes.heading = form.heading.trim()
  const kept = claims.filter((c) => !struck.has(c.slotId))
  if (kept.length !== claims.length) changes.claims = kept
  return changes
}

// ---------------------------------------------------------------------------------------------
// Keys in the form

export type FormField = { field: 'heading' } | { field: 'job' | 'when' | 'places'; row: number }
export type FormAction =
  | { act: 'focus'; field: FormField }
  | { act: 'addRow' }
  | { act: 'post' }
  | { act: 'cancel' }
  | { act: 'none' }

/** What a key does in the form; "addRow" means add a row and put the focus on its job. */
export function formKey(
  at: FormField,
  key: { key: string; ctrl: boolean },
  rows: readonly SignupRow[],
  hasSlots: boolean,
): FormAction {
  if (key.key === 'Escape') return hasSlots ? { act: 'cancel' } : { act: 'none' }
  if (key.key !== 'Enter') return { act: 'none' }
  if (key.ctrl) return { act: 'post' }
  if (at.field === 'heading') return rows.length > 0 ? { act: 'focus', field: { field: 'job', row: 0 } } : { act: 'addRow' }
  const row = rows[at.row]
  if (at.field === 'job') {
    const last = at.row === rows.length - 1
    if (row && row.isNew && last && row.label.trim() === '') return { act: 'post' }
    return { act: 'focus', field: { field: 'when', row: at.row } }
  }
  if (at.field === 'when') return { act: 'focus', field: { field: 'places', row: at.row } }
  return at.row + 1 < rows.length ? { act: 'focus', field: { field: 'job', row: at.row + 1 } } : { act: 'addRow' }
}
