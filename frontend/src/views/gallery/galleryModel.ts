// The gallery's rules as plain functions: address query <-> filter state, request parameters,
// saved filters, page size, columns, item keys, event classes and in-page re-sorting.
import type { QueryParams } from '../../api/query'
import type { MediaKind } from '../../lib/storage'

export const ALL_RATINGS = ['pg', 'pg13', 'r', 'x', 'xxx'] as const
export const FAMILY_RATINGS = ['pg', 'pg13'] as const
export const DEFAULT_RATING = ALL_RATINGS.join(',')
export const DEFAULT_SORT = 'newest'
export const UNFILED = '__unfiled__'
export const FOLDER_PAGE_SIZE = 100

export interface Resolution {
  width: number
  height: number
}

export interface DurationRange {
  min: number | null
  max: number | null
}

/** The whole browsing state of a gallery page, as its address query holds it. */
export interface GalleryFilters {
  tags: string
  rating: string
  favorites: boolean
  sort: string
  directory: number | null
  library: string | null
  minAge: number | null
  maxAge: number | null
  timeframe: string | null
  filename: string | null
  orientation: string | null
  watched: string | null
  resolution: Resolution | null
  duration: DurationRange | null
  group: boolean
  folder: string | null
}

function intOrNull(text: string | null): number | null {
  if (text === null || !/^\s*[+-]?\d+\s*$/.test(text)) return null
  const n = Number(text)
  return Number.isSafeInteger(n) ? n : null
}

function textOrNull(text: string | null): string | null {
  return text === null || text === '' ? null : text
}

function parseResolution(text: string | null): Resolution | null {
  const m = text === null ? null : /^(\d+)x(\d+)$/.exec(text)
  if (!m) return null
  return { width: Number(m[1]), height: Number(m[2]) }
}

function durationSide(text: string | undefined): number | null {
  if (text === undefined || text === 'null' || text === '') return null
  const n = Number(text)
  return Number.isFinite(n) ? n : null
}

function parseDuration(text: string | null): DurationRange | null {
  if (text === null || !text.includes('-')) return null
  const [min, max] = text.split('-', 2)
  const range = { min: durationSide(min), max: durationSide(max) }
  return range.min === null && range.max === null ? null : range
}

export function parseGalleryQuery(search: string | URLSearchParams, kind: MediaKind): GalleryFilters {
  const q = typeof search === 'string' ? new URLSearchParams(search) : search
  return {
    tags: q.get('tags') ?? '',
    rating: textOrNull(q.get('rating')) ?? DEFAULT_RATING,
    favorites: q.get('favorites') === 'true',
    sort: textOrNull(q.get('sort')) ?? DEFAULT_SORT,
    directory: intOrNull(q.get('directory')),
    library: textOrNull(q.get('library')),
    minAge: intOrNull(q.get('min_age')),
    maxAge: intOrNull(q.get('max_age')),
    timeframe: textOrNull(q.get('timeframe')),
    filename: textOrNull(q.get('filename')),
    orientation: textOrNull(q.get('orientation')),
    watched: kind === 'video' ? textOrNull(q.get('watched')) : null,
    resolution: parseResolution(q.get('resolution')),
    duration: parseDuration(q.get('duration')),
    group: q.get('group') === 'folders',
    folder: q.get('folder'),
  }
}

function durationText(d: DurationRange): string {
  return `${d.min ?? 'null'}-${d.max ?? 'null'}`
}

