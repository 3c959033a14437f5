// The lightbox's video player: the element, its source (direct or transcoded), the control bar, the
// watch-position saves and the resume prompt, with places for the share, cast, picker, overlay and
// error-toast pieces. While `route` is given (the item plays on a cast device) the bar shows and
// drives that instead, and the player's own streaming is off.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react'
import { PlayIcon } from '../../../components/icons'
import { useDirectFileStages, type StageReporter } from '../../../direct/stageReports'
import { LOCAL_KEY, readAudioPreference, readVideoQuality, writeJson, writeText, type VideoQuality } from '../../../lib/storage'
import type { MediaItem } from '../galleryModel'
import PlayerControls, { type PlayerIntents, type PlayerState } from './PlayerControls'
import { clampToDuration } from './playerTime'
import { qualityOptionsFor } from './quality'
import { ResumePrompt, useResumePrompt } from './ResumePrompt'
import { TimelinePreview } from './TimelinePreview'
import { usePositionSaving } from './usePositionSaving'
import { defaultNativeSvpPlayback, useStreamingPlayback } from './useStreamingPlayback'

export interface PlayerSlots {
  castSlot?: ReactNode
  shareSlot?: ReactNode
  pickerSlot?: ReactNode
  overlaySlot?: ReactNode
  toastSlot?: ReactNode
  subtitleSlot?: ReactNode
}

/** Another controller's view of the item (a cast session): the bar shows its state and calls it. */
export interface PlayerRoute {
  state: PlayerState
  intents: PlayerIntents
}

/** What the player hands out to a controller that takes it over. */
export interface PlayerHandle {
  video: HTMLVideoElement | null
  item: MediaItem
  intents: PlayerIntents
  getState(): PlayerState
}

export interface VideoPlayerProps {
  item: MediaItem
  /** The direct address of the file, played as it is while streaming is off. */
  src: string
  /** The video played to its end. */
  onEnded?(): void
  route?: PlayerRoute | null
  slots?: PlayerSlots
  /** Told the player when it is ready and null when it goes; pass a stable callback. */
  onHandle?(handle: PlayerHandle | null): void
  nativeSvpPlayback?: boolean
  /** A direct file's element stages, for the desktop log; such a file has no preview frames. */
  onStage?: StageReporter
}

