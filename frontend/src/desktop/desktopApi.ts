// The views' one road to what only the desktop shell can do. Outside the shell getDesktopAPI() is
// null; inside it, members used for optional features answer neutrally instead of throwing.
import { shellPresent } from './bridge'
import type { ResizeDirection } from './shell/protocol'

const PREFIX = '[DesktopAPI]'

export const hasDesktopShell: boolean = shellPresent()
export const isDesktopApp = hasDesktopShell

type Core = typeof import('./shell/core')
type Events = typeof import('./shell/event')
type Dialog = typeof import('./shell/dialog')
type WindowModule = typeof import('./shell/window')

interface ShellModules {
  core: Core
  event: Events
  dialog: Dialog
  window: WindowModule
}

async function loadShellModules(): Promise<ShellModules | null> {
  try {
    const [core, event, dialog, window] = await Promise.all([
      import('./shell/core'),
      import('./shell/event'),
      import('./shell/dialog'),
      import('./shell/window'),
    ])
    return { core, event, dialog, window }
  } catch (error) {
    console.warn(`${PREFIX} Failed to load desktop shell modules:`, error)
    return null
  }
}

// Loaded once, in parallel, when this module loads; a browser never fetches the chunks.
const shellModules: Promise<ShellModules | null> = hasDesktopShell
  ? loadShellModules()
  : Promise.resolve(null)

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message
  return String(error)
}

function logFailure(member: string, error: unknown): void {
  console.error(`${PREFIX} ${member} failed:`, error)
}

const noop = () => {}

export interface ClipboardReply {
  success: boolean
  error?: string | null
}

export type SvpFilterChangedEvent = Record<string, unknown>
export type SvpPausedEvent = Record<string, unknown> | boolean

