import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { MemoryRouter, Route, Routes, useLocation, useNavigate } from 'react-router'
import { beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest'
import { __clientTesting } from '../../src/api/client'
import { collectionItemsBody } from '../../src/api/routes'
import CollectionDetailView from '../../src/views/CollectionDetailView'
import CollectionsView from '../../src/views/CollectionsView'
import CollectionPicker, { pickerKind } from '../../src/views/gallery/CollectionPicker'
import GallerySidebar from '../../src/views/gallery/GallerySidebar'
import { itemKey, type MediaItem } from '../../src/views/gallery/galleryModel'
import { FakeEventSource, FakeIntersectionObserver } from './fakeBrowser'
import { server } from './msw'

let location = ''
let go: (to: string) => void = () => {}
function LocationProbe() {
  const at = useLocation()
  location = at.pathname + at.search
  go = useNavigate()
  return null
}

/** The page's own area, without its sidebar. */
const page = () => within(document.querySelector('main') as HTMLElement)

function renderAt(entry: string) {
  return render(
    <MemoryRouter initialEntries={[entry]}>
      <Routes>
        <Route path="/collections" element={<CollectionsView />} />
        <Route path="/collections/:id" element={<CollectionDetailView />} />
      </Routes>
      <LocationProbe />
    </MemoryRouter>,
  )
}

function member(id: number, extra: Partial<MediaItem> = {}): MediaItem {
  const q = `directory_id=1&library_id=L`
  return { id, directory_id: 1, library_id: 'L', width: 64, height: 48, filename: `m${id}.png`, url: `/api/images/${id}/file?${q}`, thumbnail_url: `/api/images/${id}/thumbnail?${q}`, ...extra }
}

beforeEach(() => {
  __clientTesting.reset(Date.now() - 20_000)
  FakeIntersectionObserver.install()
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(2000)
})

describe('items body and locator', () => {
  it.each([
    ['bare ids', [1, 2], { image_ids: [1, 2] }],
    ['empty list', [], { image_ids: [] }],
    ['located item', [{ id: 3, directory_id: 4, library_id: 'L' }], { items: [{ image_id: 3, directory_id: 4, library_id: 'L' }] }],
    ['no library', [{ id: 3, directory_id: 4 }], { image_ids: [3] }],
    ['null library', [{ id: 3, directory_id: 4, library_id: null }], { image_ids: [3] }],
    ['empty library', [{ id: 3, directory_id: 4, library_id: '' }], { image_ids: [3] }],
    ['null directory', [{ id: 3, directory_id: null, library_id: 'L' }], { image_ids: [3] }],
    ['one entry unlocated', [{ id: 3, directory_id: 4, library_id: 'L' }, { id: 5 }], { image_ids: [3, 5] }],
    ['bare id first', [7, { id: 3, directory_id: 4, library_id: 'L' }], { image_ids: [7, 3] }],
  ])('%s', (_name, list, body) => {
    expect(collectionItemsBody(list as never)).toEqual(body)
  })

  it.each([
    ['own fields', { id: 1, directory_id: 2, library_id: 'A' }, 'A:2:1'],
    ['library from url', { id: 1, directory_id: 2, url: '/f?library_id=B' }, 'B:2:1'],
    ['library and directory from thumbnail', { id: 1, thumbnail_url: '/t?library_id=C&directory_id=9' }, 'C:9:1'],
    ['primary when none', { id: 1, directory_id: 2 }, 'primary:2:1'],
  ])('locator: %s', (_name, item, key) => {
    expect(itemKey(item as MediaItem)).toBe(key)
  })

  it('two entries are equal only when library, directory and id agree', () => {
    const a = itemKey({ id: 1, directory_id: 2, library_id: 'A' })
    expect(itemKey({ id: 1, directory_id: 2, url: '/f?library_id=A' })).toBe(a)
    expect(itemKey({ id: 1, directory_id: 3, library_id: 'A' })).not.toBe(a)
    expect(itemKey({ id: 1, directory_id: 2, library_id: 'B' })).not.toBe(a)
    expect(itemKey({ id: 2, directory_id: 2, library_id: 'A' })).not.toBe(a)
  })
})

/** A collection of `pages` pages of two members each; records the pages asked for. */
function serveCollection(pages: number, opts: { fail?: boolean } = {}) {
  server.use(http.get('/api/collections', () => HttpResponse.json({ collections: [] })))
  const state = { asked: [] as string[], removed: [] as unknown[], renamed: [] as unknown[], count: pages * 2, failRemove: false, failRename: false }
  server.use(
    http.get('/api/collections/:id', ({ params, request }) => {
      const q = new URL(request.url).searchParams
      state.asked.push(`${params.id}:${q.get('page')}:${q.get('per_page')}:${q.get('media_type')}`)
      if (opts.fail) return HttpResponse.json({ detail: 'boom' }, { status: 500 })
      const page = Number(q.get('page'))
      const images = page <= pages ? [member(page * 10 + 1), member(page * 10 + 2)] : []
      return HttpResponse.json({ id: Number(params.id), name: 'Trip', item_count: state.count, images, has_more: page < pages })
    }),
    http.delete('/api/collections/:id/items', async ({ request }) => {
      state.removed.push(await request.json())
      if (state.failRemove) return HttpResponse.json({ detail: 'no' }, { status: 500 })
      return HttpResponse.json({ removed: 1 })
    }),
    http.patch('/api/collections/:id', async ({ request }) => {
      state.renamed.push(await request.json())
      if (state.failRename) return HttpResponse.json({ detail: 'no' }, { status: 500 })
      return HttpResponse.json({ ok: true })
    }),
  )
  return state
}

describe('collection page restore', () => {
  it.each([
    ['3', 5, ['7:1:50:image', '7:2:50:image', '7:3:50:image'], '3'],
    ['3', 2, ['7:1:50:image', '7:2:50:image'], '2'],
    ['abc', 5, ['7:1:50:image'], '1'],
    ['0', 5, ['7:1:50:image'], '1'],
    ['-1', 5, ['7:1:50:image'], '1'],
  ])('stored page count %s over %i pages', async (stored, pages, asked, after) => {
    sessionStorage.setItem('brindleHub_collection_image_7_page', stored)
    const state = serveCollection(pages)
    renderAt('/collections/7')
    await screen.findByText('(' + pages * 2 + ' items)')
    await waitFor(() => expect(document.querySelectorAll('[data-image-id]').length).toBeGreaterThan(0))
    expect(state.asked).toEqual(asked)
    expect(sessionStorage.getItem('brindleHub_collection_image_7_page')).toBe(after)
  })

  it('a failed restore logs and shows the empty notice', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {})
    serveCollection(2, { fail: true })
    renderAt('/collections/7?media_type=video')
    await screen.findByText('Empty collection')
    expect(screen.getByText('Add videos from the gallery lightbox.')).toBeTruthy()
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Loading...')
    expect(log.mock.calls.some((c) => c[0] === 'Failed to restore collection:')).toBe(true)
  })

  it('restores and stores the scroll offset per kind and collection', async () => {
    sessionStorage.setItem('brindleHub_collection_video_7_scroll', '420')
    sessionStorage.setItem('brindleHub_collection_image_7_scroll', '99')
    serveCollection(1)
    renderAt('/collections/7?media_type=video')
    const scroller = await waitFor(() => {
      const el = document.querySelector<HTMLElement>('.collection-detail-page > .masonry-container')
      expect(el).toBeTruthy()
      return el!
    })
    await waitFor(() => expect(scroller.scrollTop).toBe(420))
    scroller.scrollTop = 640
    fireEvent.scroll(scroller)
    expect(sessionStorage.getItem('brindleHub_collection_video_7_scroll')).toBe('640')
    expect(sessionStorage.getItem('brindleHub_collection_image_7_scroll')).toBe('99')
  })

  it('drops answers for a collection that is no longer shown', async () => {
    let release: () => void = () => {}
    const gate = new Promise<void>((r) => (release = r))
    server.use(
      http.get('/api/collections', () => HttpResponse.json({ collections: [] })),
      http.get('/api/collections/:id', async ({ params }) => {
        if (params.id === '1') await gate
        return HttpResponse.json({ id: Number(params.id), name: `C${params.id}`, item_count: 1, images: [member(Number(params.id))], has_more: false })
      }),
    )
    renderAt('/collections/1')
    act(() => go('/collections/2'))
    await screen.findByText('C2')
    release()
    await new Promise((r) => setTimeout(r, 50))
    expect(screen.queryByText('C1')).toBeNull()
  })

  it('removal drops every entry of that locator and legacy flag, lowers the count, ignores a second click', async () => {
    const state = serveCollection(1)
    server.use(
      http.get('/api/collections/:id', () =>
        HttpResponse.json({
          id: 7,
          name: 'Trip',
          item_count: 1,
          images: [member(1), member(1, { collection_legacy_member: true }), member(2)],
          has_more: false,
        }),
      ),
    )
    renderAt('/collections/7')
    await screen.findByText('(1 items)')
    await waitFor(() => expect(document.querySelector('[data-image-id="1"]')).toBeTruthy())
    fireEvent.click(document.querySelector('[data-image-id="1"]')!)
    const remove = await screen.findByRole('button', { name: 'Remove from this collection' })
    fireEvent.click(remove)
    fireEvent.click(remove)
    await screen.findByText('(0 items)')
    expect(state.removed).toEqual([{ items: [{ image_id: 1, directory_id: 1, library_id: 'L' }] }])
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull())
    await waitFor(() => expect([...document.querySelectorAll<HTMLElement>('[data-image-id]')].map((t) => t.dataset.imageId).sort()).toEqual(['1', '2']))
  })

  it('loads the next page when the grid asks, following the server count', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {})
    const state = serveCollection(2)
    renderAt('/collections/7')
    await page().findByText('(4 items)')
    state.count = 5
    const observer = () => FakeIntersectionObserver.instances.filter((o) => !o.disconnected && o.options.root === document.querySelector('.collection-detail-page > .masonry-container'))
    await waitFor(() => expect(observer().length).toBeGreaterThan(0))
    act(() => observer().forEach((o) => o.fire(true)))
    await page().findByText('(5 items)')
    await waitFor(() => expect(document.querySelector('[data-image-id="22"]')).toBeTruthy())
    expect(state.asked).toEqual(['7:1:50:image', '7:2:50:image'])
    expect(sessionStorage.getItem('brindleHub_collection_image_7_page')).toBe('2')
    expect(log).not.toHaveBeenCalled()
  })

  it('the viewer is a history entry: back closes it, Close goes back; it steps without wrapping', async () => {
    serveCollection(1)
    renderAt('/collections/7')
    await waitFor(() => expect(document.querySelector('[data-image-id="11"]')).toBeTruthy())
    fireEvent.click(document.querySelector('[data-image-id="11"]')!)
    const dialog = await screen.findByRole('dialog')
    expect(dialog.dataset.imageKey).toBe('L:1:11')
    fireEvent.keyDown(window, { key: 'ArrowLeft' })
    expect(screen.getByRole('dialog').dataset.imageKey).toBe('L:1:11')
    fireEvent.keyDown(window, { key: 'ArrowRight' })
    fireEvent.keyDown(window, { key: 'ArrowRight' })
    expect(screen.getByRole('dialog').dataset.imageKey).toBe('L:1:12')
    act(() => go(-1 as never))
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull())
    fireEvent.click(document.querySelector('[data-image-id="12"]')!)
    fireEvent.click(await screen.findByRole('button', { name: 'Close' }))
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull())
    expect(location).toBe('/collections/7')
  })

  it('rename sends the trimmed name; blanks do nothing; a failure keeps the editor', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {})
    const state = serveCollection(1)
    renderAt('/collections/7')
    fireEvent.click(await screen.findByText('Trip'))
    const input = screen.getByLabelText('Collection name')
    fireEvent.change(input, { target: { value: '   ' } })
    fireEvent.click(screen.getByText('Save'))
    state.failRename = true
    fireEvent.change(input, { target: { value: ' Beach ' } })
    fireEvent.keyDown(input, { key: 'Enter' })
    await waitFor(() => expect(log.mock.calls.some((c) => c[0] === 'Failed to update name:')).toBe(true))
    expect(screen.getByLabelText('Collection name')).toBeTruthy()
    state.failRename = false
    fireEvent.click(screen.getByText('Save'))
    await screen.findByText('Beach')
    expect(state.renamed).toEqual([{ name: 'Beach' }, { name: 'Beach' }])
  })
})

