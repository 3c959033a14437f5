// Volume of directly played files: the user's volume and mute, scaled down for loud files by the
// server's measured attenuation. Transcoded streams carry the server's own gain and play at factor 1.
import { useCallback, useRef, type RefObject } from 'react'
import { getAudioGain } from '../../../api/routes'
import { readAudioPreference } from '../../../lib/storage'

/** Gains from -0.5 dB up leave the volume alone; anything below -12 dB counts as -12 dB. */
export function gainFactor(gainDb: unknown): number {
  if (typeof gainDb !== 'number' || !Number.isFinite(gainDb) || gainDb >= -0.5) return 1
  return 10 ** (Math.max(gainDb, -12) / 20)
}

/** The element's output for a user volume, mute and factor. */
export function outputLevel(volume: number, muted: boolean, factor: number): { volume: number; muted: boolean } {
  const level = muted ? 0 : Math.min(1, Math.max(0, volume * factor))
  return { volume: level, muted: muted || volume === 0 }
}

export interface AudioNormalization {
  applyNormalization(filePath: string | null | undefined): Promise<void>
  resetGain(): void
  setOutputVolume(volume: number): boolean
  setOutputMuted(muted: boolean, volume?: number): boolean
  /** Writes the current output onto the element (after it changed). */
  apply(): void
}

const clamp01 = (v: number) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 1)

export function useAudioNormalization(mediaRef: RefObject<HTMLVideoElement | null>): AudioNormalization {
  const state = useRef<{ gain: number; volume: number; muted: boolean; request: number } | null>(null)
  if (state.current === null) {
    const stored = readAudioPreference()
    state.current = { gain: 1, volume: stored.volume, muted: stored.muted, request: 0 }
  }
  const s = state.current

  const apply = useCallback(() => {
    const el = mediaRef.current
    if (!el) return
    const out = outputLevel(s.volume, s.muted, s.gain)
    el.volume = out.volume
    el.muted = out.muted
  }, [mediaRef, s])

  const applyNormalization = useCallback(
    async (filePath: string | null | undefined) => {
      const request = ++s.request
      s.gain = 1
      apply()
      if (!filePath) return
      try {
        const answer = (await getAudioGain(filePath)) as { gain_db?: unknown } | null
        if (request !== s.request) return
        const gainDb = answer?.gain_db
        s.gain = gainFactor(gainDb)
        if (s.gain !== 1) console.log(`[AudioNorm] Direct play attenuation: ${Math.max(gainDb as number, -12).toFixed(1)} dB`)
        apply()
      } catch (error) {
        if (request !== s.request) return
        console.warn('[AudioNorm] gain fetch failed:', error instanceof Error ? error.message : String(error))
      }
    },
    [apply, s],
  )

  const resetGain = useCallback(() => {
    s.request++
    s.gain = 1
    apply()
  }, [apply, s])

  const setOutputVolume = useCallback(
    (volume: number) => {
      s.volume = clamp01(volume)
      if (volume > 0) s.muted = false
      apply()
      return true
    },
    [apply, s],
  )

  const setOutputMuted = useCallback(
    (muted: boolean, volume = 1) => {
      s.muted = muted
      s.volume = clamp01(volume)
      apply()
      return true
    },
    [apply, s],
  )

  return { applyNormalization, resetGain, setOutputVolume, setOutputMuted, apply }
}
