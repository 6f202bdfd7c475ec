// Icon names used across the pages, drawn from an outline set on a 24-unit grid.
import {
  ALargeSmall, Archive, Bold, BookOpen, CalendarCheck, ChartColumn, Check, ClipboardList, Copy, Expand,
  Eye, EyeOff, FileText, Folder, FolderDown, FolderSearch, FolderSymlink, IdCard, Image, Italic, Link,
  List, ListChecks, ListOrdered, Map as MapIcon, Maximize, Minimize, Minus, Pause, Pencil, Play, Plus,
  Redo2, RefreshCw, Rows3, Save, Scissors, Search, Square, StickyNote, Trash2, Undo2, Video, X,
} from 'lucide-vue-next'
import { markRaw, type Component } from 'vue'

const table = {
  note: StickyNote,
  label: ALargeSmall,
  image: Image,
  video: Video,
  folder: Folder,
  folderLink: FolderSymlink,
  poll: ChartColumn,
  todo: ListChecks,
  event: CalendarCheck,
  pinMap: MapIcon,
  contactCard: IdCard,
  signup: ClipboardList,
  document: FileText,
  cabinet: Rows3,
  manual: BookOpen,
  add: Plus,
  increase: Plus,
  close: X,
  check: Check,
  delete: Trash2,
  moveToCaseFile: FolderDown,
  edit: Pencil,
  archive: Archive,
  unarchive: Undo2,
  undo: Undo2,
  redo: Redo2,
  decrease: Minus,
  windowMinimize: Minus,
  refresh: RefreshCw,
  search: Search,
  frameAll: Expand,
  resize: null,
  snip: Scissors,
  locate: FolderSearch,
  connect: Link,
  backup: Save,
  fullScreen: Maximize,
  leaveFullScreen: Minimize,
  follow: Eye,
  unfollow: EyeOff,
  bold: Bold,
  italic: Italic,
  bulletList: List,
  numberedList: ListOrdered,
  play: Play,
  pause: Pause,
  windowMaximize: Square,
  windowRestore: Copy,
} as const

export type IconName = keyof typeof table

export const ICONS: Record<IconName, Component | null> = Object.fromEntries(
  Object.entries(table).map(([k, v]) => [k, v ? markRaw(v) : null]),
) as Record<IconName, Component | null>

export const ICON_NAMES = Object.keys(table) as IconName[]

/** The icon a record kind shows: its own name, except text notes, which show a note. */
export function iconForKind(kind: string): IconName {
  if (kind === 'text') return 'note'
  return (kind in table ? kind : 'note') as IconName
}
