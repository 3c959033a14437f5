// The full-screen player: an album being looked at, or the playback session with its controls,
// the album's tracks and what plays next.
import { useEffect, useRef } from 'react'
import { getMediaUrl } from '../api/client'
import { NextIcon, PauseIcon, PlayIcon, PreviousIcon } from '../components/icons'
import { useMusicPlayer, useMusicTime } from './playerContext'
import { formatTime, isTextEntry, itemKey, upNext, type MusicTrack } from './playerRules'

const SEEK_STEP_S = 5

export function SeekBar({ disabled = false }: { disabled?: boolean }) {
  const { seek } = useMusicPlayer()
  const { position, duration } = useMusicTime()
  return (
    <input
      type="range"
      className="music-seek"
      aria-label="Seek"
      min={0}
      max={duration > 0 ? duration : 0}
      step={0.1}
      value={Math.min(position, duration > 0 ? duration : position)}
      disabled={disabled || !(duration > 0)}
      onChange={(e) => seek(Number(e.target.value))}
    />
  )
}

export function Transport() {
  const { previous, togglePlay, next, playing } = useMusicPlayer()
  return (
    <div className="music-transport">
      <button aria-label="Previous" onClick={previous}>
        <PreviousIcon size={18} />
      </button>
      <button aria-label={playing ? 'Pause' : 'Play'} className="music-play" onClick={togglePlay}>
        {playing ? <PauseIcon size={22} /> : <PlayIcon size={22} />}
      </button>
      <button aria-label="Next" onClick={next}>
        <NextIcon size={18} />
      </button>
    </div>
  )
}

export function VolumeControl() {
  const { volume, setVolume } = useMusicPlayer()
  return (
    <input
      type="range"
      className="music-volume"
      aria-label="Volume"
      min={0}
      max={1}
      step={0.01}
      value={volume}
      onChange={(e) => setVolume(Number(e.target.value))}
    />
  )
}

function Times() {
  const { position, duration } = useMusicTime()
  return (
    <div className="music-times">
      <span>{formatTime(position)}</span>
      <span>{formatTime(duration)}</span>
    </div>
  )
}

