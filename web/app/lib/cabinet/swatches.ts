/** The colours a case file can take in the cabinet, in the order offered. */
export const CASE_FILE_SWATCHES = [
  { name: 'Sage', value: '#c5d4be' },
  { name: 'Blush', value: '#dcc4c4' },
  { name: 'Cream', value: '#ddd8c8' },
  { name: 'Periwinkle', value: '#c4ccd8' },
] as const

/** Colours compare as written by different devices: case and blanks aside. */
export const sameColour = (a: string, b: string) => a.trim().toLowerCase() === b.trim().toLowerCase()
