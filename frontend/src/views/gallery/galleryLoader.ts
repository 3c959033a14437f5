// The gallery's list state and every request that changes it: page loads with the stale-answer
// guard, load-more, folder pages, event-driven refreshes with their back-off, jumps and the open
// item. Plain TypeScript so the rules can be driven with fake timers and fake fetchers; the page
// binds it to React with useSyncExternalStore.
import { dropOnFamilyLock } from '../../lib/familyLock'
import { dropOnServerChange } from '../../lib/serverCaches'
import type { MediaKind } from '../../lib/storage'
import {
  appendUnique,
  appendUniqueFolders,
  emptyPageMessage,
  folderFromReply,
  folderRequestParams,
  itemKey,
  listRequestParams,
  pageOfPosition,
  resortItems,
  type FolderEntry,
  type GalleryFilters,
  type MediaItem,
  type RefreshKind,
} from './galleryModel'
import type { QueryParams } from '../../api/query'

export const REFRESH_DELAY_MS = 750
export const MAX_REFRESH_DELAY_MS = 30_000

export interface ImagePage {
  images: MediaItem[]
  total: number
}

export interface FolderPage {
  folders: FolderEntry[]
  total: number
}

export interface LoaderDeps {
  fetchImages(params: QueryParams): Promise<ImagePage>
  fetchFolders(params: QueryParams): Promise<FolderPage>
  /** The item's current record; null when the server answers 404; throws on any other failure. */
  fetchItem(item: MediaItem): Promise<MediaItem | null>
  reloadStats(): Promise<void> | void
  /** Scrolls the tile of the key into view (jumps). */
  scrollToItem?(key: string, smooth: boolean): void
  /** Called just before a refresh result is applied; the page keeps the first visible tile in place. */
  beforeRefreshApply?(viewerOpen: boolean): void
  log?: Pick<Console, 'error' | 'warn'>
}

export interface GalleryView {
  key: string
  search: string
  kind: MediaKind
  filters: GalleryFilters
  perPage: number
}

export interface ViewerState {
  key: string
  item: MediaItem
  /** Shown although it is not (or no longer) in the loaded list. */
  apart: boolean
}

export interface LoaderState {
  viewKey: string | null
  /** The view the list belongs to; differs from viewKey while a new view's first page loads. */
  listViewKey: string | null
  folderMode: boolean
  items: MediaItem[]
  folders: FolderEntry[]
  total: number
  page: number
  hasMore: boolean
  loading: boolean
  loadingMore: boolean
  /** Page 1 of the current view could not be loaded: the list shown is not its answer. */
  loadFailed: boolean
  /** What that load failed with (read only while loadFailed). */
  loadError: unknown
  viewer: ViewerState | null
  /** Raised each time a refresh result is applied. */
  refreshSeq: number
}

interface CacheEntry {
  search: string
  viewKey: string
  images: MediaItem[]
  page: number
  total: number
  hasMore: boolean
}

// One cache per media kind: coming back to the gallery shows its list at once, while it is read
// again (see revalidate).
const viewCache = new Map<MediaKind, CacheEntry>()

export function dropViewCache(kind: MediaKind): void {
  viewCache.delete(kind)
}

export function clearViewCaches(): void {
  viewCache.clear()
}
dropOnServerChange(clearViewCaches)
// the cached lists may hold items a lock hides: they are not shown again after it
dropOnFamilyLock(clearViewCaches)

const INITIAL: LoaderState = {
  viewKey: null,
  listViewKey: null,
  folderMode: false,
  items: [],
  folders: [],
  total: 0,
  page: 0,
  hasMore: false,
  loading: false,
  loadingMore: false,
  loadFailed: false,
  loadError: null,
  viewer: null,
  refreshSeq: 0,
}

export class GalleryLoader {
  private state: LoaderState = INITIAL
  private readonly listeners = new Set<() => void>()
  private view: GalleryView | null = null
  private generation = 0
  // Changes the item view made, by item key: a refresh whose list was asked for before a change
  // applies it again, so an answer older than the change cannot bring back the old file's URLs.
  private patchSeq = 0
  private patches = new Map<string, { seq: number; changes: Partial<MediaItem> }>()
  private disposed = false

  // refresh scheduling
  private refreshTimer: ReturnType<typeof setTimeout> | null = null
  private refreshDelay = REFRESH_DELAY_MS
  private replaceGeneration = 0
  private refreshedReplaceGeneration = 0
  private refreshing = false

  constructor(private readonly deps: LoaderDeps) {}

  // ---- store ----

