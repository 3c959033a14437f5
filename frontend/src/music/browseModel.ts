// The music page's browse state and the rules of its lists: the stored state, the list queries,
// when a page is appended rather than re-read, and the entries a collection view derives.
import { SESSION_KEY, readMusicBrowseState, writeJson } from '../lib/storage'
import { itemKey, type MusicAlbum, type MusicTrack } from './playerRules'

export type BrowseMode = 'albums' | 'songs'
export const PAGE_SIZE = 60

export interface BrowseFilters {
  query: string
  artist: string
  album: string
  genre: string
  year: string
  /** A watched-directory id. */
  folder: string
  /** A music collection id. */
  collection: string
  /** Empty for the primary library. */
  library: string
  favorites: boolean
  scroll: number
  page: number
}

export interface BrowseState {
  mode: BrowseMode
  byMode: Record<BrowseMode, BrowseFilters>
}

export const TEXT_FILTERS = ['query', 'artist', 'album', 'genre', 'year', 'folder', 'collection', 'library'] as const

export function initialFilters(): BrowseFilters {
  return { query: '', artist: '', album: '', genre: '', year: '', folder: '', collection: '', library: '', favorites: false, scroll: 0, page: 1 }
}

export function initialBrowseState(): BrowseState {
  return { mode: 'albums', byMode: { albums: initialFilters(), songs: initialFilters() } }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function filtersFrom(value: unknown): BrowseFilters {
  const out = initialFilters()
  if (!isRecord(value)) return out
  for (const key of TEXT_FILTERS) {
    const v = value[key]
    if (typeof v === 'string') out[key] = v
    else if (typeof v === 'number' && Number.isFinite(v)) out[key] = String(v)
  }
  out.favorites = value.favorites === true
  if (typeof value.scroll === 'number' && Number.isFinite(value.scroll) && value.scroll >= 0) out.scroll = value.scroll
  if (typeof value.page === 'number' && Number.isInteger(value.page) && value.page >= 1) out.page = value.page
  return out
}

/** The stored state when it holds both modes (each field checked, missing ones initial), else the initial state. */
export function readBrowseState(storage: Storage = sessionStorage): BrowseState {
  const initial = initialBrowseState()
  const stored = readMusicBrowseState<{ mode?: unknown; byMode: { albums: unknown; songs: unknown } }>(initial, storage)
  if (stored === initial) return initial
  return {
    mode: stored.mode === 'songs' ? 'songs' : 'albums',
    byMode: { albums: filtersFrom(stored.byMode.albums), songs: filtersFrom(stored.byMode.songs) },
  }
}

export function writeBrowseState(state: BrowseState, storage: Storage = sessionStorage): void {
  writeJson(SESSION_KEY.musicBrowse, state, storage)
}

/** A filter change: that mode starts again at page 1 and the top of the list. */
export function withFilter(state: BrowseState, mode: BrowseMode, changes: Partial<Omit<BrowseFilters, 'scroll' | 'page'>>): BrowseState {
  return { ...state, byMode: { ...state.byMode, [mode]: { ...state.byMode[mode], ...changes, page: 1, scroll: 0 } } }
}

/** The identity of a mode's filters: what a loaded list was read for. */
export function filterSignature(filters: BrowseFilters): string {
  return JSON.stringify([...TEXT_FILTERS.map((k) => filters[k]), filters.favorites])
}

/** The query of the tracks and albums routes for one page. */
export function listParams(filters: BrowseFilters, page: number): Record<string, string | number | boolean> {
  const params: Record<string, string | number | boolean> = {}
  const put = (key: string, value: string) => {
    if (value !== '') params[key] = value
  }
  put('q', filters.query)
  put('artist', filters.artist)
  put('album', filters.album)
  put('genre', filters.genre)
  put('year', filters.year)
  if (filters.favorites) params.favorites_only = true
  put('directory_id', filters.folder)
  put('library_id', filters.library)
  params.page = page
  params.per_page = PAGE_SIZE
  return params
}

export interface LoadedList {
  mode: BrowseMode
  signature: string
  page: number
}

/** Only the next page when the page rose by one from a completed load of the same list; else all pages. */
export function planListLoad(last: LoadedList | null, next: LoadedList): { kind: 'append'; page: number } | { kind: 'replace'; pages: number[] } {
  if (last && last.mode === next.mode && last.signature === next.signature && next.page === last.page + 1) {
    return { kind: 'append', page: next.page }
  }
  return { kind: 'replace', pages: Array.from({ length: Math.max(1, next.page) }, (_, i) => i + 1) }
}

// ---- collection views ----

export interface CollectionDetail {
  albums?: MusicAlbum[] | null
  tracks?: MusicTrack[] | null
}

/** One card of the list. `memberKey` names the collection member it stands for. */
export type BrowseEntry =
  | { type: 'album'; key: string; album: MusicAlbum; member: boolean; derived: boolean }
  | { type: 'standalone'; key: string; track: MusicTrack; member: true; derived: false }
  | { type: 'track'; key: string; track: MusicTrack; member: boolean; derived: boolean }

export const albumMemberKey = (album: MusicAlbum) => `album:${itemKey(album)}`
export const trackMemberKey = (track: MusicTrack) => `track:${itemKey(track)}`

export function albumEntry(album: MusicAlbum): BrowseEntry {
  return { type: 'album', key: albumMemberKey(album), album, member: false, derived: false }
}

export function trackEntry(track: MusicTrack): BrowseEntry {
  return { type: 'track', key: trackMemberKey(track), track, member: false, derived: false }
}

function distinct(entries: BrowseEntry[]): BrowseEntry[] {
  const seen = new Set<string>()
  return entries.filter((e) => (seen.has(e.key) ? false : (seen.add(e.key), true)))
}

/** Songs of a collection: its member tracks and the tracks of its member albums. */
export function collectionSongs(detail: CollectionDetail, albumTracks: ReadonlyMap<string, MusicTrack[]>): BrowseEntry[] {
  const members = (detail.tracks ?? []).map((track): BrowseEntry => ({ type: 'track', key: trackMemberKey(track), track, member: true, derived: false }))
  const derived = (detail.albums ?? []).flatMap((album) =>
    (albumTracks.get(albumMemberKey(album)) ?? []).map((track): BrowseEntry => ({ type: 'track', key: trackMemberKey(track), track, member: false, derived: true })),
  )
  return distinct([...members, ...derived])
}

export const isUnknownAlbum = (title: string | null | undefined) => (title ?? '').trim().toLowerCase() === 'unknown album'

/** Albums of a collection: member albums, the albums of member tracks, and tracks of no known album on their own. */
export function collectionAlbums(detail: CollectionDetail): BrowseEntry[] {
  const members = (detail.albums ?? []).map((album): BrowseEntry => ({ type: 'album', key: albumMemberKey(album), album, member: true, derived: false }))
  const fromTracks = (detail.tracks ?? []).map((track): BrowseEntry => {
    if (isUnknownAlbum(track.album) || typeof track.album_id !== 'number') {
      return { type: 'standalone', key: trackMemberKey(track), track, member: true, derived: false }
    }
    const album: MusicAlbum = {
      id: track.album_id,
      title: track.album,
      display_title: track.album,
      artist: track.artist,
      artwork_url: track.artwork_url,
      library_id: track.library_id,
    }
    return { type: 'album', key: albumMemberKey(album), album, member: false, derived: true }
  })
  return distinct([...members, ...fromTracks])
}

interface Filterable {
  displayTitle: string
  title: string
  artist: string
  album: string
  genre: string
  year: string
  folder: string
  favorite: boolean
}

function filterable(entry: BrowseEntry): Filterable {
  const text = (v: unknown) => (v === null || v === undefined ? '' : String(v))
  if (entry.type === 'album') {
    const a = entry.album
    return { displayTitle: text(a.display_title), title: text(a.title), artist: text(a.artist), album: text(a.title), genre: text(a.genre), year: text(a.year), folder: '', favorite: false }
  }
  const t = entry.track
  return { displayTitle: text(t.title), title: text(t.title), artist: text(t.artist), album: text(t.album), genre: text(t.genre), year: text(t.year), folder: text(t.directory_id), favorite: t.is_favorite === true }
}

/** The page-side filters of a collection view. */
export function filterEntries(entries: readonly BrowseEntry[], filters: BrowseFilters): BrowseEntry[] {
  const query = filters.query.trim().toLowerCase()
  return entries.filter((entry) => {
    const f = filterable(entry)
    if (query && ![f.displayTitle, f.title, f.artist, f.album].some((v) => v.toLowerCase().includes(query))) return false
    if (filters.artist && f.artist !== filters.artist) return false
    if (filters.genre && f.genre !== filters.genre) return false
    if (filters.year && f.year !== filters.year) return false
    if (filters.folder && f.folder !== filters.folder) return false
    if (filters.favorites && !f.favorite) return false
    if (filters.album && f.album !== filters.album && f.title !== filters.album) return false
    return true
  })
}
