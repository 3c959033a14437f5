// The gallery page of one media kind: its state lives in the address query; pages of items (or of
// folders) come from the list routes and refresh themselves on library events.
import '../../styles/gallery.css'
import axios from 'axios'
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react'
import { useLocation, useNavigate } from 'react-router'
import { onEventStreamReconnect, subscribeToLibraryEvents } from '../../api/client'
import { useAddonStatus } from '../../api/addonStatus'
import { ListLoadFailed, useReloadOnReconnect } from '../../components/ListLoadFailed'
import { fetchFolders, fetchImage, fetchImages, fetchTags, getLibraryStats, type ImageFilters, type ItemLocator } from '../../api/routes'
import { onPageEvent, PAGE_EVENT } from '../../lib/pageEvents'
import { useSidebarDrawer } from '../../shell/useSidebarDrawer'
import {
  LOCAL_KEY,
  readContinueWatching,
  readText,
  readTileSize,
  SESSION_KEY,
  writeJson,
  writeText,
  writeTileSize,
  type MediaKind,
} from '../../lib/storage'
import ContinueWatchingRow from './ContinueWatchingRow'
import FamilyLockControl from './FamilyLockControl'
import { useOnFamilyLock } from './useOnFamilyLock'
import TagsPanel from './TagsPanel'
import FilterPanel from './FilterPanel'
import GallerySidebar from './GallerySidebar'
import { GalleryLoader, readFolderPage, readImagePage, type LoaderDeps } from './galleryLoader'
import {
  addressWithoutServerFilters,
  buildGalleryQuery,
  classifyLibraryEvent,
  filtersToSaved,
  folderKey,
  folderLabel,
  itemKey,
  pageRange,
  parseGalleryQuery,
  perPageFor,
  queryFromSavedFilters,
  activeTagList,
  toggleTagQuery,
  UNFILED,
  type GalleryFilters,
  type MediaItem,
} from './galleryModel'
import BatchBar from './BatchBar'
import CurationDialogs from './CurationDialogs'
import { useCurationGame } from './useCurationGame'
import { sameItem, toItemLocator, type ItemAddress } from './itemActions'
import Lightbox from './Lightbox'
import MasonryGrid, { type MasonryHandle } from './MasonryGrid'
import { takeServerSwitch } from './serverFilters'

const ANCHOR_MIN_SCROLL = 200
const JUMP_STEP = 100

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

interface Anchor {
  key: string
  offset: number
}

interface TagEntry {
  name: string
}

