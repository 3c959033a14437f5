// The host side of a share session: creates and deletes the session for the item the viewer shows
// and reports the video's play state to it, so watchers can follow.
import { useCallback, useEffect, useRef, useState } from 'react'
import { createShareSession, stopShareSession, syncShareState } from '../../api/routes'

/** Reports triggered by the video's own events wait this long, so a burst sends only its last. */
export const REPORT_DEBOUNCE_MS = 200
/** While the video plays, its position is reported this often. */
export const PERIODIC_REPORT_MS = 5000

export interface PlayState {
  is_playing: boolean
  current_time: number
}

export interface ShareSessionOptions {
  /** The position within the item; the element's own time unless the player plays a part of it. */
  position?: () => number
  reportDebounceMs?: number
  periodicReportMs?: number
}

export interface ShareSession {
  sharing: boolean
  token: string | null
  /** The server's own link path (/share/{token}); the control shows the /watch/ page instead. */
  shareUrl: string | null
  /** Whether a session was created. */
  startSharing(): Promise<boolean>
  stopSharing(): Promise<void>
}

export function useShareSession(
  video: HTMLVideoElement | null,
  itemId: number | null | undefined,
  directoryId: number | null | undefined,
  isVideo: boolean,
  options: ShareSessionOptions = {},
): ShareSession {
  const [token, setToken] = useState<string | null>(null)
  const [shareUrl, setShareUrl] = useState<string | null>(null)
  const tokenRef = useRef<string | null>(null)
  const pending = useRef<ReturnType<typeof setTimeout> | null>(null)
  const positionRef = useRef(options.position)
  positionRef.current = options.position
  const debounceMs = options.reportDebounceMs ?? REPORT_DEBOUNCE_MS
  const periodicMs = options.periodicReportMs ?? PERIODIC_REPORT_MS

  const cancelPending = useCallback(() => {
    if (pending.current !== null) clearTimeout(pending.current)
    pending.current = null
  }, [])

  const startSharing = useCallback(async () => {
    if (itemId === null || itemId === undefined || !isVideo) return false
    try {
      const answer = (await createShareSession({ image_id: itemId, directory_id: directoryId ?? null })) as {
        token?: string
        share_url?: string
      }
      if (typeof answer?.token !== 'string' || !answer.token) throw new Error('The answer carries no token')
      tokenRef.current = answer.token
      setToken(answer.token)
      setShareUrl(answer.share_url ?? null)
      return true
    } catch (error) {
      console.error('[Share] Failed to create session:', error)
      return false
    }
  }, [itemId, directoryId, isVideo])

  const stopSharing = useCallback(async () => {
    const current = tokenRef.current
    cancelPending()
    tokenRef.current = null
    setToken(null)
    setShareUrl(null)
    if (current) await stopShareSession(current).catch(() => {})
  }, [cancelPending])

  useEffect(() => {
    if (!token || !video) return
    const position = () => positionRef.current?.() ?? video.currentTime
    const send = (state: PlayState) => {
      syncShareState(token, state).catch(() => {})
    }
    const schedule = (state: () => PlayState) => () => {
      cancelPending()
      // The state is read when the event fires: a later pause must not change an earlier report.
      const value = state()
      pending.current = setTimeout(() => {
        pending.current = null
        send(value)
      }, debounceMs)
    }
    const handlers: Array<[string, () => void]> = [
      ['play', schedule(() => ({ is_playing: true, current_time: position() }))],
      ['pause', schedule(() => ({ is_playing: false, current_time: position() }))],
      ['seeked', schedule(() => ({ is_playing: !video.paused, current_time: position() }))],
    ]
    for (const [name, handler] of handlers) video.addEventListener(name, handler)
    const reportPlaying = () => {
      if (!video.paused) send({ is_playing: true, current_time: position() })
    }
    // A video already playing when sharing starts sent its "play" before there was a session, which
    // still says "paused at 0": a watcher joining before the first periodic report would pause.
    reportPlaying()
    const periodic = setInterval(reportPlaying, periodicMs)
    return () => {
      for (const [name, handler] of handlers) video.removeEventListener(name, handler)
      clearInterval(periodic)
      cancelPending()
    }
  }, [token, video, debounceMs, periodicMs, cancelPending])

  // The viewer goes away: no report is left behind and the session ends with it.
  useEffect(
    () => () => {
      cancelPending()
      const current = tokenRef.current
      tokenRef.current = null
      if (current) stopShareSession(current).catch(() => {})
    },
    [cancelPending],
  )

  return { sharing: token !== null, token, shareUrl, startSharing, stopSharing }
}