/** The address query of a filter state; defaults are left out. Order is fixed so equal states give equal text. */
export function buildGalleryQuery(f: GalleryFilters, kind: MediaKind): string {
  const q = new URLSearchParams()
  if (f.tags) q.set('tags', f.tags)
  if (f.rating && f.rating !== DEFAULT_RATING) q.set('rating', f.rating)
  if (f.favorites) q.set('favorites', 'true')
  if (f.sort && f.sort !== DEFAULT_SORT) q.set('sort', f.sort)
  if (f.directory !== null) q.set('directory', String(f.directory))
  if (f.library) q.set('library', f.library)
  if (f.minAge !== null) q.set('min_age', String(f.minAge))
  if (f.maxAge !== null) q.set('max_age', String(f.maxAge))
  if (f.timeframe) q.set('timeframe', f.timeframe)
  if (f.filename) q.set('filename', f.filename)
  if (f.orientation) q.set('orientation', f.orientation)
  if (kind === 'video' && f.watched) q.set('watched', f.watched)
  if (f.resolution) q.set('resolution', `${f.resolution.width}x${f.resolution.height}`)
  if (f.duration) q.set('duration', durationText(f.duration))
  if (f.group) q.set('group', 'folders')
  if (f.folder !== null) q.set('folder', f.folder)
  const text = q.toString()
  return text ? `?${text}` : ''
}

// ---- filters that name one server's things ----

/**
 * The filters without those that name one server's tags, libraries and folders: on another server
 * they would match nothing. Sort, media type, ratings and the other choices are the user's and stay.
 */
export function withoutServerFilters(f: GalleryFilters): GalleryFilters {
  return { ...f, tags: '', directory: null, library: null, folder: null }
}

