/** The one line a person reads for a failure. */
export function errorText(failure: unknown, fallback?: string): string {
  if (typeof failure === 'string' && failure.trim() !== '') return failure
  if (failure instanceof Error && failure.message) return failure.message
  if (failure && typeof failure === 'object') {
    const o = failure as { message?: unknown; error?: unknown }
    if (typeof o.message === 'string' && o.message.trim() !== '') return o.message
    if (typeof o.error === 'string' && o.error.trim() !== '') return o.error
  }
  return fallback ?? String(failure)
}

export const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms))

/**
 * Runs `operation` up to `attempts` times, pausing `pauseMs` after every non-fatal failure (the
 * last one included, so the caller's pace stays even). A fatal failure is passed on unchanged.
 */
export async function withRetries<T>(
  operation: () => Promise<T>,
  attempts: number,
  pauseMs: number,
  fallback: string,
  isFatal: (e: unknown) => boolean = () => false,
): Promise<T> {
  let last: unknown = undefined
  for (let i = 0; i < attempts; i++) {
    try {
      return await operation()
    } catch (e) {
      if (isFatal(e)) throw e
      last = e
      await sleep(pauseMs)
    }
  }
  throw new Error(errorText(last, fallback))
}