export const desktopShellAPI = {
  async addDirectory(): Promise<string | null> {
    const m = await shellModules
    if (!m) return null
    if (navigator.userAgent.includes('Android')) {
      try {
        const reply = await m.core.invoke<{ directory?: string | null } | null>(
          'android_pick_media_directory',
        )
        return reply?.directory ?? null
      } catch (error) {
        if (typeof error === 'string') throw new Error(error)
        throw error
      }
    }
    try {
      const chosen = await m.dialog.open({
        directory: true,
        multiple: false,
        title: 'Select folder to watch',
      })
      if (Array.isArray(chosen)) return chosen[0] ?? null
      return chosen
    } catch (error) {
      logFailure('addDirectory', error)
      return null
    }
  },

  async restartBackend(): Promise<{ success: boolean; error?: string }> {
    const m = await shellModules
    if (!m) return { success: false }
    try {
      await m.core.invoke('backend_restart')
      return { success: true }
    } catch (error) {
      logFailure('restartBackend', error)
      return { success: false, error: messageOf(error) }
    }
  },

  async getVersion(): Promise<string | null> {
    const m = await shellModules
    if (!m) return null
    try {
      return await m.core.invoke<string>('get_app_version')
    } catch (error) {
      logFailure('getVersion', error)
      return null
    }
  },

  // The desktop build has no self-updater: these keep the views' calls harmless.
  onUpdaterStatus(_callback: (status: unknown) => void): () => void {
    return noop
  },
  async downloadUpdate(): Promise<null> {
    return null
  },
  async installUpdate(): Promise<null> {
    return null
  },

  async startResizeDragging(direction: ResizeDirection): Promise<void> {
    const m = await shellModules
    if (!m) return
    try {
      await m.window.getCurrentWindow().startResizeDragging(direction)
    } catch (error) {
      logFailure('startResizeDragging', error)
    }
  },

  async startDragging(): Promise<void> {
    const m = await shellModules
    if (!m) return
    try {
      await m.window.getCurrentWindow().startDragging()
    } catch (error) {
      logFailure('startDragging', error)
    }
  },

  async onWindowResized(callback: (size: { width: number; height: number }) => void): Promise<() => void> {
    const m = await shellModules
    if (!m) return noop
    try {
      return await m.window.getCurrentWindow().onResized(callback)
    } catch (error) {
      logFailure('onWindowResized', error)
      return noop
    }
  },

  async minimizeWindow(): Promise<void> {
    const m = await shellModules
    if (!m) return
    try {
      await m.window.getCurrentWindow().minimize()
    } catch (error) {
      logFailure('minimizeWindow', error)
    }
  },

  async maximizeWindow(): Promise<boolean> {
    const m = await shellModules
    if (!m) return false
    try {
      const win = m.window.getCurrentWindow()
      if (await win.isMaximized()) {
        await win.unmaximize()
        return false
      }
      await win.maximize()
      return true
    } catch (error) {
      logFailure('maximizeWindow', error)
      return false
    }
  },

  async closeWindow(): Promise<void> {
    const m = await shellModules
    if (!m) return
    try {
      await m.window.getCurrentWindow().close()
    } catch (error) {
      logFailure('closeWindow', error)
    }
  },

  async isMaximized(): Promise<boolean> {
    const m = await shellModules
    if (!m) return false
    try {
      return await m.window.getCurrentWindow().isMaximized()
    } catch (error) {
      logFailure('isMaximized', error)
      return false
    }
  },

  async quitApp(): Promise<void> {
    const m = await shellModules
    if (!m) return
    try {
      await m.core.invoke('quit_app')
    } catch (error) {
      logFailure('quitApp', error)
    }
  },

  async copyImageToClipboard(imageUrl: string): Promise<ClipboardReply> {
    const m = await shellModules
    if (!m) return { success: false, error: 'The desktop shell is not available' }
    try {
      return await m.core.invoke<ClipboardReply>('copy_image_to_clipboard', { imageUrl })
    } catch (error) {
      logFailure('copyImageToClipboard', error)
      return { success: false, error: messageOf(error) }
    }
  },

  async acquireSvpVideoHostEpoch(): Promise<number | null> {
    const m = await shellModules
    if (!m) return null
    return m.core.invoke<number>('acquire_svp_video_host_epoch')
  },

  async updateSvpManagerPlayback(update: unknown): Promise<void> {
    const m = await shellModules
    if (!m) return
    await m.core.invoke('update_svp_manager_playback', { update })
  },

  async configureLocalVideoResolution(update: unknown): Promise<unknown> {
    const m = await shellModules
    if (!m) throw new Error('Native video resolution bridge is unavailable')
    return m.core.invoke('configure_local_video_resolution', { update })
  },

  async verifyLocalVideoResolution(update: unknown): Promise<unknown> {
    const m = await shellModules
    if (!m) throw new Error('Native video geometry is not ready; runtime bridge is unavailable')
    return m.core.invoke('verify_local_video_resolution', { update })
  },

  async subscribeToSvpManager(handlers: {
    onFilterChanged?: (event: SvpFilterChangedEvent) => void
    onPaused?: (event: SvpPausedEvent) => void
  }): Promise<() => void> {
    const m = await shellModules
    if (!m) return noop
    const stops: Array<() => void> = []
    if (handlers.onFilterChanged) {
      const cb = handlers.onFilterChanged
      stops.push(await m.event.listen<SvpFilterChangedEvent>('svp-manager-filter-changed', (e) => cb(e.payload)))
    }
    if (handlers.onPaused) {
      const cb = handlers.onPaused
      stops.push(await m.event.listen<SvpPausedEvent>('svp-manager-set-paused', (e) => cb(e.payload)))
    }
    return () => stops.forEach((stop) => stop())
  },
}

export type DesktopShellAPI = typeof desktopShellAPI

export function getDesktopAPI(): DesktopShellAPI | null {
  return hasDesktopShell ? desktopShellAPI : null
}

export const nativeVideoAPI = {
  async subscribe(handlers: {
    onSnapshot?: (payload: unknown) => void
    onEvent?: (payload: unknown) => void
    onError?: (payload: unknown) => void
    onExit?: (payload: unknown) => void
  }): Promise<() => void> {
    const m = await shellModules
    if (!m) return noop
    const pairs: Array<[string, ((payload: unknown) => void) | undefined]> = [
      ['native-video-snapshot', handlers.onSnapshot],
      ['native-video-event', handlers.onEvent],
      ['native-video-runtime-error', handlers.onError],
      ['native-video-runtime-exited', handlers.onExit],
    ]
    const stops: Array<() => void> = []
    for (const [name, cb] of pairs) {
      if (cb) stops.push(await m.event.listen(name, (e) => cb(e.payload)))
    }
    return () => stops.forEach((stop) => stop())
  },
}

export const videoControlAPI = {
  async subscribeToEvents(callback: (payload: unknown) => void): Promise<() => void> {
    try {
      const m = await shellModules
      if (!m) return noop
      return await m.event.listen('video_event', (e) => callback(e.payload))
    } catch (error) {
      console.error('[VideoAPI] subscribeToEvents failed:', error)
      return noop
    }
  },
}
