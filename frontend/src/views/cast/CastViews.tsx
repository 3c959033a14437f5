// The cast pieces the item viewer shows: the button, the device picker, the overlay over the media,
// the error toast, and the control-bar values and key handling while a cast runs.
import '../../styles/cast.css'
import { useAddonStatus } from '../../api/addonStatus'
import { isVideo } from '../../api/client'
import { castKeyAction, formatCastTime, type CastDevice, type KeyLike } from './castModel'
import type { CastController, CastItem } from './useCastController'

/** The cast button shows for a video when the add-on is installed and casting is enabled. */
export function useCastAvailable(controller: Pick<CastController, 'castConfig'>, item: CastItem | null): boolean {
  const addons = useAddonStatus()
  return addons.isInstalled('cast') && isVideo(item?.original_filename) && controller.castConfig?.enabled === true
}

export function CastIcon({ filled = false, size = 20 }: { filled?: boolean; size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
      <path d="M2 16.1A5 5 0 0 1 5.9 20M2 12.05A9 9 0 0 1 9.95 20M2 8V6a2 2 0 0 1 2-2h16a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2h-6" />
      <circle cx="2.5" cy="19.5" r="0.5" fill="currentColor" />
      {filled && <rect x="6" y="7" width="12" height="8" rx="1" fill="currentColor" stroke="none" />}
    </svg>
  )
}

function ScreenIcon({ size = 20 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
      <rect x="2" y="4" width="20" height="13" rx="2" />
      <path d="M8 21h8M12 17v4" />
    </svg>
  )
}

export interface CastButtonProps {
  controller: CastController
  item: CastItem | null
}

/** The toolbar's cast button; the picker opens below it. */
export function CastButton({ controller, item }: CastButtonProps) {
  const available = useCastAvailable(controller, item)
  if (!available) return null
  const casting = controller.isCasting
  return (
    <div className="lightbox-cast-container lightbox-secondary-action">
      <button
        className={`lightbox-btn lightbox-cast${casting ? ' active' : ''}`}
        title={casting ? 'Casting active' : 'Cast to device'}
        aria-label={casting ? 'Casting active' : 'Cast to device'}
        onClick={(e) => {
          e.stopPropagation()
          void controller.toggleDevicePicker()
        }}
      >
        <CastIcon filled={casting} />
      </button>
      <CastDevicePicker controller={controller} />
    </div>
  )
}

export function devicesFoundText(count: number): string {
  return `${count} device${count === 1 ? '' : 's'} found`
}

function deviceColour(type: string | undefined): string | undefined {
  if (type === 'chromecast') return '#8ab4f8'
  if (type === 'dlna') return '#81c995'
  return undefined
}

function Spinner({ large = false }: { large?: boolean }) {
  return <span className={`cast-spinner${large ? ' large' : ''}`} aria-hidden="true" />
}

export function CastDevicePicker({ controller }: { controller: CastController }) {
  if (!controller.showDevicePicker || controller.isCasting) return null
  const { devices, devicesLoading } = controller
  return (
    <>
      <div className="cast-picker-backdrop" onClick={(e) => {
        e.stopPropagation()
        controller.closeDevicePicker()
      }} />
      <div className="cast-device-picker" role="dialog" aria-label="Cast to" onClick={(e) => e.stopPropagation()}>
        <div className="cast-picker-header">
          <div>
            <div className="cast-picker-title">Cast to</div>
            <div className="cast-picker-count">{devicesLoading ? 'Scanning for devices…' : devicesFoundText(devices.length)}</div>
          </div>
          <button
            className="cast-picker-refresh"
            title="Refresh devices"
            aria-label="Refresh devices"
            disabled={devicesLoading}
            onClick={() => void controller.refreshDevices()}
          >
            {devicesLoading ? <Spinner /> : '⟳'}
          </button>
        </div>
        <div className="cast-device-list">
          {devices.map((device: CastDevice) => (
            <button key={device.id} className="cast-device" onClick={() => void controller.startCasting(device.id)}>
              <span className="cast-device-icon" style={{ color: deviceColour(device.type) }}>
                {device.type === 'chromecast' ? <CastIcon /> : <ScreenIcon />}
              </span>
              <span className="cast-device-text">
                <span className="cast-device-name">{device.name}</span>
                <span className="cast-device-model">{device.model || device.type}</span>
              </span>
            </button>
          ))}
          {devices.length === 0 &&
            (devicesLoading ? (
              <div className="cast-device-empty">
                <Spinner large />
                <p>Looking for devices on your network…</p>
              </div>
            ) : (
              <div className="cast-device-empty">
                <ScreenIcon size={36} />
                <p>No devices found</p>
                <p className="cast-device-hint">Make sure your TV is on and connected to the same network</p>
              </div>
            ))}
        </div>
      </div>
    </>
  )
}

