// The music page: albums and songs with search, filters and collections, read in pages of 60 as the
// list is scrolled. Its browse state lives in the music player context, so it outlives the page.
import { useCallback, useEffect, useRef, useState } from 'react'
import { getMediaUrl } from '../api/client'
import {
  addMusicCollectionItem,
  createMusicCollection,
  fetchLibraries,
  fetchMusicAlbum,
  fetchMusicAlbums,
  fetchMusicCollection,
  fetchMusicCollections,
  fetchMusicFacets,
  fetchMusicTracks,
  removeMusicCollectionItem,
  setMusicFavorite,
} from '../api/routes'
import { PauseIcon, PlayIcon } from '../components/icons'
import { ListLoadFailed, useReloadOnReconnect } from '../components/ListLoadFailed'
import { counted } from '../lib/counted'
import { toast } from '../lib/toast'
import MiniPlayer from '../music/MiniPlayer'
import { useMusicPlayer } from '../music/MusicPlayerProvider'
import {
  albumEntry,
  albumMemberKey,
  collectionAlbums,
  collectionSongs,
  filterEntries,
  filterSignature,
  listParams,
  planListLoad,
  trackEntry,
  withFilter,
  type BrowseEntry,
  type BrowseFilters,
  type BrowseMode,
  type LoadedList,
} from '../music/browseModel'
import { itemKey, type MusicAlbum, type MusicTrack } from '../music/playerRules'
import SidebarNav from '../shell/SidebarNav'
import { useSidebarDrawer } from '../shell/useSidebarDrawer'

interface LibraryRecord {
  uuid: string
  name: string
}

interface Facets {
  artists: string[]
  albums: string[]
  genres: string[]
  years: number[]
  folders: { id: number; name: string }[]
}

export interface MusicCollectionRecord {
  id: number
  name: string
  item_count?: number
  library_id?: string
}

const NO_FACETS: Facets = { artists: [], albums: [], genres: [], years: [], folders: [] }
/** The sentinel below the list asks for more this far before it is visible. */
export const SENTINEL_MARGIN = '0px 0px 600px 0px'
export const SCROLL_SAVE_DELAY_MS = 250

const arrayOf = <T,>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : [])

interface ListState {
  entries: BrowseEntry[]
  total: number
  /** What the entries were read for; null while nothing is shown. */
  loaded: LoadedList | null
  inCollection: boolean
}

/** A stand-in album for a track listed on its own: it opens and plays as an album of one track. */
function standaloneAlbum(track: MusicTrack): MusicAlbum {
  return { id: track.album_id ?? track.id, title: track.title, display_title: track.title, artist: track.artist, artwork_url: track.artwork_url, library_id: track.library_id }
}

