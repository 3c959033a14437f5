// Shell script module: the current window.
import { invoke, listen } from '../bridge'
import { SHELL_OP, SHELL_WINDOW_EVENT, type ResizeDirection } from './protocol'

export interface PhysicalSize {
  width: number
  height: number
}

export interface ShellWindow {
  minimize(): Promise<void>
  maximize(): Promise<void>
  unmaximize(): Promise<void>
  isMaximized(): Promise<boolean>
  close(): Promise<void>
  startDragging(): Promise<void>
  startResizeDragging(direction: ResizeDirection): Promise<void>
  onResized(handler: (size: PhysicalSize) => void): Promise<() => void>
  onFocusChanged(handler: (focused: boolean) => void): Promise<() => void>
}

const currentWindow: ShellWindow = {
  minimize: () => invoke<void>(SHELL_OP.windowMinimize),
  maximize: () => invoke<void>(SHELL_OP.windowMaximize),
  unmaximize: () => invoke<void>(SHELL_OP.windowUnmaximize),
  isMaximized: async () => (await invoke<boolean>(SHELL_OP.windowIsMaximized)) === true,
  close: () => invoke<void>(SHELL_OP.windowClose),
  startDragging: () => invoke<void>(SHELL_OP.windowStartDragging),
  startResizeDragging: (direction) => invoke<void>(SHELL_OP.windowStartResizeDragging, { direction }),
  onResized: async (handler) =>
    listen<PhysicalSize>(SHELL_WINDOW_EVENT.resized, (e) => handler(e.payload)),
  onFocusChanged: async (handler) =>
    listen<boolean>(SHELL_WINDOW_EVENT.focusChanged, (e) => handler(e.payload === true)),
}

export function getCurrentWindow(): ShellWindow {
  return currentWindow
}