/** Over the media while casting: what plays where, and the way to stop it. */
export function CastOverlay({ controller, item }: { controller: CastController; item: CastItem | null }) {
  if (!controller.isCasting) return null
  const status = controller.castStatus
  const title = status?.title || item?.original_filename || ''
  return (
    <div className="cast-overlay" onClick={(e) => e.stopPropagation()}>
      <div className="cast-overlay-icon">
        <span className="cast-pulse" />
        <span className="cast-pulse second" />
        <CastIcon size={48} filled />
      </div>
      <div className="cast-overlay-state">{status?.state === 'paused' ? 'Paused on' : 'Playing on'}</div>
      <div className="cast-overlay-device">{controller.activeDevice?.name || 'TV'}</div>
      {title && <div className="cast-overlay-title">{title}</div>}
      <button className="cast-overlay-stop" onClick={() => void controller.stopCasting()}>
        Stop Casting
      </button>
    </div>
  )
}

export function CastErrorToast({ controller }: { controller: CastController }) {
  if (!controller.castError) return null
  return (
    <div className="interpolate-error-toast cast-error" role="alert">
      {controller.castError}
    </div>
  )
}

/** What the viewer's control bar shows and does while casting. */
export interface CastControlBar {
  timeText: string
  durationText: string
  /** Progress bar and playhead position, 0 to 1. */
  progress: number
  /** The timeline's "loading" look: no duration yet. */
  timelineLoading: boolean
  /** A click at this fraction of the timeline width. */
  seekToFraction(fraction: number): void
  playing: boolean
  playTitle: string
  playLabel: string
  togglePlay(): void
  muteTitle: string
  volume: number
  volumeTitle: string
  setVolume(volume: number): void
}

export function castControlBar(controller: CastController): CastControlBar {
  const status = controller.castStatus
  const duration = status?.duration ?? 0
  const time = status?.current_time ?? 0
  const playing = status?.state === 'playing'
  const volume = status?.volume ?? 1
  return {
    timeText: formatCastTime(time),
    durationText: formatCastTime(duration, '--:--'),
    progress: duration > 0 ? Math.min(1, Math.max(0, time / duration)) : 0,
    timelineLoading: duration === 0,
    seekToFraction: (fraction) => {
      if (duration <= 0) return
      void controller.castSeek(Math.min(1, Math.max(0, fraction)) * duration)
    },
    playing,
    playTitle: playing ? 'Pause (Space)' : 'Play (Space)',
    playLabel: playing ? 'Pause' : 'Play',
    togglePlay: () => void (playing ? controller.castPause() : controller.castResume()),
    muteTitle: 'Chromecast volume',
    volume,
    volumeTitle: `Volume: ${Math.round(volume * 100)}%`,
    setVolume: (value) => void controller.castVolume(value),
  }
}

/**
 * The viewer's key handling while casting a video: true when the key was the cast's (the viewer
 * then does nothing else with it), false for keys that keep their ordinary meaning.
 */
export function handleCastKey(event: KeyLike, controller: CastController): boolean {
  if (!controller.isCasting) return false
  const action = castKeyAction(event)
  if (!action) return false
  switch (action.kind) {
    case 'toggle':
      void (controller.castStatus?.state === 'playing' ? controller.castPause() : controller.castResume())
      break
    case 'seek':
      void controller.castSeekRelative(action.delta)
      break
    case 'volume':
      void controller.castVolumeRelative(action.delta)
      break
    case 'ignore':
      break
  }
  return true
}