export default function GalleryView({ mediaType }: { mediaType: MediaKind }) {
  const kind = mediaType
  const title = kind === 'video' ? 'Videos' : 'Images'
  const location = useLocation()
  const navigate = useNavigate()
  const search = location.search
  const filters = useMemo(() => parseGalleryQuery(search, kind), [search, kind])
  const [ready, setReady] = useState(false)
  const [tileSize, setTileSize] = useState(readTileSize)
  const [stats, setStats] = useState<Record<string, unknown> | null>(null)
  const [tags, setTags] = useState<TagEntry[]>([])
  const [continueWatching, setContinueWatching] = useState(readContinueWatching)
  const [familyLocked, setFamilyLocked] = useState(false)
  const [tagsSeq, setTagsSeq] = useState(0)
  // the video gallery asks for the tag list only after a change of the family lock
  const lockChangedTags = useRef(false)
  const drawer = useSidebarDrawer()
  const [jumpText, setJumpText] = useState('')
  const scrollRef = useRef<HTMLDivElement | null>(null)
  const gridRef = useRef<MasonryHandle | null>(null)
  const anchor = useRef<Anchor | null>(null)
  const pendingScroll = useRef<{ key: string; smooth: boolean } | null>(null)
  const pendingFolder = useRef<string | null>(null)
  const startQuery = useRef<string | null>(null)
  const scrollRestored = useRef(false)
  const [, forceRender] = useState(0)

  const live = useRef({ location, filters, kind })
  live.current = { location, filters, kind }

  const loader = useMemo(() => {
    const deps: LoaderDeps = {
      fetchImages: async (params) => readImagePage(await fetchImages(params as ImageFilters)),
      fetchFolders: async (params) => readFolderPage(await fetchFolders(params)),
      fetchItem: async (item: MediaItem) => {
        try {
          const data: unknown = await fetchImage(item.id, item.directory_id, item.library_id, { suppressNotFoundToast: true })
          if (!isObject(data)) throw new Error('The server did not answer the item with JSON')
          return { ...item, ...data } as MediaItem
        } catch (error) {
          if (axios.isAxiosError(error) && error.response?.status === 404) return null
          throw error
        }
      },
      reloadStats: async () => {
        try {
          const data: unknown = await getLibraryStats()
          if (isObject(data)) setStats(data)
        } catch {
          // the statistics are a sidebar nicety
        }
      },
      scrollToItem: (key, smooth) => {
        pendingScroll.current = { key, smooth }
        forceRender((n) => n + 1)
      },
      beforeRefreshApply: (viewerOpen) => {
        const el = scrollRef.current
        if (!el || (el.scrollTop < ANCHOR_MIN_SCROLL && !viewerOpen)) return
        anchor.current = gridRef.current?.firstVisible() ?? null
      },
    }
    return new GalleryLoader(deps)
  }, [])
  const state = useSyncExternalStore(loader.subscribe, loader.getState)

  useEffect(() => {
    loader.start()
    return () => loader.stop()
  }, [loader])

  // Start: the first opening after a server switch drops the old server's filters from the address;
  // an address without a query takes the saved filters; loading waits for the new address.
  const started = useRef(false)
  useEffect(() => {
    if (started.current) return
    started.current = true
    const { location: at } = live.current
    const kept = takeServerSwitch(kind) ? addressWithoutServerFilters(at.search, kind) : null
    if (kept !== null) {
      startQuery.current = kept
      navigate({ pathname: at.pathname, search: kept }, { replace: true })
      return
    }
    if (at.search === '') {
      const text = readText(kind === 'video' ? LOCAL_KEY.videoFilters : LOCAL_KEY.filters)
      if (text !== null) {
        try {
          const query = queryFromSavedFilters(JSON.parse(text), kind)
          if (query) {
            startQuery.current = query
            navigate({ pathname: at.pathname, search: query }, { replace: true })
            return
          }
        } catch (error) {
          console.warn('Failed to load saved filters:', error)
        }
      }
    }
    setReady(true)
  }, [kind, navigate])
  useEffect(() => {
    if (!ready && startQuery.current !== null && search === startQuery.current) setReady(true)
  }, [ready, search])

  // Every change of the query: the saved filters (once ready) and the address other views return to.
  useEffect(() => {
    writeText(SESSION_KEY.galleryUrl(kind), `${location.pathname}${search}`, sessionStorage)
    if (ready) writeJson(kind === 'video' ? LOCAL_KEY.videoFilters : LOCAL_KEY.filters, filtersToSaved(filters))
  }, [ready, search, kind, location.pathname, filters])

  const viewKey = `${search}|tile=${tileSize}`
  const perPage = useMemo(
    () => perPageFor(window.innerWidth, window.innerHeight, tileSize),
    // the page size is fixed for the life of a view
    [viewKey],
  )

  useEffect(() => {
    if (!ready) return
    setJumpText('')
    loader.setView({ key: viewKey, search, kind, filters, perPage })
  }, [ready, viewKey, search, kind, filters, perPage, loader])

  // Library events, visibility and studio imports. Sidebar parts listen to the same stream.
  const eventListeners = useRef(new Set<(data: unknown) => void>())
  const subscribeEvents = useCallback((listener: (data: unknown) => void) => {
    eventListeners.current.add(listener)
    return () => void eventListeners.current.delete(listener)
  }, [])
  useEffect(() => {
    const stops: Array<() => void> = []
    try {
      stops.push(
        subscribeToLibraryEvents((data) => {
          eventListeners.current.forEach((listener) => listener(data))
          const refresh = classifyLibraryEvent(data)
          if (refresh) loader.onLibraryEvent(refresh)
        }),
      )
    } catch (error) {
      console.warn('[Gallery] Library events are unavailable:', error)
    }
    // a stream that was down may have missed events: the list is read again as after a scan
    stops.push(onEventStreamReconnect(() => loader.onLibraryEvent('replace')))
    const onVisible = () => {
      if (document.visibilityState === 'visible') loader.scheduleRefresh()
    }
    document.addEventListener('visibilitychange', onVisible)
    stops.push(() => document.removeEventListener('visibilitychange', onVisible))
    if (kind === 'image') stops.push(onPageEvent(PAGE_EVENT.createImported, () => loader.onCreateImported()))
    stops.push(onPageEvent(PAGE_EVENT.settingsChanged, () => setContinueWatching(readContinueWatching())))
    return () => stops.forEach((stop) => stop())
  }, [loader, kind])

  // Sidebar data: statistics and, on the image page, the tag list.
  useEffect(() => {
    getLibraryStats()
      .then((data: unknown) => isObject(data) && setStats(data))
      .catch(() => {})
    const afterLockChange = lockChangedTags.current
    lockChangedTags.current = false
    if (kind !== 'image' && !afterLockChange) return
    fetchTags({ page: 1, per_page: 100, sort: 'count' })
      .then((data: unknown) => {
        const list = isObject(data) && Array.isArray(data.tags) ? data.tags : []
        setTags(list.filter((t): t is TagEntry => isObject(t) && typeof t.name === 'string'))
      })
      .catch((error) => console.error('Failed to load tags:', error))
  }, [kind, loader, tagsSeq])

  const apply = useCallback(
    (next: GalleryFilters) => {
      const { location: at, filters: current, kind: k } = live.current
      const folder = next.directory !== current.directory || next.library !== current.library ? null : next.folder
      const query = buildGalleryQuery({ ...next, folder }, k)
      if (query === at.search) return
      navigate({ pathname: at.pathname, search: query })
    },
    [navigate],
  )

  const changeTileSize = (size: number) => {
    writeTileSize(size)
    setTileSize(readTileSize())
  }

  // Scrolling: offsets are kept per kind; the first load of a mount restores the stored one once.
  const onScroll = () => {
    const el = scrollRef.current
    if (el) writeText(SESSION_KEY.galleryScroll(kind), String(Math.round(el.scrollTop)), sessionStorage)
  }
  useLayoutEffect(() => {
    const el = scrollRef.current
    if (!el || scrollRestored.current || state.loading || state.listViewKey !== viewKey) return
    scrollRestored.current = true
    const stored = Number(readText(SESSION_KEY.galleryScroll(kind), sessionStorage))
    if (Number.isFinite(stored) && stored > 0) el.scrollTop = stored
  }, [state.loading, state.listViewKey, viewKey, kind])

  // A refresh keeps the first visible tile where it was.
  useLayoutEffect(() => {
    const el = scrollRef.current
    const a = anchor.current
    anchor.current = null
    if (!el || !a) return
    const top = gridRef.current?.offsetOf(a.key)
    if (top !== null && top !== undefined) el.scrollTop = top - a.offset
  }, [state.refreshSeq])

  // Jumps and folder returns scroll once the grid holds the tile.
  useEffect(() => {
    const grid = gridRef.current
    const wanted = pendingScroll.current
    if (grid && wanted && grid.scrollToKey(wanted.key, wanted.smooth)) pendingScroll.current = null
    const folder = pendingFolder.current
    if (grid && folder !== null && grid.scrollToKey(folderKey({ path: folder === UNFILED ? null : folder }), false)) {
      pendingFolder.current = null
    }
  })

  // The item view is a history entry: going back closes it.
  const itemViewEntry = (location.state as { galleryItemView?: boolean } | null)?.galleryItemView === true
  useEffect(() => {
    if (!itemViewEntry) loader.closeItem()
  }, [itemViewEntry, location.key, loader])

  const openItem = useCallback(
    (index: number) => {
      loader.openItem(index)
      const { location: at } = live.current
      navigate({ pathname: at.pathname, search: at.search }, { state: { galleryItemView: true } })
    },
    [loader, navigate],
  )
  const openWatchedItem = useCallback(
    (entry: MediaItem) => {
      loader.openItemApart(entry)
      const { location: at } = live.current
      navigate({ pathname: at.pathname, search: at.search }, { state: { galleryItemView: true } })
    },
    [loader, navigate],
  )
  const closeItem = useCallback(() => {
    if ((live.current.location.state as { galleryItemView?: boolean } | null)?.galleryItemView) navigate(-1)
    else loader.closeItem()
  }, [loader, navigate])
  const navItem = useCallback((delta: number) => loader.navItem(delta), [loader])

  // The lightbox's changes: find the item by its locator in the list, else the one shown apart.
  const keyOfLocator = useCallback(
    (locator: ItemAddress): string | null => {
      const { items, viewer } = loader.getState()
      const match = (i: MediaItem) => {
        try {
          return sameItem(toItemLocator(i), locator)
        } catch {
          return false
        }
      }
      const found = items.find(match) ?? (viewer && match(viewer.item) ? viewer.item : undefined)
      return found ? itemKey(found) : null
    },
    [loader],
  )
  const game = useCurationGame({
    kind,
    current: () => ({ filters: live.current.filters, items: loader.getState().items }),
    onExit: () => void loader.loadFirstPage(),
  })
  const updateGameImage = game.updateImage
  const onImageUpdate = useCallback(
    (locator?: ItemAddress, changes?: Partial<MediaItem>) => {
      if (!locator || !changes) return
      const key = keyOfLocator(locator)
      if (key) loader.patchItem(key, changes)
      updateGameImage(locator, changes)
    },
    [keyOfLocator, loader, updateGameImage],
  )
  const onDelete = useCallback(
    (locator: ItemAddress) => {
      const key = keyOfLocator(locator)
      const { items, viewer } = loader.getState()
      if (key && items.some((i) => itemKey(i) === key)) loader.removeItem(key)
      else if (viewer) closeItem()
    },
    [closeItem, keyOfLocator, loader],
  )

  // Selection mode: the selection holds each item's full locator under its grid key.
  const addons = useAddonStatus()
  const [selectionMode, setSelectionMode] = useState(false)
  const [selection, setSelection] = useState<ReadonlyMap<string, ItemLocator>>(() => new Map())
  const selectedKeys = useMemo(() => new Set(selection.keys()), [selection])
  const toggleSelected = useCallback(
    (key: string) => {
      setSelection((current) => {
        const next = new Map(current)
        if (next.has(key)) next.delete(key)
        else {
          const item = loader.getState().items.find((i) => itemKey(i) === key)
          if (!item) return current
          next.set(key, { id: item.id, directory_id: item.directory_id ?? null, library_id: item.library_id ?? null })
        }
        return next
      })
    },
    [loader],
  )
  const clearSelection = useCallback(() => setSelection(new Map()), [])

  // The lock narrows what the server lists: a change reloads page 1 and the tag list. Locking takes
  // the shown items (and the open or selected ones) off at once rather than when the narrowed list
  // arrives, so nothing it hides stays on screen or asks for its thumbnail meanwhile. A lock is heard
  // however the page learns of it, before the lock control reports it.
  useOnFamilyLock(() => {
    if (loader.getState().viewer) closeItem()
    clearSelection()
    void loader.restartAfterLock()
  }, true)
  const onLockState = useCallback(
    (locked: boolean, changed: boolean) => {
      setFamilyLocked(locked)
      if (!changed) return
      if (!locked) void loader.loadFirstPage()
      lockChangedTags.current = true
      setTagsSeq((n) => n + 1)
    },
    [loader],
  )

  const openFolder = useCallback(
    (path: string) => {
      apply({ ...live.current.filters, folder: path })
      if (scrollRef.current) scrollRef.current.scrollTop = 0
    },
    [apply],
  )
  const closeFolder = () => {
    pendingFolder.current = filters.folder
    apply({ ...filters, folder: null })
  }

  const loadMore = useCallback(() => loader.loadMore(), [loader])
  const reloadFirstPage = useCallback(() => void loader.loadFirstPage(), [loader])
  useReloadOnReconnect(state.loadFailed, reloadFirstPage)

  const jump = (position: number) => {
    if (!Number.isFinite(position)) return
    void loader.jumpTo(position)
  }

  const folderMode = filters.group && filters.folder === null
  const entries = folderMode ? state.folders : state.items
  const loadedHere = state.listViewKey === viewKey
  const busy = state.loading || state.loadingMore || !ready
  // a list of another view, or none at all, is not this view's answer
  const showFailure = state.loadFailed && (!loadedHere || entries.length === 0)
  const [rangeFirst, rangeLast] = pageRange(Math.max(1, state.page), perPage, state.total)
  const viewerIndex = state.viewer ? state.items.findIndex((i) => itemKey(i) === state.viewer!.key) : -1

  return (
    <div className="page-with-sidebar gallery-page">
      <GallerySidebar mediaType={kind} stats={stats} drawerOpen={drawer.isOpen} onCloseDrawer={drawer.close}>
        <FamilyLockControl onLockState={onLockState} subscribe={subscribeEvents} />
        <FilterPanel kind={kind} filters={filters} total={state.total} familyLocked={familyLocked} apply={apply} />
        {kind === 'image' && location.pathname === '/' && !state.viewer && (
          <TagsPanel
            tags={tags}
            activeTags={activeTagList(filters.tags)}
            onTagClick={(tag) => {
              navigate({ pathname: location.pathname, search: toggleTagQuery(filters, tag, kind) })
              drawer.close()
            }}
          />
        )}
      </GallerySidebar>
      <main className="page-main gallery-main">
        <header className="page-header gallery-header">
          <button className="drawer-toggle" aria-label="Open menu" onClick={drawer.open}>
            ☰
          </button>
          <h1>{title}</h1>
          {filters.folder !== null && (
            <nav className="folder-breadcrumb" aria-label="Folder">
              <button className="breadcrumb-back" onClick={closeFolder}>
                ← Folders
              </button>
              <span className="breadcrumb-separator">/</span>
              <span className="breadcrumb-current">{folderLabel(filters.folder)}</span>
            </nav>
          )}
          {!folderMode && state.total > 50 && loadedHere && (
            <div className="jump-control">
              <button
                className="jump-back"
                aria-label="Back 100"
                disabled={state.page <= 1}
                onClick={() => jump(Math.max(1, rangeFirst - JUMP_STEP))}
              >
                −{JUMP_STEP}
              </button>
              <span className="jump-range">
                {rangeFirst}–{rangeLast}
              </span>
              <span className="jump-separator">/</span>
              <input
                className="jump-input"
                type="number"
                min={1}
                max={state.total}
                aria-label="Jump to position"
                placeholder={String(state.total)}
                value={jumpText}
                onChange={(e) => setJumpText(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') jump(Number(jumpText))
                }}
              />
              <button
                className="jump-forward"
                aria-label="Forward 100"
                disabled={rangeLast >= state.total}
                onClick={() => jump(Math.min(state.total, rangeFirst + JUMP_STEP))}
              >
                +{JUMP_STEP}
              </button>
            </div>
          )}
          {addons.isInstalled('curation-game') && (
            <button
              className="curation-launch"
              title="Review matching media with Keep and Discard"
              aria-label="Open Curation Game"
              disabled={game.loading || game.busy}
              onClick={() => void game.start()}
            >
              Curation Game
            </button>
          )}
          {!folderMode && (
            <button
              className={`selection-toggle${selectionMode ? ' active' : ''}`}
              title={selectionMode ? 'Exit selection mode' : 'Enter selection mode'}
              onClick={() => {
                setSelectionMode((on) => !on)
                clearSelection()
              }}
            >
              {selectionMode ? 'Done' : 'Select'}
            </button>
          )}
          <label className="tile-size-control">
            <span>Tile size</span>
            <input
              type="range"
              min={1}
              max={5}
              value={tileSize}
              aria-label="Tile size"
              onChange={(e) => changeTileSize(Number(e.target.value))}
            />
          </label>
        </header>
        <div className="gallery-scroll" ref={scrollRef} onScroll={onScroll} data-page-scroll>
          {kind === 'video' && continueWatching && <ContinueWatchingRow onImageClick={openWatchedItem} />}
          {showFailure ? (
            <ListLoadFailed what={folderMode ? 'folders' : title.toLowerCase()} error={state.loadError} busy={busy} onRetry={reloadFirstPage} />
          ) : loadedHere && !busy && entries.length === 0 ? (
            <div className="gallery-empty">
              <h2>{folderMode ? 'No folders found' : `No ${title.toLowerCase()} found`}</h2>
              <p>Try adjusting your search filters or add some directories to watch.</p>
            </div>
          ) : (
            <MasonryGrid
              entries={entries}
              loadMore={loadMore}
              loading={busy}
              hasMore={state.hasMore}
              tileSize={tileSize}
              onOpenItem={openItem}
              onOpenFolder={openFolder}
              onItemUpdate={reloadFirstPage}
              selectionMode={selectionMode}
              selectedKeys={selectedKeys}
              onSelect={toggleSelected}
              scrollRoot={scrollRef}
              ref={gridRef}
            />
          )}
        </div>
        {selectionMode && (
          <BatchBar
            kind={kind}
            selection={selection}
            isInstalled={addons.isInstalled}
            onClear={clearSelection}
            onChanged={() => {
              clearSelection()
              reloadFirstPage()
            }}
          />
        )}
      </main>
      <CurationDialogs game={game} kind={kind} />
      {game.active && !game.complete && game.current ? (
        <Lightbox
          images={[game.current]}
          currentIndex={0}
          total={1}
          onClose={game.exit}
          onNav={() => {}}
          onImageUpdate={onImageUpdate}
          curationMode={{
            busy: game.busy,
            processed: game.processed,
            remaining: game.queue.length,
            lastAction: game.lastAction,
            goal: game.goal,
            progress: game.progress,
            onKeep: () => void game.keep(),
            onDiscard: () => void game.discard(),
            onUndo: () => void game.undo(),
          }}
        />
      ) : state.viewer && (
        <Lightbox
          images={viewerIndex >= 0 ? state.items : [state.viewer.item]}
          currentIndex={Math.max(0, viewerIndex)}
          total={viewerIndex >= 0 ? state.total : 0}
          onClose={closeItem}
          onNav={navItem}
          onImageUpdate={onImageUpdate}
          onDelete={onDelete}
        />
      )}
    </div>
  )
}
