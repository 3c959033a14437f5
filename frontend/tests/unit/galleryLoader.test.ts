import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { QueryParams } from '../../src/api/query'
import {
  clearViewCaches,
  GalleryLoader,
  type FolderPage,
  type GalleryView,
  type ImagePage,
  type LoaderDeps,
} from '../../src/views/gallery/galleryLoader'
import { itemKey, parseGalleryQuery, type FolderEntry, type MediaItem } from '../../src/views/gallery/galleryModel'

function item(id: number): MediaItem {
  return { id, directory_id: 1, library_id: 'L', width: 4, height: 3 }
}

function folder(path: string | null): FolderEntry {
  return { isFolder: true, name: path ?? 'Unfiled', path, count: 2, thumbnail_url: null, width: null, height: null }
}

/** A library of `total` items served in pages; every request is recorded. */
function library(total: number) {
  const requests: QueryParams[] = []
  const fetchImages = vi.fn(async (params: QueryParams): Promise<ImagePage> => {
    requests.push(params)
    const page = Number(params.page)
    const per = Number(params.per_page)
    const ids = []
    for (let id = (page - 1) * per + 1; id <= Math.min(total, page * per); id++) ids.push(id)
    return { images: ids.map(item), total }
  })
  return { requests, fetchImages }
}

function view(search: string, perPage = 50): GalleryView {
  return { key: `${search}|tile=3`, search, kind: 'image', filters: parseGalleryQuery(search, 'image'), perPage }
}

function deps(overrides: Partial<LoaderDeps>): LoaderDeps {
  return {
    fetchImages: vi.fn(async () => ({ images: [], total: 0 })),
    fetchFolders: vi.fn(async () => ({ folders: [], total: 0 })),
    fetchItem: vi.fn(async () => null),
    reloadStats: vi.fn(),
    scrollToItem: vi.fn(),
    log: { error: vi.fn(), warn: vi.fn() },
    ...overrides,
  }
}

