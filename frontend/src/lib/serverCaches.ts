// What the page keeps of one server's answers between views (lists, folders, add-ons, the views'
// own positions). All of it belongs to the server it came from: when the active server changes the
// API client drops every such cache, so each view asks the new server afresh.

const droppers = new Set<() => void>()

/** Registers a cache's drop; modules call this once, when they are loaded. */
export function dropOnServerChange(drop: () => void): void {
  droppers.add(drop)
}

/** Drops every registered cache (the API client calls this when another server becomes active). */
export function dropServerCaches(): void {
  for (const drop of droppers) drop()
}
