// A view that shows library items hears of every lock the page learns of, to take them off and read
// again: the lock may hide some of them.
import { useEffect, useRef } from 'react'
import { subscribeToLibraryEvents } from '../../api/client'
import { onFamilyLock } from '../../lib/familyLock'

/**
 * Calls `onLock` after each lock. Unless the view reads the library event stream itself
 * (`ownStream`), the stream is kept open meanwhile, so a lock made in another tab or on another
 * device is heard too.
 */
export function useOnFamilyLock(onLock: () => void, ownStream = false): void {
  const latest = useRef(onLock)
  latest.current = onLock
  useEffect(() => {
    const stops = [onFamilyLock(() => latest.current())]
    if (!ownStream) {
      try {
        stops.push(subscribeToLibraryEvents(() => {}))
      } catch (error) {
        console.warn('[FamilyLock] Library events are unavailable:', error)
      }
    }
    return () => stops.forEach((stop) => stop())
  }, [ownStream])
}
