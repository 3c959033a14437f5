// Masonry placement and the load-more back-off of the gallery grid.

export const FIRST_LOAD_MORE_DELAY_MS = 50
export const LOAD_MORE_DELAY_MS = 250
export const MAX_LOAD_MORE_DELAY_MS = 30_000
export const LOAD_MORE_ROOT_MARGIN = '1500px'

/** The wait before the next load-more after one that succeeded or failed. */
export function nextLoadMoreDelay(previous: number, succeeded: boolean): number {
  if (succeeded) return LOAD_MORE_DELAY_MS
  return Math.min(MAX_LOAD_MORE_DELAY_MS, Math.max(LOAD_MORE_DELAY_MS, previous) * 2)
}

export interface Sized {
  width?: number | null
  height?: number | null
}

/** width / height when both are above 0, else 4:3. */
export function aspectOf(entry: Sized): number {
  const w = entry.width ?? 0
  const h = entry.height ?? 0
  return w > 0 && h > 0 ? w / h : 4 / 3
}

export interface Placement {
  /** Indices into the entries, per column, in order. */
  columns: number[][]
  /** Accumulated height of each column in column widths. */
  heights: number[]
}

/**
 * Places entries in order, each in the column whose height is smallest (the first on ties), adding
 * 1 / aspect. Earlier entries never move when more are appended.
 */
export function placeInColumns(entries: readonly Sized[], columnCount: number): Placement {
  const n = Math.max(1, columnCount)
  const columns: number[][] = Array.from({ length: n }, () => [])
  const heights = new Array<number>(n).fill(0)
  entries.forEach((entry, index) => {
    let best = 0
    for (let c = 1; c < n; c++) if (heights[c]! < heights[best]!) best = c
    columns[best]!.push(index)
    heights[best]! += 1 / aspectOf(entry)
  })
  return { columns, heights }
}

/** Skeleton placeholders per column while a load runs: ceil(tallest height - its height). */
export function skeletonCounts(heights: readonly number[]): number[] {
  const tallest = Math.max(0, ...heights)
  return heights.map((h) => Math.ceil(tallest - h))
}

// ---- pixel geometry (the grid draws only the tiles near the visible part) ----

export const GRID_GAP = 8
export const GRID_PADDING = 8

export interface GridGeometry {
  columnWidth: number
  columnLefts: number[]
  /** Per column, the entry indices in order with their tops and heights (pixels from the grid top). */
  columns: Array<{ indices: number[]; tops: number[]; heights: number[]; bottom: number }>
  /** Per column, the placeholders drawn under the entries while more load. */
  skeletons: number[]
  /** Top and height of every entry by index. */
  top: Float64Array
  height: Float64Array
  total: number
}

/**
 * Turns the placement into pixels for a grid `width` wide: columns at most `maxColumnWidth`,
 * centred, 8 px apart; a tile is column width / aspect high.
 */
export function gridGeometry(
  entries: readonly Sized[],
  columnCount: number,
  width: number,
  maxColumnWidth: number,
  withSkeletons: boolean,
): GridGeometry {
  const placement = placeInColumns(entries, columnCount)
  const n = placement.columns.length
  const room = Math.max(0, width - 2 * GRID_PADDING - GRID_GAP * (n - 1))
  const columnWidth = Math.max(1, Math.min(maxColumnWidth, room / n))
  const used = n * columnWidth + (n - 1) * GRID_GAP
  const left = Math.max(GRID_PADDING, (width - used) / 2)
  const top = new Float64Array(entries.length)
  const height = new Float64Array(entries.length)
  const skeletons = withSkeletons ? skeletonCounts(placement.heights) : placement.heights.map(() => 0)
  let total = 0
  const columns = placement.columns.map((indices, c) => {
    let y = GRID_PADDING
    const tops: number[] = []
    const heights: number[] = []
    for (const index of indices) {
      const h = columnWidth / aspectOf(entries[index]!)
      top[index] = y
      height[index] = h
      tops.push(y)
      heights.push(h)
      y += h + GRID_GAP
    }
    const bottom = y + skeletons[c]! * (columnWidth + GRID_GAP)
    total = Math.max(total, bottom)
    return { indices, tops, heights, bottom: y }
  })
  return {
    columnWidth,
    columnLefts: placement.columns.map((_, c) => left + c * (columnWidth + GRID_GAP)),
    columns,
    skeletons,
    top,
    height,
    total: Math.max(total, GRID_PADDING) + GRID_PADDING - GRID_GAP,
  }
}

/** The positions [start, end) of a column's entries that overlap the band [from, to]. */
export function visibleRange(tops: readonly number[], heights: readonly number[], from: number, to: number): [number, number] {
  let lo = 0
  let hi = tops.length
  while (lo < hi) {
    const mid = (lo + hi) >> 1
    if (tops[mid]! + heights[mid]! < from) lo = mid + 1
    else hi = mid
  }
  let end = lo
  while (end < tops.length && tops[end]! <= to) end++
  return [lo, end]
}