describe('collections page', () => {
  function serveList(list: Array<Record<string, unknown>>) {
    const state = { kinds: [] as Array<string | null>, created: [] as unknown[], deleted: [] as string[], failCreate: false, failDelete: false, failList: false }
    server.use(
      http.get('/api/collections', ({ request }) => {
        state.kinds.push(new URL(request.url).searchParams.get('media_type'))
        if (state.failList) return HttpResponse.json({ detail: 'x' }, { status: 500 })
        return HttpResponse.json({ collections: list })
      }),
      http.post('/api/collections', async ({ request }) => {
        const body = (await request.json()) as Record<string, unknown>
        state.created.push(body)
        if (state.failCreate) return HttpResponse.json({ detail: 'x' }, { status: 500 })
        return HttpResponse.json({ id: 99, name: body.name, media_type: body.media_type, item_count: 0 })
      }),
      http.delete('/api/collections/:id', ({ params }) => {
        state.deleted.push(String(params.id))
        if (state.failDelete) return HttpResponse.json({ detail: 'x' }, { status: 500 })
        return HttpResponse.json({ ok: true })
      }),
    )
    return state
  }
  const old = { id: 1, name: 'Old', item_count: 4, cover_thumbnail_url: '/api/images/1/thumbnail?x=1' }

  it.each([
    ['/collections', 'image', 'Image Collections'],
    ['/collections?media_type=VIDEO', 'image', 'Image Collections'],
    ['/collections?media_type=video', 'video', 'Video Collections'],
  ])('%s asks for %s collections', async (entry, kind, title) => {
    const state = serveList([])
    renderAt(entry)
    await page().findByText('No collections yet')
    // the page and its sidebar each ask once
    expect(state.kinds).toEqual([kind, kind])
    expect(page().getByRole('heading', { level: 1 }).textContent).toBe(title)
    expect(page().getByText(`Create a collection to organize your ${kind}s.`)).toBeTruthy()
  })

  it('creates with a trimmed name, card first with no cover and 0 items; blank refused', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {})
    const state = serveList([old])
    renderAt('/collections?media_type=video')
    await page().findByText('Old')
    fireEvent.click(page().getByText('New Collection'))
    const input = page().getByPlaceholderText('Collection name...')
    const create = page().getByRole('button', { name: 'Create' }) as HTMLButtonElement
    fireEvent.change(input, { target: { value: '   ' } })
    expect(create.disabled).toBe(true)
    fireEvent.keyDown(input, { key: 'Enter' })
    state.failCreate = true
    fireEvent.change(input, { target: { value: '  Fresh  ' } })
    fireEvent.click(create)
    await waitFor(() => expect(log.mock.calls.some((c) => c[0] === 'Failed to create collection:')).toBe(true))
    expect(page().getByPlaceholderText('Collection name...')).toBeTruthy()
    state.failCreate = false
    fireEvent.keyDown(input, { key: 'Enter' })
    await page().findByText('Fresh')
    expect(state.created).toEqual([
      { name: 'Fresh', description: null, media_type: 'video' },
      { name: 'Fresh', description: null, media_type: 'video' },
    ])
    expect(page().queryByPlaceholderText('Collection name...')).toBeNull()
    const cards = document.querySelectorAll('.collection-card')
    expect(cards[0]!.textContent).toContain('Fresh')
    expect(cards[0]!.textContent).toContain('0 items')
    expect(cards[0]!.querySelector('img')).toBeNull()
    expect(cards[1]!.querySelector('img')).toBeTruthy()
  })

  it.each([
    ['image', 'Delete this collection? Images will not be deleted.'],
    ['video', 'Delete this collection? Videos will not be deleted.'],
  ])('delete confirmation for %s; cancel sends nothing; a failure keeps the card', async (kind, text) => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {})
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false)
    const state = serveList([old])
    renderAt(`/collections?media_type=${kind}`)
    const button = await page().findByRole('button', { name: 'Delete Old' })
    fireEvent.click(button)
    expect(confirm).toHaveBeenCalledWith(text)
    expect(state.deleted).toEqual([])
    expect(location).toBe(`/collections?media_type=${kind}`)
    confirm.mockReturnValue(true)
    state.failDelete = true
    fireEvent.click(button)
    await waitFor(() => expect(log.mock.calls.some((c) => c[0] === 'Failed to delete:')).toBe(true))
    expect(page().getByText('Old')).toBeTruthy()
    state.failDelete = false
    fireEvent.click(button)
    await waitFor(() => expect(page().queryByText('Old')).toBeNull())
    expect(state.deleted).toEqual(['1', '1'])
  })

  it('restores the stored grid offset of its kind and stores each scroll', async () => {
    sessionStorage.setItem('brindleHub_collections_scroll_video', '300')
    sessionStorage.setItem('brindleHub_collections_scroll_image', '77')
    serveList([old])
    renderAt('/collections?media_type=video')
    await page().findByText('Old')
    const grid = document.querySelector<HTMLElement>('.collections-page .collections-grid')!
    await waitFor(() => expect(grid.scrollTop).toBe(300))
    grid.scrollTop = 510
    fireEvent.scroll(grid)
    expect(sessionStorage.getItem('brindleHub_collections_scroll_video')).toBe('510')
    expect(sessionStorage.getItem('brindleHub_collections_scroll_image')).toBe('77')
  })

  it('a failed list is a failure with Retry, loads again on Retry or when the event stream reconnects; a card opens with Enter', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {})
    FakeEventSource.install()
    const state = serveList([old])
    state.failList = true
    const first = renderAt('/collections')
    expect((await page().findByRole('alert')).textContent).toContain('Could not load the collections')
    expect(page().queryByText('No collections yet')).toBeNull()
    expect(log.mock.calls.some((c) => c[0] === 'Failed to load collections:')).toBe(true)
    state.failList = false
    fireEvent.click(page().getByRole('button', { name: 'Retry' }))
    await page().findByText('Old')
    expect(page().queryByRole('alert')).toBeNull()
    first.unmount()

    state.failList = true
    const second = renderAt('/collections')
    await page().findByRole('alert')
    // the page's own stream, and those kept while the page's and the sidebar's lists have failed;
    // those subscribe from effects, which a busy machine may run after the failure shows
    const [stream, ...whileFailed] = await waitFor(() => {
      const open = FakeEventSource.open()
      expect(open).toHaveLength(3)
      return open
    })
    expect(new Set(FakeEventSource.open().map((s) => s.url))).toEqual(new Set(['/api/library/events']))
    // the stream's first opening says nothing about the server having been away
    const asked = state.kinds.length
    act(() => stream!.onopen?.(new Event('open')))
    expect(state.kinds).toHaveLength(asked)
    state.failList = false
    act(() => stream!.dropAndReconnect())
    await page().findByText('Old')
    await waitFor(() => expect(whileFailed.map((s) => s.closed)).toEqual([true, true]))
    expect(stream!.closed).toBe(false)
    second.unmount()
    expect(stream!.closed).toBe(true)

    server.use(http.get('/api/collections/:id', () => HttpResponse.json({ id: 1, name: 'Old', item_count: 0, images: [], has_more: false })))
    renderAt('/collections?media_type=video')
    const card = (await page().findByText('Old')).closest('.collection-card') as HTMLElement
    await act(async () => {
      fireEvent.keyDown(card, { key: 'Enter' })
    })
    expect(location).toBe('/collections/1?media_type=video')
  })
})