export default function VideoPlayer({ item, src, onEnded, route, slots, onHandle, nativeSvpPlayback, onStage }: VideoPlayerProps) {
  const ref = useRef<HTMLVideoElement | null>(null)
  const [element, setElement] = useState<HTMLVideoElement | null>(null)
  const setRef = useCallback((el: HTMLVideoElement | null) => {
    ref.current = el
    setElement(el)
  }, [])
  useDirectFileStages(ref, onStage)
  const hasId = typeof item.id === 'number'
  const casting = Boolean(route)
  const streamingOn = hasId && !casting && element !== null
  const [quality, setQuality] = useState<VideoQuality>(readVideoQuality)
  const [audio, setAudio] = useState(readAudioPreference)
  const [playing, setPlaying] = useState(false)
  const [elementTime, setElementTime] = useState(0)

  // Known duration: the largest finite length seen for this item.
  const itemKey = `${item.library_id ?? ''}|${item.directory_id ?? ''}|${item.id}|${item.url ?? ''}`
  const [seen, setSeen] = useState<{ key: string; value: number }>({ key: itemKey, value: 0 })
  const seenValue = seen.key === itemKey ? seen.value : 0
  const noteLength = (value: number) => {
    if (!Number.isFinite(value) || value <= 0) return
    setSeen((s) => (s.key !== itemKey ? { key: itemKey, value } : value > s.value ? { key: itemKey, value } : s))
  }

  const getPositionRef = useRef<() => number>(() => 0)
  const knownRef = useRef(0)
  const saving = usePositionSaving({
    itemId: hasId ? item.id : null,
    directoryId: item.directory_id,
    libraryId: item.library_id,
    knownDuration: seenValue,
    getPosition: () => getPositionRef.current(),
    hasMedia: () => ref.current !== null,
  })

  const streaming = useStreamingPlayback(ref, streamingOn ? item : null, quality, {
    enabled: streamingOn,
    nativeSvpPlayback: nativeSvpPlayback ?? defaultNativeSvpPlayback(),
  })
  const transcoding = streaming.transcodeStreamUrl !== null
  const total = streaming.transcodeTotalDuration
  useEffect(() => {
    if (typeof total === 'number') noteLength(total)
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [total, itemKey])
  const knownDuration = seenValue
  knownRef.current = knownDuration
  getPositionRef.current = streaming.getCurrentAbsoluteTime
  const position = transcoding ? elementTime + streaming.transcodeStartOffset : elementTime

  // Without the streaming hook (a local file, a cast) the element plays the file address itself.
  useEffect(() => {
    const el = ref.current
    if (!el || streamingOn) return
    if (el.getAttribute('src') !== src) el.src = src
  }, [element, streamingOn, src])

  // the stored volume and mute apply from the start, also without the streaming hook
  useEffect(() => {
    streamingRef.current.normalization.apply()
  }, [element])

  const resume = useResumePrompt({
    itemId: hasId ? item.id : null,
    directoryId: item.directory_id,
    libraryId: item.library_id,
    filename: item.filename,
  })
  const resumePending = useRef(false)

  const own: PlayerIntents = useMemo(() => {
    const seekTo = (seconds: number) => {
      const target = clampToDuration(seconds, knownRef.current)
      setElementTime(transcodingRef.current ? Math.max(0, target - offsetRef.current) : target)
      streamingRef.current.seekAbsolute(target)
    }
    const changeAudio = (next: { volume: number; muted: boolean }) => {
      setAudio(next)
      writeJson(LOCAL_KEY.videoAudio, next)
      streamingRef.current.setAudioOutputVolume(next.volume)
      streamingRef.current.setAudioOutputMuted(next.muted, next.volume)
    }
    return {
      togglePlay() {
        const el = ref.current
        if (!el) return
        if (el.paused) void el.play()?.catch(() => {})
        else el.pause()
      },
      seekTo,
      seekBy(delta: number) {
        seekTo(getPositionRef.current() + delta)
      },
      setVolume(volume: number) {
        const v = Math.min(1, Math.max(0, Number.isFinite(volume) ? volume : 1))
        changeAudio({ volume: v, muted: v === 0 })
      },
      toggleMute() {
        changeAudio({ volume: audioRef.current.volume, muted: !audioRef.current.muted })
      },
    }
  }, [])
  const streamingRef = useRef(streaming)
  streamingRef.current = streaming
  const transcodingRef = useRef(transcoding)
  transcodingRef.current = transcoding
  const offsetRef = useRef(streaming.transcodeStartOffset)
  offsetRef.current = streaming.transcodeStartOffset
  const audioRef = useRef(audio)
  audioRef.current = audio

  const ownState: PlayerState = { position, duration: knownDuration, playing, volume: audio.volume, muted: audio.muted }
  const shownState = route ? route.state : ownState
  const intents = route ? route.intents : own

  useEffect(() => {
    if (!onHandle) return
    onHandle({
      video: element,
      item,
      intents: own,
      getState: () => ({
        position: getPositionRef.current(),
        duration: knownRef.current,
        playing: ref.current ? !ref.current.paused : false,
        volume: audioRef.current.volume,
        muted: audioRef.current.muted,
      }),
    })
    return () => onHandle(null)
  }, [onHandle, element, item, own])

  const accepting = knownDuration > 0 && !casting
  const sourceHeight = streaming.sourceResolution?.height ?? null

  return (
    <div className={`video-player${casting ? ' casting-active' : ''}`}>
      <video
        ref={setRef}
        autoPlay
        playsInline
        onClick={(e) => {
          e.stopPropagation()
          intents.togglePlay()
        }}
        onPlay={() => setPlaying(true)}
        onPause={() => {
          setPlaying(false)
          saving.onPause()
        }}
        onTimeUpdate={(e) => setElementTime(e.currentTarget.currentTime)}
        onLoadedMetadata={(e) => {
          const el = e.currentTarget
          if (!transcoding) noteLength(el.duration)
          if (!streaming.sourceResolution && el.videoHeight > 0) {
            streaming.setSourceResolution({ width: el.videoWidth, height: el.videoHeight })
          }
        }}
        onDurationChange={(e) => {
          if (!transcoding) noteLength(e.currentTarget.duration)
        }}
        onCanPlay={(e) => {
          if (streamingOn && !resumePending.current) void streaming.checkCodecFallback(e.currentTarget)
        }}
        onSeeked={() => {
          resumePending.current = false
        }}
        onEnded={onEnded}
        onError={(e) => {
          // Only a failing file matters here; stream failures fall back by themselves. A file the
          // browser refuses or cannot decode gets a transcode instead; the lightbox's diagnosis of a
          // failed request is written for pictures, so a video's other failures go to the console.
          const el = e.currentTarget
          const at = el.getAttribute('src') ?? ''
          if (transcoding || streaming.codecFallbackActive || at === '' || at.startsWith('blob:')) return
          if (streamingOn && streaming.checkMediaErrorFallback(el)) return
          console.error('[Lightbox] Video failed to load', {
            id: item.id,
            directory_id: item.directory_id,
            library_id: item.library_id,
            src: at,
            error: el.error ? `${el.error.code}:${el.error.message}` : null,
          })
        }}
      />
      {!shownState.playing && !streaming.playbackFailed && (
        <button
          className="video-center-play"
          aria-label="Play video"
          onClick={(e) => {
            e.stopPropagation()
            intents.togglePlay()
          }}
        >
          <PlayIcon size={32} />
        </button>
      )}
      {slots?.overlaySlot}
      {resume.position !== null && (
        <ResumePrompt
          position={resume.position}
          canResume={accepting}
          onResume={() => {
            resumePending.current = true
            own.seekBy((resume.position ?? 0) - getPositionRef.current())
            resume.hide()
          }}
          onDismiss={resume.hide}
        />
      )}
      {streaming.playbackFailed && (
        <div className="lightbox-notice video-play-failure" role="alert">
          <h2>Video Could Not Be Played</h2>
          <p>Neither the file nor a transcode of it could be decoded here.</p>
        </div>
      )}
      {streaming.streamError && (
        <div className="video-stream-error" role="alert">
          {streaming.streamError}
        </div>
      )}
      {slots?.toastSlot}
      <PlayerControls
        state={shownState}
        intents={intents}
        qualityMenu={
          casting || !hasId
            ? null
            : {
                quality,
                options: qualityOptionsFor(sourceHeight),
                onChoose: (q) => {
                  writeText(LOCAL_KEY.videoQuality, q)
                  setQuality(q)
                  void streaming.handleQualityChange(q)
                },
              }
        }
        renderTimeline={onStage ? (bar) => bar : (bar) => <TimelinePreview item={item}>{bar}</TimelinePreview>}
        castSlot={slots?.castSlot}
        shareSlot={slots?.shareSlot}
        subtitleSlot={casting ? null : slots?.subtitleSlot}
      />
      {slots?.pickerSlot}
    </div>
  )
}
