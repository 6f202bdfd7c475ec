// Where a small popover of the board goes beside a point of the screen: below, above, right or
// left of it, kept inside the window, on the first side where it covers none of the given boxes.

export interface Rect {
  left: number
  top: number
  right: number
  bottom: number
}
type Point = { x: number; y: number }

const MARGIN = 8

const meets = (a: Rect, b: Rect) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0

/**
 * The top-left corner of a popover of `size` beside `anchor`, `gap` pixels off it, inside a window
 * of `bounds`; the first side on which it meets none of `avoid`, else below.
 */
export function popoverSpot(anchor: Point, size: { width: number; height: number }, gap: number, bounds: { width: number; height: number }, avoid: readonly Rect[]): Point {
  const clampX = (x: number) => Math.max(MARGIN, Math.min(x, bounds.width - size.width - MARGIN))
  const clampY = (y: number) => Math.max(MARGIN, Math.min(y, bounds.height - size.height - MARGIN))
  const sides: Point[] = [
    { x: clampX(anchor.x - size.width / 2), y: anchor.y + gap },
    { x: clampX(anchor.x - size.width / 2), y: anchor.y - gap - size.height },
    { x: anchor.x + gap, y: clampY(anchor.y - size.height / 2) },
    { x: anchor.x - gap - size.width, y: clampY(anchor.y - size.height / 2) },
  ]
  const inside = (p: Point) => p.x >= MARGIN && p.y >= MARGIN && p.x + size.width <= bounds.width - MARGIN && p.y + size.height <= bounds.height - MARGIN
  const rect = (p: Point): Rect => ({ left: p.x, top: p.y, right: p.x + size.width, bottom: p.y + size.height })
  const free = sides.find((p) => inside(p) && !avoid.some((r) => meets(rect(p), r)))
  return free ?? { x: sides[0]!.x, y: clampY(sides[0]!.y) }
}
