// What a list view shows when its list could not be loaded, and the reload that follows by itself
// once the server answers again. A failed load is not an empty list: saying "nothing found" would
// read as an empty library.
import '../styles/listLoad.css'
import { useEffect, useRef } from 'react'
import { onEventStreamReconnect, subscribeToLibraryEvents } from '../api/client'
import { listFailureOf } from './listFailure'

export interface ListLoadFailedProps {
  /** What the list holds, as in "Could not load the images". */
  what: string
  /** What the load failed with: the server's answer gives the reason, no answer a lost connection. */
  error: unknown
  /** A reload is under way. */
  busy?: boolean
  onRetry(): void
}

export function ListLoadFailed({ what, error, busy = false, onRetry }: ListLoadFailedProps) {
  const { reason, connectionLost } = listFailureOf(error)
  return (
    <div className="list-load-failed" role="alert">
      <h2>Could not load the {what}</h2>
      {reason !== null && <p className="list-load-reason">{reason}</p>}
      <p>
        {connectionLost
          ? 'It loads again by itself when the connection comes back, or now with Retry.'
          : 'Retry asks the server again.'}
      </p>
      <button type="button" disabled={busy} onClick={onRetry}>
        {busy ? 'Retrying…' : 'Retry'}
      </button>
    </div>
  )
}

/**
 * While `failed`, calls `reload` each time one of the page's event streams opens again after an
 * error. The view keeps a stream of its own meanwhile, so a view that listens to no events still
 * notices; its first opening is not a reconnection, so a list the server keeps refusing is not
 * asked for in a loop.
 */
export function useReloadOnReconnect(failed: boolean, reload: () => void): void {
  const latest = useRef(reload)
  latest.current = reload
  useEffect(() => {
    if (!failed) return
    const stopListening = onEventStreamReconnect(() => latest.current())
    let stopStream = () => {}
    try {
      stopStream = subscribeToLibraryEvents(() => {})
    } catch (error) {
      console.warn('[Lists] Library events are unavailable:', error)
    }
    return () => {
      stopListening()
      stopStream()
    }
  }, [failed])
}
