// Names of the shell operations the page calls through the bridge (bridge.ts), besides the IPC
// commands of the desktop process. The shell serves them for the window "main" only.
export const SHELL_OP = {
  windowMinimize: 'shell:window.minimize',
  windowMaximize: 'shell:window.maximize',
  windowUnmaximize: 'shell:window.unmaximize',
  windowIsMaximized: 'shell:window.is_maximized', // reply: boolean
  windowClose: 'shell:window.close',
  windowStartDragging: 'shell:window.start_dragging',
  windowStartResizeDragging: 'shell:window.start_resize_dragging', // args {direction}
  dialogOpen: 'shell:dialog.open', // args {directory, multiple, title}; reply: path, list of paths or null
  openerOpen: 'shell:opener.open', // args {target}: an http(s) address or a local path
  // args {url, method, headers, body, timeoutMs}; http and https only; reply {status, body} (body as text)
  httpFetch: 'shell:http.fetch',
  // Start with the desktop session (an autostart entry that runs the program without arguments).
  autostartEnable: 'shell:autostart.enable',
  autostartDisable: 'shell:autostart.disable',
  autostartIsEnabled: 'shell:autostart.is_enabled', // reply: boolean
} as const

// Window events the shell sends about its own window (payloads in parentheses).
export const SHELL_WINDOW_EVENT = {
  resized: 'shell:window.resized', // ({width, height} in physical pixels)
  focusChanged: 'shell:window.focus-changed', // (boolean: focused)
} as const

export type ResizeDirection =
  | 'East'
  | 'North'
  | 'NorthEast'
  | 'NorthWest'
  | 'South'
  | 'SouthEast'
  | 'SouthWest'
  | 'West'

// Marks the elements of the page's own title bar that move the window when pressed and dragged.
// The page starts the move itself (windowStartDragging) on a primary-button press on such an element.
export const DRAG_REGION_ATTRIBUTE = 'data-brindlehub-drag-region'
