import { act, render } from '@testing-library/react'
import { createRef } from 'react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { FolderEntry, MediaItem } from '../../src/views/gallery/galleryModel'
import MasonryGrid, { type GridEntry, type MasonryHandle } from '../../src/views/gallery/MasonryGrid'
import { FakeIntersectionObserver } from './fakeBrowser'

function items(n: number): MediaItem[] {
  return Array.from({ length: n }, (_, i) => ({
    id: i + 1,
    directory_id: 2,
    library_id: 'lib one',
    width: 640,
    height: 480,
    thumbnail_url: `/api/images/${i + 1}/thumbnail?directory_id=2&library_id=lib%20one&file_hash=h`,
    url: `/api/images/${i + 1}/file?directory_id=2&library_id=lib%20one&file_hash=h`,
    filename: `f${i + 1}.png`,
    is_favorite: false,
  }))
}

function grid(entries: GridEntry[], props: Partial<Parameters<typeof MasonryGrid>[0]> = {}) {
  const scrollRoot = createRef<HTMLElement>()
  return render(
    <MasonryGrid
      entries={entries}
      loadMore={vi.fn(async () => true)}
      loading={false}
      hasMore={false}
      tileSize={3}
      onOpenItem={vi.fn()}
      onOpenFolder={vi.fn()}
      scrollRoot={scrollRoot}
      {...props}
    />,
  )
}

function setWidth(width: number) {
  vi.stubGlobal('innerWidth', width)
}

beforeEach(() => FakeIntersectionObserver.install())
afterEach(() => vi.useRealTimers())

describe('gallery grid', () => {
  it.each([
    [1920, 3, 7],
    [1920, 1, 10],
    [1920, 5, 3],
    [500, 3, 2],
  ])('draws the column count for a %i px window at tile size %i', (width, size, columns) => {
    setWidth(width)
    const { container } = grid(items(20), { tileSize: size })
    expect(container.querySelectorAll('.masonry-column')).toHaveLength(columns)
  })

  it('marks media tiles with their id and locator key and folder tiles with their path', () => {
    const folders: FolderEntry[] = [
      { isFolder: true, name: 'Trips', path: '/p/trips', count: 3, thumbnail_url: null, width: null, height: null },
      { isFolder: true, name: 'Unfiled', path: null, count: 2, thumbnail_url: null, width: null, height: null },
    ]
    const { container } = grid([...items(2), ...folders])
    const tiles = [...container.querySelectorAll<HTMLElement>('[data-image-id]')]
    expect(tiles.map((t) => [t.dataset.imageId, t.dataset.imageKey])).toEqual([
      ['1', 'lib%20one:2:1'],
      ['2', 'lib%20one:2:2'],
    ])
    expect([...container.querySelectorAll<HTMLElement>('[data-folder-path]')].map((t) => t.dataset.folderPath)).toEqual([
      '/p/trips',
      '__unfiled__',
    ])
  })

  it('pads the short columns with skeletons only while more is loading', () => {
    setWidth(1920)
    const tall = { ...items(1)[0]!, width: 100, height: 300 }
    const { container, rerender } = grid([tall], { tileSize: 3, loading: true, hasMore: true })
    // the tall tile makes one column 3 widths high: every other column gets 3 placeholders
    expect(container.querySelectorAll('.tile-skeleton')).toHaveLength(6 * 3)
    rerender(
      <MasonryGrid entries={[tall]} loadMore={vi.fn()} loading={false} hasMore onOpenItem={vi.fn()} onOpenFolder={vi.fn()} tileSize={3} scrollRoot={createRef()} />,
    )
    expect(container.querySelectorAll('.tile-skeleton')).toHaveLength(0)
  })

  it('watches its trigger 1500 px ahead and backs off after failed load-mores', async () => {
    vi.useFakeTimers()
    const outcomes = [false, false, false, true]
    const loadMore = vi.fn(async () => outcomes.shift() ?? true)
    const { rerender } = grid(items(10), { hasMore: true, loadMore })
    const observer = FakeIntersectionObserver.latest()!
    expect(observer.options).toMatchObject({ rootMargin: '1500px', threshold: 0 })

    const fireAndWait = async (expectedDelay: number) => {
      FakeIntersectionObserver.latest()!.fire(true)
      const before = loadMore.mock.calls.length
      await act(() => vi.advanceTimersByTimeAsync(expectedDelay - 1))
      expect(loadMore.mock.calls.length).toBe(before)
      await act(() => vi.advanceTimersByTimeAsync(1))
      expect(loadMore.mock.calls.length).toBe(before + 1)
    }
    await fireAndWait(50)
    await fireAndWait(500)
    await fireAndWait(1000)
    await fireAndWait(2000)
    await fireAndWait(250)

    // a trigger that is not intersecting, or a grid with nothing more, asks nothing
    FakeIntersectionObserver.latest()!.fire(false)
    rerender(
      <MasonryGrid entries={items(10)} loadMore={loadMore} loading={false} hasMore={false} onOpenItem={vi.fn()} onOpenFolder={vi.fn()} tileSize={3} scrollRoot={createRef()} />,
    )
    FakeIntersectionObserver.latest()!.fire(true)
    await act(() => vi.advanceTimersByTimeAsync(60_000))
    expect(loadMore).toHaveBeenCalledTimes(5)
  })

  it('observes the trigger afresh when the item count changes', () => {
    const { rerender } = grid(items(10), { hasMore: true })
    const first = FakeIntersectionObserver.latest()!
    rerender(
      <MasonryGrid entries={items(20)} loadMore={vi.fn()} loading={false} hasMore onOpenItem={vi.fn()} onOpenFolder={vi.fn()} tileSize={3} scrollRoot={createRef()} />,
    )
    expect(first.disconnected).toBe(true)
    expect(FakeIntersectionObserver.latest()).not.toBe(first)
  })

  it('draws only the tiles near the visible part of the scroller, wherever it scrolls', () => {
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(800)
    setWidth(1200)
    const scroller = document.body.appendChild(document.createElement('div'))
    const handle = createRef<MasonryHandle>()
    render(
      <MasonryGrid
        entries={items(1000)}
        loadMore={vi.fn()}
        loading={false}
        hasMore={false}
        tileSize={3}
        onOpenItem={vi.fn()}
        onOpenFolder={vi.fn()}
        scrollRoot={{ current: scroller }}
        ref={handle}
      />,
      { container: scroller },
    )
    const drawn = () => [...scroller.querySelectorAll<HTMLElement>('[data-image-id]')].map((t) => Number(t.dataset.imageId))
    expect(drawn()).toContain(1)
    expect(drawn().length).toBeLessThan(100)

    act(() => {
      expect(handle.current!.scrollToKey('lib%20one:2:1000', false)).toBe(true)
    })
    expect(drawn()).toContain(1000)
    expect(drawn()).not.toContain(1)
    // 1,000 4:3 tiles in 5 columns: the last row's tile sits in the middle of the 800 px view
    const last = scroller.querySelector<HTMLElement>('[data-image-id="1000"]')!
    expect(scroller.scrollTop).toBeCloseTo(parseFloat(last.style.top) - (800 - parseFloat(last.style.height)) / 2, 0)
    expect(handle.current!.offsetOf('lib%20one:2:1000')).toBe(parseFloat(last.style.top))
    expect(handle.current!.firstVisible()!.offset).toBeLessThanOrEqual(0)
    expect(handle.current!.scrollToKey('nowhere', false)).toBe(false)
  })
})
