import { describe, expect, it } from 'vitest'
import {
  addressWithoutServerFilters,
  buildGalleryQuery,
  classifyLibraryEvent,
  columnCount,
  folderRequestParams,
  itemKey,
  listRequestParams,
  parseGalleryQuery,
  perPageFor,
  queryFromSavedFilters,
  resortItems,
  toggleTagQuery,
  type MediaItem,
} from '../../src/views/gallery/galleryModel'
import { forgetServerFilters } from '../../src/views/gallery/serverFilters'
import {
  aspectOf,
  FIRST_LOAD_MORE_DELAY_MS,
  gridGeometry,
  nextLoadMoreDelay,
  placeInColumns,
  skeletonCounts,
  visibleRange,
} from '../../src/views/gallery/gridModel'

describe('address query and filter state', () => {
  it.each([
    ['', 'image'],
    ['?tags=cat%2C-dog&rating=pg%2Cr&favorites=true&sort=oldest', 'image'],
    ['?directory=4&library=lib+a&min_age=0&max_age=30&timeframe=week&filename=x%27y', 'image'],
    ['?orientation=portrait&resolution=1920x1080&duration=null-60&group=folders&folder=__unfiled__', 'image'],
    ['?watched=in_progress&duration=300-1800', 'video'],
  ] as const)('%s survives parse and rebuild unchanged', (query, kind) => {
    expect(buildGalleryQuery(parseGalleryQuery(query, kind), kind)).toBe(query)
  })

  it('leaves defaults out and reads absent parameters as defaults', () => {
    const f = parseGalleryQuery('?rating=pg,pg13,r,x,xxx&sort=newest&watched=watched', 'image')
    expect(f.rating).toBe('pg,pg13,r,x,xxx')
    expect(f.sort).toBe('newest')
    expect(f.watched).toBeNull() // the image page has no watched filter
    expect(buildGalleryQuery(f, 'image')).toBe('')
  })

  it('sends the list request with its four fixed members and the rest only when given', () => {
    const f = parseGalleryQuery('', 'image')
    expect(listRequestParams(f, 'image', 2, 80)).toMatchObject({
      media_type: 'image',
      sort: 'newest',
      page: 2,
      per_page: 80,
      rating: 'pg,pg13,r,x,xxx',
    })
    const full = parseGalleryQuery(
      '?tags=a,-b&favorites=true&directory=3&library=L&min_age=0&timeframe=today&filename=f&orientation=square&resolution=1280x720&duration=null-60&folder=/x/y',
      'video',
    )
    const params = listRequestParams(full, 'video', 1, 50)
    expect(params).toMatchObject({
      tags: 'a,-b',
      favorites_only: 'true',
      directory_id: 3,
      library_id: 'L',
      min_age: 0,
      timeframe: 'today',
      filename: 'f',
      orientation: 'square',
      min_width: 1280,
      min_height: 720,
      max_duration: 60,
      import_source: '/x/y',
    })
    expect(params.min_duration).toBeUndefined()
  })

  it('sends the folder request with its own members and 100 folders a page', () => {
    const f = parseGalleryQuery('?tags=a,-b&resolution=1920x1080&favorites=true&group=folders&min_age=5', 'image')
    const params = folderRequestParams(f, 'image', 3)
    expect(params).toMatchObject({ media_type: 'image', tags: 'a,-b', min_height: 1080, favorites_only: 'true', page: 3, per_page: 100 })
    expect(params).not.toHaveProperty('min_age')
    expect(params).not.toHaveProperty('min_width')
  })

  it('rebuilds the query from saved filters without their defaults', () => {
    expect(
      queryFromSavedFilters(
        { tags: '', rating: 'pg,pg13,r,x,xxx', favorites: false, sort: 'newest', directory: null, groupByFolders: false },
        'image',
      ),
    ).toBe('')
    expect(
      queryFromSavedFilters(
        {
          tags: 'cat',
          rating: 'pg',
          favorites: true,
          sort: 'random',
          directory: 2,
          library: 'L',
          min_age: null,
          max_age: 40,
          resolution: { width: 1920, height: 1080 },
          orientation: 'landscape',
          duration: { min: 60, max: null },
          watchedStatus: 'watched',
          groupByFolders: true,
        },
        'video',
      ),
    ).toBe(
      '?tags=cat&rating=pg&favorites=true&sort=random&directory=2&library=L&max_age=40&orientation=landscape&watched=watched&resolution=1920x1080&duration=60-null&group=folders',
    )
    expect(queryFromSavedFilters('not an object', 'image')).toBe('')
  })

  it('toggles a tag, replacing its opposite and dropping the narrowing filters', () => {
    const f = parseGalleryQuery('?tags=cat,-dog&sort=oldest&timeframe=week&filename=x&orientation=square&resolution=1280x720&favorites=true', 'image')
    expect(toggleTagQuery(f, 'cat', 'image')).toBe('?tags=-dog&favorites=true&sort=oldest')
    expect(toggleTagQuery(f, 'dog', 'image')).toBe('?tags=cat%2Cdog&favorites=true&sort=oldest')
    expect(toggleTagQuery(f, '-cat', 'image')).toBe('?tags=-dog%2C-cat&favorites=true&sort=oldest')
    const spaced = parseGalleryQuery('?tags= cat , -dog&sort=oldest', 'image')
    expect(toggleTagQuery(spaced, ' cat ', 'image')).toBe('?tags=-dog&sort=oldest')
    expect(toggleTagQuery(spaced, '  ', 'image')).toBe(toggleTagQuery(spaced, '', 'image'))
    expect(new URLSearchParams(toggleTagQuery(spaced, '', 'image')).get('tags')).toBe(spaced.tags)
  })
})

