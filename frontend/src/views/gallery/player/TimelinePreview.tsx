// The seek bar's frame preview: the frame under the pointer, from the item's preview frames.
import { useEffect, useRef, useState, type MouseEvent as ReactMouseEvent, type ReactNode } from 'react'
import type { MediaItem } from '../galleryModel'
import { videoFrameLocator } from '../itemActions'
import { useFrameLoader } from '../previewFrames'

/** The frame shown for a pointer at `fraction` of the seek bar. */
export function frameIndexAt(fraction: number, count: number): number {
  if (count <= 0) return -1
  const clamped = Math.min(1, Math.max(0, fraction))
  return Math.min(count - 1, Math.floor(clamped * count))
}

export function TimelinePreview({ item, children }: { item: MediaItem; children: ReactNode }) {
  const locator = videoFrameLocatorMemo(item)
  const loader = useFrameLoader(locator, (error) => console.error('[TimelinePreview] Failed to load frames:', error))
  const [hover, setHover] = useState<{ fraction: number } | null>(null)
  const { ask, frames, pending } = loader
  useEffect(() => {
    ask()
  }, [ask, locator])
  const onMove = (e: ReactMouseEvent<HTMLDivElement>) => {
    const box = e.currentTarget.getBoundingClientRect()
    const fraction = box.width > 0 ? (e.clientX - box.left) / box.width : 0
    setHover({ fraction })
    if (frames.length === 0 && !pending) ask()
  }
  const index = hover ? frameIndexAt(hover.fraction, frames.length) : -1
  return (
    <div className="timeline-preview" onMouseMove={onMove} onMouseLeave={() => setHover(null)}>
      {index >= 0 && (
        <img
          className="timeline-frame"
          src={frames[index]}
          alt=""
          data-frame-index={index}
          style={{ left: `${Math.min(100, Math.max(0, hover!.fraction * 100))}%` }}
        />
      )}
      {children}
    </div>
  )
}

// One locator object per video identity, so a parent's re-render does not restart the request.
function videoFrameLocatorMemo(item: MediaItem) {
  const id = `${item.library_id}|${item.directory_id}|${item.id}|${item.file_hash}|${item.original_filename ?? item.filename}`
  const memo = useRef<{ id: string; locator: ReturnType<typeof videoFrameLocator> } | null>(null)
  if (!memo.current || memo.current.id !== id) memo.current = { id, locator: videoFrameLocator(item) }
  return memo.current.locator
}
