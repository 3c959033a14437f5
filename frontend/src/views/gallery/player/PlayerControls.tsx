// The control bar of the lightbox video: play, time, timeline, mute, volume, quality, and places for
// the share and cast controls. It shows a state and calls intents, so a cast controller can take
// both over while the item plays elsewhere.
import { useEffect, useState, type ReactNode } from 'react'
import { MutedIcon, PauseIcon, PlayIcon, VolumeIcon } from '../../../components/icons'
import type { VideoQuality } from '../../../lib/storage'
import { formatClock } from './playerTime'
import { qualityLabel, type QualityOption } from './quality'

export interface PlayerState {
  /** Seconds within the whole item. */
  position: number
  /** The known duration, 0 while unknown. */
  duration: number
  playing: boolean
  volume: number
  muted: boolean
}

export interface PlayerIntents {
  togglePlay(): void
  /** A position within the whole item; held within 0 and the duration. */
  seekTo(seconds: number): void
  /** A relative seek, held within 0 and the duration. */
  seekBy(delta: number): void
  setVolume(volume: number): void
  toggleMute(): void
}

export interface QualityMenuProps {
  quality: VideoQuality
  options: QualityOption[]
  onChoose(quality: VideoQuality): void
}

export interface PlayerControlsProps {
  state: PlayerState
  intents: PlayerIntents
  /** Absent while the quality cannot be chosen (casting). */
  qualityMenu?: QualityMenuProps | null
  /** The seek bar; the lightbox wraps it in its frame preview. */
  renderTimeline?(bar: ReactNode): ReactNode
  castSlot?: ReactNode
  shareSlot?: ReactNode
  subtitleSlot?: ReactNode
}

export default function PlayerControls({ state, intents, qualityMenu, renderTimeline, castSlot, shareSlot, subtitleSlot }: PlayerControlsProps) {
  const { position, duration, playing, volume, muted } = state
  const bar = (
    <input
      className="video-seek"
      type="range"
      aria-label="Seek"
      min={0}
      max={duration > 0 ? duration : 0}
      step={0.1}
      value={Math.min(Math.max(0, position), duration > 0 ? duration : 0)}
      disabled={duration <= 0}
      onChange={(e) => intents.seekTo(Number(e.target.value))}
    />
  )
  return (
    <div className="video-controls" onClick={(e) => e.stopPropagation()}>
      <button className="video-play" aria-label={playing ? 'Pause' : 'Play'} onClick={intents.togglePlay}>
        {playing ? <PauseIcon /> : <PlayIcon />}
      </button>
      <span className="video-time">{`${formatClock(position)} / ${formatClock(duration)}`}</span>
      {renderTimeline ? renderTimeline(bar) : bar}
      <button className="video-mute" aria-label={muted ? 'Unmute' : 'Mute'} onClick={intents.toggleMute}>
        {muted ? <MutedIcon /> : <VolumeIcon />}
      </button>
      <input
        className="video-volume"
        type="range"
        aria-label="Volume"
        min={0}
        max={1}
        step={0.05}
        value={muted ? 0 : volume}
        onChange={(e) => intents.setVolume(Number(e.target.value))}
      />
      {subtitleSlot}
      {qualityMenu && <QualityMenu {...qualityMenu} />}
      {castSlot}
      {shareSlot}
    </div>
  )
}

function QualityMenu({ quality, options, onChoose }: QualityMenuProps) {
  const [open, setOpen] = useState(false)
  useEffect(() => {
    if (!open) return
    const close = () => setOpen(false)
    window.addEventListener('click', close)
    return () => window.removeEventListener('click', close)
  }, [open])
  return (
    <div className="video-quality">
      <button
        className="video-quality-btn"
        aria-label="Quality"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={(e) => {
          e.stopPropagation()
          setOpen((v) => !v)
        }}
      >
        {qualityLabel(quality)}
      </button>
      {open && (
        <div className="video-quality-menu" role="menu" aria-label="Quality" onClick={(e) => e.stopPropagation()}>
          <div className="video-quality-header">Quality</div>
          {options.map((o) => (
            <button
              key={o.id}
              role="menuitemradio"
              aria-checked={o.id === quality}
              className={`video-quality-option${o.id === quality ? ' active' : ''}`}
              onClick={() => {
                setOpen(false)
                onChoose(o.id)
              }}
            >
              <span className="video-quality-label">{o.label}</span>
              <span className="video-quality-desc">{o.description}</span>
            </button>
          ))}
        </div>
      )}
    </div>
  )
}