export default function MusicLibraryView() {
  const player = useMusicPlayer()
  const { browse, updateBrowse, session } = player
  const drawer = useSidebarDrawer()
  const mode = browse.mode
  const filters = browse.byMode[mode]
  const signature = filterSignature(filters)
  const library = filters.library

  const [libraries, setLibraries] = useState<LibraryRecord[]>([])
  const [facets, setFacets] = useState<Facets>(NO_FACETS)
  const [collections, setCollections] = useState<MusicCollectionRecord[]>([])
  const [refresh, setRefresh] = useState(0)
  const [list, setList] = useState<ListState>({ entries: [], total: 0, loaded: null, inCollection: false })
  const [loading, setLoading] = useState<'first' | 'more' | null>(null)
  // the list could not be read: what the read failed with
  const [error, setError] = useState<{ cause: unknown } | null>(null)
  const [newName, setNewName] = useState('')

  const scrollRef = useRef<HTMLDivElement>(null)
  const lastLoaded = useRef<(LoadedList & { refresh: number }) | null>(null)
  const restoreTo = useRef<number | null>(null)
  const saveTimer = useRef<ReturnType<typeof setTimeout> | null>(null)
  const browseRef = useRef(browse)
  browseRef.current = browse

  const raiseRefresh = useCallback(() => setRefresh((n) => n + 1), [])
  useReloadOnReconnect(error !== null, raiseRefresh)

  useEffect(() => {
    let live = true
    fetchLibraries().then(
      (answer) => {
        if (live) setLibraries(arrayOf<LibraryRecord>(answer?.libraries))
      },
      (e) => console.error('[Music] Could not read the library list:', e),
    )
    return () => {
      live = false
    }
  }, [])

  useEffect(() => {
    let live = true
    const params = { library_id: library }
    fetchMusicFacets(params).then(
      (answer) => {
        if (live) setFacets({ ...NO_FACETS, ...answer })
      },
      (e) => console.error('[Music] Could not read the filter values:', e),
    )
    fetchMusicCollections(params).then(
      (answer) => {
        if (live) setCollections(arrayOf<MusicCollectionRecord>(answer?.collections))
      },
      (e) => console.error('[Music] Could not read the collections:', e),
    )
    return () => {
      live = false
    }
  }, [library, refresh])

  // The list: one more page appended, or every page up to the current one read again.
  useEffect(() => {
    let live = true
    const target: LoadedList = { mode, signature, page: filters.page }
    const previous = lastLoaded.current && lastLoaded.current.refresh === refresh ? lastLoaded.current : null
    const collectionId = filters.collection ? Number(filters.collection) : null
    const plan = collectionId === null ? planListLoad(previous, target) : null
    const replacing = plan === null || plan.kind === 'replace'
    if (replacing) {
      restoreTo.current = filters.scroll
      if (!previous || previous.mode !== mode || previous.signature !== signature) {
        setList({ entries: [], total: 0, loaded: null, inCollection: collectionId !== null })
      }
    }
    setLoading(replacing ? 'first' : 'more')
    setError(null)

    type Outcome = { kind: 'replace'; state: ListState } | { kind: 'append'; entries: BrowseEntry[] }
    const read = async (): Promise<Outcome> => {
      if (collectionId !== null) return { kind: 'replace', state: await readCollection(collectionId, mode, filters) }
      const fetchPage = (page: number) =>
        (mode === 'albums' ? fetchMusicAlbums : fetchMusicTracks)(listParams(filters, page)).then((answer) => ({
          total: typeof answer?.total === 'number' ? answer.total : 0,
          entries: mode === 'albums' ? arrayOf<MusicAlbum>(answer?.albums).map(albumEntry) : arrayOf<MusicTrack>(answer?.tracks).map(trackEntry),
        }))
      if (plan?.kind === 'append') return { kind: 'append', entries: (await fetchPage(plan.page)).entries }
      const pages = await Promise.all((plan?.kind === 'replace' ? plan.pages : [1]).map(fetchPage))
      return { kind: 'replace', state: { entries: dedupe(pages.flatMap((p) => p.entries)), total: pages[0]?.total ?? 0, loaded: target, inCollection: false } }
    }

    read().then(
      (outcome) => {
        if (!live) return
        if (outcome.kind === 'append') setList((old) => ({ ...old, entries: dedupe([...old.entries, ...outcome.entries]), loaded: target }))
        else setList(outcome.state)
        lastLoaded.current = { ...target, refresh }
        setLoading(null)
      },
      (e) => {
        if (!live) return
        restoreTo.current = null
        setError({ cause: e })
        setLoading(null)
      },
    )
    return () => {
      live = false
    }
    // The filters are captured through their signature and page.
  }, [mode, signature, filters.page, refresh])

  // The saved offset is given back once the list it belongs to is drawn.
  useEffect(() => {
    if (restoreTo.current === null || loading !== null || !list.loaded) return
    const element = scrollRef.current
    if (element) element.scrollTop = restoreTo.current
    restoreTo.current = null
  }, [list, loading])

  const onScroll = () => {
    const element = scrollRef.current
    if (!element || restoreTo.current !== null) return
    const offset = element.scrollTop
    const savedMode = mode
    if (saveTimer.current !== null) clearTimeout(saveTimer.current)
    saveTimer.current = setTimeout(() => {
      saveTimer.current = null
      updateBrowse((s) => ({ ...s, byMode: { ...s.byMode, [savedMode]: { ...s.byMode[savedMode], scroll: offset } } }))
    }, SCROLL_SAVE_DELAY_MS)
  }

  useEffect(
    () => () => {
      if (saveTimer.current !== null) clearTimeout(saveTimer.current)
    },
    [],
  )

  // More pages while the sentinel nears the visible area, outside collections.
  const sentinel = useRef<HTMLDivElement>(null)
  const canLoadMore = !filters.collection && !list.inCollection && list.loaded !== null && list.entries.length < list.total && loading === null && !error
  useEffect(() => {
    const element = sentinel.current
    if (!element || !canLoadMore || typeof IntersectionObserver === 'undefined') return
    const observer = new IntersectionObserver(
      (records) => {
        if (!records.some((r) => r.isIntersecting)) return
        observer.disconnect()
        updateBrowse((s) => {
          const current = s.byMode[s.mode]
          return { ...s, byMode: { ...s.byMode, [s.mode]: { ...current, page: current.page + 1 } } }
        })
      },
      { root: scrollRef.current, rootMargin: SENTINEL_MARGIN, threshold: 0 },
    )
    observer.observe(element)
    return () => observer.disconnect()
  }, [canLoadMore, list.entries.length, updateBrowse])

  const setFilter = (changes: Partial<BrowseFilters>) => updateBrowse((s) => withFilter(s, s.mode, changes))
  const setMode = (next: BrowseMode) => updateBrowse((s) => ({ ...s, mode: next }))

  const createCollection = async () => {
    const name = newName.trim()
    if (!name) return
    try {
      const answer = await createMusicCollection({ name }, { library_id: library })
      if (answer?.collection) setCollections((old) => [answer.collection as MusicCollectionRecord, ...old])
      setNewName('')
    } catch {
      toast.error('Could not create the collection.')
    }
  }

  const changeMembership = async (collectionId: number, entry: BrowseEntry, add: boolean) => {
    const item = entry.type === 'album' ? { item_type: 'album', item_id: entry.album.id } : { item_type: 'track', item_id: entry.track.id }
    try {
      if (add) await addMusicCollectionItem(collectionId, item, { library_id: library })
      else await removeMusicCollectionItem(collectionId, item, { library_id: library })
      raiseRefresh()
    } catch {
      toast.error('Could not update the collection.')
    }
  }

  const openAlbum = async (entry: BrowseEntry) => {
    if (entry.type === 'standalone') return player.openAlbumViewer(standaloneAlbum(entry.track), [entry.track])
    if (entry.type !== 'album') return
    try {
      const answer = await fetchMusicAlbum(entry.album.id, { library_id: entry.album.library_id })
      player.openAlbumViewer(answer?.album ?? entry.album, arrayOf<MusicTrack>(answer?.tracks))
    } catch {
      toast.error('Could not open this album.')
    }
  }

  const playAlbum = async (entry: BrowseEntry) => {
    const album = entry.type === 'album' ? entry.album : entry.type === 'standalone' ? standaloneAlbum(entry.track) : null
    if (!album) return
    if (session?.kind === 'album' && session.album && itemKey(session.album) === itemKey(album)) return player.togglePlay()
    if (entry.type === 'standalone') return player.startAlbum(album, [entry.track], null, false)
    try {
      const answer = await fetchMusicAlbum(album.id, { library_id: album.library_id })
      const tracks = arrayOf<MusicTrack>(answer?.tracks)
      if (tracks.length === 0) toast.warning('This album has no playable tracks.')
      else player.startAlbum(answer?.album ?? album, tracks, null, false)
    } catch {
      toast.error('Could not play this album.')
    }
  }

  const toggleFavorite = async (track: MusicTrack) => {
    const wanted = !track.is_favorite
    try {
      await setMusicFavorite(track.id, wanted, { library_id: track.library_id })
      setList((old) => ({
        ...old,
        entries: old.entries.map((e) => (e.type !== 'album' && itemKey(e.track) === itemKey(track) ? { ...e, track: { ...e.track, is_favorite: wanted } } : e)),
      }))
      if (filters.favorites) raiseRefresh()
    } catch {
      toast.error('Could not update the favorite.')
    }
  }

  const collectionId = filters.collection ? Number(filters.collection) : null
  const shown = list.loaded?.mode === mode ? list.entries : []
  const modeName = mode === 'albums' ? 'albums' : 'songs'

  return (
    <div className="page-with-sidebar music-page">
      {drawer.isOpen && <div className="sidebar-backdrop" onClick={drawer.close} />}
      <aside className={`gallery-sidebar music-sidebar${drawer.isOpen ? ' open' : ''}`}>
        <SidebarNav />
        <MiniPlayer placement="sidebar" />
        <section className="music-collections" aria-label="Music collections">
          <h2>Collections</h2>
          <button className={`music-collection-link${collectionId === null ? ' active' : ''}`} onClick={() => setFilter({ collection: '' })}>
            All music
          </button>
          {collections.map((c) => (
            <button
              key={c.id}
              className={`music-collection-link${collectionId === c.id ? ' active' : ''}`}
              onClick={() => setFilter({ collection: String(c.id) })}
            >
              <span className="music-collection-name">{c.name}</span>
              <span className="music-collection-count">{c.item_count ?? 0}</span>
            </button>
          ))}
          <form
            className="music-collection-new"
            onSubmit={(e) => {
              e.preventDefault()
              void createCollection()
            }}
          >
            <label>
              New collection
              <input value={newName} onChange={(e) => setNewName(e.target.value)} placeholder="Name" />
            </label>
            <button type="submit">Create</button>
          </form>
        </section>
      </aside>
      <main className="page-main music-main">
        <header className="page-header music-header">
          <button className="drawer-toggle" aria-label="Open menu" onClick={drawer.open}>
            ☰
          </button>
          <h1>Music</h1>
          <div className="music-modes" role="tablist">
            {(['albums', 'songs'] as const).map((m) => (
              <button key={m} role="tab" aria-selected={mode === m} className={mode === m ? 'active' : ''} onClick={() => setMode(m)}>
                {m === 'albums' ? 'Albums' : 'Songs'}
              </button>
            ))}
          </div>
          {/* a count only for a list that was read: a failed or unfinished read has none to tell */}
          {!error && list.loaded?.mode === mode && (
            <span className="music-count">{counted(list.total, mode === 'albums' ? 'album' : 'song', modeName)}</span>
          )}
        </header>
        <MusicFilters filters={filters} facets={facets} libraries={libraries} onChange={setFilter} />
        <div className="music-scroll" ref={scrollRef} onScroll={onScroll} data-testid="music-scroll" data-page-scroll>
          {error ? (
            <ListLoadFailed what={modeName} error={error.cause} onRetry={raiseRefresh} />
          ) : loading === 'first' && shown.length === 0 ? (
            <p className="music-status">Loading music…</p>
          ) : shown.length === 0 && loading === null ? (
            <div className="music-empty">
              <p>No {modeName} found</p>
              <p>Try another search or add a music folder in Directories.</p>
            </div>
          ) : (
            <div className={mode === 'albums' ? 'music-grid' : 'music-song-list'}>
              {shown.map((entry) => (
                <MusicCard
                  key={entry.key}
                  entry={entry}
                  collections={collections}
                  collectionId={collectionId}
                  onOpenAlbum={openAlbum}
                  onPlayAlbum={playAlbum}
                  onToggleFavorite={toggleFavorite}
                  onMembership={changeMembership}
                />
              ))}
            </div>
          )}
          {loading === 'more' && <p className="music-status">Loading more music…</p>}
          <div ref={sentinel} className="music-sentinel" />
        </div>
      </main>
    </div>
  )
}