describe('sidebar collections', () => {
  it.each([
    ['/', 'image', true],
    ['/videos', 'video', true],
    ['/collections', 'image', true],
    ['/collections/4', 'video', true],
    ['/settings', 'image', false],
    ['/collectionsx', 'image', false],
  ] as const)('on %s (%s): shown %s', async (path, kind, shown) => {
    const kinds: Array<string | null> = []
    server.use(
      http.get('/api/collections', ({ request }) => {
        kinds.push(new URL(request.url).searchParams.get('media_type'))
        return HttpResponse.json({ collections: [{ id: 3, name: 'Cats', item_count: 12 }] })
      }),
    )
    render(
      <MemoryRouter initialEntries={[path]}>
        <GallerySidebar mediaType={kind} />
      </MemoryRouter>,
    )
    if (!shown) {
      await new Promise((r) => setTimeout(r, 20))
      expect(kinds).toEqual([])
      expect(screen.queryByText('View all')).toBeNull()
      return
    }
    const link = await screen.findByRole('link', { name: /Cats/ })
    expect(link.getAttribute('href')).toBe(`/collections/3?media_type=${kind}`)
    expect(link.textContent).toContain('12')
    expect(screen.getByRole('link', { name: 'View all' }).getAttribute('href')).toBe(`/collections?media_type=${kind}`)
    expect(screen.getByText(`${kind === 'video' ? 'Video' : 'Image'} Collections`)).toBeTruthy()
    expect(kinds).toEqual([kind])
  })

  it('says so when there are none; a failure is not an empty list, and Retry loads it', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    let answer: 'fail' | 'none' = 'fail'
    server.use(
      http.get('/api/collections', () =>
        answer === 'fail' ? HttpResponse.json({ detail: 'x' }, { status: 500 }) : HttpResponse.json({ collections: [] }),
      ),
    )
    render(
      <MemoryRouter initialEntries={['/']}>
        <GallerySidebar mediaType="image" />
      </MemoryRouter>,
    )
    expect(await screen.findByText('Not loaded.')).toBeTruthy()
    expect(screen.queryByText('No collections yet')).toBeNull()
    answer = 'none'
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }))
    expect(await screen.findByText('No collections yet')).toBeTruthy()
  })

  it('claims no empty list while the first answer is on its way', async () => {
    let answer: (() => void) | undefined
    server.use(
      http.get(
        '/api/collections',
        () => new Promise<Response>((resolve) => (answer = () => resolve(HttpResponse.json({ collections: [] })))),
      ),
    )
    render(
      <MemoryRouter initialEntries={['/']}>
        <GallerySidebar mediaType="image" />
      </MemoryRouter>,
    )
    await waitFor(() => expect(answer).toBeDefined())
    expect(screen.getByText('Image Collections')).toBeTruthy()
    expect(screen.queryByText('No collections yet')).toBeNull()
    answer!()
    expect(await screen.findByText('No collections yet')).toBeTruthy()
  })
})

