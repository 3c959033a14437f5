// Events the page's modules send each other on `window`. Listeners added by views are removed when
// the view unmounts, so an event sent while nobody listens has no effect.

export const PAGE_EVENT = {
  openFile: 'tessara-open-file',
  settingsChanged: 'tessara-settings-changed',
  addonsChanged: 'tessara-addons-changed',
  curationGoalChanged: 'tessara-curation-goal-changed',
  serverAddressesUpdated: 'bhz-server-addresses-updated',
  serverChanging: 'brindle-create-server-changing',
  serverChanged: 'brindle-create-server-changed',
  createBackendChanged: 'brindle-create-backend-changed',
  createImported: 'brindle-create-imported',
  createDirectoryCreated: 'brindle-create-directory-created',
  createLoadWorkflow: 'brindle-create-load-workflow',
  createOpen: 'brindle-create-open',
} as const

export type PageEventName = (typeof PAGE_EVENT)[keyof typeof PAGE_EVENT]

// Window events sent by the desktop process through the shell (received with the bridge's listen).
export const SHELL_EVENT_NAME = {
  directFileOpenRequested: 'direct-file-open-requested',
  createFileDrop: 'brindle-create-file-drop',
  svpFilterChanged: 'svp-manager-filter-changed',
  svpSetPaused: 'svp-manager-set-paused',
} as const

/** Dispatches synchronously; a detail makes it a CustomEvent, none a plain Event. */
export function dispatchPageEvent(name: PageEventName, detail?: unknown): void {
  const event = detail === undefined ? new Event(name) : new CustomEvent(name, { detail })
  window.dispatchEvent(event)
}

/** Adds a listener; returns the function that removes it. */
export function onPageEvent<T = unknown>(
  name: PageEventName,
  handler: (detail: T | undefined, event: Event) => void,
): () => void {
  const listener = (event: Event) => handler((event as CustomEvent<T>).detail ?? undefined, event)
  window.addEventListener(name, listener)
  return () => window.removeEventListener(name, listener)
}