export default function PlayerDialog() {
  const player = useMusicPlayer()
  const { viewer, session, closeViewer } = player
  const panel = useRef<HTMLDivElement>(null)
  const open = viewer.kind !== 'none'

  // Keys of the open dialog; space and arrows stay with text fields.
  const keys = useRef(player)
  keys.current = player
  useEffect(() => {
    if (!open) return
    const onKey = (event: KeyboardEvent) => {
      const p = keys.current
      if (event.key === 'Escape') {
        p.closeViewer()
        return
      }
      if (!p.session || isTextEntry(event.target)) return
      const audio = document.querySelector<HTMLAudioElement>('audio.music-audio')
      const at = audio?.currentTime ?? 0
      if (event.key === ' ' || event.code === 'Space') {
        event.preventDefault()
        p.togglePlay()
      } else if (event.key === 'ArrowLeft') {
        event.preventDefault()
        p.seek(at - SEEK_STEP_S)
      } else if (event.key === 'ArrowRight') {
        event.preventDefault()
        p.seek(at + SEEK_STEP_S)
      }
    }
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [open])

  if (!open) return null

  const albumView = viewer.kind === 'album' ? viewer : null
  const album = albumView ? albumView.album : session?.album ?? null
  const shownTrack = albumView ? null : session?.current ?? null
  const artwork = albumView ? albumView.album.artwork_url || albumView.tracks[0]?.artwork_url : shownTrack?.artwork_url || album?.artwork_url
  const heading = albumView
    ? albumView.album.display_title || albumView.album.title || ''
    : session?.kind === 'album' && album
      ? album.display_title || album.title || ''
      : session?.kind === 'mix'
        ? `Mix based on ${session.seed.title ?? ''}`
        : 'Now playing'
  const title = albumView ? albumView.album.display_title || albumView.album.title : shownTrack?.title
  const artist = (albumView ? albumView.album.artist : shownTrack?.artist) || 'Unknown artist'
  const tracks: MusicTrack[] = albumView ? albumView.tracks : session?.kind === 'album' ? session.albumTracks : []
  const currentKey = session ? itemKey(session.current) : ''

  const playFrom = (track: MusicTrack) => {
    if (albumView) player.startAlbum(albumView.album, albumView.tracks, track)
    else if (session?.album) player.startAlbum(session.album, session.albumTracks, track)
  }

  return (
    <div
      className="music-dialog-backdrop"
      onMouseDown={(e) => {
        if (panel.current && !panel.current.contains(e.target as Node)) closeViewer()
      }}
    >
      <div className="music-dialog" role="dialog" aria-modal="true" aria-label={heading} ref={panel}>
        <header className="music-dialog-head">
          <h2>{heading}</h2>
          <button aria-label="Close player" onClick={closeViewer}>
            ✕
          </button>
        </header>
        <div className="music-dialog-body">
          <div className="music-dialog-now">
            {artwork ? <img className="music-dialog-art" src={getMediaUrl(artwork)} alt="" /> : <div className="music-dialog-art placeholder">♪</div>}
            <div className="music-dialog-title">{title}</div>
            <div className="music-dialog-artist">{artist}</div>
            {albumView && (
              <button className="music-play-album" onClick={() => player.startAlbum(albumView.album, albumView.tracks)}>
                ▶ Play album
              </button>
            )}
            {!albumView && session && (
              <>
                {session.playbackError && (
                  <p className="music-playback-error" role="alert">
                    {session.playbackError}
                  </p>
                )}
                <SeekBar />
                <Times />
                <Transport />
                <VolumeControl />
                {session.kind === 'album' && (
                  <label className="music-shuffle">
                    <input type="checkbox" checked={session.relatedShuffle} onChange={(e) => player.setRelatedShuffle(e.target.checked)} />
                    <span>Shuffle related songs</span>
                    <small>{session.relatedShuffle ? 'Related songs after this track' : 'Album order · Related songs afterward'}</small>
                  </label>
                )}
              </>
            )}
          </div>
          <div className="music-dialog-lists">
            {tracks.length > 0 && (
              <ol className="music-dialog-tracks" aria-label="Album tracks">
                {tracks.map((t) => (
                  <li key={itemKey(t)} className={!albumView && itemKey(t) === currentKey ? 'current' : ''}>
                    <button className="music-track-play" onClick={() => playFrom(t)}>
                      <span className="music-track-number">{t.track_number || ''}</span>
                      <span className="music-track-title">{t.title}</span>
                      <span className="music-track-time">{formatTime(t.duration)}</span>
                    </button>
                    {session && (
                      <button className="music-track-queue" aria-label={`Play ${t.title ?? 'this song'} next`} onClick={() => player.queue(t)}>
                        +
                      </button>
                    )}
                  </li>
                ))}
              </ol>
            )}
            {!albumView && session && <UpNext />}
          </div>
        </div>
      </div>
    </div>
  )
}

function UpNext() {
  const player = useMusicPlayer()
  const session = player.session
  if (!session) return null
  const entries = upNext(session)
  return (
    <section className="music-up-next" aria-label="Up next">
      <h3>Up next</h3>
      {entries.length > 0 && (
        <ol>
          {entries.map((e) => (
            <li key={`${e.source}:${itemKey(e.track)}`} className={`up-next-${e.source}`}>
              <button onClick={() => player.startSong(e.track)}>
                <span className="music-track-title">{e.track.title}</span>
                <span className="music-track-artist">{e.track.artist || 'Unknown artist'}</span>
              </button>
              {e.source === 'queued' && (
                <button aria-label={`Remove ${e.track.title ?? 'this song'} from the queue`} onClick={() => player.removeFromQueue(e.position)}>
                  ✕
                </button>
              )}
            </li>
          ))}
        </ol>
      )}
      <p className="music-up-next-status">
        {session.loadingRelated ? 'Finding related songs…' : session.notice || (entries.length === 0 ? 'Finding what plays next…' : '')}
      </p>
    </section>
  )
}
