import { fnv1a } from './hash'

export interface WallShade {
  id: string
  name: string
  swatch: string
  base: string
  wallTop: string
  wall: string
  wallFoot: string
  floorTop: string
  floor: string
  skirting: string
  vignette: string
}

export const WALL_SHADES: readonly WallShade[] = [
  { id: 'verdigris', name: 'Verdigris', swatch: '#2f5047', base: '#2c4a40', wallTop: '#3b6257', wall: '#2f5047', wallFoot: '#223b33', floorTop: '#1f322c', floor: '#18241f', skirting: '#3a4a42', vignette: 'rgba(4, 12, 9, 0.45)' },
  { id: 'ledger', name: 'Ledger blue', swatch: '#2f4553', base: '#2c404c', wallTop: '#3b5666', wall: '#2f4553', wallFoot: '#22323c', floorTop: '#1f2b33', floor: '#182026', skirting: '#3a464d', vignette: 'rgba(4, 9, 12, 0.45)' },
  { id: 'oxblood', name: 'Oxblood', swatch: '#4f3038', base: '#492c33', wallTop: '#623f4a', wall: '#4f3038', wallFoot: '#3a2229', floorTop: '#311f25', floor: '#241719', skirting: '#4a383e', vignette: 'rgba(12, 4, 6, 0.45)' },
  { id: 'tobacco', name: 'Tobacco', swatch: '#4f4230', base: '#493d2c', wallTop: '#625340', wall: '#4f4230', wallFoot: '#3a3122', floorTop: '#31291f', floor: '#241f17', skirting: '#4a4337', vignette: 'rgba(12, 9, 4, 0.45)' },
  { id: 'plum', name: 'Plum', swatch: '#3e3050', base: '#392c49', wallTop: '#4e3f63', wall: '#3e3050', wallFoot: '#2c223a', floorTop: '#251f31', floor: '#1b1724', skirting: '#3f3a4a', vignette: 'rgba(8, 4, 12, 0.45)' },
]

export const EVENT_INKS = {
  gathering: '#4b7652',
  workshop: '#3d5b82',
  meeting: '#4a4358',
  deadline: '#8a5a1e',
} as const

export function defaultShade(officeId: string): WallShade {
  return WALL_SHADES[fnv1a(officeId) % WALL_SHADES.length]!
}

/** The office's chosen shade when it is one of ours, else its default by id. */
export function shadeFor(officeId: string | null | undefined, officeShade: string | null | undefined): WallShade {
  return WALL_SHADES.find((s) => s.id === officeShade) ?? defaultShade(officeId ?? '')
}

/** The room's CSS variables for a shade. */
export function roomStyle(shade: WallShade): Record<string, string> {
  return {
    '--room-base': shade.base,
    '--room-wall-top': shade.wallTop,
    '--room-wall': shade.wall,
    '--room-wall-foot': shade.wallFoot,
    '--room-floor-top': shade.floorTop,
    '--room-floor': shade.floor,
    '--room-skirting': shade.skirting,
    '--room-vignette': shade.vignette,
  }
}
