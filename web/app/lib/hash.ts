// Looks that every device must agree on (default shades, calendar prints, scatter) are derived
// from ids with these hashes rather than stored, so they must give bit-identical results in
// every browser: all arithmetic stays in 32-bit unsigned space via Math.imul and >>> 0.

/** 32-bit FNV-1a over the UTF-16 code units of `text`, from the usual offset basis or another. */
export function fnv1a(text: string, basis = 2166136261): number {
  let h = basis >>> 0
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i)
    h = Math.imul(h, 16777619)
  }
  return h >>> 0
}

/** The Mulberry32 generator: each call gives the next value in [0, 1). */
export function mulberry32(seed: number): () => number {
  let s = seed >>> 0
  return () => {
    s = (s + 1831565813) >>> 0
    let t = Math.imul(s ^ (s >>> 15), 1 | s)
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}

/** A stable value in [0, 1) for (seed, index), without keeping generator state. */
export function hashUnit(seed: number, index: number): number {
  let n = (seed ^ Math.imul(index + 1, 2654435769)) >>> 0
  n = Math.imul(n ^ (n >>> 15), 2246822507)
  n = Math.imul(n ^ (n >>> 13), 3266489909)
  return ((n ^ (n >>> 16)) >>> 0) / 4294967296
}
