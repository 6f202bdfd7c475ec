// What an inline text field keeps when it closes.

export interface KeepRules {
  trim?: boolean
  fallback?: string
  maxLength?: number
}

/** The text to write for `typed` over the stored `stored`, or null when nothing changes. */
export function keptText(typed: string, stored: string, rules: KeepRules = {}): string | null {
  let text = rules.trim ? typed.trim() : typed
  if (rules.maxLength !== undefined && text.length > rules.maxLength) text = text.slice(0, rules.maxLength)
  if (text === '' && rules.fallback) text = rules.fallback
  return text === stored ? null : text
}
