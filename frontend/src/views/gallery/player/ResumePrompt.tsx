// "Resume from m:ss?" for a video opened again with a saved, unfinished position.
import { useEffect, useRef, useState } from 'react'
import { isVideo } from '../../../api/client'
import { getPlaybackPosition } from '../../../api/routes'
import { formatMinutes } from './playerTime'

export const RESUME_MIN_POSITION_S = 10
export const RESUME_PROMPT_MS = 5000

export interface ResumeTarget {
  itemId: number | null | undefined
  directoryId: number | null | undefined
  libraryId: string | null | undefined
  filename: string | null | undefined
}

/** The saved position to offer, or null; asks again whenever the item or its locator changes. */
export function useResumePrompt({ itemId, directoryId, libraryId, filename }: ResumeTarget): {
  position: number | null
  hide(): void
} {
  const [position, setPosition] = useState<number | null>(null)
  const asked = useRef(0)
  useEffect(() => {
    const request = ++asked.current
    setPosition(null)
    if (itemId === null || itemId === undefined || !isVideo(filename)) return
    let timer: ReturnType<typeof setTimeout> | null = null
    void getPlaybackPosition(itemId, directoryId ?? null, libraryId ?? null)
      .then((entry: { playback_position?: unknown; position?: unknown; completed?: unknown } | null) => {
        if (request !== asked.current) return
        const saved = entry?.playback_position ?? entry?.position
        if (typeof saved !== 'number' || !(saved > RESUME_MIN_POSITION_S) || entry?.completed === true) return
        setPosition(saved)
        timer = setTimeout(() => {
          if (request === asked.current) setPosition(null)
        }, RESUME_PROMPT_MS)
      })
      .catch(() => {})
    return () => {
      if (timer !== null) clearTimeout(timer)
    }
  }, [itemId, directoryId, libraryId, filename])
  return { position, hide: () => setPosition(null) }
}

export function ResumePrompt({
  position,
  canResume,
  onResume,
  onDismiss,
}: {
  position: number
  canResume: boolean
  onResume(): void
  onDismiss(): void
}) {
  return (
    <div
      className="resume-toast"
      role="status"
      data-curation-gesture-block=""
      onClick={(e) => e.stopPropagation()}
      onMouseDown={(e) => e.stopPropagation()}
      onTouchStart={(e) => e.stopPropagation()}
    >
      <span>{`Resume from ${formatMinutes(position)}?`}</span>
      <div className="resume-toast-actions">
        <button className="resume-toast-btn" disabled={!canResume} onClick={onResume}>
          Resume
        </button>
        <button className="resume-toast-btn dismiss" onClick={onDismiss}>
          Start Over
        </button>
      </div>
    </div>
  )
}