describe('the address after a switch to another server', () => {
  it.each([
    ['/?tags=localtag', '/'],
    ['/?tags=a,-b&sort=oldest&rating=pg&favorites=true&filename=cat', '/?rating=pg&favorites=true&sort=oldest&filename=cat'],
    ['/videos?directory=3&library=L2&group=folders&folder=%2Fx&watched=unwatched#top', '/videos?watched=unwatched&group=folders#top'],
    ['?tags=x&sort=oldest', '?sort=oldest'],
    ['/?sort=oldest', null],
    ['/videos', null],
  ])('gallery %s becomes %s', (before, after) => {
    expect(addressWithoutServerFilters(before, before.startsWith('/videos') ? 'video' : 'image')).toBe(after)
  })

  it.each([
    ['/collections/5?media_type=video', '/collections?media_type=video'],
    ['/collections/5', '/collections'],
    ['/collections?media_type=video', '/collections?media_type=video'],
    ['/?tags=x', '/?tags=x'],
    ['/settings/servers', '/settings/servers'],
  ])('page %s becomes %s', (before, after) => {
    window.history.replaceState(null, '', before)
    forgetServerFilters()
    expect(window.location.pathname + window.location.search).toBe(after)
  })
})

describe('sizes', () => {
  it.each([
    [1920, 3, 7],
    [1920, 1, 10],
    [1920, 5, 3],
    [3840, 2, 11],
    [599, 5, 1],
    [900, 4, 2],
    [1199, 3, 4],
    [1200, 3, 5],
  ])('a window %i wide at tile size %i has %i columns', (width, size, columns) => {
    expect(columnCount(width, size)).toBe(columns)
  })

  it.each([
    // min(400, max(50, columns x ceil(height / (tile height x 0.75 + 40)) x 2))
    [1280, 800, 3, 50], // 5 x 4 x 2 = 40, raised to 50
    [1920, 1080, 1, 120], // 10 x 6 x 2
    [2560, 1440, 3, 96], // 8 x 6 x 2
    [3840, 3000, 1, 400], // 13 x 16 x 2 = 416, lowered to 400
  ])('per_page for %ix%i at tile size %i is %i', (w, h, size, expected) => {
    expect(perPageFor(w, h, size)).toBe(expected)
  })
})

describe('masonry', () => {
  it('lays out an item with a zero side as 4:3, like a folder', () => {
    expect(aspectOf({ width: 0, height: 100 })).toBeCloseTo(4 / 3)
    expect(aspectOf({ width: 100, height: null })).toBeCloseTo(4 / 3)
    expect(aspectOf({ width: 200, height: 100 })).toBe(2)
  })

  it('puts each entry in the lowest column, the first on ties, and never moves earlier ones', () => {
    const entries = [
      { width: 100, height: 200 }, // h 2
      { width: 200, height: 100 }, // h 0.5
      { width: 100, height: 100 }, // h 1
      { width: 100, height: 100 },
      { width: 100, height: 100 },
    ]
    const first = placeInColumns(entries, 3)
    expect(first.columns).toEqual([[0], [1, 3], [2, 4]])
    expect(first.heights).toEqual([2, 1.5, 2])
    const more = placeInColumns([...entries, { width: 1, height: 1 }], 3)
    expect(more.columns.map((c) => c.filter((i) => i < 5))).toEqual(first.columns)
    expect(skeletonCounts(first.heights)).toEqual([0, 1, 0])
  })
})

