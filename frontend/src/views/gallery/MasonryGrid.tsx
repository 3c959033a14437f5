// The gallery grid: masonry columns of media and folder tiles, skeletons while loading, and the
// load-more trigger with its back-off. Every tile has a computed place, and only the tiles near the
// visible part of the scroller are in the document, so a library of thousands scrolls as lightly
// as one page.
import {
  memo,
  startTransition,
  useCallback,
  useEffect,
  useImperativeHandle,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type Ref,
  type RefObject,
} from 'react'
import { columnCount, folderKey, itemKey, tileHeight, type FolderEntry, type MediaItem } from './galleryModel'
import {
  FIRST_LOAD_MORE_DELAY_MS,
  GRID_GAP,
  gridGeometry,
  LOAD_MORE_ROOT_MARGIN,
  nextLoadMoreDelay,
  visibleRange,
  type GridGeometry,
} from './gridModel'
import { FolderTile, MediaTile } from './MediaTile'

export type GridEntry = MediaItem | FolderEntry

/** Tiles this far above and below the visible part are drawn too. */
export const OVERSCAN_PX = 600

function isFolder(entry: GridEntry): entry is FolderEntry {
  return (entry as FolderEntry).isFolder === true
}

export function entryKey(entry: GridEntry): string {
  return isFolder(entry) ? folderKey(entry) : itemKey(entry)
}

export function useWindowWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth)
  useEffect(() => {
    const onResize = () => setWidth(window.innerWidth)
    window.addEventListener('resize', onResize)
    return () => window.removeEventListener('resize', onResize)
  }, [])
  return width
}

/** What the page may ask of the grid. Keys are item locator keys or "folder-" keys. */
export interface MasonryHandle {
  /** Scrolls the tile to the middle of the scroller; false when the grid does not hold it. */
  scrollToKey(key: string, smooth: boolean): boolean
  /** The tile's top in the scroller's content, or null. */
  offsetOf(key: string): number | null
  /** The first tile whose bottom is below the scroller's top, with its distance from that top. */
  firstVisible(): { key: string; offset: number } | null
}

export interface MasonryGridProps {
  entries: GridEntry[]
  loadMore(): Promise<boolean>
  loading: boolean
  hasMore: boolean
  tileSize: number
  selectionMode?: boolean
  selectedKeys?: ReadonlySet<string>
  onOpenItem(index: number): void
  onOpenFolder(path: string): void
  onSelect?(key: string): void
  onItemUpdate?(): void
  /** The scrolling element the grid lives in; visibility and the load-more trigger are measured against it. */
  scrollRoot: RefObject<HTMLElement | null>
  ref?: Ref<MasonryHandle>
}

interface ColumnProps {
  column: GridGeometry['columns'][number]
  left: number
  width: number
  skeletons: number
  from: number
  to: number
  entries: GridEntry[]
  tileSize: number
  selectionMode: boolean
  selectedKeys?: ReadonlySet<string>
  onOpenItem(index: number): void
  onOpenFolder(path: string): void
  onSelect?(key: string): void
  onItemUpdate?(): void
}

const Column = memo(function Column(p: ColumnProps) {
  const { column } = p
  const [start, end] = visibleRange(column.tops, column.heights, p.from, p.to)
  const tiles = []
  for (let i = start; i < end; i++) {
    const index = column.indices[i]!
    const entry = p.entries[index]!
    const top = column.tops[i]!
    const height = column.heights[i]!
    if (isFolder(entry)) {
      tiles.push(<FolderTile key={folderKey(entry)} folder={entry} top={top} height={height} onOpen={p.onOpenFolder} />)
      continue
    }
    const key = itemKey(entry)
    tiles.push(
      <MediaTile
        key={`${key}-${entry.is_favorite}`}
        item={entry}
        index={index}
        top={top}
        height={height}
        tileSize={p.tileSize}
        selectionMode={p.selectionMode}
        selected={p.selectedKeys?.has(key) ?? false}
        onOpen={p.onOpenItem}
        onSelect={p.onSelect}
        onUpdate={p.onItemUpdate}
      />,
    )
  }
  for (let s = 0; s < p.skeletons; s++) {
    const top = column.bottom + s * (p.width + GRID_GAP)
    if (top > p.to || top + p.width < p.from) continue
    tiles.push(<div key={`skeleton-${s}`} className="tile-skeleton" style={{ top, height: p.width }} aria-hidden="true" />)
  }
  return (
    <div className="masonry-column" style={{ left: p.left, width: p.width }}>
      {tiles}
    </div>
  )
})

