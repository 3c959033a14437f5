import { act, fireEvent, screen, waitFor, within } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defaultFilters } from '../../src/views/gallery/galleryModel'
import { filtersFromSearch, searchesFor, searchFilters } from '../../src/views/gallery/savedSearches'
import { FakeEventSource } from './fakeBrowser'
import { location, makeItem, renderGallery, serveLibrary, setUpGalleryPage, tileIds } from './galleryFixture'
import { server } from './msw'

const search = (id: string, name: string, filters: unknown) => ({ id, name, created_at: '2026-01-01T00:00:00+00:00', filters })

describe('saved search filters', () => {
  it('sends the gallery filters under the saved-search keys, ranges only when set', () => {
    const f = { ...defaultFilters(), tags: 'cat', favorites: true, directory: 3, library: 'L', filename: 'x', timeframe: 'week' }
    expect(searchFilters(f, 'video')).toEqual({
      media_type: 'video',
      tags: 'cat',
      rating: 'pg,pg13,r,x,xxx',
      sort: 'newest',
      favorites_only: true,
      directory_id: 3,
      library_id: 'L',
      min_age: null,
      max_age: null,
      timeframe: 'week',
      filename: 'x',
      orientation: null,
      watched_status: null,
    })
    const ranged = { ...f, resolution: { width: 1920, height: 1080 }, duration: { min: 60, max: 300 } }
    expect(searchFilters(ranged, 'video')).toMatchObject({ resolution: { width: 1920, height: 1080 }, duration: { min: 60, max: 300 } })
  })

  it('lists the searches of one media type, image when a search does not say', () => {
    const answer = {
      searches: [search('a', 'img', { media_type: 'image' }), search('b', 'vid', { media_type: 'video' }), search('c', 'old', null), 'junk'],
    }
    expect(searchesFor(answer, 'image').map((s) => s.id)).toEqual(['a', 'c'])
    expect(searchesFor(answer, 'video').map((s) => s.id)).toEqual(['b'])
    expect(searchesFor({ searches: { not: 'a list' } }, 'image')).toEqual([])
  })

  it('restores every rating and "newest" when the search has none', () => {
    const f = filtersFromSearch({ tags: 'dog', favorites_only: true, directory_id: 4, watched_status: 'watched' }, 'image')
    expect(f.rating).toBe('pg,pg13,r,x,xxx')
    expect(f.sort).toBe('newest')
    expect(f.tags).toBe('dog')
    expect(f.favorites).toBe(true)
    expect(f.directory).toBe(4)
    expect(f.watched).toBeNull()
    expect(filtersFromSearch({ rating: 'pg', sort: 'oldest', watched_status: 'watched' }, 'video')).toMatchObject({
      rating: 'pg',
      sort: 'oldest',
      watched: 'watched',
    })
  })
})

describe('the gallery sidebar', () => {
  beforeEach(() => {
    setUpGalleryPage()
    localStorage.setItem('filtersExpanded', 'true')
  })
  afterEach(() => vi.restoreAllMocks())

  it('lists, restores, saves and deletes the searches of its media type', async () => {
    const lib = serveLibrary([makeItem(1)])
    const stored = [search('aaaaaaaaaaaa', 'Cats', { media_type: 'image', tags: 'cat', sort: 'oldest' }), search('bbbbbbbbbbbb', 'Clips', { media_type: 'video' })]
    const sent: unknown[] = []
    server.use(
      http.get('/api/settings/saved-searches', () => HttpResponse.json({ searches: stored })),
      http.post('/api/settings/saved-searches', async ({ request }) => {
        const body = (await request.json()) as { name: string; filters: unknown }
        sent.push(body)
        return HttpResponse.json({ search: search('cccccccccccc', body.name, body.filters) })
      }),
      http.delete('/api/settings/saved-searches/:id', ({ params }) => {
        sent.push({ deleted: params.id })
        return HttpResponse.json({ success: true })
      }),
    )
    renderGallery('/')
    await waitFor(() => expect(tileIds()).toEqual([1]))
    const list = await screen.findByLabelText('Saved searches')
    expect(within(list).queryByText('Clips')).toBeNull()

    fireEvent.click(within(list).getByText('Cats'))
    await waitFor(() => expect(location.search).toBe('?tags=cat&sort=oldest'))
    await waitFor(() => expect(lib.requests.at(-1)?.get('sort')).toBe('oldest'))

    fireEvent.click(screen.getByRole('button', { name: 'Save' }))
    const name = screen.getByPlaceholderText('Search name...')
    fireEvent.change(name, { target: { value: '  Old cats ' } })
    fireEvent.keyDown(name, { key: 'Enter' })
    await within(list).findByText('Old cats')
    expect(sent[0]).toEqual({ name: 'Old cats', filters: expect.objectContaining({ media_type: 'image', tags: 'cat', sort: 'oldest', favorites_only: false }) })

    fireEvent.click(within(list).getByLabelText('Delete saved search Cats'))
    await waitFor(() => expect(within(list).queryByText('Cats')).toBeNull())
    expect(sent[1]).toEqual({ deleted: 'aaaaaaaaaaaa' })
  })

  it('offers only PG and PG13 while locked and reloads page 1 and the tags when the lock changes', async () => {
    const lib = serveLibrary([makeItem(1), makeItem(2)])
    let tagReads = 0
    server.use(
      http.get('/api/settings/family-mode', () =>
        HttpResponse.json({ auto_lock_on_start: true, enabled: true, has_pin: true, is_locked: true }),
      ),
      http.get('/api/tags', () => {
        tagReads++
        return HttpResponse.json({ tags: [] })
      }),
    )
    renderGallery('/')
    await waitFor(() => expect(tileIds()).toEqual([1, 2]))
    await screen.findByTitle('Family mode is active — click to unlock')
    const ratings = () => within(screen.getByRole('group', { name: 'Ratings' })).getAllByRole('button').map((b) => b.textContent)
    await waitFor(() => expect(ratings()).toEqual(['PG', 'PG13']))
    expect(FakeEventSource.open()).toHaveLength(1)
    const requestsBefore = lib.requests.length
    const tagsBefore = tagReads

    lib.items = [makeItem(1), makeItem(2), makeItem(3)]
    act(() => FakeEventSource.open()[0]!.emit({ type: 'family_mode', data: { is_locked: false }, timestamp: 't' }))
    await waitFor(() => expect(tileIds()).toEqual([1, 2, 3]))
    expect(lib.requests.length).toBeGreaterThan(requestsBefore)
    expect(lib.requests.at(-1)?.get('page')).toBe('1')
    await waitFor(() => expect(tagReads).toBeGreaterThan(tagsBefore))
    await waitFor(() => expect(ratings()).toEqual(['PG', 'PG13', 'R', 'X', 'XXX']))
  })
})
