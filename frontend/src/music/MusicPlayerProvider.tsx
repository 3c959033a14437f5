// The music player context around the routed views: one playback session with its queue and related
// songs, the one audio element that plays it, the viewer state and the music page's browse state.
// It sits above the routes, so music goes on while the user moves between pages.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react'
import { getMediaUrl } from '../api/client'
import { fetchRelatedMusic } from '../api/routes'
import { listen, shellPresent } from '../desktop/bridge'
import { readBrowseState, writeBrowseState, type BrowseState } from './browseModel'
import {
  advance,
  clampSeek,
  itemKey,
  mergeRelated,
  needsRelated,
  previous as previousRule,
  queueTrack,
  relatedFailed,
  relatedFetchKey,
  relatedQuery,
  removeQueued,
  sortAlbumTracks,
  startAlbumSession,
  startMixSession,
  trackDuration,
  playbackErrorText,
  type MusicAlbum,
  type MusicSession,
  type MusicTrack,
  type PlaybackFailure,
} from './playerRules'
import { MusicPlayerContext, MusicTimeContext, type MusicPlayerValue, type MusicViewer } from './playerContext'
import PlayerDialog from './PlayerDialog'
import '../styles/music.css'

export { useMusicPlayer, useMusicTime } from './playerContext'
export type { MusicPlayerValue, MusicViewer } from './playerContext'

export const DEFAULT_VOLUME = 0.8

