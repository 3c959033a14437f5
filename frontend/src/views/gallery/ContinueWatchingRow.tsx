// The continue-watching strip at the top of the video gallery: unfinished videos, last watched first,
// each shown with its item's own details and the saved progress; dismiss one or clear them all.
import { useEffect, useState } from 'react'
import { getMediaUrl } from '../../api/client'
import { clearWatchHistory, fetchImage, getContinueWatching } from '../../api/routes'
import type { MediaItem } from './galleryModel'
import { formatClock } from './player/playerTime'

export interface WatchLocator {
  imageId: number
  libraryId: string
  directoryId: number
}

export interface ContinueWatchingEntry extends MediaItem {
  playback_position?: number
  progress?: number
  completed?: boolean
  last_watched?: string | null
}

export const LOCATOR_ERROR = 'Watch history requires a full image locator'
export const MISMATCH_ERROR = 'Hydrated image does not match watch history locator'

/** The locator of a history entry or an item detail; the id may come as `image_id`. */
export function watchLocator(entry: Record<string, unknown>): WatchLocator {
  const id = entry.id ?? entry.image_id
  const library = entry.library_id
  const directory = entry.directory_id
  if (id === null || id === undefined || library === null || library === undefined || directory === null || directory === undefined) {
    throw new Error(LOCATOR_ERROR)
  }
  return { imageId: Number(id), libraryId: String(library), directoryId: Number(directory) }
}

export function watchKey(locator: WatchLocator): string {
  return `${encodeURIComponent(locator.libraryId)}:${locator.directoryId}:${locator.imageId}`
}

function isNotFound(error: unknown): boolean {
  return (error as { response?: { status?: number } } | null)?.response?.status === 404
}

async function hydrate(entry: Record<string, unknown>): Promise<ContinueWatchingEntry> {
  const locator = watchLocator(entry)
  const detail = (await fetchImage(locator.imageId, locator.directoryId, locator.libraryId, { suppressNotFoundToast: true })) as Record<
    string,
    unknown
  >
  const found = watchLocator(detail)
  if (found.imageId !== locator.imageId || found.libraryId !== locator.libraryId || found.directoryId !== locator.directoryId) {
    throw new Error(MISMATCH_ERROR)
  }
  return {
    ...(detail as unknown as MediaItem),
    playback_position: entry.playback_position as number,
    duration: entry.duration as number,
    progress: entry.progress as number,
    completed: entry.completed as boolean,
    last_watched: entry.last_watched as string | null,
  }
}

export async function loadContinueWatching(): Promise<ContinueWatchingEntry[]> {
  let items: unknown
  try {
    items = ((await getContinueWatching()) as { items?: unknown } | null)?.items
  } catch {
    return []
  }
  const list = Array.isArray(items) ? (items as Array<Record<string, unknown>>) : []
  const settled = await Promise.allSettled(list.map(hydrate))
  const kept: ContinueWatchingEntry[] = []
  for (const outcome of settled) {
    if (outcome.status === 'fulfilled') kept.push(outcome.value)
    else if (!isNotFound(outcome.reason)) console.error('Failed to hydrate Continue Watching item:', outcome.reason)
  }
  return kept
}

export default function ContinueWatchingRow({ onImageClick }: { onImageClick(entry: ContinueWatchingEntry): void }) {
  const [loading, setLoading] = useState(true)
  const [entries, setEntries] = useState<ContinueWatchingEntry[]>([])

  useEffect(() => {
    let alive = true
    void loadContinueWatching().then((kept) => {
      if (!alive) return
      setEntries(kept)
      setLoading(false)
    })
    return () => {
      alive = false
    }
  }, [])

  const dismiss = async (entry: ContinueWatchingEntry) => {
    try {
      const locator = watchLocator(entry)
      await clearWatchHistory(locator.imageId, locator.directoryId, locator.libraryId)
      const gone = watchKey(locator)
      setEntries((list) => list.filter((e) => watchKey(watchLocator(e)) !== gone))
    } catch (error) {
      console.error('Failed to dismiss:', error)
    }
  }

  const clearAll = async () => {
    try {
      await clearWatchHistory()
      setEntries([])
    } catch (error) {
      console.error('Failed to clear all:', error)
    }
  }

  if (loading || entries.length === 0) return null
  return (
    <section className="continue-watching">
      <div className="continue-watching-header">
        <h3>{`Continue Watching (${entries.length})`}</h3>
        <button className="continue-watching-clear" onClick={() => void clearAll()}>
          Clear All
        </button>
      </div>
      <div className="continue-watching-row">
        {entries.map((entry) => (
          <div
            key={watchKey(watchLocator(entry))}
            className="continue-watching-card"
            role="button"
            tabIndex={0}
            onClick={() => onImageClick(entry)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') onImageClick(entry)
            }}
          >
            <div className="continue-watching-thumb">
              <img src={getMediaUrl(entry.thumbnail_url)} alt="" loading="lazy" />
              <div className="continue-watching-progress">
                <div className="continue-watching-progress-bar" style={{ width: `${Math.round((entry.progress ?? 0) * 100)}%` }} />
              </div>
              <span className="continue-watching-time">{`${formatClock(entry.playback_position ?? 0)} / ${formatClock(
                entry.duration ?? 0,
              )}`}</span>
              <button
                className="continue-watching-dismiss"
                title="Dismiss"
                aria-label="Dismiss"
                onClick={(e) => {
                  e.stopPropagation()
                  void dismiss(entry)
                }}
              >
                ✕
              </button>
            </div>
            <div className="continue-watching-name">{entry.original_filename || entry.filename}</div>
          </div>
        ))}
      </div>
    </section>
  )
}