interface Band {
  from: number
  to: number
}

export default function MasonryGrid(props: MasonryGridProps) {
  const { entries, loading, hasMore, tileSize, scrollRoot } = props
  const windowWidth = useWindowWidth()
  const columns = columnCount(windowWidth, tileSize)
  const box = useRef<HTMLDivElement | null>(null)
  const [width, setWidth] = useState(0)
  const [band, setBand] = useState<Band>({ from: 0, to: 0 })

  const geometry = useMemo(
    () => gridGeometry(entries, columns, width || windowWidth, tileHeight(tileSize), loading && hasMore),
    [entries, columns, width, windowWidth, tileSize, loading, hasMore],
  )

  // The grid's own width, and the band of the scroller's content that is (nearly) visible. While
  // the user scrolls, the tiles that come into the band are drawn as a transition: React builds them
  // in slices between frames instead of holding the page for the whole batch (the overscan keeps
  // the visible part covered meanwhile). Jumps, appends and resizes draw at once.
  const measure = useCallback(
    (scrolling = false) => {
      const el = box.current
      const root = scrollRoot.current
      if (!el) return
      setWidth(el.clientWidth)
      const viewport = root?.clientHeight || window.innerHeight
      const scrolled = root ? root.scrollTop - el.offsetTop : 0
      const update = () =>
        setBand((previous) => {
          const from = Math.max(0, scrolled - OVERSCAN_PX)
          const to = scrolled + viewport + OVERSCAN_PX
          // small moves keep the band: fewer renders while scrolling
          if (Math.abs(previous.from - from) < OVERSCAN_PX / 4 && Math.abs(previous.to - to) < OVERSCAN_PX / 4) return previous
          return { from, to }
        })
      if (scrolling) startTransition(update)
      else update()
    },
    [scrollRoot],
  )

  // The element the resize observer below watches: it measures again on the next frame whenever
  // the grid's height changes, so a grown grid (a page appended) needs no measure inside the commit,
  // where reading the layout would force one in the middle of the task.
  const observedBox = useRef<HTMLDivElement | null>(null)
  const measured = band.to > 0
  useLayoutEffect(() => {
    if (measured && box.current !== null && observedBox.current === box.current) return
    measure()
  }, [measure, geometry.total, measured])

  useEffect(() => {
    const root = scrollRoot.current
    let frame = 0
    // a resize or a change of the grid's height since the last frame draws at once
    let resized = false
    const later = () => {
      if (frame) return
      frame = requestAnimationFrame(() => {
        frame = 0
        const scrolling = !resized
        resized = false
        measure(scrolling)
      })
    }
    const onResize = () => {
      resized = true
      later()
    }
    root?.addEventListener('scroll', later, { passive: true })
    window.addEventListener('resize', onResize)
    const observer = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(onResize) : null
    if (box.current && observer) {
      observer.observe(box.current)
      observedBox.current = box.current
    }
    if (root) observer?.observe(root)
    return () => {
      observedBox.current = null
      if (frame) cancelAnimationFrame(frame)
      root?.removeEventListener('scroll', later)
      window.removeEventListener('resize', onResize)
      observer?.disconnect()
    }
  }, [scrollRoot, measure])

  const live = useRef({ geometry, entries })
  useLayoutEffect(() => {
    live.current = { geometry, entries }
  })
  // key -> index, built only when the page asks for a tile (jumps, anchors), not on every append
  const keyIndex = useRef<{ entries: GridEntry[]; map: Map<string, number> } | null>(null)
  const indexOf = useCallback((key: string): number | undefined => {
    const list = live.current.entries
    if (keyIndex.current?.entries !== list) {
      const map = new Map<string, number>()
      list.forEach((entry, index) => map.set(entryKey(entry), index))
      keyIndex.current = { entries: list, map }
    }
    return keyIndex.current.map.get(key)
  }, [])

  useImperativeHandle(
    props.ref,
    (): MasonryHandle => ({
      offsetOf(key) {
        const index = indexOf(key)
        const el = box.current
        if (index === undefined || !el) return null
        return el.offsetTop + live.current.geometry.top[index]!
      },
      scrollToKey(key, smooth) {
        const root = scrollRoot.current
        const index = indexOf(key)
        const el = box.current
        if (!root || !el || index === undefined) return false
        const g = live.current.geometry
        const top = el.offsetTop + g.top[index]! - Math.max(0, (root.clientHeight - g.height[index]!) / 2)
        if (smooth && typeof root.scrollTo === 'function') root.scrollTo({ top, behavior: 'smooth' })
        else root.scrollTop = top
        measure()
        return true
      },
      firstVisible() {
        const root = scrollRoot.current
        const el = box.current
        if (!root || !el) return null
        const { geometry: g, entries: list } = live.current
        const viewTop = root.scrollTop - el.offsetTop
        let best = -1
        for (let i = 0; i < list.length; i++) {
          if (g.top[i]! + g.height[i]! <= viewTop) continue
          if (best < 0 || g.top[i]! < g.top[best]!) best = i
        }
        return best < 0 ? null : { key: entryKey(list[best]!), offset: g.top[best]! - viewTop }
      },
    }),
    [scrollRoot, measure, indexOf],
  )

  // Load-more: a trigger under the columns, watched 1500 px ahead of the scroller's edge.
  const trigger = useRef<HTMLDivElement | null>(null)
  const delay = useRef(FIRST_LOAD_MORE_DELAY_MS)
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null)
  const flags = useRef({ loading, hasMore, loadMore: props.loadMore })
  flags.current = { loading, hasMore, loadMore: props.loadMore }

  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current)
    },
    [],
  )

  // Observed afresh after every change of the flags or the count, so a trigger still on screen fires again.
  useEffect(() => {
    const element = trigger.current
    if (!element || typeof IntersectionObserver === 'undefined') return
    const observer = new IntersectionObserver(
      (records) => {
        if (!records.some((r) => r.isIntersecting)) return
        if (!flags.current.hasMore || flags.current.loading) return
        if (timer.current !== null) clearTimeout(timer.current)
        timer.current = setTimeout(async () => {
          timer.current = null
          let ok = false
          try {
            ok = await flags.current.loadMore()
          } finally {
            delay.current = nextLoadMoreDelay(delay.current, ok)
          }
        }, delay.current)
      },
      { root: scrollRoot.current, rootMargin: LOAD_MORE_ROOT_MARGIN, threshold: 0 },
    )
    observer.observe(element)
    return () => observer.disconnect()
  }, [loading, hasMore, entries.length, scrollRoot])

  if (entries.length === 0 && !loading) {
    return <div className="masonry-empty">No images found</div>
  }

  return (
    <div className="masonry">
      <div
        ref={box}
        className="masonry-columns"
        style={{ height: geometry.total, ['--max-column-width' as string]: `${tileHeight(tileSize)}px` }}
      >
        {geometry.columns.map((column, c) => (
          <Column
            key={c}
            column={column}
            left={geometry.columnLefts[c]!}
            width={geometry.columnWidth}
            skeletons={geometry.skeletons[c] ?? 0}
            from={band.from}
            to={band.to}
            entries={entries}
            tileSize={tileSize}
            selectionMode={props.selectionMode ?? false}
            selectedKeys={props.selectedKeys}
            onOpenItem={props.onOpenItem}
            onOpenFolder={props.onOpenFolder}
            onSelect={props.onSelect}
            onItemUpdate={props.onItemUpdate}
          />
        ))}
      </div>
      <div ref={trigger} className="load-more-trigger">
        {loading && <div className="spinner" aria-label="Loading" />}
      </div>
    </div>
  )
}