function dedupe(entries: BrowseEntry[]): BrowseEntry[] {
  const seen = new Set<string>()
  return entries.filter((e) => (seen.has(e.key) ? false : (seen.add(e.key), true)))
}

async function readCollection(id: number, mode: BrowseMode, filters: BrowseFilters): Promise<ListState> {
  const params = { library_id: filters.library }
  const detail = await fetchMusicCollection(id, params)
  let entries: BrowseEntry[]
  if (mode === 'songs') {
    const albums = arrayOf<MusicAlbum>(detail?.albums)
    const reads = await Promise.all(albums.map((a) => fetchMusicAlbum(a.id, { library_id: a.library_id ?? filters.library })))
    const tracks = new Map(albums.map((a, i) => [albumMemberKey(a), arrayOf<MusicTrack>(reads[i]?.tracks)]))
    entries = collectionSongs(detail ?? {}, tracks)
  } else {
    entries = collectionAlbums(detail ?? {})
  }
  const filtered = filterEntries(entries, filters)
  return { entries: filtered, total: filtered.length, loaded: { mode, signature: filterSignature(filters), page: filters.page }, inCollection: true }
}

function MusicFilters({
  filters,
  facets,
  libraries,
  onChange,
}: {
  filters: BrowseFilters
  facets: Facets
  libraries: LibraryRecord[]
  onChange(changes: Partial<BrowseFilters>): void
}) {
  const choice = (label: string, field: 'artist' | 'album' | 'genre' | 'year' | 'folder', options: { value: string; label: string }[]) => (
    <label className="music-filter">
      <span>{label}</span>
      <select value={filters[field]} onChange={(e) => onChange({ [field]: e.target.value })}>
        <option value="">All</option>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </label>
  )
  const plain = (values: (string | number)[]) => values.map((v) => ({ value: String(v), label: String(v) }))
  return (
    <div className="music-filters">
      <input
        type="search"
        className="music-search"
        aria-label="Search music"
        placeholder="Search music"
        value={filters.query}
        onChange={(e) => onChange({ query: e.target.value })}
      />
      {libraries.length > 1 && (
        <label className="music-filter">
          <span>Library</span>
          <select value={filters.library} onChange={(e) => onChange({ library: e.target.value })}>
            <option value="">Primary library</option>
            {libraries.map((l) => (
              <option key={l.uuid} value={l.uuid}>
                {l.name}
              </option>
            ))}
          </select>
        </label>
      )}
      {choice('Artist', 'artist', plain(arrayOf<string>(facets.artists)))}
      {choice('Album', 'album', plain(arrayOf<string>(facets.albums)))}
      {choice('Genre', 'genre', plain(arrayOf<string>(facets.genres)))}
      {choice('Year', 'year', plain(arrayOf<number>(facets.years)))}
      {choice('Folder', 'folder', arrayOf<{ id: number; name: string }>(facets.folders).map((f) => ({ value: String(f.id), label: f.name })))}
      <label className="music-filter music-favorites">
        <input type="checkbox" checked={filters.favorites} onChange={(e) => onChange({ favorites: e.target.checked })} />
        <span>Favorites</span>
      </label>
    </div>
  )
}

