// The gallery's filter panel: sort, directory, file name, switches, ratings and the advanced filters.
import { memo, useEffect, useRef, useState } from 'react'
import { createSavedSearch, deleteSavedSearch, fetchDirectories, getSavedSearches } from '../../api/routes'
import { onPageEvent, PAGE_EVENT } from '../../lib/pageEvents'
import { LOCAL_KEY, readFiltersExpanded, writeJson, type MediaKind } from '../../lib/storage'
import { toast } from '../../lib/toast'
import {
  ALL_RATINGS,
  DEFAULT_SORT,
  defaultFilters,
  FAMILY_RATINGS,
  type GalleryFilters,
} from './galleryModel'
import { filtersFromSearch, searchesFor, searchFilters, type SavedSearch } from './savedSearches'

const SORTS: Array<{ value: string; label: string; videoOnly?: boolean }> = [
  { value: 'newest', label: 'Date (Newest)' },
  { value: 'oldest', label: 'Date (Oldest)' },
  { value: 'filename_asc', label: 'Filename (A-Z)' },
  { value: 'filename_desc', label: 'Filename (Z-A)' },
  { value: 'filesize_largest', label: 'File Size (Largest)' },
  { value: 'filesize_smallest', label: 'File Size (Smallest)' },
  { value: 'resolution_high', label: 'Resolution (Highest)' },
  { value: 'resolution_low', label: 'Resolution (Lowest)' },
  { value: 'duration_longest', label: 'Duration (Longest)', videoOnly: true },
  { value: 'duration_shortest', label: 'Duration (Shortest)', videoOnly: true },
  { value: 'folder_asc', label: 'Folder (A-Z)' },
  { value: 'folder_desc', label: 'Folder (Z-A)' },
  { value: 'random', label: 'Random' },
]

const TIMEFRAME_OPTIONS: Array<[string | null, string]> = [
  [null, 'All Time'],
  ['today', 'Today'],
  ['week', 'This Week'],
  ['month', 'This Month'],
  ['year', 'This Year'],
]

const RESOLUTIONS: Array<[string, { width: number; height: number } | null]> = [
  ['Any', null],
  ['720p+', { width: 1280, height: 720 }],
  ['1080p+', { width: 1920, height: 1080 }],
  ['1440p+', { width: 2560, height: 1440 }],
  ['4K+', { width: 3840, height: 2160 }],
]

const ORIENTATION_OPTIONS: Array<[string | null, string]> = [
  [null, 'Any'],
  ['landscape', 'Landscape'],
  ['portrait', 'Portrait'],
  ['square', 'Square'],
]

const DURATIONS: Array<[string, { min: number | null; max: number | null } | null]> = [
  ['Any', null],
  ['<1m', { min: 0, max: 60 }],
  ['1-5m', { min: 60, max: 300 }],
  ['5-30m', { min: 300, max: 1800 }],
  ['30m+', { min: 1800, max: null }],
]

const WATCHED_OPTIONS: Array<[string | null, string]> = [
  [null, 'Any'],
  ['unwatched', 'Unwatched'],
  ['in_progress', 'In progress'],
  ['watched', 'Watched'],
]

const AGE_MAX = 80

interface DirectoryOption {
  id: number
  name: string
  library_id: string
  image_count: number
}

function readDirectories(data: unknown): DirectoryOption[] {
  const list = (data as { directories?: unknown } | null)?.directories
  if (!Array.isArray(list)) throw new Error('The server did not answer the directory list with JSON')
  return list
    .filter((d): d is Record<string, unknown> => typeof d === 'object' && d !== null && typeof d.id === 'number')
    .map((d) => ({
      id: d.id as number,
      name: typeof d.name === 'string' ? d.name : String(d.path ?? d.id),
      library_id: typeof d.library_id === 'string' ? d.library_id : 'primary',
      image_count: typeof d.image_count === 'number' ? d.image_count : 0,
    }))
}

function offeredRatings(familyLocked: boolean): readonly string[] {
  return familyLocked ? FAMILY_RATINGS : ALL_RATINGS
}