describe('viewer collection picker', () => {
  it.each([
    ['clip.mp4', 'video'],
    ['CLIP.MKV', 'video'],
    ['a.b.webm', 'video'],
    ['photo.png', 'image'],
    ['mp4', 'image'],
    [null, 'image'],
  ])('%s is picked as %s', (name, kind) => {
    expect(pickerKind({ original_filename: name })).toBe(kind)
  })

  function servePicker() {
    const state = { kinds: [] as Array<string | null>, added: [] as Array<{ id: string; body: unknown }>, created: [] as unknown[], failAdd: false, failList: false }
    server.use(
      http.get('/api/collections', ({ request }) => {
        state.kinds.push(new URL(request.url).searchParams.get('media_type'))
        if (state.failList) return HttpResponse.json({ detail: 'x' }, { status: 500 })
        return HttpResponse.json({ collections: [{ id: 5, name: 'Clips', item_count: 2 }] })
      }),
      http.post('/api/collections/:id/items', async ({ params, request }) => {
        state.added.push({ id: String(params.id), body: await request.json() })
        if (state.failAdd) return HttpResponse.json({ detail: 'wrong kind' }, { status: 400 })
        return HttpResponse.json({ added: 1 })
      }),
      http.post('/api/collections', async ({ request }) => {
        const body = (await request.json()) as Record<string, unknown>
        state.created.push(body)
        return HttpResponse.json({ id: 8, name: body.name, item_count: 0 })
      }),
    )
    return state
  }

  it('adds to a chosen collection; a failure keeps the picker open without feedback', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {})
    const state = servePicker()
    render(<CollectionPicker item={member(4, { original_filename: 'x.MOV' })} />)
    fireEvent.click(screen.getByRole('button', { name: 'Add to collection' }))
    await screen.findByText('Add to Collection')
    expect(state.kinds).toEqual(['video'])
    state.failAdd = true
    fireEvent.click(screen.getByText('Clips (2)'))
    await waitFor(() => expect(log.mock.calls.some((c) => c[0] === 'Failed to add to collection:')).toBe(true))
    expect(screen.getByText('Add to Collection')).toBeTruthy()
    expect(screen.queryByText('Added!')).toBeNull()
    state.failAdd = false
    fireEvent.click(screen.getByText('Clips (2)'))
    await screen.findByText('Added!')
    expect(screen.queryByText('Add to Collection')).toBeNull()
    expect(state.added[1]).toEqual({ id: '5', body: { items: [{ image_id: 4, directory_id: 1, library_id: 'L' }] } })
    await waitFor(() => expect(screen.queryByText('Added!')).toBeNull(), { timeout: 5000 })
  })

  it('creates with a trimmed name of the picker kind, then adds; blank disables Create', async () => {
    const state = servePicker()
    state.failList = true
    render(<CollectionPicker item={{ id: 9 }} />)
    fireEvent.click(screen.getByRole('button', { name: 'Add to collection' }))
    await screen.findByText('Add to Collection')
    expect(screen.queryByText(/Clips/)).toBeNull()
    const input = screen.getByPlaceholderText('New collection...')
    fireEvent.change(input, { target: { value: '  ' } })
    expect((screen.getByRole('button', { name: 'Create' }) as HTMLButtonElement).disabled).toBe(true)
    fireEvent.change(input, { target: { value: ' New one ' } })
    fireEvent.keyDown(input, { key: 'Enter' })
    await screen.findByText('Created & added!')
    expect(state.created).toEqual([{ name: 'New one', description: null, media_type: 'image' }])
    expect(state.added).toEqual([{ id: '8', body: { image_ids: [9] } }])
    expect(screen.queryByText('Add to Collection')).toBeNull()
  })
})