function deferred<T>() {
  let resolve!: (value: T) => void
  let reject!: (error: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

const settle = () => new Promise<void>((r) => setTimeout(r, 0))

async function loaded(loader: GalleryLoader, pages: number): Promise<void> {
  await vi.waitFor(() => expect(loader.getState().loading).toBe(false))
  for (let p = 1; p < pages; p++) await loader.loadMore()
}

beforeEach(() => clearViewCaches())
afterEach(() => vi.useRealTimers())

describe('page loads', () => {
  it('drops the answer to a superseded query', async () => {
    const first = deferred<ImagePage>()
    const second = deferred<ImagePage>()
    const answers = [first, second]
    const loader = new GalleryLoader(deps({ fetchImages: vi.fn(() => answers.shift()!.promise) }))
    loader.setView(view('?tags=a'))
    loader.setView(view('?tags=b'))
    second.resolve({ images: [item(2)], total: 1 })
    await settle()
    first.resolve({ images: [item(1)], total: 1 })
    await settle()
    expect(loader.getState().items.map((i) => i.id)).toEqual([2])
    expect(loader.getState().listViewKey).toBe('?tags=b|tile=3')
  })

  it('appends only items not yet loaded and stops when the total is reached', async () => {
    const pages: ImagePage[] = [
      { images: [item(1), item(2)], total: 4 },
      { images: [item(2), item(3), item(4)], total: 4 },
    ]
    const fetchImages = vi.fn(async () => pages.shift()!)
    const loader = new GalleryLoader(deps({ fetchImages }))
    loader.setView(view('', 2))
    await loaded(loader, 1)
    expect(loader.getState().hasMore).toBe(true)
    expect(await loader.loadMore()).toBe(true)
    expect(loader.getState().items.map((i) => i.id)).toEqual([1, 2, 3, 4])
    expect(loader.getState().hasMore).toBe(false)
    expect(await loader.loadMore()).toBe(true) // nothing more: no request
    expect(fetchImages).toHaveBeenCalledTimes(2)
  })

  it('runs one load-more at a time', async () => {
    const lib = library(500)
    const loader = new GalleryLoader(deps({ fetchImages: lib.fetchImages }))
    loader.setView(view(''))
    await loaded(loader, 1)
    await Promise.all([loader.loadMore(), loader.loadMore(), loader.loadMore()])
    expect(lib.requests.map((r) => r.page)).toEqual([1, 2])
  })

  it('reports an empty page while items remain as a failed load', async () => {
    const log = { error: vi.fn(), warn: vi.fn() }
    const replies: ImagePage[] = [
      { images: [item(1), item(2)], total: 30 },
      { images: [], total: 30 },
    ]
    const loader = new GalleryLoader(deps({ fetchImages: vi.fn(async () => replies.shift()!), log }))
    loader.setView(view('', 2))
    await loaded(loader, 1)
    expect(await loader.loadMore()).toBe(false)
    expect(log.error).toHaveBeenCalledWith('Failed to load images:', new Error('Empty page 2 while 28 images remain'))
    expect(loader.getState()).toMatchObject({ page: 1, loadingMore: false, hasMore: true })
  })

  it.each([
    ['is empty', [] as number[]],
    ['brings only items already shown', [2, 1]],
  ])('ends a "random" list when a further page %s', async (_name, ids) => {
    const log = { error: vi.fn(), warn: vi.fn() }
    const replies: ImagePage[] = [
      { images: [item(1), item(2)], total: 10 },
      { images: [item(3)], total: 10 },
      { images: ids.map(item), total: 10 },
    ]
    const fetchImages = vi.fn(async () => replies.shift()!)
    const loader = new GalleryLoader(deps({ fetchImages, log }))
    loader.setView(view('?sort=random', 2))
    await loaded(loader, 1)
    expect(await loader.loadMore()).toBe(true)
    expect(loader.getState()).toMatchObject({ page: 2, hasMore: true })
    expect(await loader.loadMore()).toBe(true)
    expect(loader.getState()).toMatchObject({ page: 3, hasMore: false, loadingMore: false })
    expect(loader.getState().items.map((i) => i.id)).toEqual([1, 2, 3])
    expect(await loader.loadMore()).toBe(true)
    expect(fetchImages).toHaveBeenCalledTimes(3)
    expect(log.error).not.toHaveBeenCalled()
  })

  it('shows a cached view again at once, then replaces it with what the library holds now', async () => {
    const lib = library(120)
    const first = new GalleryLoader(deps({ fetchImages: lib.fetchImages }))
    first.setView(view('?sort=oldest'))
    await loaded(first, 2)
    first.stop()
    lib.requests.length = 0
    // meanwhile another device deleted item 1: no event says so
    const real = lib.fetchImages.getMockImplementation()!
    lib.fetchImages.mockImplementation(async (params) => {
      const reply = await real(params)
      return { images: reply.images.filter((i) => i.id !== 1), total: 119 }
    })
    const d = deps({ fetchImages: lib.fetchImages })
    const again = new GalleryLoader(d)
    again.setView(view('?sort=oldest'))
    expect(again.getState()).toMatchObject({ page: 2, total: 120, loading: false })
    expect(again.getState().items).toHaveLength(100)
    await vi.waitFor(() => expect(again.getState().refreshSeq).toBe(1), { timeout: 60_000 })
    expect(lib.requests.map((r) => r.page)).toEqual([1, 2])
    expect(again.getState()).toMatchObject({ page: 2, total: 119, loading: false })
    expect(again.getState().items.map((i) => i.id)).not.toContain(1)
    expect(d.reloadStats).not.toHaveBeenCalled()
  })

  it('does not trust an empty cached list: the view loads as on a first visit', async () => {
    let total = 0
    const lib = library(0)
    const real = lib.fetchImages.getMockImplementation()!
    const first = new GalleryLoader(deps({ fetchImages: lib.fetchImages }))
    first.setView(view(''))
    await loaded(first, 1)
    first.stop()
    total = 7
    lib.fetchImages.mockImplementation(async (params) => (total ? library(total).fetchImages(params) : real(params)))
    const again = new GalleryLoader(deps({ fetchImages: lib.fetchImages }))
    again.setView(view(''))
    expect(again.getState()).toMatchObject({ loading: true, items: [] })
    await vi.waitFor(() => expect(again.getState().loading).toBe(false), { timeout: 60_000 })
    expect(again.getState()).toMatchObject({ total: 7, listViewKey: '|tile=3' })
    expect(again.getState().items).toHaveLength(7)
  })
})

describe('folder mode', () => {
  it('pages folders 100 at a time and lists an opened folder through the image list', async () => {
    const folderReplies: FolderPage[] = [
      { folders: [folder('/a'), folder(null)], total: 3 },
      { folders: [folder(null), folder('/b')], total: 3 },
    ]
    const fetchFolders = vi.fn(async () => folderReplies.shift()!)
    const lib = library(10)
    const loader = new GalleryLoader(deps({ fetchFolders, fetchImages: lib.fetchImages }))
    loader.setView(view('?group=folders'))
    await loaded(loader, 1)
    expect(fetchFolders).toHaveBeenLastCalledWith(expect.objectContaining({ page: 1, per_page: 100 }))
    expect(loader.getState()).toMatchObject({ folderMode: true, hasMore: true })
    await loader.loadMore()
    expect(loader.getState().folders.map((f) => f.path)).toEqual(['/a', null, '/b'])
    expect(loader.getState().hasMore).toBe(false)

    loader.setView(view('?group=folders&folder=__unfiled__'))
    await loaded(loader, 1)
    expect(loader.getState().folderMode).toBe(false)
    expect(lib.requests.at(-1)).toMatchObject({ import_source: '__unfiled__', page: 1 })
  })
})

describe('refresh on library events', () => {
  async function threePages(sort = '') {
    const lib = library(500)
    const d = deps({ fetchImages: lib.fetchImages })
    const loader = new GalleryLoader(d)
    loader.setView(view(sort))
    await loaded(loader, 3)
    lib.requests.length = 0
    vi.useFakeTimers()
    return { lib, loader, d }
  }

  it('ignores an added image while three pages are loaded', async () => {
    const { lib, loader, d } = await threePages()
    loader.onLibraryEvent('merge')
    await vi.advanceTimersByTimeAsync(750)
    expect(d.reloadStats).toHaveBeenCalledTimes(1)
    expect(lib.requests).toEqual([])
    expect(loader.getState().page).toBe(3)
  })

  it('refetches pages 1 to 3 together after a completed scan and replaces the list', async () => {
    const { lib, loader } = await threePages()
    loader.onLibraryEvent('replace')
    loader.onLibraryEvent('merge') // one timer: changes nothing more
    await vi.advanceTimersByTimeAsync(749)
    expect(lib.requests).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(lib.requests.map((r) => r.page)).toEqual([1, 2, 3])
    expect(loader.getState()).toMatchObject({ page: 3, total: 500, refreshSeq: 1 })
    expect(loader.getState().items).toHaveLength(150)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(lib.requests).toHaveLength(3)
  })

  it('keeps a change the viewer made while an older refresh was on its way', async () => {
    const lib = library(20)
    const d = deps({ fetchImages: lib.fetchImages })
    const loader = new GalleryLoader(d)
    loader.setView(view(''))
    await loaded(loader, 1)
    vi.useFakeTimers()
    const answer = deferred<ImagePage>()
    vi.mocked(d.fetchImages).mockImplementationOnce(() => answer.promise)
    loader.onLibraryEvent('merge')
    await vi.advanceTimersByTimeAsync(750)
    loader.patchItem(itemKey(item(1)), { file_hash: 'new', url: '/f?v=new' })
    // the list was read before the change: it still carries the old version
    answer.resolve({ images: [{ ...item(1), file_hash: 'old', url: '/f?v=old' }, item(2)], total: 20 })
    await vi.advanceTimersByTimeAsync(0)
    expect(loader.getState().refreshSeq).toBe(1)
    expect(loader.getState().items.find((i) => i.id === 1)).toMatchObject({ file_hash: 'new', url: '/f?v=new' })
  })

  it('only refetches page 1 under the random order, never merging', async () => {
    const { lib, loader } = await threePages('?sort=random')
    loader.onLibraryEvent('replace')
    await vi.advanceTimersByTimeAsync(750)
    expect(lib.requests.map((r) => r.page)).toEqual([1])
    expect(loader.getState().page).toBe(1)
    expect(loader.getState().items).toHaveLength(50)
  })

  it('merges a fresh page 1 in front of the loaded items', async () => {
    let newest = 0
    const fetchImages = vi.fn(async (): Promise<ImagePage> => {
      const ids = newest ? [newest, 1, 2] : [1, 2]
      return { images: ids.map(item), total: ids.length + 1 }
    })
    const loader = new GalleryLoader(deps({ fetchImages }))
    loader.setView(view(''))
    await loaded(loader, 1)
    vi.useFakeTimers()
    newest = 99
    loader.onLibraryEvent('merge')
    await vi.advanceTimersByTimeAsync(750)
    expect(loader.getState().items.map((i) => i.id)).toEqual([99, 1, 2])
    expect(loader.getState().total).toBe(4)
  })

  it('backs off after failed replacing refreshes and keeps trying until one succeeds', async () => {
    const { lib, loader } = await threePages()
    let failures = 2
    const real = lib.fetchImages.getMockImplementation()!
    lib.fetchImages.mockImplementation(async (params) => {
      if (failures > 0) {
        lib.requests.push(params)
        throw new Error('offline')
      }
      return real(params)
    })
    loader.onLibraryEvent('replace')
    await vi.advanceTimersByTimeAsync(750)
    failures--
    expect(loader.refreshDelayMs()).toBe(1500)
    const afterFirst = lib.requests.length
    await vi.advanceTimersByTimeAsync(1499)
    expect(lib.requests.length).toBe(afterFirst)
    await vi.advanceTimersByTimeAsync(1)
    failures--
    expect(loader.refreshDelayMs()).toBe(3000)
    await vi.advanceTimersByTimeAsync(3000)
    expect(loader.refreshDelayMs()).toBe(750)
    const settled = lib.requests.length
    await vi.advanceTimersByTimeAsync(60_000)
    expect(lib.requests.length).toBe(settled)
  })

  it.each([
    ['a load-more', (loader: GalleryLoader) => void loader.loadMore()],
    ['stop() and start()', (loader: GalleryLoader) => (loader.stop(), loader.start())],
  ])('makes a replacing refresh again when %s dropped its answer', async (_name, interrupt) => {
    const { lib, loader } = await threePages()
    const real = lib.fetchImages.getMockImplementation()!
    const held = deferred<void>()
    lib.fetchImages.mockImplementation(async (params) => {
      const reply = await real(params)
      if (Number(params.page) <= 3) await held.promise
      return reply
    })
    loader.onLibraryEvent('replace')
    await vi.advanceTimersByTimeAsync(750)
    expect(lib.requests.map((r) => r.page)).toEqual([1, 2, 3])
    interrupt(loader)
    held.resolve()
    await vi.advanceTimersByTimeAsync(0)
    expect(loader.getState().refreshSeq).toBe(0)
    lib.requests.length = 0
    await vi.advanceTimersByTimeAsync(750)
    expect(loader.getState().refreshSeq).toBe(1)
    expect(lib.requests.map((r) => r.page)).toEqual(Array.from({ length: loader.getState().page }, (_, i) => i + 1))
    await vi.advanceTimersByTimeAsync(10_000)
    expect(lib.requests.length).toBe(loader.getState().page)
  })

  it('checks the open item after a scan: a 404 closes the view, a found item stays listed', async () => {
    const lib = library(3)
    const fetchItem = vi.fn(async (): Promise<MediaItem | null> => null)
    const loader = new GalleryLoader(deps({ fetchImages: lib.fetchImages, fetchItem }))
    loader.setView(view(''))
    await loaded(loader, 1)
    loader.openItem(2)
    lib.fetchImages.mockImplementation(async () => ({ images: [item(1), item(2)], total: 2 }))
    await loader.onCreateImported()
    await vi.waitFor(() => expect(loader.getState().refreshSeq).toBe(1))
    expect(fetchItem).toHaveBeenCalledWith(expect.objectContaining({ id: 3 }))
    expect(loader.getState().viewer).toBeNull()

    loader.openItem(0)
    lib.fetchImages.mockImplementation(async () => ({ images: [item(2)], total: 1 }))
    fetchItem.mockImplementation(async () => ({ ...item(1), rating: 'pg' }))
    loader.onCreateImported()
    await vi.waitFor(() => expect(loader.getState().refreshSeq).toBe(2))
    expect(loader.getState().items.map((i) => i.id)).toEqual([2, 1])
    expect(loader.getState().viewer?.key).toBe(itemKey(item(1)))
  })
})

describe('jumping', () => {
  it('requests the following pages one after another up to the one holding the position', async () => {
    const lib = library(5000)
    const d = deps({ fetchImages: lib.fetchImages })
    const loader = new GalleryLoader(d)
    loader.setView(view(''))
    await loaded(loader, 2)
    lib.requests.length = 0
    let inFlight = 0
    let most = 0
    const real = lib.fetchImages.getMockImplementation()!
    lib.fetchImages.mockImplementation(async (params) => {
      most = Math.max(most, ++inFlight)
      await settle()
      inFlight--
      return real(params)
    })
    await loader.jumpTo(1000)
    expect(lib.requests.map((r) => r.page)).toEqual(Array.from({ length: 18 }, (_, i) => i + 3))
    expect(most).toBe(1)
    expect(d.scrollToItem).toHaveBeenLastCalledWith(itemKey(item(1000)), false)

    await loader.jumpTo(40)
    expect(lib.requests).toHaveLength(18)
    expect(d.scrollToItem).toHaveBeenLastCalledWith(itemKey(item(40)), true)
  })
})
