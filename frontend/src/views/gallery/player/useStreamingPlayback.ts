// The lightbox video's source: the file itself, an interpolated (SVP) HLS stream when interpolation is
// on, or a server-side HLS transcode when the user picks a lower quality or the browser cannot decode
// the file. Owns starting, restarting and stopping those streams, the codec fallback, the volume
// scaling of direct play, and keeps the position in the whole item across every switch. The
// optical-flow streams have no server routes: they count as unavailable and off.
import Hls, { type ErrorData, type LevelUpdatedData } from 'hls.js'
import { useCallback, useEffect, useRef, useState, type MutableRefObject, type RefObject } from 'react'
import { getAssetUrl, getMediaUrl, isUsingLocalServer, isVideo } from '../../../api/client'
import { playVideoSVP, playVideoTranscode, stopSVPStream, stopTranscodeStream } from '../../../api/routes'
import { isLinuxDesktopApp, isMobileApp } from '../../../lib/runtime'
import type { VideoQuality } from '../../../lib/storage'
import { useAudioNormalization, type AudioNormalization } from './audioNormalization'
import {
  createPlaybackIntentTracker,
  imageKeyOf,
  detailText,
  isCancellation,
  makePlaybackIntent,
  playbackErrorText,
  type IntentToken,
  type PlaybackIntent,
} from './playbackIntent'
import { planTranscodeSeek } from './seekWindow'
import { createRestartQueue, createTransitionCounter, loadSvpEnabled } from './svpPlayback'

export const PLAYLIST_RETRY_LIMIT = 15
export const PLAYLIST_RETRY_DELAY_MS = 1000
export const STREAM_ERROR_CLEAR_MS = 5000
/** How long a frame size of 0 by 0 may follow "canplay" before the codec is taken as undecodable. */
export const FRAME_SIZE_GRACE_MS = 1000

export interface StreamItem {
  id?: number | null
  url?: string | null
  file_path?: string | null
  filename?: string | null
  original_filename?: string | null
}

export interface SourceResolution {
  width: number
  height: number
}

export interface StreamingOptions {
  /** Off while the item is cast or is a local file opened directly. */
  enabled: boolean
  svpInstalled?: boolean
  /** The Linux desktop window on its own server, where interpolation happens outside the page. */
  nativeSvpPlayback?: boolean
  /** Interpolated playback whatever the `svp` settings say. */
  forceSvp?: boolean
}

interface TranscodeAnswer {
  success?: unknown
  stream_url?: unknown
  duration?: unknown
  source_resolution?: unknown
  error?: unknown
  skipped?: unknown
  reason?: unknown
}

export function defaultNativeSvpPlayback(): boolean {
  return isLinuxDesktopApp() && isUsingLocalServer()
}

function itemName(item: StreamItem | null | undefined): string {
  return item?.filename || item?.original_filename || item?.file_path || ''
}

function directSource(item: StreamItem): string {
  if (isMobileApp() && isUsingLocalServer() && item.file_path) return getAssetUrl(item.file_path) ?? getMediaUrl(item.url)
  return getMediaUrl(item.url)
}

function asResolution(value: unknown): SourceResolution | null {
  const v = value as { width?: unknown; height?: unknown } | null
  if (!v || typeof v.width !== 'number' || typeof v.height !== 'number') return null
  return { width: v.width, height: v.height }
}

function onceOn(el: HTMLVideoElement, event: string, run: () => void): () => void {
  const handler = () => {
    el.removeEventListener(event, handler)
    run()
  }
  el.addEventListener(event, handler)
  return () => el.removeEventListener(event, handler)
}

// MediaError codes; the constants on MediaError are not there in every environment
const MEDIA_ERR_DECODE = 3
const MEDIA_ERR_SRC_NOT_SUPPORTED = 4

const noFrameSize = (el: HTMLVideoElement) => el.readyState >= 2 && el.videoWidth === 0 && el.videoHeight === 0

