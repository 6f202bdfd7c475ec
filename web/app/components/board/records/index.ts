// One component per record kind, by kind. A kind without an entry is drawn by PlainRecord.
// Each component takes the props `record`, `selected`, `editing`, `hit` and `query`.
import type { Component } from 'vue'
import type { Kind } from '~/lib/board/schema'
import ContactCard from './ContactCard.vue'
import LabelCard from './LabelCard.vue'
import TextNote from './TextNote.vue'

export const recordComponents: Partial<Record<Kind, Component>> = {
  text: TextNote,
  label: LabelCard,
  contactCard: ContactCard,
}
