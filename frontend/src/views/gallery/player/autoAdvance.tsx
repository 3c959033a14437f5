// The viewer's automatic advance: when a video ends and the Video Playback settings ask for it, a
// countdown over the video moves on to the next item unless the user cancels it.
import { useEffect, useRef, useState, type ReactNode } from 'react'
import { readVideoPlaybackPrefs, type VideoPlaybackPrefs } from '../../settings/videoPlayback'

const MIN_DELAY_S = 1
const MAX_DELAY_S = 30

/** Whole seconds to count down: the stored delay within the settings' range. */
export function countdownSeconds(delay: number): number {
  return Math.ceil(Math.min(MAX_DELAY_S, Math.max(MIN_DELAY_S, delay)))
}

export interface AutoAdvanceOptions {
  /** A library video is shown: the first such moment reads the settings, once per viewer. */
  watching: boolean
  /** The shown item; a countdown belongs to the item whose video ended. */
  itemKey: string
  /** Whether there is an item to move on to now. */
  canAdvance(): boolean
  onAdvance(): void
}

export interface AutoAdvance {
  /** For the video element's end. */
  onEnded(): void
  /** The countdown with its Cancel button while one runs, else null. */
  overlay: ReactNode
}

export function useAutoAdvance({ watching, itemKey, canAdvance, onAdvance }: AutoAdvanceOptions): AutoAdvance {
  const [prefs, setPrefs] = useState<VideoPlaybackPrefs | null>(null)
  const [countdown, setCountdown] = useState<{ key: string; remaining: number } | null>(null)
  const read = useRef(false)
  const live = useRef({ canAdvance, onAdvance, prefs, itemKey })
  live.current = { canAdvance, onAdvance, prefs, itemKey }

  const mounted = useRef(true)
  useEffect(() => {
    mounted.current = true
    return () => {
      mounted.current = false
    }
  }, [])
  useEffect(() => {
    if (!watching || read.current) return
    read.current = true
    void readVideoPlaybackPrefs().then((p) => mounted.current && setPrefs(p))
  }, [watching])

  // Another item shown ends the countdown of the one before.
  const shown = countdown && countdown.key === itemKey ? countdown : null

  useEffect(() => {
    if (!shown) return
    const timer = setTimeout(() => {
      if (shown.remaining > 1) {
        setCountdown({ key: shown.key, remaining: shown.remaining - 1 })
        return
      }
      setCountdown(null)
      if (live.current.itemKey === shown.key && live.current.canAdvance()) live.current.onAdvance()
    }, 1000)
    return () => clearTimeout(timer)
  }, [shown])

  const onEnded = () => {
    const { prefs: p, canAdvance: can, itemKey: key } = live.current
    if (!p?.autoAdvance || !can()) return
    setCountdown({ key, remaining: countdownSeconds(p.delay) })
  }

  const overlay = shown ? (
    <div className="auto-advance-countdown" role="status" onClick={(e) => e.stopPropagation()}>
      <span>{`Next video in ${shown.remaining}s`}</span>
      <button onClick={() => setCountdown(null)}>Cancel</button>
    </div>
  ) : null

  return { onEnded, overlay }
}