/** The rating selection limited to what is offered; an empty selection means all offered. */
function effectiveRatings(rating: string, familyLocked: boolean): string[] {
  const offered = offeredRatings(familyLocked)
  const chosen = rating.split(',').filter((r) => offered.includes(r))
  return chosen.length > 0 ? chosen : [...offered]
}

export interface FilterPanelProps {
  kind: MediaKind
  filters: GalleryFilters
  total: number
  familyLocked?: boolean
  apply(next: GalleryFilters): void
}

function FilterPanel({ kind, filters, total, familyLocked = false, apply }: FilterPanelProps) {
  const [expanded, setExpanded] = useState(readFiltersExpanded)
  const [moreOpen, setMoreOpen] = useState(false)
  const [directories, setDirectories] = useState<DirectoryOption[] | null>(null)
  const [filename, setFilename] = useState(filters.filename ?? '')
  const [ratings, setRatings] = useState(() => effectiveRatings(filters.rating, familyLocked))
  const [ages, setAges] = useState<[number, number]>([filters.minAge ?? 0, filters.maxAge ?? AGE_MAX])
  const [saving, setSaving] = useState(false)
  const [searchName, setSearchName] = useState('')
  const [searches, setSearches] = useState<SavedSearch[]>([])
  const latest = useRef(filters)
  latest.current = filters

  // Drafts follow the address when it changes from elsewhere.
  useEffect(() => setFilename(filters.filename ?? ''), [filters.filename])
  useEffect(() => setRatings(effectiveRatings(filters.rating, familyLocked)), [filters.rating, familyLocked])
  useEffect(() => setAges([filters.minAge ?? 0, filters.maxAge ?? AGE_MAX]), [filters.minAge, filters.maxAge])

  // The directory list; reloaded when the studio creates its output folder, given up on a server change.
  useEffect(() => {
    let abort: AbortController | null = null
    const load = async () => {
      abort?.abort()
      const mine = new AbortController()
      abort = mine
      try {
        const list = readDirectories(await fetchDirectories(null, kind, true))
        if (mine.signal.aborted) return
        setDirectories(list)
      } catch (error) {
        if (!mine.signal.aborted) console.warn('[Gallery] Failed to load directories:', error)
      }
    }
    void load()
    const stops = [
      onPageEvent(PAGE_EVENT.createDirectoryCreated, () => {
        if (kind === 'image') void load()
      }),
      onPageEvent(PAGE_EVENT.serverChanging, () => abort?.abort()),
    ]
    return () => {
      abort?.abort()
      stops.forEach((stop) => stop())
    }
  }, [kind])

  // The saved searches of this media type.
  useEffect(() => {
    let live = true
    getSavedSearches()
      .then((data: unknown) => live && setSearches(searchesFor(data, kind)))
      .catch((error: unknown) => console.error('[Gallery] Failed to load saved searches:', error))
    return () => {
      live = false
    }
  }, [kind])

  // A chosen directory that the loaded list does not hold is cleared.
  useEffect(() => {
    const f = latest.current
    if (!directories || f.directory === null) return
    const present = directories.some((d) => d.id === f.directory && (!f.library || d.library_id === f.library))
    if (!present) apply({ ...f, directory: null, library: null, folder: null })
  }, [directories, apply])

  const set = (patch: Partial<GalleryFilters>) => apply({ ...filters, ...patch })

  const toggleExpanded = () => {
    const next = !expanded
    setExpanded(next)
    writeJson(LOCAL_KEY.filtersExpanded, next)
  }

  const search = () => {
    const offered = offeredRatings(familyLocked)
    const all = offered.every((r) => ratings.includes(r)) && offered.length === ALL_RATINGS.length
    apply({
      ...filters,
      filename: filename.trim() || null,
      rating: all ? ALL_RATINGS.join(',') : ALL_RATINGS.filter((r) => ratings.includes(r)).join(','),
    })
  }

  const clear = () => {
    const fresh = defaultFilters()
    fresh.rating = offeredRatings(familyLocked).join(',')
    fresh.sort = DEFAULT_SORT
    apply(fresh)
  }

  const toggleRating = (rating: string) => {
    const next = ratings.includes(rating) ? ratings.filter((r) => r !== rating) : [...ratings, rating]
    setRatings(next.length > 0 ? next : [...offeredRatings(familyLocked)])
  }

  const commitAges = () => {
    const [min, max] = ages
    set({ minAge: min > 0 ? min : null, maxAge: max < AGE_MAX ? max : null })
  }

  const saveSearch = async () => {
    const name = searchName.trim()
    if (!name) return
    try {
      const answer: unknown = await createSavedSearch({ name, filters: searchFilters(filters, kind) })
      const made = searchesFor({ searches: [(answer as { search?: unknown } | null)?.search] }, kind)
      setSearches((list) => [...list, ...made])
      toast.success(`Saved search "${name}"`)
      setSaving(false)
      setSearchName('')
    } catch (error) {
      console.error('[Gallery] Failed to save search:', error)
    }
  }

  const removeSearch = async (id: string) => {
    try {
      await deleteSavedSearch(id)
      setSearches((list) => list.filter((s) => s.id !== id))
    } catch (error) {
      console.error('[Gallery] Failed to delete saved search:', error)
    }
  }

  const advancedCount =
    (kind === 'image' && (filters.minAge !== null || filters.maxAge !== null) ? 1 : 0) +
    (filters.timeframe ? 1 : 0) +
    (filters.resolution ? 1 : 0) +
    (kind === 'image' && filters.orientation ? 1 : 0) +
    (kind === 'video' && filters.duration ? 1 : 0) +
    (kind === 'video' && filters.watched ? 1 : 0)

  const directoryValue = filters.directory !== null ? `${filters.library ?? ''}:${filters.directory}` : ''
  const presetActive = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b)

  return (
    <div className="filter-panel">
      <label className="filter-row">
        <span className="filter-label">Sort By</span>
        <select aria-label="Sort By" value={filters.sort} onChange={(e) => set({ sort: e.target.value })}>
          {SORTS.filter((s) => !s.videoOnly || kind === 'video').map((s) => (
            <option key={s.value} value={s.value}>
              {s.label}
            </option>
          ))}
        </select>
      </label>

      <button className="filters-toggle" aria-expanded={expanded} onClick={toggleExpanded}>
        Filters <span className="filters-count">{total}</span>
      </button>

      {expanded && (
        <div className="filters-body">
          <select
            aria-label="Directory"
            value={directoryValue}
            onChange={(e) => {
              const value = e.target.value
              if (!value) {
                set({ directory: null, library: null, folder: null })
                return
              }
              const at = value.lastIndexOf(':')
              set({ library: value.slice(0, at) || null, directory: Number(value.slice(at + 1)), folder: null })
            }}
          >
            <option value="">All Directories</option>
            {(directories ?? []).map((d) => (
              <option key={`${d.library_id}:${d.id}`} value={`${d.library_id}:${d.id}`}>
                {d.image_count > 0 ? `${d.name} (${d.image_count})` : d.name}
              </option>
            ))}
          </select>

          <input
            type="search"
            className="filename-input"
            placeholder="Search by filename..."
            value={filename}
            onChange={(e) => setFilename(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') search()
            }}
          />

          <label className="switch-row">
            <input type="checkbox" checked={filters.favorites} onChange={(e) => set({ favorites: e.target.checked })} />
            Favorites
          </label>
          <label className="switch-row">
            <input
              type="checkbox"
              checked={filters.group}
              onChange={(e) => set({ group: e.target.checked, folder: null })}
            />
            Group by Folders
          </label>

          <div className="rating-buttons" role="group" aria-label="Ratings">
            {offeredRatings(familyLocked).map((r) => (
              <button
                key={r}
                className={`rating-btn rating-${r}${ratings.includes(r) ? ' active' : ''}`}
                aria-pressed={ratings.includes(r)}
                onClick={() => toggleRating(r)}
              >
                {r.toUpperCase()}
              </button>
            ))}
          </div>

          <button className="more-filters-toggle" aria-expanded={moreOpen} onClick={() => setMoreOpen(!moreOpen)}>
            More Filters{advancedCount > 0 ? ` (${advancedCount})` : ''}
          </button>
          {moreOpen && (
            <div className="more-filters">
              {kind === 'image' && (
                <div className="filter-group">
                  <span className="filter-label">Age Range:</span>
                  <span className="age-values">
                    {ages[0]} – {ages[1] >= AGE_MAX ? '80+' : ages[1]}
                  </span>
                  {(
                    [
                      [0, 'Minimum age'],
                      [1, 'Maximum age'],
                    ] as const
                  ).map(([side, label]) => (
                    <input
                      key={side}
                      type="range"
                      min={0}
                      max={AGE_MAX}
                      aria-label={label}
                      value={ages[side]}
                      onChange={(e) => {
                        const v = Number(e.target.value)
                        setAges((a) => (side === 0 ? [Math.min(v, a[1]), a[1]] : [a[0], Math.max(v, a[0])]))
                      }}
                      onPointerUp={commitAges}
                      onKeyUp={commitAges}
                    />
                  ))}
                </div>
              )}
              <div className="filter-group">
                {TIMEFRAME_OPTIONS.map(([value, label]) => (
                  <button
                    key={label}
                    className={`preset-btn${filters.timeframe === value ? ' active' : ''}`}
                    onClick={() => set({ timeframe: filters.timeframe === value ? null : value })}
                  >
                    {label}
                  </button>
                ))}
              </div>
              <div className="filter-group">
                <span className="filter-label">Min Resolution</span>
                {RESOLUTIONS.map(([label, value]) => (
                  <button
                    key={label}
                    className={`preset-btn${presetActive(filters.resolution, value) ? ' active' : ''}`}
                    onClick={() => set({ resolution: presetActive(filters.resolution, value) ? null : value })}
                  >
                    {label}
                  </button>
                ))}
              </div>
              {kind === 'image' && (
                <div className="filter-group">
                  <span className="filter-label">Orientation</span>
                  {ORIENTATION_OPTIONS.map(([value, label]) => (
                    <button
                      key={label}
                      className={`preset-btn${filters.orientation === value ? ' active' : ''}`}
                      onClick={() => set({ orientation: filters.orientation === value ? null : value })}
                    >
                      {label}
                    </button>
                  ))}
                </div>
              )}
              {kind === 'video' && (
                <div className="filter-group">
                  <span className="filter-label">Video Duration</span>
                  {DURATIONS.map(([label, value]) => (
                    <button
                      key={label}
                      className={`preset-btn${presetActive(filters.duration, value) ? ' active' : ''}`}
                      onClick={() => set({ duration: presetActive(filters.duration, value) ? null : value })}
                    >
                      {label}
                    </button>
                  ))}
                </div>
              )}
              {kind === 'video' && (
                <div className="filter-group">
                  <span className="filter-label">Watched Status</span>
                  {WATCHED_OPTIONS.map(([value, label]) => (
                    <button
                      key={label}
                      className={`preset-btn${filters.watched === value ? ' active' : ''}`}
                      onClick={() => set({ watched: filters.watched === value ? null : value })}
                    >
                      {label}
                    </button>
                  ))}
                </div>
              )}
            </div>
          )}

          <div className="filter-actions">
            <button className="search-btn" onClick={search}>
              Search
            </button>
            <button className="clear-btn" onClick={clear}>
              Clear
            </button>
            <button className="save-search-btn" onClick={() => setSaving(!saving)}>
              Save
            </button>
          </div>
          {saving && (
            <div className="save-search">
              <input
                placeholder="Search name..."
                value={searchName}
                onChange={(e) => setSearchName(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') void saveSearch()
                }}
              />
              <button onClick={() => void saveSearch()}>Save</button>
            </div>
          )}
        </div>
      )}
      {searches.length > 0 && (
        <div className="saved-searches" aria-label="Saved searches">
          {searches.map((s) => (
            <span key={s.id} className="saved-search-chip">
              <button className="saved-search-apply" onClick={() => apply(filtersFromSearch(s.filters, kind))}>
                {s.name}
              </button>
              <button className="saved-search-delete" aria-label={`Delete saved search ${s.name}`} onClick={() => void removeSearch(s.id)}>
                ×
              </button>
            </span>
          ))}
        </div>
      )}
    </div>
  )
}

// The gallery re-renders on every page it appends; the panel only when its own inputs change.
export default memo(FilterPanel)
