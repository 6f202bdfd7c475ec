// The live gesture of the board surface, shared by the pointer handlers, the moves and edge
// scrolling. One gesture at a time; a second finger replaces it with a pinch.
import type { Velocity } from '~/lib/board/camera'

export type Point = { x: number; y: number }

export type Gesture =
  | { kind: 'pan'; id: number; touch: boolean; sx: number; sy: number; lastX: number; lastY: number; lastT: number; v: Velocity; moved: boolean; tapClears: boolean; placing: boolean; longPress: number | null; menuOpened: boolean }
  | { kind: 'drag'; id: number; touch: boolean; pressed: string; sx: number; sy: number; starts: Map<string, Point>; started: boolean; longPress: number | null; before: string[] }
  | { kind: 'armFlat'; id: number; touch: boolean; target: string; sx: number; sy: number }
  | { kind: 'pinTap'; id: number; touch: true; map: string; pin: string | null; onTitle: boolean; sx: number; sy: number }
  | { kind: 'resize'; id: number; touch: boolean; target: string; sx: number; sy: number; w: number; h: number; started: boolean; aspect: number }
  | { kind: 'marquee'; id: number; bx: number; by: number }
  | { kind: 'pinDrag'; id: number; sx: number; sy: number }
  | { kind: 'pinch'; ids: [number, number]; dist: number; zoom: number; board: Point }

export interface GestureState {
  current: Gesture | null
  /** Touches down on the surface, in surface pixels. */
  touches: Map<number, Point>
  /** The last pointer position over the surface, for edge scrolling. */
  lastPointer: Point | null
}

export const gestureState = (): GestureState => ({ current: null, touches: new Map(), lastPointer: null })

/** Gestures under which the board scrolls when the pointer nears an edge. */
export const scrollsAtEdges = (g: Gesture | null): boolean => !!g && (g.kind === 'drag' || g.kind === 'resize' || g.kind === 'marquee')