/**
 * True when the element still has data but no frame size once the grace has passed. Some engines
 * (WebKit's, on a busy machine) report "canplay" before the size of a video they can decode; the
 * size then comes with a "resize". A new source ("emptied") ends the wait too.
 */
function frameSizeStaysUnknown(el: HTMLVideoElement): Promise<boolean> {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer)
      el.removeEventListener('resize', onResize)
      el.removeEventListener('emptied', onEmptied)
      resolve(noFrameSize(el))
    }
    const onResize = () => {
      if (!noFrameSize(el)) done()
    }
    const onEmptied = () => done()
    const timer = setTimeout(done, FRAME_SIZE_GRACE_MS)
    el.addEventListener('resize', onResize)
    el.addEventListener('emptied', onEmptied)
  })
}

function clearSource(el: HTMLVideoElement): void {
  el.removeAttribute('src')
  el.load()
}

export interface StreamingPlayback {
  transcodeStreamUrl: string | null
  transcodeStartOffset: number
  transcodeTotalDuration: number | null
  transcodeBufferedDuration: number
  sourceResolution: SourceResolution | null
  setSourceResolution(value: SourceResolution | null): void
  codecFallbackActive: boolean
  streamError: string | null
  /** Neither the file nor the transcode it fell back to could be played here. */
  playbackFailed: boolean
  streamTransitioningRef: MutableRefObject<boolean>
  getCurrentAbsoluteTime(): number
  capturePlaybackIntent(): PlaybackIntent
  restartTranscodeFromPosition(position: number): Promise<void>
  handleQualityChange(quality: VideoQuality, intent?: PlaybackIntent | null): Promise<void>
  checkCodecFallback(el: HTMLVideoElement): Promise<void>
  /**
   * After an element error: when the browser refused the file's source or could not decode it,
   * falls back to a transcode as for a frame size of 0 by 0 (once per item) and answers true.
   */
  checkMediaErrorFallback(el: HTMLVideoElement): boolean
  resetStreamingState(stopServers?: boolean): void
  /** Seeks to a position in the whole item, inside the running transcode or by restarting it. */
  seekAbsolute(target: number): void
  setAudioOutputVolume(volume: number): boolean
  setAudioOutputMuted(muted: boolean, volume?: number): boolean
  normalization: AudioNormalization
}

