// The watch page of a shared video: plays the host's item and follows the host's play state. A
// visitor needs nothing but the link, so the page calls only the open share routes and raises no
// error toasts.
import '../styles/share.css'
import Hls, { type ErrorData, type LevelLoadedData } from 'hls.js'
import { isAxiosError } from 'axios'
import { useCallback, useEffect, useRef, useState } from 'react'
import { useParams } from 'react-router'
import { getShareHlsUrl, getShareMediaUrl, subscribeToShareEvents } from '../api/client'
import { getShareInfo } from '../api/routes'

/** A host position this far (or less) from ours is left alone: small drift is normal. */
export const SEEK_THRESHOLD_S = 2
/** Events are ignored this long after our own seek, while the element settles. */
export const SEEK_GUARD_MS = 500
export const SESSION_ERROR = 'Session not found or expired'

interface ShareInfo {
  token?: string
  image?: { original_filename?: string | null; filename?: string | null } | null
}

/** The host's play state carried by a "connected" or "playback_sync" event; null for other events. */
export function hostState(event: unknown): { playing?: boolean; position?: number } | null {
  if (typeof event !== 'object' || event === null) return null
  const e = event as Record<string, unknown>
  if (e.type !== 'connected' && e.type !== 'playback_sync') return null
  const data = typeof e.data === 'object' && e.data !== null ? (e.data as Record<string, unknown>) : e
  return {
    playing: typeof data.is_playing === 'boolean' ? data.is_playing : undefined,
    position: typeof data.current_time === 'number' && Number.isFinite(data.current_time) ? data.current_time : undefined,
  }
}

/** Whether the loaded playlist has exactly one segment, at `address`. */
function onlySegmentIs(data: LevelLoadedData, address: string): boolean {
  const fragments = data.details?.fragments ?? []
  if (fragments.length !== 1) return false
  const base = window.location.href
  return new URL(fragments[0]!.url, base).pathname === new URL(address, base).pathname
}

function notFound(error: unknown): boolean {
  return isAxiosError(error) && error.response?.status === 404
}

export default function WatchPage() {
  const { token = '' } = useParams()
  const [info, setInfo] = useState<ShareInfo | null>(null)
  const [error, setError] = useState<string | null>(null)
  const [hostGone, setHostGone] = useState(false)
  const [video, setVideo] = useState<HTMLVideoElement | null>(null)
  const videoRef = useRef<HTMLVideoElement | null>(null)
  videoRef.current = video
  const seekGuard = useRef(false)
  const lastEvent = useRef<unknown>(null)

  useEffect(() => {
    let alive = true
    setInfo(null)
    setError(null)
    setHostGone(false)
    getShareInfo(token, { suppressErrorToast: true })
      .then((answer: ShareInfo) => {
        if (alive) setInfo(answer ?? {})
      })
      .catch(() => {
        if (alive) setError(SESSION_ERROR)
      })
    return () => {
      alive = false
    }
  }, [token])

  const applyHostEvent = useCallback((event: unknown) => {
    const element = videoRef.current
    if (!element || seekGuard.current) return
    const state = hostState(event)
    if (!state) return
    lastEvent.current = event
    if (state.position !== undefined && Math.abs(state.position - element.currentTime) > SEEK_THRESHOLD_S) {
      seekGuard.current = true
      element.currentTime = state.position
      setTimeout(() => {
        seekGuard.current = false
      }, SEEK_GUARD_MS)
    }
    if (state.playing === true && element.paused) {
      element.play()?.catch(() => {
        // autoplay refused: the visitor presses play
      })
    } else if (state.playing === false && !element.paused) {
      element.pause()
    }
  }, [])

  // The stream ends when the host stops sharing; the browser then reconnects and is refused. A
  // dropped connection looks the same to the page, so the session itself is asked.
  const haveInfo = info !== null
  useEffect(() => {
    if (!haveInfo || hostGone) return
    let alive = true
    let checking = false
    const stop = subscribeToShareEvents(token, applyHostEvent, () => {
      if (checking) return
      checking = true
      getShareInfo(token, { suppressErrorToast: true })
        .catch((e: unknown) => {
          if (alive && notFound(e)) setHostGone(true)
        })
        .finally(() => {
          checking = false
        })
    })
    return () => {
      alive = false
      stop()
    }
  }, [token, haveInfo, hostGone, applyHostEvent])

  useEffect(() => {
    if (!info || !video) return
    const direct = getShareMediaUrl(token)
    if (Hls.isSupported()) {
      const hls = new Hls({ enableWorker: true, lowLatencyMode: true, autoStartLoad: false })
      let destroyed = false
      let started = false
      const playDirectly = () => {
        destroyed = true
        hls.destroy()
        video.src = direct
        video.load()
      }
      hls.on(Hls.Events.LEVEL_LOADED, (_event, data: LevelLoadedData) => {
        if (destroyed || started) return
        // The share playlist's one segment is the stored file, which hls.js cannot demux (a plain
        // MP4, MKV or WebM) and would first download whole: the element plays that file itself.
        if (onlySegmentIs(data, direct)) {
          playDirectly()
          return
        }
        started = true
        // The element goes to hls.js only now: hls.js loads no segment without one, so the stored
        // file of a one-segment playlist is never fetched whole, whatever else sets hls.js loading.
        hls.attachMedia(video)
        hls.startLoad()
      })
      hls.on(Hls.Events.ERROR, (_event, data: ErrorData) => {
        if (!data.fatal || destroyed) return
        console.error('[Watch] HLS fatal error:', data)
        if (data.type === Hls.ErrorTypes.NETWORK_ERROR) hls.startLoad()
        else if (data.type === Hls.ErrorTypes.MEDIA_ERROR) playDirectly()
      })
      hls.loadSource(getShareHlsUrl(token))
      return () => {
        destroyed = true
        hls.destroy()
      }
    }
    if (video.canPlayType('application/vnd.apple.mpegurl')) {
      // The browser's own HLS refuses the one-segment playlist of such a file the same way.
      const onError = () => {
        if (video.src.endsWith('/hls/playlist.m3u8')) video.src = direct
      }
      video.addEventListener('error', onError)
      video.src = getShareHlsUrl(token)
      return () => video.removeEventListener('error', onError)
    }
    return undefined
  }, [info, video, token])

  if (error) {
    return (
      <div className="watch-page watch-error">
        <h2>Session Unavailable</h2>
        <p>{error}</p>
      </div>
    )
  }
  if (!info) return <div className="watch-page watch-loading">Connecting...</div>
  const title = info.image?.original_filename || info.image?.filename || ''
  return (
    <div className="watch-page">
      <header className="watch-header">
        <h1 className="watch-title">{title}</h1>
        {hostGone ? (
          <span className="watch-badge disconnected">Host disconnected</span>
        ) : (
          <span className="watch-badge synced">Synced</span>
        )}
      </header>
      <div className="watch-video-container">
        <video ref={setVideo} className="watch-video" controls autoPlay playsInline />
      </div>
    </div>
  )
}