/** A gallery address ("/videos?tags=x") without its server filters; null when it has none. */
export function addressWithoutServerFilters(address: string, kind: MediaKind): string | null {
  const match = /^([^?#]*)(\?[^#]*)?(#.*)?$/.exec(address)
  if (!match) return null
  const filters = parseGalleryQuery(match[2] ?? '', kind)
  const kept = buildGalleryQuery(withoutServerFilters(filters), kind)
  if (kept === buildGalleryQuery(filters, kind)) return null
  return `${match[1]}${kept}${match[3] ?? ''}`
}

/** Saved filters (see filtersToSaved) without their server filters. */
export function savedWithoutServerFilters(saved: unknown): unknown {
  if (!isRecord(saved)) return saved
  return { ...saved, tags: '', directory: null, library: null }
}

export function defaultFilters(): GalleryFilters {
  return parseGalleryQuery('', 'image')
}

/** Query parameters of GET /images for one page (tags are split by the route wrapper). */
export function listRequestParams(f: GalleryFilters, kind: MediaKind, page: number, perPage: number): QueryParams {
  const params: QueryParams = {
    media_type: kind,
    sort: f.sort,
    page,
    per_page: perPage,
    tags: f.tags || undefined,
    rating: f.rating || undefined,
    favorites_only: f.favorites ? 'true' : undefined,
    directory_id: f.directory ?? undefined,
    library_id: f.library ?? undefined,
    min_age: f.minAge ?? undefined,
    max_age: f.maxAge ?? undefined,
    timeframe: f.timeframe ?? undefined,
    filename: f.filename ?? undefined,
    orientation: f.orientation ?? undefined,
    watched_status: kind === 'video' ? (f.watched ?? undefined) : undefined,
    min_width: f.resolution?.width,
    min_height: f.resolution?.height,
    min_duration: f.duration?.min ?? undefined,
    max_duration: f.duration?.max ?? undefined,
    import_source: f.folder ?? undefined,
  }
  return params
}

/** Query parameters of GET /images/folders for one page of folders. */
export function folderRequestParams(f: GalleryFilters, kind: MediaKind, page: number): QueryParams {
  return {
    media_type: kind,
    filename: f.filename ?? undefined,
    min_height: f.resolution?.height,
    orientation: f.orientation ?? undefined,
    min_duration: f.duration?.min ?? undefined,
    max_duration: f.duration?.max ?? undefined,
    watched_status: kind === 'video' ? (f.watched ?? undefined) : undefined,
    timeframe: f.timeframe ?? undefined,
    directory_id: f.directory ?? undefined,
    library_id: f.library ?? undefined,
    rating: f.rating || undefined,
    favorites_only: f.favorites ? 'true' : undefined,
    tags: f.tags || undefined,
    page,
    per_page: FOLDER_PAGE_SIZE,
  }
}

// ---- saved filters ----

export interface SavedFilters {
  tags: string
  rating: string
  favorites: boolean
  sort: string
  directory: number | null
  library: string | null
  min_age: number | null
  max_age: number | null
  resolution: Resolution | null
  orientation: string | null
  duration: DurationRange | null
  watchedStatus: string | null
  groupByFolders: boolean
}

export function filtersToSaved(f: GalleryFilters): SavedFilters {
  return {
    tags: f.tags,
    rating: f.rating,
    favorites: f.favorites,
    sort: f.sort,
    directory: f.directory,
    library: f.library,
    min_age: f.minAge,
    max_age: f.maxAge,
    resolution: f.resolution,
    orientation: f.orientation,
    duration: f.duration,
    watchedStatus: f.watched,
    groupByFolders: f.group,
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function numberOrNull(value: unknown): number | null {
  if (typeof value === 'number' && Number.isFinite(value)) return value
  if (typeof value === 'string' && value.trim() !== '' && Number.isFinite(Number(value))) return Number(value)
  return null
}

function stringOrNull(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null
}

/**
 * The address query rebuilt from saved filters, defaults left out; time frame, file name and the
 * opened folder are never saved. Anything unreadable in the value is treated as absent.
 */
export function queryFromSavedFilters(saved: unknown, kind: MediaKind): string {
  if (!isRecord(saved)) return ''
  const f = defaultFilters()
  if (typeof saved.tags === 'string') f.tags = saved.tags
  if (typeof saved.rating === 'string' && saved.rating) f.rating = saved.rating
  f.favorites = saved.favorites === true
  if (typeof saved.sort === 'string' && saved.sort) f.sort = saved.sort
  const directory = numberOrNull(saved.directory)
  f.directory = directory !== null && Number.isSafeInteger(directory) ? directory : null
  f.library = stringOrNull(saved.library)
  f.minAge = numberOrNull(saved.min_age)
  f.maxAge = numberOrNull(saved.max_age)
  if (isRecord(saved.resolution)) {
    const width = numberOrNull(saved.resolution.width)
    const height = numberOrNull(saved.resolution.height)
    if (width !== null && height !== null) f.resolution = { width, height }
  }
  f.orientation = stringOrNull(saved.orientation)
  if (isRecord(saved.duration)) {
    const range = { min: numberOrNull(saved.duration.min), max: numberOrNull(saved.duration.max) }
    if (range.min !== null || range.max !== null) f.duration = range
  }
  f.watched = kind === 'video' ? stringOrNull(saved.watchedStatus) : null
  f.group = saved.groupByFolders === true
  return buildGalleryQuery(f, kind)
}

// ---- sizes ----

const TILE_HEIGHTS = [200, 250, 300, 450, 600]
const COLUMN_THRESHOLDS: Array<[number, number]> = [
  [3840, 10],
  [3200, 9],
  [2400, 8],
  [1800, 7],
  [1400, 6],
  [1200, 5],
  [900, 4],
  [600, 3],
  [0, 2],
]
const TILE_SIZE_COLUMN_DELTA = [3, 1, 0, -2, -4]

/** Tile height, which is also the largest column width, for tile sizes 1 to 5 (300 otherwise). */
export function tileHeight(tileSize: number): number {
  return TILE_HEIGHTS[tileSize - 1] ?? 300
}

export function columnCount(windowWidth: number, tileSize: number): number {
  const base = COLUMN_THRESHOLDS.find(([min]) => windowWidth >= min)?.[1] ?? 2
  const delta = TILE_SIZE_COLUMN_DELTA[tileSize - 1] ?? 0
  return Math.max(1, base + delta)
}

/** About two screens of tiles: min(400, max(50, columns x rows x 2)). */
export function perPageFor(windowWidth: number, windowHeight: number, tileSize: number): number {
  const columns = columnCount(windowWidth, tileSize)
  const rows = Math.ceil(windowHeight / (tileHeight(tileSize) * 0.75 + 40))
  return Math.min(400, Math.max(50, columns * rows * 2))
}

// ---- items ----

export interface MediaItem {
  id: number
  directory_id?: number | null
  library_id?: string | null
  filename?: string | null
  original_filename?: string | null
  file_hash?: string | null
  url?: string | null
  thumbnail_url?: string | null
  width?: number | null
  height?: number | null
  rating?: string | null
  is_favorite?: boolean | null
  file_status?: string | null
  file_size?: number | null
  duration?: number | null
  created_at?: string | null
  file_modified_at?: string | null
  import_source?: string | null
  tags?: Array<{ category?: string; name: string }>
  [extra: string]: unknown
}

export interface FolderEntry {
  isFolder: true
  name: string
  path: string | null
  count: number
  thumbnail_url: string | null
  width: number | null
  height: number | null
}

function urlQueryValue(url: string | null | undefined, key: string): string | null {
  if (!url) return null
  const at = url.indexOf('?')
  if (at < 0) return null
  return new URLSearchParams(url.slice(at + 1)).get(key)
}

// Keys are asked for every loaded item on each append; items are never changed in place.
const keyCache = new WeakMap<MediaItem, string>()

/** "library:directory:id", identifying an item across pages and refreshes. */
export function itemKey(item: MediaItem): string {
  let key = keyCache.get(item)
  if (key === undefined) {
    key = computeItemKey(item)
    keyCache.set(item, key)
  }
  return key
}

function computeItemKey(item: MediaItem): string {
  const library =
    item.library_id ||
    urlQueryValue(item.url, 'library_id') ||
    urlQueryValue(item.thumbnail_url, 'library_id') ||
    'primary'
  const directory =
    item.directory_id ??
    urlQueryValue(item.url, 'directory_id') ??
    urlQueryValue(item.thumbnail_url, 'directory_id') ??
    ''
  return `${encodeURIComponent(library)}:${directory}:${item.id}`
}

export function folderKey(folder: Pick<FolderEntry, 'path'>): string {
  return `folder-${folder.path ?? UNFILED}`
}

/** The items of `extra` whose key is not yet in `list`, appended; repeated keys inside `extra` too. */
export function appendUnique(list: MediaItem[], extra: MediaItem[]): MediaItem[] {
  const seen = new Set(list.map(itemKey))
  const out = list.slice()
  for (const item of extra) {
    const key = itemKey(item)
    if (seen.has(key)) continue
    seen.add(key)
    out.push(item)
  }
  return out
}

export function appendUniqueFolders(list: FolderEntry[], extra: FolderEntry[]): FolderEntry[] {
  const seen = new Set(list.map(folderKey))
  const out = list.slice()
  for (const folder of extra) {
    const key = folderKey(folder)
    if (seen.has(key)) continue
    seen.add(key)
    out.push(folder)
  }
  return out
}

export function folderFromReply(raw: Record<string, unknown>): FolderEntry {
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null)
  return {
    isFolder: true,
    name: typeof raw.name === 'string' ? raw.name : raw.path == null ? 'Unfiled' : String(raw.path),
    path: typeof raw.path === 'string' ? raw.path : null,
    count: num(raw.count) ?? 0,
    thumbnail_url: typeof raw.thumbnail_url === 'string' ? raw.thumbnail_url : null,
    width: num(raw.width),
    height: num(raw.height),
  }
}

/** The last component of a folder path, for the breadcrumb. */
export function folderLabel(folder: string): string {
  if (folder === UNFILED) return 'Unfiled'
  const parts = folder.split(/[\\/]+/).filter(Boolean)
  return parts[parts.length - 1] ?? folder
}

const VIDEO_EXTENSIONS = ['webm', 'mp4', 'mov', 'avi', 'mkv']

export function isVideoItem(item: Pick<MediaItem, 'original_filename' | 'filename'>): boolean {
  const name = (item.original_filename || item.filename || '').toLowerCase()
  return VIDEO_EXTENSIONS.some((ext) => name.endsWith(ext))
}

// ---- events ----

export type RefreshKind = 'merge' | 'replace'

/** What a library event asks of the gallery: nothing, a merge of page 1, or a replacing refresh. */
export function classifyLibraryEvent(event: unknown): RefreshKind | null {
  if (!isRecord(event)) return null
  if (event.type === 'image_added') return 'merge'
  if (event.type === 'task_completed' && isRecord(event.data) && event.data.task_type === 'scan_directory') {
    return 'replace'
  }
  return null
}

// ---- in-page re-sort after an item changed ----

const ASCENDING_SORTS = new Set([
  'oldest',
  'filename_asc',
  'filesize_smallest',
  'resolution_low',
  'duration_shortest',
  'folder_asc',
])

function timeOf(item: MediaItem): number {
  for (const text of [item.file_modified_at, item.created_at]) {
    if (!text) continue
    const t = Date.parse(text)
    if (Number.isFinite(t)) return t
  }
  return 0
}

type SortKey = (item: MediaItem) => number | string

function sortKeyFor(sort: string): SortKey | null {
  switch (sort) {
    case 'newest':
    case 'oldest':
      return timeOf
    case 'filename_asc':
    case 'filename_desc':
      return (i) => (i.original_filename || i.filename || '').toLowerCase()
    case 'filesize_smallest':
    case 'filesize_largest':
      return (i) => i.file_size ?? 0
    case 'resolution_low':
    case 'resolution_high':
      return (i) => (i.width ?? 0) * (i.height ?? 0)
    case 'duration_shortest':
    case 'duration_longest':
      return (i) => i.duration ?? 0
    case 'folder_asc':
    case 'folder_desc':
      return (i) => (i.import_source ?? '').toLowerCase()
    default:
      return null
  }
}

/** The loaded list in the order of the current sort ("random" and unknown names keep the order). */
export function resortItems(items: MediaItem[], sort: string): MediaItem[] {
  const key = sortKeyFor(sort)
  if (!key) return items
  const direction = ASCENDING_SORTS.has(sort) ? 1 : -1
  const collator = new Intl.Collator()
  return items
    .map((item, index) => ({ item, index, k: key(item) }))
    .sort((a, b) => {
      const c =
        typeof a.k === 'string' && typeof b.k === 'string' ? collator.compare(a.k, b.k) : Number(a.k) - Number(b.k)
      return c !== 0 ? c * direction : a.index - b.index
    })
    .map((e) => e.item)
}

// ---- tag clicks ----

/** The entries of a comma-separated tag filter, trimmed, blanks dropped. */
export function activeTagList(tags: string | null | undefined): string[] {
  return (tags ?? '').split(',').map((t) => t.trim()).filter((t) => t !== '')
}

/**
 * The address query after a tag click: a present tag is removed, otherwise its opposite-sign form is
 * removed and the tag appended. Time frame, file name, resolution, orientation and duration are dropped.
 */
export function toggleTagQuery(f: GalleryFilters, text: string, kind: MediaKind): string {
  const list = activeTagList(f.tags)
  const tag = text.trim()
  if (tag === '' || tag === '-') return buildGalleryQuery(f, kind)
  let next: string[]
  if (list.includes(tag)) {
    next = list.filter((t) => t !== tag)
  } else {
    const opposite = tag.startsWith('-') ? tag.slice(1) : `-${tag}`
    next = [...list.filter((t) => t !== opposite), tag]
  }
  return buildGalleryQuery(
    {
      ...f,
      tags: next.join(','),
      timeframe: null,
      filename: null,
      resolution: null,
      orientation: null,
      duration: null,
    },
    kind,
  )
}

// ---- jumping ----

export function pageOfPosition(position: number, perPage: number): number {
  return Math.max(1, Math.ceil(position / perPage))
}

/** First and last position of a page at the page size in use. */
export function pageRange(page: number, perPage: number, total: number): [number, number] {
  const first = (page - 1) * perPage + 1
  return [Math.min(first, Math.max(total, 1)), Math.min(page * perPage, total)]
}

export function emptyPageMessage(page: number, missing: number): string {
  return `Empty page ${page} while ${missing} images remain`
}