describe('grid geometry', () => {
  it('centres columns of at most the largest column width and stacks tiles 8 px apart', () => {
    const g = gridGeometry([{ width: 400, height: 300 }, { width: 300, height: 300 }, { width: 400, height: 300 }], 2, 1000, 300, false)
    expect(g.columnWidth).toBe(300)
    expect(g.columnLefts).toEqual([196, 504]) // (1000 - 608) / 2 and 8 px further than a column
    expect([...g.top]).toEqual([8, 8, 8 + 225 + 8])
    expect([...g.height]).toEqual([225, 300, 225])
    expect(g.total).toBe(8 + 225 + 8 + 225 + 8)
  })

  it('narrows the columns to the room there is', () => {
    expect(gridGeometry([], 4, 500, 300, false).columnWidth).toBe((500 - 16 - 24) / 4)
  })

  it('finds the tiles of a column that overlap a band', () => {
    const tops = [0, 100, 200, 300, 400]
    const heights = [90, 90, 90, 90, 90]
    expect(visibleRange(tops, heights, 150, 320)).toEqual([1, 4])
    expect(visibleRange(tops, heights, 1000, 2000)).toEqual([5, 5])
    expect(visibleRange(tops, heights, 0, 0)).toEqual([0, 1])
  })
})

describe('load-more back-off', () => {
  it('waits 50 ms first, doubles from 250 ms after failures up to 30 s, and comes back to 250 ms', () => {
    let delay = FIRST_LOAD_MORE_DELAY_MS
    const seen = [delay]
    for (const ok of [false, false, false, true, false]) {
      delay = nextLoadMoreDelay(delay, ok)
      seen.push(delay)
    }
    expect(seen).toEqual([50, 500, 1000, 2000, 250, 500])
    expect(nextLoadMoreDelay(20_000, false)).toBe(30_000)
  })
})

describe('items', () => {
  it.each([
    [{ id: 5, library_id: 'a b', directory_id: 2 }, 'a%20b:2:5'],
    [{ id: 5, url: '/api/images/5/file?directory_id=3&library_id=u%3Av' }, 'u%3Av:3:5'],
    [{ id: 5, thumbnail_url: '/api/images/5/thumbnail?directory_id=4&library_id=L' }, 'L:4:5'],
    [{ id: 7, url: '/api/images/7/file' }, 'primary::7'],
  ])('keys %j as %s', (item, key) => {
    expect(itemKey(item as MediaItem)).toBe(key)
  })

  it.each([
    [{ type: 'image_added', data: {} }, 'merge'],
    [{ type: 'task_completed', data: { task_type: 'scan_directory' } }, 'replace'],
    [{ type: 'task_completed', data: { task_type: 'tag_image' } }, null],
    [{ type: 'directory_added' }, null],
    ['text', null],
  ])('classifies %j as %s', (event, kind) => {
    expect(classifyLibraryEvent(event)).toBe(kind)
  })

  it('re-sorts by the current sort, ascending only for the ascending names', () => {
    const items: MediaItem[] = [
      { id: 1, filename: 'b.png', file_size: 30, created_at: '2024-01-02T00:00:00Z' },
      { id: 2, filename: 'A.png', file_size: 10, file_modified_at: '2024-03-01T00:00:00Z' },
      { id: 3, filename: 'c.png', file_size: 20, created_at: 'garbage' },
    ]
    const ids = (sort: string) => resortItems(items, sort).map((i) => i.id)
    expect(ids('newest')).toEqual([2, 1, 3])
    expect(ids('oldest')).toEqual([3, 1, 2])
    expect(ids('filename_asc')).toEqual([2, 1, 3])
    expect(ids('filesize_largest')).toEqual([1, 3, 2])
    expect(ids('random')).toEqual([1, 2, 3])
  })
})
