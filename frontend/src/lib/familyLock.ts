// The family lock as this page last learned it, from whichever source told it first: the library
// event stream, a status read, or the answer to its own lock or unlock. A lock hides part of the
// library, so whatever was kept or shown from before it may hold items it now hides: caches
// registered here are dropped, and the views on screen are told to read again.

let known: boolean | null = null
const droppers = new Set<() => void>()
const listeners = new Set<() => void>()

/** Registers a cache's drop; modules call this once, when they are loaded. */
export function dropOnFamilyLock(drop: () => void): void {
  droppers.add(drop)
}

/** Calls `listener` after each lock the page learns of; answers the unsubscribe. */
export function onFamilyLock(listener: () => void): () => void {
  listeners.add(listener)
  return () => void listeners.delete(listener)
}

/**
 * Notes the lock as learned. `announced` says it was announced as a change (the event stream, the
 * lock's own answer); a status read only tells the state, so the first one changes nothing.
 */
export function noteFamilyLock(locked: boolean, announced: boolean): void {
  const before = known
  known = locked
  if (!locked || before === true || (before === null && !announced)) return
  for (const drop of [...droppers]) drop()
  for (const listener of [...listeners]) listener()
}

/** Notes the lock a library event announces, if it is a family-mode event that says. */
export function noteFamilyLockEvent(event: unknown): void {
  if (typeof event !== 'object' || event === null) return
  const { type, data } = event as { type?: unknown; data?: unknown }
  if (type !== 'family_mode' || typeof data !== 'object' || data === null) return
  const locked = (data as { is_locked?: unknown }).is_locked
  if (typeof locked === 'boolean') noteFamilyLock(locked, true)
}

/** Test hook: nothing learned yet. */
export function forgetFamilyLock(): void {
  known = null
}