  getState = (): LoaderState => this.state

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener)
    return () => this.listeners.delete(listener)
  }

  private set(patch: Partial<LoaderState>): void {
    if (this.disposed) return
    this.state = { ...this.state, ...patch }
    this.writeCache()
    for (const listener of [...this.listeners]) listener()
  }

  private writeCache(): void {
    const s = this.state
    const v = this.view
    if (!v || s.folderMode || s.loading || s.loadingMore || s.listViewKey !== v.key) return
    viewCache.set(v.kind, {
      search: v.search,
      viewKey: v.key,
      images: s.items,
      page: s.page,
      total: s.total,
      hasMore: s.hasMore,
    })
  }

  private get log(): Pick<Console, 'error' | 'warn'> {
    return this.deps.log ?? console
  }

  /** Stops timers and drops answers still on their way; start() takes it up again. */
  stop(): void {
    this.cancelRefreshTimer()
    this.generation++
    this.disposed = true
  }

  start(): void {
    if (!this.disposed) return
    this.disposed = false
    // a view whose load was dropped by stop() loads again
    const view = this.view
    if (view && (this.state.loading || this.state.loadingMore || this.state.listViewKey !== view.key)) {
      this.state = { ...this.state, loading: false, loadingMore: false }
      void this.loadFirstPage()
      return
    }
    // a refresh that stop() cut short is still owed
    this.rescheduleIfOutstanding()
  }

  // ---- views ----

  /**
   * Makes a view current; a new view loads its page 1, or shows its cached list and reads that
   * again. An empty cached list is not shown: the library may have filled since.
   */
  setView(view: GalleryView): void {
    const previous = this.view
    if (previous && previous.key === view.key && previous.search === view.search) {
      this.view = view
      return
    }
    this.view = view
    const folderMode = view.filters.group && view.filters.folder === null
    const cached = folderMode ? undefined : viewCache.get(view.kind)
    this.generation++
    if (cached && cached.images.length > 0 && cached.search === view.search && cached.viewKey === view.key) {
      this.set({
        viewKey: view.key,
        listViewKey: view.key,
        folderMode,
        items: cached.images,
        folders: [],
        total: cached.total,
        page: cached.page,
        hasMore: cached.hasMore,
        loading: false,
        loadingMore: false,
        loadFailed: false,
      })
      this.revalidate()
      return
    }
    this.set({ viewKey: view.key, folderMode, loading: false, loadingMore: false, loadFailed: false })
    void this.loadFirstPage()
  }

  currentView(): GalleryView | null {
    return this.view
  }

  private isCurrent(gen: number, view: GalleryView): boolean {
    return !this.disposed && gen === this.generation && this.view === view
  }

  /** Loads page 1 of the current view, replacing the list. */
  async loadFirstPage(): Promise<void> {
    const view = this.view
    if (!view) return
    const gen = ++this.generation
    const folderMode = view.filters.group && view.filters.folder === null
    this.set({ loading: true, loadingMore: false, folderMode })
    try {
      if (folderMode) {
        const reply = await this.deps.fetchFolders(folderRequestParams(view.filters, view.kind, 1))
        if (!this.isCurrent(gen, view)) return
        this.set({
          listViewKey: view.key,
          folders: appendUniqueFolders([], reply.folders),
          items: [],
          total: reply.total,
          page: 1,
          hasMore: reply.folders.length > 0 && reply.folders.length < reply.total,
          loading: false,
          loadFailed: false,
        })
      } else {
        const reply = await this.deps.fetchImages(listRequestParams(view.filters, view.kind, 1, view.perPage))
        if (!this.isCurrent(gen, view)) return
        const items = appendUnique([], reply.images)
        this.set({
          listViewKey: view.key,
          items,
          folders: [],
          total: reply.total,
          page: 1,
          hasMore: reply.total > 0 && items.length < reply.total,
          loading: false,
          loadFailed: false,
        })
      }
    } catch (error) {
      if (!this.isCurrent(gen, view)) return
      this.log.error(folderMode ? 'Failed to load folders:' : 'Failed to load images:', error)
      this.set({ loading: false, loadFailed: true, loadError: error })
    }
  }

  /**
   * The family lock now hides part of the library: nothing read before it may stay on screen. The
   * list, the open item and every kind's cached list go at once, answers still on their way are
   * dropped, and page 1 is read afresh.
   */
  restartAfterLock(): Promise<void> {
    clearViewCaches()
    // a refresh still owed stays owed: it runs after this load and its answer is narrowed too
    this.generation++
    this.set({
      listViewKey: null,
      items: [],
      folders: [],
      total: 0,
      page: 0,
      hasMore: false,
      loading: this.view !== null,
      loadingMore: false,
      loadFailed: false,
      viewer: null,
    })
    return this.loadFirstPage()
  }

  /**
   * Appends the next page. Answers false when the page could not be loaded, so the grid backs off;
   * a call refused because another load runs or nothing more exists counts as done.
   */
  async loadMore(): Promise<boolean> {
    const view = this.view
    const s = this.state
    if (!view || s.loading || s.loadingMore || !s.hasMore || s.listViewKey !== view.key) return true
    const gen = ++this.generation
    const nextPage = s.page + 1
    this.set({ loadingMore: true })
    try {
      if (s.folderMode) {
        const reply = await this.deps.fetchFolders(folderRequestParams(view.filters, view.kind, nextPage))
        if (!this.isCurrent(gen, view)) return true
        const before = this.state.folders.length
        this.set({
          folders: appendUniqueFolders(this.state.folders, reply.folders),
          total: reply.total,
          page: nextPage,
          hasMore: reply.folders.length > 0 && before + reply.folders.length < reply.total,
          loadingMore: false,
        })
        return true
      }
      const reply = await this.deps.fetchImages(listRequestParams(view.filters, view.kind, nextPage, view.perPage))
      if (!this.isCurrent(gen, view)) return true
      const loaded = this.state.items.length
      // "random" draws every page from a fresh order, so the pages do not tile the list: one that
      // brings nothing new ends it, where asking again would only repeat the draw for ever
      const random = view.filters.sort === 'random'
      if (reply.images.length === 0 && reply.total > loaded && !random) {
        throw new Error(emptyPageMessage(nextPage, reply.total - loaded))
      }
      const items = appendUnique(this.state.items, reply.images)
      const exhausted = random && items.length === loaded
      this.set({
        items,
        total: reply.total,
        page: nextPage,
        hasMore: !exhausted && reply.total > 0 && items.length < reply.total,
        loadingMore: false,
      })
      return true
    } catch (error) {
      if (!this.isCurrent(gen, view)) return true
      this.log.error(s.folderMode ? 'Failed to load folders:' : 'Failed to load images:', error)
      this.set({ loadingMore: false })
      return false
    }
  }

  // ---- jumps ----

  /**
   * Shows position `position` (1-based): scrolls to it when loaded, else appends the following
   * pages one after another up to the one that holds it, then scrolls to it (or the last fetched).
   */
  async jumpTo(position: number): Promise<void> {
    const view = this.view
    const s = this.state
    if (!view || s.folderMode || s.loading || s.loadingMore || s.listViewKey !== view.key) return
    const target = Math.max(1, Math.min(Math.floor(position), Math.max(1, s.total)))
    if (target <= s.items.length) {
      this.deps.scrollToItem?.(itemKey(s.items[target - 1]!), true)
      return
    }
    const lastPage = pageOfPosition(target, view.perPage)
    const gen = ++this.generation
    this.set({ loadingMore: true })
    try {
      for (let page = this.state.page + 1; page <= lastPage; page++) {
        const reply = await this.deps.fetchImages(listRequestParams(view.filters, view.kind, page, view.perPage))
        if (!this.isCurrent(gen, view)) return
        const items = appendUnique(this.state.items, reply.images)
        this.set({
          items,
          total: reply.total,
          page,
          hasMore: reply.total > 0 && items.length < reply.total,
        })
        if (reply.images.length === 0) break
      }
      this.set({ loadingMore: false })
      const items = this.state.items
      const shown = items[Math.min(target, items.length) - 1]
      if (shown) this.deps.scrollToItem?.(itemKey(shown), false)
    } catch (error) {
      if (!this.isCurrent(gen, view)) return
      this.log.error('Failed to jump to image:', error)
      this.set({ loadingMore: false })
    }
  }

  // ---- item view ----

  openItem(index: number): void {
    const item = this.state.items[index]
    if (item) this.set({ viewer: { key: itemKey(item), item, apart: false } })
  }

  /** Opens an item that may not be in the list (the continue-watching row); shown in the list when it is. */
  openItemApart(item: MediaItem): void {
    const key = itemKey(item)
    const listed = this.state.items.find((i) => itemKey(i) === key)
    this.set({ viewer: listed ? { key, item: listed, apart: false } : { key, item, apart: true } })
  }

  closeItem(): void {
    if (this.state.viewer) this.set({ viewer: null })
  }

  /** Index of the open item in the list, or -1. */
  viewerIndex(): number {
    const v = this.state.viewer
    return v ? this.state.items.findIndex((i) => itemKey(i) === v.key) : -1
  }

  navItem(delta: number): void {
    const index = this.viewerIndex()
    if (index < 0) return
    const next = this.state.items[index + delta]
    if (next) this.set({ viewer: { key: itemKey(next), item: next, apart: false } })
    if (delta > 0 && index + delta >= this.state.items.length - 5) void this.loadMore()
  }

  /** The item view changed an item: patch it and put the list back in the current sort's order. */
  patchItem(key: string, changes: Partial<MediaItem>): void {
    const earlier = this.patches.get(key)?.changes
    this.patches.set(key, { seq: ++this.patchSeq, changes: { ...earlier, ...changes } })
    const view = this.view
    const items = this.state.items.map((i) => (itemKey(i) === key ? { ...i, ...changes } : i))
    const viewer = this.state.viewer
    this.set({
      items: resortItems(items, view?.filters.sort ?? 'newest'),
      viewer: viewer && viewer.key === key ? { ...viewer, item: { ...viewer.item, ...changes } } : viewer,
    })
  }

  private reapplyPatches(items: MediaItem[], since: number): MediaItem[] {
    const late = [...this.patches].filter(([, p]) => p.seq > since)
    if (late.length === 0) return items
    const byKey = new Map(late)
    return items.map((i) => {
      const p = byKey.get(itemKey(i))
      return p ? { ...i, ...p.changes } : i
    })
  }

  /** The item view deleted an item: it leaves the list and the view moves on, or closes. */
  removeItem(key: string): void {
    const index = this.state.items.findIndex((i) => itemKey(i) === key)
    if (index < 0) return
    const items = this.state.items.filter((_, i) => i !== index)
    let viewer = this.state.viewer
    if (viewer && viewer.key === key) {
      const next = items[Math.min(index, items.length - 1)]
      viewer = next ? { key: itemKey(next), item: next, apart: false } : null
    }
    this.set({ items, total: Math.max(0, this.state.total - 1), viewer })
  }

  // ---- refresh on events ----

  private cancelRefreshTimer(): void {
    if (this.refreshTimer !== null) clearTimeout(this.refreshTimer)
    this.refreshTimer = null
  }

  /** One refresh after the current delay; while one waits, further calls change nothing. */
  scheduleRefresh(): void {
    if (this.disposed || this.refreshTimer !== null) return
    this.refreshTimer = setTimeout(() => {
      this.refreshTimer = null
      void this.refresh()
    }, this.refreshDelay)
  }

  /** A classified library event. */
  onLibraryEvent(kind: RefreshKind): void {
    if (kind === 'replace') {
      this.replaceGeneration++
      this.refreshDelay = REFRESH_DELAY_MS
    }
    this.scheduleRefresh()
  }

  /** The studio imported an output: forget the cached list and refresh at once. */
  onCreateImported(): void {
    if (this.view) dropViewCache(this.view.kind)
    this.replaceGeneration++
    this.refreshDelay = REFRESH_DELAY_MS
    this.cancelRefreshTimer()
    void this.refresh()
  }

  // A cached list cannot know what happened while the gallery was away: nobody heard the library's
  // events then, and the server announces imports but not deletions, moves, ratings or tag changes
  // (from this page's other views, the watcher or another device). So it is read again at once, as
  // after a completed scan, and replaced when the answer comes. The statistics the refresh would
  // reload are read by the page's mount anyway.
  private revalidate(): void {
    this.replaceGeneration++
    this.refreshDelay = REFRESH_DELAY_MS
    this.cancelRefreshTimer()
    void this.refresh(false)
  }

  /** For tests and diagnostics. */
  refreshDelayMs(): number {
    return this.refreshDelay
  }

  /** `withStats` false leaves the library statistics alone. */
  async refresh(withStats = true): Promise<void> {
    const view = this.view
    if (!view || this.disposed) return
    if (this.refreshing) {
      this.rescheduleIfOutstanding()
      return
    }
    this.refreshing = true
    const target = this.replaceGeneration
    const authoritative = target > this.refreshedReplaceGeneration
    let ok = true
    let ran = false
    // The answer was dropped because a load of the same view started meanwhile (a load-more, a jump,
    // stop()): that load does not replace the list, so the refresh is still owed.
    let superseded = false
    const dropped = (gen: number): boolean => {
      if (this.isCurrent(gen, view)) return false
      superseded = this.view === view
      return true
    }
    try {
      if (withStats) {
        try {
          await this.deps.reloadStats()
        } catch {
          // statistics are the sidebar's; a failure there does not stop the list
        }
      }
      if (this.view !== view || this.disposed) return
      const s = this.state
      const loaded = s.listViewKey === view.key
      if (s.folderMode) {
        ran = true
        const gen = ++this.generation
        try {
          const reply = await this.deps.fetchFolders(folderRequestParams(view.filters, view.kind, 1))
          if (dropped(gen)) return
          this.deps.beforeRefreshApply?.(false)
          this.set({
            listViewKey: view.key,
            folders: appendUniqueFolders([], reply.folders),
            total: reply.total,
            page: 1,
            hasMore: reply.folders.length > 0 && reply.folders.length < reply.total,
            loadFailed: false,
            refreshSeq: this.state.refreshSeq + 1,
          })
        } catch (error) {
          ok = false
          this.log.error('Failed to refresh grouped folder catalog:', error)
        }
        return
      }
      if (s.loading || s.loadingMore) return
      if (!authoritative && loaded && s.page > 1) return
      ran = true
      const random = view.filters.sort === 'random'
      const pages = authoritative && !random && loaded ? Math.max(1, s.page) : 1
      const gen = ++this.generation
      const patchedBefore = this.patchSeq
      try {
        const replies = await Promise.all(
          Array.from({ length: pages }, (_, i) =>
            this.deps.fetchImages(listRequestParams(view.filters, view.kind, i + 1, view.perPage)),
          ),
        )
        if (dropped(gen)) return
        let fetched: MediaItem[] = []
        for (const reply of replies) fetched = appendUnique(fetched, reply.images)
        fetched = this.reapplyPatches(fetched, patchedBefore)
        const total = replies[replies.length - 1]?.total ?? 0
        let viewer = this.state.viewer
        if (authoritative && viewer) {
          const openKey = viewer.key
          if (!fetched.some((i) => itemKey(i) === openKey)) {
            let fresh: MediaItem | null
            try {
              fresh = await this.deps.fetchItem(viewer.item)
            } catch (error) {
              this.log.error('Failed to verify current image after scan:', error)
              ok = false
              return
            }
            if (dropped(gen)) return
            viewer = this.state.viewer
            if (viewer && viewer.key === openKey) {
              if (fresh === null) viewer = null
              else if (viewer.apart) viewer = { ...viewer, item: fresh }
              else fetched = appendUnique(fetched, [fresh])
            }
          }
        }
        const current = this.state
        this.deps.beforeRefreshApply?.(viewer !== null)
        if (authoritative || !loaded) {
          const stillThere = viewer && (viewer.apart || fetched.some((i) => itemKey(i) === viewer!.key))
          this.set({
            listViewKey: view.key,
            items: fetched,
            total,
            page: pages,
            hasMore: total > 0 && fetched.length < total,
            viewer: stillThere ? viewer : null,
            loadFailed: false,
            refreshSeq: current.refreshSeq + 1,
          })
        } else if (!random) {
          const items = appendUnique(fetched, current.items)
          this.set({
            items,
            total,
            hasMore: total > 0 && items.length < total,
            refreshSeq: current.refreshSeq + 1,
          })
        } else {
          this.set({ total, hasMore: total > 0 && current.items.length < total })
        }
      } catch (error) {
        ok = false
        this.log.error('Failed to refresh newly indexed images:', error)
      }
    } finally {
      this.refreshing = false
      if (ran && authoritative && !superseded) {
        if (ok) {
          this.refreshedReplaceGeneration = Math.max(this.refreshedReplaceGeneration, target)
          this.refreshDelay = REFRESH_DELAY_MS
        } else {
          this.refreshDelay = Math.min(MAX_REFRESH_DELAY_MS, this.refreshDelay * 2)
        }
      }
      this.rescheduleIfOutstanding()
    }
  }

  private rescheduleIfOutstanding(): void {
    if (this.replaceGeneration > this.refreshedReplaceGeneration) this.scheduleRefresh()
  }
}

/** Wraps a list reply, refusing anything that is not the JSON object the route answers. */
export function readImagePage(data: unknown): ImagePage {
  if (typeof data !== 'object' || data === null || !Array.isArray((data as { images?: unknown }).images)) {
    throw new Error('The server did not answer the image list with JSON')
  }
  const reply = data as { images: MediaItem[]; total?: unknown }
  const total = typeof reply.total === 'number' ? reply.total : reply.images.length
  return { images: reply.images, total }
}

export function readFolderPage(data: unknown): FolderPage {
  if (typeof data !== 'object' || data === null || !Array.isArray((data as { folders?: unknown }).folders)) {
    throw new Error('The server did not answer the folder list with JSON')
  }
  const reply = data as { folders: Array<Record<string, unknown>>; total?: unknown }
  const folders = reply.folders.map(folderFromReply)
  const total = typeof reply.total === 'number' ? reply.total : folders.length
  return { folders, total }
}