export function useStreamingPlayback(
  mediaRef: RefObject<HTMLVideoElement | null>,
  item: StreamItem | null,
  quality: VideoQuality,
  options: StreamingOptions,
): StreamingPlayback {
  const { enabled } = options
  const native = options.nativeSvpPlayback ?? false
  const imageKey = imageKeyOf(item)

  const [transcodeStreamUrl, setTranscodeStreamUrl] = useState<string | null>(null)
  const [streamGeneration, setStreamGeneration] = useState(0)
  const [transcodeStartOffset, setTranscodeStartOffset] = useState(0)
  const [transcodeTotalDuration, setTranscodeTotalDuration] = useState<number | null>(null)
  const [transcodeBufferedDuration, setTranscodeBufferedDuration] = useState(0)
  const [sourceResolution, setSourceResolution] = useState<SourceResolution | null>(null)
  const [codecFallbackActive, setCodecFallbackActive] = useState(false)
  const [streamError, setStreamError] = useState<string | null>(null)
  const [playbackFailed, setPlaybackFailed] = useState(false)

  const tracker = useRef(createPlaybackIntentTracker()).current
  const streamTransitioningRef = useRef(false)
  const itemRef = useRef(item)
  itemRef.current = item
  const qualityRef = useRef(quality)
  qualityRef.current = quality
  const urlRef = useRef<string | null>(null)
  const offsetRef = useRef(0)
  const bufferedRef = useRef(0)
  const fallbackActiveRef = useRef(false)
  const fallbackTriedRef = useRef(false)
  const streamSinceResetRef = useRef(false)
  const transcodeTokenRef = useRef<IntentToken | null>(null)
  const hlsRef = useRef<Hls | null>(null)
  const detachDirectRef = useRef<(() => void) | null>(null)
  const nativeRef = useRef(native)
  const normalization = useAudioNormalization(mediaRef)

  // interpolation: unknown until the settings are read; then on with `svp.enabled` or when forced
  const [svpSetting, setSvpSetting] = useState<boolean | null>(null)
  const svpOn: boolean | null = options.forceSvp ? true : svpSetting
  const svpOnRef = useRef(svpOn)
  svpOnRef.current = svpOn
  const svpStreamRef = useRef(false) // the running stream is interpolated
  const svpUsedRef = useRef(false) // a play was sent since the last reset: leaving sends a stop
  const nextTransition = useRef(createTransitionCounter()).current
  useEffect(() => {
    if (!enabled || native || options.forceSvp || svpSetting !== null) return
    let alive = true
    void loadSvpEnabled().then((on) => {
      if (alive) setSvpSetting(on)
    })
    return () => {
      alive = false
    }
  }, [enabled, native, options.forceSvp, svpSetting])

  const setUrl = (url: string | null) => {
    urlRef.current = url
    setTranscodeStreamUrl(url)
  }
  const setOffset = (offset: number) => {
    offsetRef.current = offset
    setTranscodeStartOffset(offset)
  }
  const setBuffered = (value: number) => {
    bufferedRef.current = value
    setTranscodeBufferedDuration(value)
  }
  const setFallbackActive = (value: boolean) => {
    fallbackActiveRef.current = value
    setCodecFallbackActive(value)
  }

  useEffect(() => {
    if (streamError === null) return
    const t = setTimeout(() => setStreamError(null), STREAM_ERROR_CLEAR_MS)
    return () => clearTimeout(t)
  }, [streamError])

  const shownKey = () => imageKeyOf(itemRef.current)
  const isCurrent = (token: IntentToken) => tracker.isCurrent(token, shownKey(), mediaRef.current)
  const finish = (token: IntentToken) => {
    if (tracker.finish(token, shownKey(), mediaRef.current)) streamTransitioningRef.current = false
  }
  const begin = (intent: PlaybackIntent, reuse = true): IntentToken => {
    streamTransitioningRef.current = true
    const token = tracker.begin(intent, reuse)
    token.intent.media?.pause()
    return token
  }

  const destroyTranscodePlayer = () => {
    hlsRef.current?.destroy()
    hlsRef.current = null
  }
  const destroyAllPlayers = () => {
    destroyTranscodePlayer()
    detachDirectRef.current?.()
    detachDirectRef.current = null
  }
  const clearStreamState = () => {
    setUrl(null)
    setOffset(0)
    setTranscodeTotalDuration(null)
    setBuffered(0)
    transcodeTokenRef.current = null
  }

  const getCurrentAbsoluteTime = useCallback((): number => {
    const active = tracker.active()
    if (streamTransitioningRef.current && active) return active.position
    const el = mediaRef.current
    const t = el && Number.isFinite(el.currentTime) ? el.currentTime : 0
    return urlRef.current ? t + offsetRef.current : t
  }, [mediaRef, tracker])

  const capturePlaybackIntent = useCallback(
    () => makePlaybackIntent(mediaRef.current, getCurrentAbsoluteTime(), itemRef.current),
    [getCurrentAbsoluteTime, mediaRef],
  )

  // A successful start: the player effect picks the new URL up.
  const takeTranscode = (token: IntentToken, answer: TranscodeAnswer, position: number, resetGain: boolean, svp = false) => {
    transcodeTokenRef.current = token
    svpStreamRef.current = svp
    if (resetGain) normalization.resetGain()
    setOffset(position)
    if (typeof answer.duration === 'number' && answer.duration !== 0) setTranscodeTotalDuration(answer.duration)
    const resolution = asResolution(answer.source_resolution)
    if (resolution) setSourceResolution(resolution)
    streamSinceResetRef.current = true
    setStreamGeneration((g) => g + 1)
    setUrl(answer.stream_url as string)
  }

  const playDirect = (token: IntentToken | null, el: HTMLVideoElement, at: StreamItem, position: number, play: boolean) => {
    detachDirectRef.current?.()
    detachDirectRef.current = onceOn(el, 'loadedmetadata', () => {
      detachDirectRef.current = null
      if (token && !isCurrent(token)) return
      if (position > 0) el.currentTime = position
      if (token) finish(token)
      if (play) void el.play()?.catch(() => {})
    })
    el.src = directSource(at)
    void normalization.applyNormalization(at.file_path)
  }

  // ---- interpolated playback ----

  const fallBackToFile = (token: IntentToken, position: number) => {
    const el = mediaRef.current
    const at = itemRef.current
    destroyAllPlayers()
    clearStreamState()
    if (el && at) playDirect(token, el, at, position, token.intent.shouldPlay)
    else finish(token)
  }

  /** One play request of the SVP branch: a stream to play, or null after showing why not. */
  const requestSvp = async (token: IntentToken, position: number, q: VideoQuality): Promise<TranscodeAnswer | null> => {
    const at = itemRef.current
    svpUsedRef.current = true
    try {
      const answer = (await playVideoSVP(
        { file_path: at?.file_path ?? '', start_position: position, target_resolution: q === 'original' ? null : q },
        nextTransition(),
        token.signal,
      )) as TranscodeAnswer | null
      if (!isCurrent(token)) return null
      if (typeof answer?.stream_url === 'string' && answer.stream_url) return answer
      if (answer?.skipped === true) {
        setStreamError(typeof answer.reason === 'string' && answer.reason ? answer.reason : 'SVP is not needed for this video')
      } else {
        setStreamError(typeof answer?.error === 'string' && answer.error ? answer.error : 'Failed to start SVP playback')
      }
    } catch (error) {
      if (isCancellation(error) || !isCurrent(token)) return null
      console.error('[SVP] Failed to start playback:', error)
      setStreamError(detailText(error, 'Failed to start SVP playback'))
    }
    fallBackToFile(token, position)
    return null
  }

  const startSvp = async (intent: PlaybackIntent, q: VideoQuality) => {
    const token = begin(intent)
    const position = token.intent.position
    svpQueue.clear()
    const transcodeRunning = urlRef.current !== null && !svpStreamRef.current
    destroyTranscodePlayer()
    setUrl(null)
    if (transcodeRunning) {
      await stopTranscodeStream().catch(() => {})
      if (!isCurrent(token)) return
    }
    const answer = await requestSvp(token, position, q)
    if (answer && isCurrent(token)) takeTranscode(token, answer, position, true, true)
  }

  // a seek restarts the interpolated stream from the new position, the newest position waiting
  const svpQueue = useRef(
    createRestartQueue<{ token: IntentToken; answer: TranscodeAnswer }>(
      async (position) => {
        const token = begin(makePlaybackIntent(mediaRef.current, position, itemRef.current), false)
        console.log(`[SVP] Restarting stream from ${position.toFixed(1)}s`)
        destroyTranscodePlayer()
        setUrl(null)
        setBuffered(0)
        const answer = await requestSvp(token, position, qualityRef.current)
        return answer ? { token, answer } : null
      },
      ({ token, answer }, position) => {
        if (isCurrent(token)) takeTranscode(token, answer, position, false, true)
      },
    ),
  ).current

  const stopSvp = () => stopSVPStream(nextTransition()).catch(() => {})

  const handleQualityChangeRef = useRef<(q: VideoQuality, intent?: PlaybackIntent | null) => Promise<void>>(async () => {})
  const handleQualityChange = useCallback(async (q: VideoQuality, intent: PlaybackIntent | null = null) => {
    console.log('[Lightbox] Quality change requested:', q)
    const el = mediaRef.current
    const at = itemRef.current
    if (!el || !at) {
      console.log('[Lightbox] No media available')
      return
    }
    if (nativeRef.current && !fallbackActiveRef.current && !urlRef.current) {
      void normalization.applyNormalization(at.file_path)
      return
    }
    const token = begin(intent ?? capturePlaybackIntent())
    const position = token.intent.position
    console.log('[Lightbox] Current absolute time:', position)
    try {
      if (q === 'original') {
        const svpUsed = svpUsedRef.current
        svpUsedRef.current = false
        svpStreamRef.current = false
        svpQueue.clear()
        await Promise.all([stopTranscodeStream().catch(() => {}), svpUsed ? stopSvp() : null])
        if (!isCurrent(token)) return
        destroyAllPlayers()
        clearStreamState()
        playDirect(token, el, at, position, token.intent.shouldPlay)
        return
      }
      if (svpOnRef.current) {
        void startSvp(token.intent, q)
        return
      }
      destroyTranscodePlayer()
      setUrl(null)
      await stopTranscodeStream()
      if (!isCurrent(token)) return
      const answer = (await playVideoTranscode(at.file_path ?? '', position, q, token.signal)) as TranscodeAnswer | null
      if (!isCurrent(token)) return
      if (!answer?.success || typeof answer.stream_url !== 'string' || !answer.stream_url) {
        throw new Error(typeof answer?.error === 'string' && answer.error ? answer.error : 'Failed to transcode video')
      }
      takeTranscode(token, answer, position, true)
    } catch (error) {
      if (isCancellation(error) || !isCurrent(token)) return
      console.error('Failed to change quality:', error)
      setStreamError(playbackErrorText(error, 'Failed to change playback source'))
      if (q !== 'original') void handleQualityChangeRef.current('original', token.intent)
      else finish(token)
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [])
  handleQualityChangeRef.current = handleQualityChange

  const restartTranscodeFromPosition = useCallback(async (position: number) => {
    const at = itemRef.current
    const token = begin(makePlaybackIntent(mediaRef.current, position, at), false)
    console.log(`[Transcode] Restarting stream from ${position.toFixed(1)}s`)
    destroyTranscodePlayer()
    setUrl(null)
    setBuffered(0)
    try {
      const answer = (await playVideoTranscode(at?.file_path ?? '', position, qualityRef.current, token.signal)) as TranscodeAnswer | null
      if (!isCurrent(token)) return
      if (answer?.success && typeof answer.stream_url === 'string' && answer.stream_url) {
        takeTranscode(token, answer, position, false)
      } else {
        console.error('Failed to restart transcode stream:', answer?.error)
        finish(token)
      }
    } catch (error) {
      if (isCancellation(error) || !isCurrent(token)) return
      console.error('Transcode restart error:', error)
      setStreamError(playbackErrorText(error, 'Failed to restart transcoded playback'))
      finish(token)
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [])

  // The item's file plays directly and no fallback was tried for it yet.
  const fallbackOpenFor = (at: StreamItem | null): at is StreamItem =>
    at !== null && isVideo(itemName(at)) && !urlRef.current && !fallbackTriedRef.current

  const fallBackToTranscode = async (el: HTMLVideoElement, at: StreamItem) => {
    console.warn('[Codec] Browser cannot decode video codec, falling back to transcode')
    fallbackTriedRef.current = true
    setFallbackActive(true)
    const position = Number.isFinite(el.currentTime) && el.currentTime > 0 ? el.currentTime : 0
    const intent = makePlaybackIntent(el, position, at)
    const token = begin(intent, false)
    detachDirectRef.current?.()
    detachDirectRef.current = null
    clearSource(el)
    try {
      const answer = (await playVideoTranscode(at.file_path ?? '', position, null, token.signal)) as TranscodeAnswer | null
      if (!isCurrent(token)) return
      if (answer?.success && typeof answer.stream_url === 'string' && answer.stream_url) {
        takeTranscode(token, answer, position, true)
        return
      }
      console.error('[Codec] Transcode fallback failed:', answer?.error)
    } catch (error) {
      if (isCancellation(error) || !isCurrent(token)) return
      console.error('[Codec] Transcode fallback error:', error)
    }
    setPlaybackFailed(true)
    setFallbackActive(false)
    finish(token)
  }

  const checkCodecFallback = useCallback(async (el: HTMLVideoElement) => {
    const at = itemRef.current
    // the same item's object may be replaced meanwhile (its details change); another item has another url
    const applies = () => itemRef.current?.url === at?.url && fallbackOpenFor(at) && noFrameSize(el)
    if (!at || !applies()) return
    if (!(await frameSizeStaysUnknown(el)) || !applies()) return
    await fallBackToTranscode(el, at)
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [])

  const checkMediaErrorFallback = useCallback((el: HTMLVideoElement): boolean => {
    const at = itemRef.current
    const code = el.error?.code
    if (code !== MEDIA_ERR_DECODE && code !== MEDIA_ERR_SRC_NOT_SUPPORTED) return false
    if (!fallbackOpenFor(at)) return false
    void fallBackToTranscode(el, at)
    return true
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [])

  const resetStreamingState = useCallback((stopServers = false) => {
    tracker.invalidate()
    svpQueue.clear()
    svpStreamRef.current = false
    streamTransitioningRef.current = false
    destroyAllPlayers()
    normalization.resetGain()
    clearStreamState()
    setSourceResolution(null)
    setFallbackActive(false)
    setStreamError(null)
    setPlaybackFailed(false)
    if (stopServers) void stopTranscodeStream().catch(() => {})
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [])

  const seekAbsolute = useCallback(
    (target: number) => {
      const el = mediaRef.current
      if (!el) return
      if (svpStreamRef.current && (urlRef.current || svpQueue.pending !== null)) {
        void svpQueue.request(Math.max(0, target))
        return
      }
      if (!urlRef.current) {
        el.currentTime = Math.max(0, target)
        return
      }
      const plan = planTranscodeSeek(target, offsetRef.current, bufferedRef.current)
      if (plan.kind === 'inside') el.currentTime = plan.elementTime
      else void restartTranscodeFromPosition(plan.position)
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [mediaRef, restartTranscodeFromPosition],
  )

  // Reset when the item changes, the hook turns off or the player goes; then the auto-start.
  useEffect(() => {
    nativeRef.current = native
    const el = mediaRef.current
    const at = itemRef.current
    const shows = enabled && el !== null && at !== null && isVideo(itemName(at))
    // while the interpolation settings are read nothing starts, so there is nothing to undo
    const waiting = shows && !native && svpOn === null
    if (shows && el && at) {
      console.log('[Auto-start] Checking...')
      if (native) {
        playDirect(null, el, at, 0, el.autoplay)
      } else if (svpOn === null) {
        // the interpolation settings decide what plays: wait for them
      } else if (svpOn) {
        console.log('[Auto-start] Starting SVP stream')
        void startSvp({ ...makePlaybackIntent(el, 0, at), shouldPlay: el.autoplay || !el.paused }, qualityRef.current)
      } else if (!urlRef.current && qualityRef.current !== 'original') {
        console.log('[Auto-start] Starting transcode stream for quality:', qualityRef.current)
        // the lightbox opens videos playing
        const intent = { ...makePlaybackIntent(el, 0, at), shouldPlay: el.autoplay || !el.paused }
        void handleQualityChange(qualityRef.current, intent)
      } else {
        playDirect(null, el, at, 0, false)
      }
    }
    return () => {
      if (waiting) return
      const hadStream = streamSinceResetRef.current
      const hadSvp = svpUsedRef.current
      streamSinceResetRef.current = false
      svpUsedRef.current = false
      fallbackTriedRef.current = false
      resetStreamingState(false)
      if (hadSvp) void stopSvp()
      if (hadStream || hadSvp) void stopTranscodeStream().catch(() => {})
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [imageKey, enabled, native, svpOn])

  // The player of the running transcode; it ends when the URL or the start changes.
  useEffect(() => {
    const el = mediaRef.current
    const url = transcodeStreamUrl
    if (!url || !el) return
    const token = transcodeTokenRef.current
    const wasPlaying = !el.paused
    let userPaused = false
    // our own pause below reaches the listener later, as an event: only pauses after the start count
    let started = false
    let retries = 0
    let retryTimer: ReturnType<typeof setTimeout> | null = null
    const cleanups: Array<() => void> = []
    const onPause = () => {
      if (started && !streamTransitioningRef.current) userPaused = true
    }
    el.addEventListener('pause', onPause)
    cleanups.push(() => el.removeEventListener('pause', onPause))
    const shouldPlay = () => !userPaused && (token ? token.intent.shouldPlay : wasPlaying)
    const play = () => {
      if (!shouldPlay()) return
      if (el.readyState >= 3) void el.play()?.catch(() => {})
      else cleanups.push(onceOn(el, 'canplay', () => void (shouldPlay() && el.play()?.catch(() => {}))))
    }
    const ready = () => {
      if (token && !isCurrent(token)) return
      started = true
      if (token) finish(token)
      play()
    }
    const backToOriginal = () => {
      // the transcode stood in for a file the element cannot decode: going back cannot play either
      if (fallbackActiveRef.current) setPlaybackFailed(true)
      setUrl(null)
      void stopTranscodeStream().catch(() => {})
      void handleQualityChangeRef.current('original', token?.intent ?? capturePlaybackIntent())
    }
    const media = getMediaUrl(url)
    let hls: Hls | null = null
    if (Hls.isSupported()) {
      el.pause()
      destroyTranscodePlayer()
      clearSource(el)
      hls = new Hls({
        enableWorker: true,
        lowLatencyMode: false,
        startPosition: 0,
        backBufferLength: 30,
        maxBufferLength: 30,
        maxMaxBufferLength: 60,
      })
      const player = hls
      hlsRef.current = player
      player.on(Hls.Events.MANIFEST_PARSED, ready)
      player.on(Hls.Events.LEVEL_UPDATED, (_event: unknown, data: LevelUpdatedData) => {
        const total = data?.details?.totalduration
        if (typeof total === 'number' && Number.isFinite(total)) setBuffered(total)
      })
      player.on(Hls.Events.ERROR, (_event: unknown, data: ErrorData) => {
        if (!data?.fatal) return
        const status = (data.response as { code?: number } | undefined)?.code
        if (data.details === Hls.ErrorDetails.MANIFEST_LOAD_ERROR && status === 404 && retries < PLAYLIST_RETRY_LIMIT) {
          retries += 1
          console.log(`[Transcode] Playlist not ready, retry ${retries}/${PLAYLIST_RETRY_LIMIT}...`)
          retryTimer = setTimeout(() => {
            if (hlsRef.current === player) player.loadSource(media)
          }, PLAYLIST_RETRY_DELAY_MS)
          return
        }
        console.error('Transcode HLS fatal error:', data)
        if (hlsRef.current === player) hlsRef.current = null
        player.destroy()
        backToOriginal()
      })
      player.loadSource(media)
      player.attachMedia(el)
    } else if (el.canPlayType('application/vnd.apple.mpegurl')) {
      cleanups.push(onceOn(el, 'loadedmetadata', ready))
      const onError = () => backToOriginal()
      el.addEventListener('error', onError)
      cleanups.push(() => el.removeEventListener('error', onError))
      el.src = media
    } else {
      console.error('HLS playback is not supported')
      backToOriginal()
    }
    return () => {
      if (retryTimer !== null) clearTimeout(retryTimer)
      for (const undo of cleanups) undo()
      if (hls && hlsRef.current === hls) {
        hls.destroy()
        hlsRef.current = null
      }
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [transcodeStreamUrl, streamGeneration])

  return {
    transcodeStreamUrl,
    transcodeStartOffset,
    transcodeTotalDuration,
    transcodeBufferedDuration,
    sourceResolution,
    setSourceResolution,
    codecFallbackActive,
    playbackFailed,
    streamError,
    streamTransitioningRef,
    getCurrentAbsoluteTime,
    capturePlaybackIntent,
    restartTranscodeFromPosition,
    handleQualityChange,
    checkCodecFallback,
    checkMediaErrorFallback,
    resetStreamingState,
    seekAbsolute,
    setAudioOutputVolume: normalization.setOutputVolume,
    setAudioOutputMuted: normalization.setOutputMuted,
    normalization,
  }
}
