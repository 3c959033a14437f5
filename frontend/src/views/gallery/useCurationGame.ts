// The Curation Game: the gallery's matching non-favourites one at a time, each kept (made a favourite)
// or discarded (moved to the dumpster), with one undo and an optional daily or weekly goal.
// Every action passes one lock: a key pressed while a decision is being sent is ignored, not queued.
import { useCallback, useMemo, useRef, useState } from 'react'
import {
  discardForCuration,
  fetchImages,
  restoreCurationDiscard,
  setFavorite,
  unfavoriteCurationItems,
  type ImageFilters,
  type ItemLocator,
} from '../../api/routes'
import {
  addCurationDecision,
  localDateKey,
  readCurationGoal,
  readCurationProgress,
  readDumpsterPath,
  undoCurationDecision,
  weeklyCurationTotal,
  writeCurationProgress,
  type CurationGoal,
  type MediaKind,
} from '../../lib/storage'
import { toast } from '../../lib/toast'
import { readImagePage } from './galleryLoader'
import { listRequestParams, type GalleryFilters, type MediaItem } from './galleryModel'
import type { CurationLastAction } from './Lightbox'
import { sameItem, toItemLocator, type ItemAddress } from './itemActions'

export const CURATION_PAGE_SIZE = 50
export const UNFAVORITE_PAGE_SIZE = 400

export interface CurationState {
  active: boolean
  query: ImageFilters | null
  queue: MediaItem[]
  lastAction: CurationLastAction | null
  processed: number
  loading: boolean
  busy: boolean
  complete: boolean
  refillError: string | null
  matchingFavoriteCount: number
}

const IDLE: CurationState = {
  active: false,
  query: null,
  queue: [],
  lastAction: null,
  processed: 0,
  loading: false,
  busy: false,
  complete: false,
  refillError: null,
  matchingFavoriteCount: 0,
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error)
}

function curationKey(item: MediaItem): string {
  return `${item.library_id || 'primary'}:${item.directory_id}:${item.id}`
}

function isFolder(item: MediaItem): boolean {
  return (item as { isFolder?: unknown }).isFolder === true
}

function locatorOf(item: MediaItem): ItemLocator {
  return { id: item.id, directory_id: item.directory_id ?? null, library_id: item.library_id ?? null }
}

/** The run's list query: the gallery's filters, non-favourites only, always page 1. */
export function curationQuery(filters: GalleryFilters, kind: MediaKind): ImageFilters {
  const params = listRequestParams(filters, kind, 1, CURATION_PAGE_SIZE) as ImageFilters
  return { ...params, favorites_only: false, exclude_favorites: true, page: 1, per_page: CURATION_PAGE_SIZE }
}

export function shownProgress(goal: CurationGoal, now: Date): number {
  const progress = readCurationProgress()
  return goal.cadence === 'weekly' ? weeklyCurationTotal(progress, now) : (progress[localDateKey(now)] ?? 0)
}

export interface CurationGameOptions {
  kind: MediaKind
  /** The gallery's current filters and loaded items, for a start without arguments. */
  current(): { filters: GalleryFilters; items: MediaItem[] }
  /** The run ended: the gallery reloads its list from the first page. */
  onExit(): void
  now?(): Date
}

