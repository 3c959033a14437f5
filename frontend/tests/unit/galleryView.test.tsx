import { act, fireEvent, screen, waitFor } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { subscribeToLibraryEvents } from '../../src/api/client'
import { getFamilyModeStatus, lockFamilyMode } from '../../src/api/routes'
import { dropServerCaches } from '../../src/lib/serverCaches'
import { clearViewCaches } from '../../src/views/gallery/galleryLoader'
import { FakeEventSource } from './fakeBrowser'
import { location, makeItem, renderGallery, serveLibrary, setUpGalleryPage, tileIds } from './galleryFixture'
import { server } from './msw'

beforeEach(setUpGalleryPage)
afterEach(() => vi.useRealTimers())

describe('gallery page', () => {
  it('loads page 1 with the address filters and shows a tile per item', async () => {
    const lib = serveLibrary(Array.from({ length: 30 }, (_, i) => makeItem(i + 1)))
    renderGallery('/?sort=oldest&favorites=true&tags=cat,-dog')
    await waitFor(() => expect(tileIds()).toHaveLength(30))
    const q = Object.fromEntries(lib.requests[0]!)
    expect(q).toEqual({
      media_type: 'image',
      sort: 'oldest',
      page: '1',
      per_page: '50',
      tags: 'cat',
      exclude_tags: 'dog',
      rating: 'pg,pg13,r,x,xxx',
      favorites_only: 'true',
    })
    expect(sessionStorage.getItem('brindleHub_gallery_url_image')).toBe('/?sort=oldest&favorites=true&tags=cat,-dog')
  })

  it('starts from the saved filters when the address has none, and saves every change', async () => {
    localStorage.setItem('tessara_filters', JSON.stringify({ sort: 'filename_asc', rating: 'pg,pg13,r,x,xxx', groupByFolders: false }))
    const lib = serveLibrary([makeItem(1)])
    renderGallery('/')
    await waitFor(() => expect(tileIds()).toEqual([1]))
    expect(location.search).toBe('?sort=filename_asc')
    expect(lib.requests).toHaveLength(1)
    expect(lib.requests[0]!.get('sort')).toBe('filename_asc')

    fireEvent.change(screen.getByLabelText('Sort By'), { target: { value: 'random' } })
    await waitFor(() => expect(location.search).toBe('?sort=random'))
    await waitFor(() => expect(lib.requests.at(-1)!.get('sort')).toBe('random'))
    expect(JSON.parse(localStorage.getItem('tessara_filters')!)).toMatchObject({ sort: 'random', groupByFolders: false })
  })

  it('keeps the address unchanged when the saved filters hold only defaults, and survives unreadable ones', async () => {
    localStorage.setItem('tessara_filters', JSON.stringify({ sort: 'newest', rating: 'pg,pg13,r,x,xxx' }))
    const lib = serveLibrary([makeItem(1)])
    const view = renderGallery('/')
    await waitFor(() => expect(tileIds()).toEqual([1]))
    expect(location.search).toBe('')
    view.unmount()
    clearViewCaches()

    localStorage.setItem('tessara_filters', '{broken')
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    renderGallery('/')
    await waitFor(() => expect(lib.requests).toHaveLength(2))
    expect(warn).toHaveBeenCalledWith('Failed to load saved filters:', expect.any(SyntaxError))
  })

  it('narrows the list with the file-name search', async () => {
    const lib = serveLibrary([makeItem(1), makeItem(2), makeItem(12), makeItem(21)])
    renderGallery('/')
    await waitFor(() => expect(tileIds()).toEqual([1, 2, 12, 21]))
    fireEvent.click(screen.getByRole('button', { name: /Filters/ }))
    const input = screen.getByPlaceholderText('Search by filename...')
    fireEvent.change(input, { target: { value: 'img-2' } })
    fireEvent.keyDown(input, { key: 'Enter' })
    await waitFor(() => expect(tileIds()).toEqual([2, 21]))
    expect(location.search).toBe('?filename=img-2')
    expect(lib.requests.at(-1)!.get('filename')).toBe('img-2')
    expect(localStorage.getItem('filtersExpanded')).toBe('true')
  })

  it('groups by folders, opens one through the list route and comes back', async () => {
    const lib = serveLibrary([makeItem(1, '/lib/a'), makeItem(2, '/lib/a'), makeItem(3, null), makeItem(4, null)])
    renderGallery('/?group=folders')
    await waitFor(() => expect(document.querySelectorAll('[data-folder-path]')).toHaveLength(2))
    expect(lib.requests).toHaveLength(0)
    expect(Object.fromEntries(lib.folderRequests[0]!)).toMatchObject({ media_type: 'image', page: '1', per_page: '100' })

    fireEvent.click(document.querySelector('[data-folder-path="__unfiled__"]')!)
    await waitFor(() => expect(tileIds()).toEqual([3, 4]))
    expect(location.search).toBe('?group=folders&folder=__unfiled__')
    expect(lib.requests.at(-1)!.get('import_source')).toBe('__unfiled__')
    expect(screen.getByText('Unfiled')).toBeTruthy()

    fireEvent.click(screen.getByRole('button', { name: '← Folders' }))
    await waitFor(() => expect(document.querySelectorAll('[data-folder-path]')).toHaveLength(2))
    expect(location.search).toBe('?group=folders')
  })

  it.each([
    ['image list', '/', '/api/images', 'Could not load the images', () => tileIds().length],
    ['folder list', '/?group=folders', '/api/images/folders', 'Could not load the folders', () => document.querySelectorAll('[data-folder-path]').length],
  ])(
    'a failed first load of the %s shows the failure, not an empty library, and loads again on Retry or when an event stream reconnects',
    async (_, entry, route, heading, shown) => {
      vi.spyOn(console, 'error').mockImplementation(() => {})
      serveLibrary([makeItem(1), makeItem(2)])
      let failing = true
      server.use(http.get(route, () => (failing ? HttpResponse.error() : undefined)))
      const first = renderGallery(entry)
      expect((await screen.findByRole('alert')).textContent).toContain(heading)
      expect(screen.queryByText(/^No .* found$/)).toBeNull()
      failing = false
      fireEvent.click(screen.getByRole('button', { name: 'Retry' }))
      await waitFor(() => expect(shown()).toBeGreaterThan(0))
      expect(screen.queryByRole('alert')).toBeNull()
      first.unmount()
      clearViewCaches()

      failing = true
      renderGallery(entry)
      await screen.findByRole('alert')
      failing = false
      // the gallery's own stream: any of the page's streams coming back means the server is back
      const [stream] = FakeEventSource.open()
      act(() => stream!.dropAndReconnect())
      await waitFor(() => expect(shown()).toBeGreaterThan(0))
      expect(screen.queryByRole('alert')).toBeNull()
    },
  )

  it("opens without the old server's tag, library and folder filters after a switch, once; sort and rating stay", async () => {
    const lib = serveLibrary([makeItem(1)])
    const address = '/?tags=localtag&rating=pg&sort=oldest&library=L1&directory=4'
    dropServerCaches(true)
    const first = renderGallery(address)
    await waitFor(() => expect(tileIds()).toEqual([1]))
    expect(location.search).toBe('?rating=pg&sort=oldest')
    expect(lib.requests).toHaveLength(1)
    expect(Object.fromEntries(lib.requests[0]!)).toMatchObject({ sort: 'oldest', rating: 'pg' })
    expect(lib.requests[0]!.has('tags')).toBe(false)
    expect(lib.requests[0]!.has('library_id')).toBe(false)
    first.unmount()
    clearViewCaches()

    // no switch since: the address is the user's
    renderGallery(address)
    await waitFor(() => expect(lib.requests).toHaveLength(2))
    expect(lib.requests[1]!.get('tags')).toBe('localtag')
    expect(location.search).toBe(address.slice(1))
  })

  it('refreshes on library events from the event stream and closes the stream when it goes', async () => {
    const lib = serveLibrary([makeItem(1), makeItem(2)])
    const view = renderGallery('/')
    await waitFor(() => expect(tileIds()).toEqual([1, 2]))
    const [stream] = FakeEventSource.open()
    expect(stream!.url).toBe('/api/library/events')

    lib.items = [makeItem(3), ...lib.items]
    act(() => stream!.emit({ type: 'task_completed', data: { task_type: 'tag_image' }, timestamp: 't' }))
    act(() => stream!.emit({ type: 'image_added', data: {}, timestamp: 't' }))
    await waitFor(() => expect(tileIds()).toEqual([1, 2, 3]), { timeout: 2000 })
    expect(lib.requests).toHaveLength(2)

    lib.items = [makeItem(1)]
    act(() => stream!.emit({ type: 'task_completed', data: { task_type: 'scan_directory' }, timestamp: 't' }))
    await waitFor(() => expect(tileIds()).toEqual([1]), { timeout: 2000 })

    view.unmount()
    expect(stream!.closed).toBe(true)
  })

  it('a lock announced on the event stream takes the list off at once and forgets every cached list', async () => {
    serveLibrary([makeItem(1), makeItem(2)])
    server.use(
      http.get('/api/settings/family-mode', () =>
        HttpResponse.json({ auto_lock_on_start: true, enabled: true, has_pin: true, is_locked: false }),
      ),
      http.get('/api/watch-history/continue-watching', () => HttpResponse.json({ items: [] })),
    )
    // the videos gallery seen first leaves its list cached
    const videos = renderGallery('/videos', 'video')
    await waitFor(() => expect(tileIds()).toEqual([1, 2]))
    videos.unmount()

    const images = renderGallery('/')
    await waitFor(() => expect(tileIds()).toEqual([1, 2]))
    await screen.findByTitle('Click to enable family mode')
    // the narrowed list is slow to come
    let answer!: () => void
    const slow = new Promise<void>((resolve) => (answer = resolve))
    server.use(
      http.get('/api/images', async () => {
        await slow
        return HttpResponse.json({ images: [makeItem(1)], page: 1, per_page: 50, total: 1 })
      }),
    )
    const [stream] = FakeEventSource.open()
    act(() => stream!.emit({ type: 'family_mode', data: { is_locked: true }, timestamp: 't' }))
    expect(tileIds()).toEqual([])
    images.unmount()

    renderGallery('/videos', 'video')
    expect(tileIds()).toEqual([])
    answer()
    await waitFor(() => expect(tileIds()).toEqual([1]))
  })

  it.each([
    [
      "a lock announced on another page's event stream",
      () => {
        const stop = subscribeToLibraryEvents(() => {})
        const [stream] = FakeEventSource.open()
        act(() => stream!.emit({ type: 'family_mode', data: { is_locked: true }, timestamp: 't' }))
        stop()
      },
    ],
    [
      "a lock's answer to a request made elsewhere",
      async () => {
        server.use(http.post('/api/settings/family-mode/lock', () => HttpResponse.json({ is_locked: true })))
        await lockFamilyMode()
      },
    ],
    [
      'a status read that finds the lock closed',
      async () => {
        const status = (locked: boolean) => HttpResponse.json({ enabled: true, has_pin: true, is_locked: locked })
        server.use(http.get('/api/settings/family-mode', () => status(false)))
        await getFamilyModeStatus()
        server.use(http.get('/api/settings/family-mode', () => status(true)))
        await getFamilyModeStatus()
      },
    ],
  ])('%s while the gallery is closed leaves no cached list to show', async (_name, lock) => {
    serveLibrary([makeItem(1), makeItem(2)])
    const first = renderGallery('/')
    await waitFor(() => expect(tileIds()).toEqual([1, 2]))
    first.unmount()

    await lock()
    let answer!: () => void
    const slow = new Promise<void>((resolve) => (answer = resolve))
    server.use(
      http.get('/api/images', async () => {
        await slow
        return HttpResponse.json({ images: [makeItem(1)], page: 1, per_page: 50, total: 1 })
      }),
    )
    renderGallery('/')
    expect(tileIds()).toEqual([])
    answer()
    await waitFor(() => expect(tileIds()).toEqual([1]))
  })

  it.each([
    ['a deletion made while away', [1, 2, 3], [1, 3]],
    ['an import into an empty library', [], [1, 2]],
  ])('coming back after %s shows what the library holds, without any action', async (_name, before, after) => {
    const lib = serveLibrary(before.map((id) => makeItem(id)))
    const first = renderGallery('/')
    if (before.length) await waitFor(() => expect(tileIds()).toEqual(before))
    else await screen.findByText('No images found')
    first.unmount()

    lib.items = after.map((id) => makeItem(id))
    const requests = lib.requests.length
    renderGallery('/')
    // a kept list shows at once; an empty one is not shown at all
    expect(tileIds()).toEqual(before)
    expect(screen.queryByText('No images found')).toBeNull()
    await waitFor(() => expect(tileIds()).toEqual(after))
    expect(screen.queryByText('No images found')).toBeNull()
    expect(lib.requests.length).toBe(requests + 1)
  })

  it('reads the list again when its event stream comes back after a drop', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const lib = serveLibrary([makeItem(1), makeItem(2)])
    renderGallery('/')
    await waitFor(() => expect(tileIds()).toEqual([1, 2]))
    const [stream] = FakeEventSource.open()
    lib.items = [makeItem(2)]
    act(() => stream!.dropAndReconnect())
    await waitFor(() => expect(tileIds()).toEqual([2]))
  })

  it('jumps to a position beyond the loaded pages and centres its tile', async () => {
    const lib = serveLibrary(Array.from({ length: 400 }, (_, i) => makeItem(i + 1)))
    renderGallery('/')
    await waitFor(() => expect(tileIds().length).toBeGreaterThan(0))
    expect(screen.getByText('1–50')).toBeTruthy()
    const field = screen.getByLabelText('Jump to position')
    fireEvent.change(field, { target: { value: '180' } })
    fireEvent.keyDown(field, { key: 'Enter' })
    await waitFor(() => expect(screen.getByText('151–200')).toBeTruthy())
    expect(lib.requests.map((q) => q.get('page'))).toEqual(['1', '2', '3', '4'])
    const scroller = document.querySelector<HTMLElement>('.gallery-scroll')!
    await waitFor(() => expect(document.querySelector('[data-image-id="180"]')).not.toBeNull())
    const tile = document.querySelector<HTMLElement>('[data-image-id="180"]')!
    const centred = parseFloat(tile.style.top) - (2000 - parseFloat(tile.style.height)) / 2
    expect(scroller.scrollTop).toBeCloseTo(centred, 0)
    expect((screen.getByLabelText('Back 100') as HTMLButtonElement).disabled).toBe(false)
    expect((screen.getByLabelText('Forward 100') as HTMLButtonElement).disabled).toBe(false)
  })

  it('treats a reply that is not JSON as a failed load and keeps rendering', async () => {
    server.use(
      http.get('/api/images', () => new HttpResponse('<!doctype html><title>BrindleHub</title>', { headers: { 'Content-Type': 'text/html' } })),
      http.get('/api/directories', () => new HttpResponse('<!doctype html>', { headers: { 'Content-Type': 'text/html' } })),
      http.get('/api/library/stats', () => new HttpResponse('<!doctype html>', { headers: { 'Content-Type': 'text/html' } })),
      http.get('/api/tags', () => new HttpResponse('<!doctype html>', { headers: { 'Content-Type': 'text/html' } })),
    )
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    renderGallery('/')
    await waitFor(() => expect(error).toHaveBeenCalledWith('Failed to load images:', expect.any(Error)))
    expect(screen.getByRole('heading', { name: 'Images' })).toBeTruthy()
    expect(tileIds()).toEqual([])
  })
})
