// One component per record kind, by kind: the type holds every kind, so a new kind without its
// drawing does not compile.
// Each component takes the props `record`, `selected`, `editing`, `hit` and `query`.
import type { Component } from 'vue'
import type { Kind } from '~/lib/board/schema'
import ContactCard from './ContactCard.vue'
import DocumentCard from './DocumentCard.vue'
import EventCard from './EventCard.vue'
import FolderCard from './FolderCard.vue'
import ImageCard from './ImageCard.vue'
import LabelCard from './LabelCard.vue'
import PinMapCard from './PinMapCard.vue'
import Poll from './Poll.vue'
import SignupSheet from './SignupSheet.vue'
import TextNote from './TextNote.vue'
import TodoList from './TodoList.vue'
import VideoCard from './VideoCard.vue'

export const recordComponents: Readonly<Record<Kind, Component>> = {
  text: TextNote,
  label: LabelCard,
  contactCard: ContactCard,
  image: ImageCard,
  document: DocumentCard,
  pinMap: PinMapCard,
  video: VideoCard,
  folder: FolderCard,
  folderLink: FolderCard,
  poll: Poll,
  todo: TodoList,
  signup: SignupSheet,
  event: EventCard,
}
