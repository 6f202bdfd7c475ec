// The starter poster's drawn code: a 21 x 21 square that looks like a scannable code without
// being one (it leads nowhere). Its cells come from a fixed sequence so every device prints it
// alike; the sheet's lettering and drawings are the component's.

export const CODE_SIZE = 21
const FINDER = 7
/** a finder with its light margin */
const CORNER = 8

export interface CodeCell {
  col: number
  row: number
}

export interface PosterCode {
  size: number
  /** the three corner squares: their top-left cells */
  finders: CodeCell[]
  /** the dark cells of a finder, relative to its corner: the 7 x 7 ring and the 3 x 3 centre */
  finderCells: CodeCell[]
  /** the dark cells outside the corners */
  cells: CodeCell[]
}

function inCorner(col: number, row: number): boolean {
  const near = (v: number) => v < CORNER
  const far = (v: number) => v >= CODE_SIZE - CORNER
  return (near(col) && near(row)) || (far(col) && near(row)) || (near(col) && far(row))
}

export function finderCells(): CodeCell[] {
  const out: CodeCell[] = []
  for (let col = 0; col < FINDER; col++)
    for (let row = 0; row < FINDER; row++) {
      const ring = col === 0 || row === 0 || col === FINDER - 1 || row === FINDER - 1
      const centre = col >= 2 && col <= 4 && row >= 2 && row <= 4
      if (ring || centre) out.push({ col, row })
    }
  return out
}

/**
 * The sequence x = (x * 1103515245 + 12345) mod 2^32 from 7, advanced once for each cell outside
 * the corners (columns from the left, each from the top) and then tested: the cell is dark when
 * x / 2^32 is above 0.52.
 */
export function codeCells(): CodeCell[] {
  const out: CodeCell[] = []
  let x = BigInt(7)
  for (let col = 0; col < CODE_SIZE; col++)
    for (let row = 0; row < CODE_SIZE; row++) {
      if (inCorner(col, row)) continue
      x = (x * BigInt(1103515245) + BigInt(12345)) % BigInt(4294967296)
      if (Number(x) / 4294967296 > 0.52) out.push({ col, row })
    }
  return out
}

export function posterCode(): PosterCode {
  return {
    size: CODE_SIZE,
    finders: [
      { col: 0, row: 0 },
      { col: CODE_SIZE - FINDER, row: 0 },
      { col: 0, row: CODE_SIZE - FINDER },
    ],
    finderCells: finderCells(),
    cells: codeCells(),
  }
}
