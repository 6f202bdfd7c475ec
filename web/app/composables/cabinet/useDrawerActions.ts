// What a drawer of the cabinet can ask of the page: open its board, recolour, archive or delete
// its case file. The cabinet run provides them once; each drawer takes them, so the banks between
// the two pass nothing along.
import { inject, provide, type InjectionKey } from 'vue'
import type { Folder } from '~/stores/folders'

export interface DrawerActions {
  open(id: string): void
  colour(id: string, colour: string): void
  archive(folder: Folder): void
  delete(id: string): void
}

const KEY: InjectionKey<DrawerActions> = Symbol('drawerActions')
const NONE: DrawerActions = { open() {}, colour() {}, archive() {}, delete() {} }

export const provideDrawerActions = (given: DrawerActions) => provide(KEY, given)
/** The actions of the cabinet around the drawer; outside a cabinet a drawer asks for nothing. */
export const useDrawerActions = (): DrawerActions => inject(KEY, NONE)