describe('a family lock on the collection pages', () => {
  const hidden = member(1, { directory_id: 2, thumbnail_url: '/api/images/1/thumbnail?directory_id=2&library_id=L' })
  const safe = member(3)
  // what each page shows of the items: the members' tiles, the cards' covers
  const pages = [
    ['a collection', '/collections/7', () => [...document.querySelectorAll('[data-image-id]')].map((t) => t.getAttribute('data-image-id'))],
    ['the collections list', '/collections', () => [...document.querySelectorAll('.collection-cover img')].map((i) => i.getAttribute('src'))],
  ] as const
  const shownAfterLock = { '/collections/7': ['3'], '/collections': ['/api/images/3/thumbnail?directory_id=1&library_id=L'] }
  const shownBefore = { '/collections/7': ['1', '3'], '/collections': ['/api/images/1/thumbnail?directory_id=2&library_id=L'] }

  /** Serves the page's reads; each read waits until let go when `held`, and the lock narrows them. */
  function serveLockable(held: boolean) {
    const state = { locked: false, waiting: [] as Array<() => void> }
    const wait = async () => {
      if (held) await new Promise<void>((resolve) => state.waiting.push(resolve))
    }
    server.use(
      http.get('/api/collections', async () => {
        const locked = state.locked
        await wait()
        return HttpResponse.json({ collections: [{ id: 7, name: 'Trip', item_count: locked ? 1 : 2, cover_thumbnail_url: (locked ? safe : hidden).thumbnail_url }] })
      }),
      http.get('/api/collections/:id', async () => {
        const locked = state.locked
        await wait()
        return HttpResponse.json({ id: 7, name: 'Trip', item_count: locked ? 1 : 2, images: locked ? [safe] : [hidden, safe], has_more: false })
      }),
    )
    return state
  }

  function announceLock(state: { locked: boolean }) {
    state.locked = true
    const streams = FakeEventSource.open()
    expect(streams.length).toBeGreaterThan(0)
    act(() => streams.forEach((s) => s.emit({ type: 'family_mode', data: { is_locked: true }, timestamp: 't' })))
  }

  it.each(pages)('%s takes the items off at once and shows the narrowed answer when it comes', async (_name, entry, shown) => {
    FakeEventSource.install()
    const state = serveLockable(false)
    renderAt(entry)
    await waitFor(() => expect(shown()).toEqual(shownBefore[entry]))
    // the page's stream opens from an effect
    await waitFor(() => expect(FakeEventSource.open().length).toBeGreaterThan(0))
    // the reads after the lock are slow to come
    let letGo!: () => void
    const slow = new Promise<void>((resolve) => (letGo = resolve))
    server.use(
      http.get('/api/collections', async () => {
        await slow
        return HttpResponse.json({ collections: [{ id: 7, name: 'Trip', item_count: 1, cover_thumbnail_url: safe.thumbnail_url }] })
      }),
      http.get('/api/collections/:id', async () => {
        await slow
        return HttpResponse.json({ id: 7, name: 'Trip', item_count: 1, images: [safe], has_more: false })
      }),
    )
    announceLock(state)
    expect(shown()).toEqual([])
    expect(document.querySelector('main .placeholder-text')?.textContent).toMatch(/^Loading/)
    letGo()
    await waitFor(() => expect(shown()).toEqual(shownAfterLock[entry]))
  })

  it.each(pages)('%s drops an answer asked for before the lock', async (_name, entry, shown) => {
    FakeEventSource.install()
    const state = serveLockable(true)
    renderAt(entry)
    // the first read (the sidebar's and the page's) is on its way when the lock comes
    await waitFor(() => expect(state.waiting.length).toBeGreaterThan(0))
    await waitFor(() => expect(FakeEventSource.open().length).toBeGreaterThan(0))
    const before = state.waiting.splice(0)
    announceLock(state)
    // from the lock on, everything the page ever shows is noted
    const seen = new Set<string | null>()
    const observer = new MutationObserver(() => shown().forEach((x) => seen.add(x)))
    observer.observe(document.body, { subtree: true, childList: true, attributes: true })
    onTestFinished(() => observer.disconnect())
    await waitFor(() => expect(state.waiting.length).toBeGreaterThan(0))
    await act(async () => before.forEach((release) => release()))
    state.waiting.splice(0).forEach((release) => release())
    await waitFor(() => expect(shown()).toEqual(shownAfterLock[entry]))
    expect([...seen]).toEqual(shownAfterLock[entry])
  })
})