export function useCurationGame(options: CurationGameOptions) {
  const opts = useRef(options)
  opts.current = options
  const now = () => (opts.current.now ? opts.current.now() : new Date())
  const [state, setRaw] = useState<CurationState>(IDLE)
  const stateRef = useRef(state)
  const setState = (update: (s: CurationState) => CurationState) => {
    stateRef.current = update(stateRef.current)
    setRaw(stateRef.current)
  }
  const [gestures, setGestures] = useState(0)
  const lock = useRef(false)

  const withLock = useCallback(async (action: () => Promise<void>) => {
    if (lock.current) return
    lock.current = true
    try {
      await action()
    } finally {
      lock.current = false
    }
  }, [])

  const recordFailure = (error: unknown) =>
    setState((s) => ({ ...s, busy: false, loading: false, refillError: messageOf(error) }))

  const refill = async (query: ImageFilters, queue: MediaItem[]) => {
    const page = readImagePage(await fetchImages(query))
    const keys = new Set(queue.map(curationKey))
    const next = [...queue]
    for (const item of page.images) {
      const k = curationKey(item)
      if (keys.has(k) || item.is_favorite === true || isFolder(item)) continue
      keys.add(k)
      next.push(item)
    }
    if (next.length > 0) {
      setState((s) => ({ ...s, queue: next, loading: false, busy: false, complete: false, refillError: null }))
      return
    }
    const favorites = readImagePage(
      await fetchImages({ ...query, favorites_only: true, exclude_favorites: false, page: 1, per_page: 1 }),
    )
    setState((s) => ({
      ...s,
      queue: [],
      complete: true,
      loading: false,
      busy: false,
      refillError: null,
      matchingFavoriteCount: favorites.total ?? 0,
    }))
  }

  const start = useCallback(
    (filters?: GalleryFilters, loaded?: MediaItem[]) =>
      withLock(async () => {
        const defaults = opts.current.current()
        const query = curationQuery(filters ?? defaults.filters, opts.current.kind)
        const queue = (loaded ?? defaults.items).filter(
          (i) => !isFolder(i) && i.is_favorite !== true && i.directory_id !== null && i.directory_id !== undefined,
        )
        setState(() => ({ ...IDLE, active: true, query, queue, loading: true, busy: true }))
        setGestures((n) => n + 1)
        try {
          await refill(query, queue)
        } catch (error) {
          toast.error(`Could not start Curation Game: ${messageOf(error)}`)
          recordFailure(error)
        }
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [withLock],
  )

  const decide = (kind: 'keep' | 'discard') =>
    withLock(async () => {
      const s = stateRef.current
      const item = s.queue[0]
      if (!s.active || !item || !s.query) return
      setState((x) => ({ ...x, busy: true, refillError: null }))
      try {
        if (kind === 'keep') await setFavorite(locatorOf(item), true)
        else await discardForCuration(locatorOf(item), readDumpsterPath())
      } catch (error) {
        toast.error(`${kind === 'keep' ? 'Keep' : 'Discard'} failed: ${messageOf(error)}`)
        setState((x) => ({ ...x, busy: false }))
        return
      }
      let countedDate: string | null = localDateKey(now())
      try {
        writeCurationProgress(addCurationDecision(readCurationProgress(), countedDate))
      } catch (error) {
        toast.error(`Decision saved, but progress could not be recorded: ${messageOf(error)}`)
        countedDate = null
      }
      const queue = stateRef.current.queue.slice(1)
      setState((x) => ({
        ...x,
        queue,
        lastAction: { kind, item, countedDate },
        processed: x.processed + 1,
        busy: true,
        loading: true,
        complete: false,
        refillError: null,
      }))
      setGestures((n) => n + 1)
      try {
        await refill(s.query, queue)
      } catch (error) {
        toast.error(`Could not load the next curation item: ${messageOf(error)}`)
        recordFailure(error)
      }
    })

  const keep = useCallback(() => decide('keep'), [])
  const discard = useCallback(() => decide('discard'), [])

  const undo = useCallback(
    () =>
      withLock(async () => {
        const last = stateRef.current.lastAction
        if (!last) return
        setState((x) => ({ ...x, busy: true }))
        try {
          if (last.kind === 'keep') await setFavorite(locatorOf(last.item), false)
          else await restoreCurationDiscard(locatorOf(last.item))
        } catch (error) {
          toast.error(`Undo failed: ${messageOf(error)}`)
          setState((x) => ({ ...x, busy: false }))
          return
        }
        if (last.countedDate) {
          try {
            writeCurationProgress(undoCurationDecision(readCurationProgress(), last.countedDate))
          } catch (error) {
            toast.error(`Undo succeeded, but progress could not be updated: ${messageOf(error)}`)
          }
        }
        setGestures((n) => n + 1)
        setState((x) => ({
          ...x,
          queue: [last.item, ...x.queue],
          lastAction: null,
          processed: Math.max(0, x.processed - 1),
          busy: false,
          loading: false,
          complete: false,
          refillError: null,
        }))
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [withLock],
  )

  const retryRefill = useCallback(
    () =>
      withLock(async () => {
        const s = stateRef.current
        if (!s.query) return
        setState((x) => ({ ...x, busy: true, loading: true, refillError: null }))
        try {
          await refill(s.query, s.queue)
        } catch (error) {
          toast.error(`Could not resume Curation Game: ${messageOf(error)}`)
          recordFailure(error)
        }
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [withLock],
  )

  const unfavoriteAllAndRestart = useCallback(
    () =>
      withLock(async () => {
        const query = stateRef.current.query
        if (!query) return
        setState((x) => ({ ...x, busy: true }))
        try {
          for (;;) {
            const page = readImagePage(
              await fetchImages({ ...query, favorites_only: true, exclude_favorites: false, page: 1, per_page: UNFAVORITE_PAGE_SIZE }),
            )
            if (page.images.length === 0) break
            await unfavoriteCurationItems(page.images.slice(0, UNFAVORITE_PAGE_SIZE).map(locatorOf))
          }
          setState(() => ({ ...IDLE, active: true, query, loading: true, busy: true }))
          await refill(query, [])
        } catch (error) {
          toast.error(`Could not restart: ${messageOf(error)}`)
          recordFailure(error)
        }
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [withLock],
  )

  const updateImage = useCallback((locator: ItemAddress, changes: Partial<MediaItem>) => {
    const same = (item: MediaItem) => {
      try {
        return sameItem(toItemLocator(item), locator)
      } catch {
        return false
      }
    }
    setState((x) => ({
      ...x,
      queue: x.queue.map((i) => (same(i) ? { ...i, ...changes } : i)),
      lastAction: x.lastAction && same(x.lastAction.item) ? { ...x.lastAction, item: { ...x.lastAction.item, ...changes } } : x.lastAction,
    }))
  }, [])

  const exit = useCallback(() => {
    if (stateRef.current.busy) return
    lock.current = false
    setState(() => IDLE)
    setGestures((n) => n + 1)
    opts.current.onExit()
  }, [])

  // goal and progress are read again at every start, end, decision and undo
  const goal = useMemo(() => readCurationGoal(), [gestures])
  const progress = useMemo(() => shownProgress(goal, now()), [gestures, goal])

  return {
    ...state,
    current: state.queue[0] ?? null,
    goal,
    progress,
    gestures,
    start,
    keep,
    discard,
    undo,
    retryRefill,
    unfavoriteAllAndRestart,
    updateImage,
    exit,
  }
}

export type CurationGame = ReturnType<typeof useCurationGame>
