// The video playback preferences as the player reads them.
import { getVideoPlaybackConfig } from '../../api/routes'

export interface VideoPlaybackPrefs {
  autoAdvance: boolean
  /** Seconds of the countdown before the next video. */
  delay: number
}

export const FALLBACK_PLAYBACK: VideoPlaybackPrefs = { autoAdvance: false, delay: 5 }

/** The section read once; auto-advance off with a delay of 5 when it cannot be read. */
export async function readVideoPlaybackPrefs(read: () => Promise<unknown> = getVideoPlaybackConfig): Promise<VideoPlaybackPrefs> {
  try {
    const data = await read()
    if (typeof data !== 'object' || data === null) return { ...FALLBACK_PLAYBACK }
    const section = data as Record<string, unknown>
    const delay = section.auto_advance_delay
    return {
      autoAdvance: section.auto_advance_enabled === true,
      delay: typeof delay === 'number' && Number.isFinite(delay) ? delay : FALLBACK_PLAYBACK.delay,
    }
  } catch (error) {
    console.warn('[Player] Failed to read the video playback settings:', error)
    return { ...FALLBACK_PLAYBACK }
  }
}
