// Settings, Video tab: the player's automatic advance and its countdown.
import { useEffect, useState } from 'react'
import '../../styles/settings.css'
import { getVideoPlaybackConfig, updateVideoPlaybackConfig } from '../../api/routes'

interface Playback {
  auto_advance_enabled: boolean
  auto_advance_delay: number
}

function readPlayback(data: unknown, previous?: Playback): Playback {
  const section = (typeof data === 'object' && data !== null ? data : {}) as Record<string, unknown>
  return {
    auto_advance_enabled:
      typeof section.auto_advance_enabled === 'boolean' ? section.auto_advance_enabled : (previous?.auto_advance_enabled ?? false),
    auto_advance_delay:
      typeof section.auto_advance_delay === 'number' ? section.auto_advance_delay : (previous?.auto_advance_delay ?? 5),
  }
}

export default function VideoPlaybackSection() {
  const [playback, setPlayback] = useState<Playback | null>(null)
  const [busy, setBusy] = useState(false)

  useEffect(() => {
    let live = true
    getVideoPlaybackConfig()
      .then((data: unknown) => live && setPlayback(readPlayback(data)))
      .catch((error: unknown) => console.error('[Settings] Failed to load video playback settings:', error))
    return () => {
      live = false
    }
  }, [])

  if (!playback) return null

  const save = async (patch: Partial<Playback>) => {
    setBusy(true)
    try {
      setPlayback(readPlayback(await updateVideoPlaybackConfig(patch), playback))
    } catch (error) {
      console.error('[Settings] Failed to save video playback settings:', error)
    } finally {
      setBusy(false)
    }
  }

  return (
    <div className="settings-block video-playback-settings">
      <h3>Video Playback</h3>
      <label className="switch-row">
        <input
          type="checkbox"
          checked={playback.auto_advance_enabled}
          disabled={busy}
          onChange={(e) => void save({ auto_advance_enabled: e.target.checked })}
        />
        Auto-advance to next video when current one ends
      </label>
      {playback.auto_advance_enabled && (
        <label className="setting-row">
          Countdown delay (seconds)
          <input
            type="number"
            min={1}
            max={30}
            value={playback.auto_advance_delay}
            disabled={busy}
            onChange={(e) => {
              const n = Number.parseInt(e.target.value, 10)
              void save({ auto_advance_delay: Number.isNaN(n) ? 5 : n })
            }}
          />
        </label>
      )}
    </div>
  )
}
