// The page reaches the desktop program only through this bridge. The window's shell installs the
// object `__VARDEL_DESKTOP__` before any page script runs; browsers never have it, and that is the
// one test of where the page runs.

export interface DesktopWindow {
  isFullscreen(): Promise<boolean>
  isMaximized(): Promise<boolean>
  onResized(callback: () => void): Promise<() => void>
  minimize(): Promise<void>
  toggleMaximize(): Promise<void>
  close(): Promise<void>
}

export interface ShellInterface {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>
  dialog?: {
    open(options: Record<string, unknown>): Promise<string | string[] | null>
    save(options: Record<string, unknown>): Promise<string | null>
  }
  appVersion?(): Promise<string>
  openUrl?(url: string): Promise<void>
  window?: DesktopWindow
}

export type Platform = 'macos' | 'windows' | 'linux'

function shell(): ShellInterface | null {
  if (typeof window === 'undefined') return null
  const s = (window as unknown as { __VARDEL_DESKTOP__?: ShellInterface }).__VARDEL_DESKTOP__
  return s && typeof s.invoke === 'function' ? s : null
}

function required(): ShellInterface {
  const s = shell()
  if (!s) throw new Error('This needs the desktop app on the host.')
  return s
}

function first(answer: string | string[] | null | undefined): string | null {
  if (Array.isArray(answer)) return answer[0] ?? null
  return answer ?? null
}

export function platformFromUserAgent(ua: string): Platform {
  if (ua.includes('Mac OS X')) return 'macos'
  if (ua.includes('Windows')) return 'windows'
  return 'linux'
}

export const desktopBridge = {
  get isDesktop(): boolean {
    return shell() !== null
  },
  get platform(): Platform | null {
    if (!shell() || typeof navigator === 'undefined') return null
    return platformFromUserAgent(navigator.userAgent)
  },
  async invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    return (await required().invoke(command, args)) as T
  },
  async listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
    return required().listen(event, handler)
  },
  async pickDirectory(title: string): Promise<string | null> {
    const d = required().dialog
    if (!d) return null
    return first(await d.open({ title, directory: true, multiple: false }))
  },
  async pickFile(options: Record<string, unknown>): Promise<string | null> {
    const d = required().dialog
    if (!d) return null
    return first(await d.open({ ...options, directory: false, multiple: false }))
  },
  async saveDialog(options: Record<string, unknown>): Promise<string | null> {
    const d = required().dialog
    return d ? await d.save(options) : null
  },
  async appVersion(): Promise<string> {
    const s = required()
    return s.appVersion ? await s.appVersion() : ''
  },
  async openUrl(url: string): Promise<void> {
    await required().openUrl?.(url)
  },
  currentWindow(): DesktopWindow | null {
    return shell()?.window ?? null
  },
}
