// Saved searches of the gallery's filter sidebar: the filters sent to the server, the searches of
// one media type, and the filters a chosen search restores.
import type { MediaKind } from '../../lib/storage'
import { DEFAULT_RATING, DEFAULT_SORT, defaultFilters, type GalleryFilters } from './galleryModel'

export interface SavedSearch {
  id: string
  name: string
  created_at: string
  filters: unknown
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function numberOrNull(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null
}

function textOrNull(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null
}

/** The gallery's current filters under the keys the server keeps for a saved search. */
export function searchFilters(f: GalleryFilters, kind: MediaKind): Record<string, unknown> {
  const out: Record<string, unknown> = {
    media_type: kind,
    tags: f.tags,
    rating: f.rating,
    sort: f.sort,
    favorites_only: f.favorites,
    directory_id: f.directory,
    library_id: f.library,
    min_age: f.minAge,
    max_age: f.maxAge,
    timeframe: f.timeframe,
    filename: f.filename,
    orientation: f.orientation,
    watched_status: f.watched,
  }
  if (f.resolution) out.resolution = f.resolution
  if (f.duration) out.duration = f.duration
  return out
}

/** The media type a search was saved for ("image" when it does not say). */
export function searchMediaType(search: SavedSearch): string {
  const type = isRecord(search.filters) ? search.filters.media_type : undefined
  return typeof type === 'string' ? type : 'image'
}

/** The stored searches of one media type, from the list route's answer; malformed entries are skipped. */
export function searchesFor(answer: unknown, kind: MediaKind): SavedSearch[] {
  const list = isRecord(answer) && Array.isArray(answer.searches) ? answer.searches : []
  return list
    .filter((s): s is SavedSearch => isRecord(s) && typeof s.id === 'string' && typeof s.name === 'string')
    .filter((s) => searchMediaType(s) === kind)
}

/** The filters a saved search restores: a missing rating means every rating, a missing sort "newest". */
export function filtersFromSearch(saved: unknown, kind: MediaKind): GalleryFilters {
  const f = defaultFilters()
  if (!isRecord(saved)) return f
  f.tags = typeof saved.tags === 'string' ? saved.tags : ''
  f.rating = textOrNull(saved.rating) ?? DEFAULT_RATING
  f.sort = textOrNull(saved.sort) ?? DEFAULT_SORT
  f.favorites = saved.favorites_only === true
  const directory = numberOrNull(saved.directory_id)
  f.directory = directory !== null && Number.isSafeInteger(directory) ? directory : null
  f.library = textOrNull(saved.library_id)
  f.minAge = numberOrNull(saved.min_age)
  f.maxAge = numberOrNull(saved.max_age)
  f.timeframe = textOrNull(saved.timeframe)
  f.filename = textOrNull(saved.filename)
  f.orientation = textOrNull(saved.orientation)
  f.watched = kind === 'video' ? textOrNull(saved.watched_status) : null
  if (isRecord(saved.resolution)) {
    const width = numberOrNull(saved.resolution.width)
    const height = numberOrNull(saved.resolution.height)
    if (width !== null && height !== null) f.resolution = { width, height }
  }
  if (isRecord(saved.duration)) {
    const range = { min: numberOrNull(saved.duration.min), max: numberOrNull(saved.duration.max) }
    if (range.min !== null || range.max !== null) f.duration = range
  }
  return f
}
