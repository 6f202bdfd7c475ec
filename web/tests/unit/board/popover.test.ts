import { describe, expect, test } from 'vitest'
import { popoverSpot } from '~/lib/board/popover'

const size = { width: 180, height: 70 }
const phone = { width: 412, height: 915 }

describe('a popover beside a point', () => {
  test.each([
    ['below, centred, when nothing is in the way', { x: 200, y: 400 }, [], { x: 110, y: 434 }],
    ['above when a box lies below', { x: 200, y: 400 }, [{ left: 0, top: 440, right: 412, bottom: 480 }], { x: 110, y: 296 }],
    ['above when the window ends below', { x: 200, y: 880 }, [], { x: 110, y: 776 }],
    ['to the right when boxes lie above and below', { x: 100, y: 400 }, [{ left: 0, top: 300, right: 130, bottom: 380 }, { left: 0, top: 420, right: 130, bottom: 500 }], { x: 134, y: 365 }],
    ['kept inside the window at its side', { x: 20, y: 400 }, [], { x: 8, y: 434 }],
  ])('%s', (_, anchor, avoid, want) => {
    expect(popoverSpot(anchor, size, 34, phone, avoid)).toEqual(want)
  })

  test('with no free side it goes below, inside the window', () => {
    const everything = [{ left: 0, top: 0, right: 412, bottom: 915 }]
    expect(popoverSpot({ x: 200, y: 900 }, size, 34, phone, everything)).toEqual({ x: 110, y: 837 })
  })
})
