// What the page keeps of one server's answers between views (lists, folders, add-ons, the views'
// own positions). All of it belongs to the server it came from: when the active server changes the
// API client drops every such cache, so each view asks the new server afresh.

const droppers = new Set<() => void>()
const switchDroppers = new Set<() => void>()

/** Registers a cache's drop; modules call this once, when they are loaded. */
export function dropOnServerChange(drop: () => void): void {
  droppers.add(drop)
}

/**
 * Registers the drop of choices that name one server's things and outlive the page (saved filters,
 * the address): unlike caches they stay over a reload and a restart, and go only when the page
 * moves from one server's library to another's.
 */
export function dropOnServerSwitch(drop: () => void): void {
  switchDroppers.add(drop)
}

/**
 * Drops every registered cache (the API client calls this when another server becomes active);
 * `switched` says the page last showed another server's library.
 */
export function dropServerCaches(switched = false): void {
  for (const drop of droppers) drop()
  if (switched) for (const drop of switchDroppers) drop()
}
