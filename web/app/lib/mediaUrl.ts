// Shared by every picture the pages show from a document (board media and the index's photographs).

/**
 * The page-side rule for a picture's address: only the host's media, `data:` and `blob:` reach an
 * `<img>`, since any device can write a card's `photoPath`. The index's pictures carry "?v=2" so
 * a browser drops renditions it cached before they were regenerated. `base` prefixes host paths
 * (the host's address in the desktop window, empty in a browser).
 */
export function mediaSrc(path: string, base = ''): string | null {
  if (!path) return null
  if (path.startsWith('data:') || path.startsWith('blob:')) return path
  if (!path.startsWith('/media/')) return null
  const withVersion = path.startsWith('/media/index/') ? path + (path.includes('?') ? '&' : '?') + 'v=2' : path
  return base + withVersion
}