interface CardProps {
  entry: BrowseEntry
  collections: MusicCollectionRecord[]
  collectionId: number | null
  onOpenAlbum(entry: BrowseEntry): void
  onPlayAlbum(entry: BrowseEntry): void
  onToggleFavorite(track: MusicTrack): void
  onMembership(collectionId: number, entry: BrowseEntry, add: boolean): void
}

function MusicCard({ entry, collections, collectionId, onOpenAlbum, onPlayAlbum, onToggleFavorite, onMembership }: CardProps) {
  const player = useMusicPlayer()
  const { session, playing } = player
  const isSong = entry.type === 'track'
  const album = entry.type === 'album' ? entry.album : null
  const track = entry.type === 'album' ? null : entry.track
  const title = album ? album.display_title || album.title || '' : track?.title || ''
  const artist = (album ? album.artist : track?.artist) || 'Unknown artist'
  const byline = isSong && track?.album ? `${artist} · ${track.album}` : artist
  const artwork = album ? album.artwork_url : track?.artwork_url
  const albumKey = album ? itemKey(album) : track && entry.type === 'standalone' ? itemKey(standaloneAlbum(track)) : ''
  const albumPlaying = !isSong && session?.kind === 'album' && session.album !== null && itemKey(session.album) === albumKey && playing
  const current = isSong && track !== null && session !== null && itemKey(session.current) === itemKey(track)

  const open = () => (isSong && track ? player.startSong(track) : onOpenAlbum(entry))

  return (
    <article className={`music-card music-card-${isSong ? 'song' : 'album'}${current ? ' current' : ''}`} data-key={entry.key}>
      <button className="music-card-open" onClick={open} aria-label={isSong ? `Play ${title}` : `Open ${title}`}>
        {artwork ? <img src={getMediaUrl(artwork)} alt="" loading="lazy" /> : <span className="music-card-placeholder">♪</span>}
        <span className="music-card-title" title={title}>
          {title}
        </span>
        <span className="music-card-artist" title={byline}>
          {byline}
        </span>
      </button>
      <div className="music-card-actions">
        {!isSong && (
          <button className="music-card-play" aria-label={albumPlaying ? `Pause ${title}` : `Play ${title}`} onClick={() => onPlayAlbum(entry)}>
            {albumPlaying ? <PauseIcon size={14} /> : <PlayIcon size={14} />}
          </button>
        )}
        {isSong && track && (
          <button
            className={`music-heart${track.is_favorite ? ' on' : ''}`}
            aria-label={track.is_favorite ? 'Remove from favorites' : 'Add to favorites'}
            aria-pressed={track.is_favorite === true}
            onClick={() => onToggleFavorite(track)}
          >
            {track.is_favorite ? '♥' : '♡'}
          </button>
        )}
        {session && isSong && track && <button onClick={() => player.queue(track)}>Play next</button>}
        {session && !isSong && <button onClick={() => onOpenAlbum(entry)}>Open</button>}
        {collectionId === null ? (
          collections.length > 0 && (
            <select
              aria-label="Add to collection"
              value=""
              onChange={(e) => {
                if (e.target.value) onMembership(Number(e.target.value), entry, true)
              }}
            >
              <option value="">Add to collection…</option>
              {collections.map((c) => (
                <option key={c.id} value={c.id}>
                  {c.name}
                </option>
              ))}
            </select>
          )
        ) : entry.member ? (
          <button onClick={() => onMembership(collectionId, entry, false)}>Remove</button>
        ) : entry.derived ? (
          <span className="music-card-derived">{isSong ? 'From album' : 'Contains a collection song'}</span>
        ) : null}
      </div>
    </article>
  )
}
