// Which server each entry of the page's history was made on. It is kept in the entry's own state,
// so it lasts exactly as long as the entry, over reloads too: an address names one server's tags,
// folders, libraries and collections, and reached again after a switch (Back, Forward) it must not
// apply them to another server.
import { LOCAL_SERVER_ID } from '../api/serverManager'
import { LOCAL_KEY, readText } from '../lib/storage'

const FIELD = 'brindleServer'

/** The server whose library the page shows ('' while none is chosen). */
export function shownServerId(): string {
  return readText(LOCAL_KEY.shownServer) ?? LOCAL_SERVER_ID
}

// The state of the browser's current entry when it is the router's entry of `key` (null: an entry
// without state); undefined when the two differ, as for a moment during a navigation.
function currentEntry(key: string): Record<string, unknown> | null | undefined {
  const state: unknown = window.history.state
  const record = typeof state === 'object' && state !== null ? (state as Record<string, unknown>) : null
  const entryKey = typeof record?.key === 'string' ? record.key : 'default'
  return entryKey === key ? record : undefined
}

/** The server the router's entry `key` was made on, when it is the current entry and says so. */
export function entryServer(key: string): string | undefined {
  const server = currentEntry(key)?.[FIELD]
  return typeof server === 'string' ? server : undefined
}

/** Records `server` with the router's entry `key`, when that is the current entry. */
export function markEntryServer(key: string, server: string): void {
  const entry = currentEntry(key)
  if (entry === undefined || entry?.[FIELD] === server) return
  window.history.replaceState({ ...(entry ?? {}), [FIELD]: server }, '')
}
