// Which host the page runs in. Evaluated afresh on every call.
import { shellPresent } from '../desktop/bridge'

function userAgent(): string {
  return typeof navigator === 'undefined' ? '' : navigator.userAgent
}

export function isShellApp(): boolean {
  return shellPresent()
}

export function isMobileApp(): boolean {
  return shellPresent() && /android|iphone|ipad|ipod/i.test(userAgent())
}

export function isWindowsOrMacDesktopApp(): boolean {
  return shellPresent() && !isMobileApp() && /windows|macintosh|mac os x/i.test(userAgent())
}

export function isLinuxDesktopApp(): boolean {
  return shellPresent() && !isMobileApp() && /linux/i.test(userAgent())
}