export default function MusicPlayerProvider({ children }: { children: ReactNode }) {
  const audioRef = useRef<HTMLAudioElement | null>(null)
  const [session, setSession] = useState<MusicSession | null>(null)
  const [playing, setPlayingState] = useState(false)
  const [position, setPosition] = useState(0)
  const [duration, setDuration] = useState(0)
  const [volume, setVolumeState] = useState(DEFAULT_VOLUME)
  const [viewer, setViewer] = useState<MusicViewer>({ kind: 'none' })
  const [browse, setBrowse] = useState<BrowseState>(() => readBrowseState())

  // Every change of the session goes through commit, so callbacks and answers that arrive later
  // always read the newest session without waiting for a render.
  const sessionRef = useRef<MusicSession | null>(null)
  const playingRef = useRef(false)
  const pendingAdvance = useRef(false)
  const lastRelatedKey = useRef<string | null>(null)
  const loadedKey = useRef('')
  const loaded = useRef<{ token: number; key: string } | null>(null)

  const commit = useCallback((next: MusicSession | null) => {
    sessionRef.current = next
    setSession(next)
  }, [])
  const setPlaying = useCallback((value: boolean) => {
    playingRef.current = value
    setPlayingState(value)
  }, [])

  const begin = useCallback(
    (next: MusicSession) => {
      pendingAdvance.current = false
      commit(next)
      setPosition(0)
      setDuration(trackDuration(next.current))
      setPlaying(true)
    },
    [commit, setPlaying],
  )

  const startAlbum = useCallback(
    (album: MusicAlbum, tracks: MusicTrack[], start?: MusicTrack | null, openViewer = true) => {
      const next = startAlbumSession(sessionRef.current?.playbackToken ?? 0, album, tracks, start)
      if (!next) return
      begin(next)
      if (openViewer) setViewer({ kind: 'session' })
    },
    [begin],
  )

  const startSong = useCallback(
    (track: MusicTrack) => {
      begin(startMixSession(sessionRef.current?.playbackToken ?? 0, track))
      setViewer({ kind: 'session' })
    },
    [begin],
  )

  const moveTo = useCallback(
    (next: MusicSession) => {
      commit(next)
      setPosition(0)
      setDuration(trackDuration(next.current))
      setPlaying(true)
    },
    [commit, setPlaying],
  )

  const next = useCallback(() => {
    const current = sessionRef.current
    if (!current) return
    const result = advance(current)
    if (result.kind === 'moved') {
      pendingAdvance.current = false
      moveTo(result.session)
    } else if (result.kind === 'pending') {
      pendingAdvance.current = true
    } else {
      pendingAdvance.current = false
      commit(result.session)
      setPlaying(false)
    }
  }, [commit, moveTo, setPlaying])

  const restart = useCallback(() => {
    if (audioRef.current) audioRef.current.currentTime = 0
    setPosition(0)
    setPlaying(true)
  }, [setPlaying])

  const previous = useCallback(() => {
    const current = sessionRef.current
    if (!current) return
    const result = previousRule(current, audioRef.current?.currentTime ?? 0)
    if (result.kind === 'restart') restart()
    else moveTo(result.session)
  }, [moveTo, restart])

  const togglePlay = useCallback(() => {
    if (sessionRef.current) setPlaying(!playingRef.current)
  }, [setPlaying])

  const seek = useCallback(
    (seconds: number) => {
      const audio = audioRef.current
      const known = audio && Number.isFinite(audio.duration) ? audio.duration : trackDuration(sessionRef.current?.current)
      const target = clampSeek(seconds, known)
      if (audio) audio.currentTime = target
      setPosition(target)
    },
    [],
  )

  const setVolume = useCallback((value: number) => setVolumeState(Math.min(1, Math.max(0, value))), [])

  const change = useCallback(
    (fn: (s: MusicSession) => MusicSession) => {
      const current = sessionRef.current
      if (current) commit(fn(current))
    },
    [commit],
  )

  const queue = useCallback((track: MusicTrack) => change((s) => queueTrack(s, track)), [change])
  const removeFromQueue = useCallback((position: number) => change((s) => removeQueued(s, position)), [change])
  const setRelatedShuffle = useCallback(
    (on: boolean) => change((s) => (s.kind === 'album' ? { ...s, relatedShuffle: on } : s)),
    [change],
  )

  const openSessionViewer = useCallback(() => setViewer({ kind: 'session' }), [])
  const openAlbumViewer = useCallback(
    (album: MusicAlbum, tracks: MusicTrack[]) => setViewer({ kind: 'album', album, tracks: sortAlbumTracks(tracks) }),
    [],
  )
  const closeViewer = useCallback(() => setViewer({ kind: 'none' }), [])
  const updateBrowse = useCallback((fn: (state: BrowseState) => BrowseState) => setBrowse(fn), [])

  useEffect(() => writeBrowseState(browse), [browse])

  // Related songs: fetched for the seed while fewer than a handful are waiting, until the source runs dry.
  useEffect(() => {
    // The live session, not this render's: a skip committed before this effect ran must not be undone.
    const live = sessionRef.current
    if (!needsRelated(live, lastRelatedKey.current)) return
    lastRelatedKey.current = relatedFetchKey(live)
    const token = live.playbackToken
    commit({ ...live, loadingRelated: true })
    const settle = (apply: (s: MusicSession) => MusicSession) => {
      const current = sessionRef.current
      if (!current || current.playbackToken !== token) return
      commit(apply(current))
      if (pendingAdvance.current) {
        pendingAdvance.current = false
        next()
      }
    }
    fetchRelatedMusic(live.seed.id, relatedQuery(live)).then(
      (answer) => settle((s) => mergeRelated(s, answer ?? {})),
      () => settle(relatedFailed),
    )
  }, [session, commit, next])

  const fail = useCallback(
    (failure: PlaybackFailure) => {
      const current = sessionRef.current
      const text = playbackErrorText(failure, current?.current)
      if (!current || text === null) return
      setPlaying(false)
      commit({ ...current, playbackError: text })
    },
    [commit, setPlaying],
  )

  // The audio element follows the session: a new track (or a new start) loads from 0; playing plays.
  const loadKey = session ? `${session.playbackToken}|${itemKey(session.current)}` : ''
  useEffect(() => {
    const audio = audioRef.current
    const current = sessionRef.current
    if (!audio || !current) return
    if (loadedKey.current !== loadKey) {
      loadedKey.current = loadKey
      loaded.current = { token: current.playbackToken, key: itemKey(current.current) }
      audio.src = getMediaUrl(current.current.stream_url)
      audio.currentTime = 0
    }
    if (!playing) {
      audio.pause()
      return
    }
    const key = itemKey(current.current)
    const started = audio.play()
    if (started && typeof started.catch === 'function') {
      started.catch((error: unknown) => fail({ name: (error as { name?: string })?.name, trackKey: key }))
    }
  }, [loadKey, playing, fail])

  useEffect(() => {
    if (audioRef.current) audioRef.current.volume = volume
  }, [volume])

  // Any video starting on the page pauses the music.
  useEffect(() => {
    const onPlay = (event: Event) => {
      if (event.target instanceof HTMLVideoElement && playingRef.current) setPlaying(false)
    }
    document.addEventListener('play', onPlay, true)
    const stops: Array<() => void> = []
    if (shellPresent()) {
      stops.push(
        listen<{ presentation?: string; playback?: { paused?: boolean } }>('native-video-snapshot', ({ payload }) => {
          if (payload?.presentation === 'native_video' && payload.playback?.paused === false) setPlaying(false)
        }),
        listen<{ type?: string; state?: string }>('video_event', ({ payload }) => {
          if (payload?.type === 'state_changed' && payload.state === 'Playing') setPlaying(false)
        }),
      )
    }
    return () => {
      document.removeEventListener('play', onPlay, true)
      for (const stop of stops) stop()
    }
  }, [setPlaying])

  const onError = useCallback(() => {
    const source = loaded.current
    // The element reports on what it loaded, which a newer start may already have replaced.
    const stale = !source || source.token !== sessionRef.current?.playbackToken
    fail({ code: audioRef.current?.error?.code, trackKey: stale ? null : source.key })
  }, [fail])

  const onPlaying = useCallback(() => {
    const current = sessionRef.current
    if (current?.playbackError) commit({ ...current, playbackError: '' })
  }, [commit])

  const value = useMemo<MusicPlayerValue>(
    () => ({
      session,
      playing,
      volume,
      viewer,
      fullPlayerOpen: viewer.kind !== 'none',
      startAlbum,
      startSong,
      next,
      previous,
      togglePlay,
      setPlaying,
      seek,
      setVolume,
      queue,
      removeFromQueue,
      setRelatedShuffle,
      openSessionViewer,
      openAlbumViewer,
      closeViewer,
      browse,
      updateBrowse,
    }),
    [session, playing, volume, viewer, startAlbum, startSong, next, previous, togglePlay, setPlaying, seek, setVolume, queue, removeFromQueue, setRelatedShuffle, openSessionViewer, openAlbumViewer, closeViewer, browse, updateBrowse],
  )
  const time = useMemo(() => ({ position, duration }), [position, duration])

  return (
    <MusicPlayerContext.Provider value={value}>
      <MusicTimeContext.Provider value={time}>
        <audio
          ref={audioRef}
          className="music-audio"
          preload="metadata"
          data-testid="music-audio"
          onTimeUpdate={(e) => setPosition(e.currentTarget.currentTime)}
          onDurationChange={(e) => {
            const d = e.currentTarget.duration
            if (Number.isFinite(d)) setDuration(d)
          }}
          onEnded={next}
          onPlaying={onPlaying}
          onError={onError}
        />
        {children}
        <PlayerDialog />
      </MusicTimeContext.Provider>
    </MusicPlayerContext.Provider>
  )
}
