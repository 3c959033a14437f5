import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { MemoryRouter, Route, Routes, useNavigate } from 'react-router'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { __clientTesting } from '../../src/api/client'
import MusicPlayerProvider, { useMusicPlayer, type MusicPlayerValue } from '../../src/music/MusicPlayerProvider'
import type { MusicTrack } from '../../src/music/playerRules'
import MusicLibraryView from '../../src/views/MusicLibraryView'
import { FakeEventSource, FakeIntersectionObserver } from './fakeBrowser'
import { server } from './msw'

const song = (id: number, extra: Partial<MusicTrack> = {}): MusicTrack => ({
  id,
  title: `Song ${id}`,
  artist: `Artist ${id % 3}`,
  album: `Album ${id % 5}`,
  album_id: id % 5,
  library_id: 'L',
  is_favorite: false,
  stream_url: `/api/music/tracks/${id}/file?library_id=L`,
  ...extra,
})
const SONGS = Array.from({ length: 130 }, (_, i) => song(i + 1))

let go: (to: string) => void = () => {}
let player: MusicPlayerValue
function Probe() {
  go = useNavigate()
  player = useMusicPlayer()
  return null
}

function renderMusic() {
  return render(
    <MemoryRouter initialEntries={['/music']}>
      <MusicPlayerProvider>
        <Routes>
          <Route path="/music" element={<MusicLibraryView />} />
          <Route path="/elsewhere" element={<p>elsewhere</p>} />
        </Routes>
        <Probe />
      </MusicPlayerProvider>
    </MemoryRouter>,
  )
}

/** The sentinel comes near the visible area, once the list has started watching it. */
async function nearSentinel(): Promise<FakeIntersectionObserver> {
  const observer = await waitFor(() => {
    const latest = FakeIntersectionObserver.latest()
    if (!latest) throw new Error('the sentinel is not watched yet')
    return latest
  })
  act(() => observer.fire(true))
  return observer
}

const main = () => within(document.querySelector('main') as HTMLElement)
const scroller = () => screen.getByTestId('music-scroll')
let trackPages: number[]
let requests: URL[]

function pagedTracks(list: MusicTrack[]) {
  return http.get('/api/music/tracks', ({ request }) => {
    const url = new URL(request.url)
    requests.push(url)
    const page = Number(url.searchParams.get('page'))
    const perPage = Number(url.searchParams.get('per_page'))
    trackPages.push(page)
    return HttpResponse.json({ page, per_page: perPage, total: list.length, tracks: list.slice((page - 1) * perPage, page * perPage) })
  })
}

beforeEach(() => {
  __clientTesting.reset(Date.now() - 20_000)
  FakeIntersectionObserver.install()
  trackPages = []
  requests = []
  vi.spyOn(console, 'error').mockImplementation(() => {})
  server.use(
    http.get('/api/libraries', () => HttpResponse.json({ detail: 'Not Found' }, { status: 404 })),
    http.get('/api/music/facets', () => HttpResponse.json({ artists: ['Artist 1'], albums: [], genres: ['Rock'], years: [2001], folders: [{ id: 4, name: 'Tunes' }] })),
    http.get('/api/music/collections', () => HttpResponse.json({ collections: [] })),
    http.get('/api/music/albums', ({ request }) => {
      requests.push(new URL(request.url))
      return HttpResponse.json({
        page: 1,
        per_page: 60,
        total: 2,
        albums: [
          { id: 1, title: 'First', display_title: 'First', artist: 'A', library_id: 'L', artwork_url: '/api/music/tracks/11/artwork?library_id=L', track_count: 2 },
          { id: 2, title: 'untagged:x', display_title: 'Loose', artist: 'B', library_id: 'L', artwork_url: null, track_count: 1 },
        ],
      })
    }),
    pagedTracks(SONGS),
  )
})

describe('browsing', () => {
  it('shows albums with covers, keeps one library when the list fails, and switches to songs', async () => {
    renderMusic()
    expect(await main().findByText('First')).toBeTruthy()
    expect(main().getByText('Loose')).toBeTruthy()
    const cover = document.querySelector('.music-card img') as HTMLImageElement
    expect(cover.getAttribute('src')).toBe('/api/music/tracks/11/artwork?library_id=L')
    expect(main().getByText('2 albums')).toBeTruthy()
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('[Music] Could not read the library list:', expect.anything()))
    expect(main().queryByText('Library')).toBeNull()
    expect(requests[0]?.searchParams.get('per_page')).toBe('60')
    fireEvent.click(main().getByRole('tab', { name: 'Songs' }))
    expect(await main().findByText('Song 1')).toBeTruthy()
    expect(main().getByText('130 songs')).toBeTruthy()
  })

  it('counts one album and one song in the singular', async () => {
    server.use(
      http.get('/api/music/albums', () =>
        HttpResponse.json({ page: 1, per_page: 60, total: 1, albums: [{ id: 1, title: 'Only', display_title: 'Only', artist: 'A', library_id: 'L', track_count: 1 }] }),
      ),
      pagedTracks([song(1)]),
    )
    renderMusic()
    expect(await main().findByText('1 album')).toBeTruthy()
    fireEvent.click(main().getByRole('tab', { name: 'Songs' }))
    expect(await main().findByText('1 song')).toBeTruthy()
  })

  it('offers the Library filter with two libraries and reads the chosen one', async () => {
    server.use(http.get('/api/libraries', () => HttpResponse.json({ libraries: [{ uuid: 'P', name: 'Main', is_primary: true }, { uuid: 'U2', name: 'Disk' }] })))
    renderMusic()
    const select = (await main().findByLabelText('Library')) as HTMLSelectElement
    expect([...select.options].map((o) => [o.value, o.text])).toEqual([
      ['', 'Primary library'],
      ['P', 'Main'],
      ['U2', 'Disk'],
    ])
    fireEvent.change(select, { target: { value: 'U2' } })
    await waitFor(() => expect(requests.at(-1)?.searchParams.get('library_id')).toBe('U2'))
  })

  it('reads pages of 60 as the sentinel nears, then restores pages and offset on return', async () => {
    sessionStorage.setItem('bhz_music_browse', JSON.stringify({ mode: 'songs', byMode: { albums: {}, songs: {} } }))
    renderMusic()
    await main().findByText('Song 60')
    expect((await nearSentinel()).options.rootMargin).toBe('0px 0px 600px 0px')
    await main().findByText('Song 120')
    await nearSentinel()
    await main().findByText('Song 130')
    expect(trackPages).toEqual([1, 2, 3])
    expect(document.querySelectorAll('.music-card')).toHaveLength(130)
    expect(FakeIntersectionObserver.latest()).toBeUndefined()

    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    scroller().scrollTop = 900
    fireEvent.scroll(scroller())
    act(() => vi.advanceTimersByTime(249))
    expect(JSON.parse(sessionStorage.getItem('bhz_music_browse') ?? '{}').byMode.songs.scroll).toBe(0)
    act(() => vi.advanceTimersByTime(1))
    vi.useRealTimers()
    expect(JSON.parse(sessionStorage.getItem('bhz_music_browse') ?? '{}').byMode.songs).toMatchObject({ scroll: 900, page: 3 })

    act(() => go('/elsewhere'))
    await screen.findByText('elsewhere')
    trackPages = []
    act(() => go('/music'))
    await main().findByText('Song 130')
    expect([...trackPages].sort()).toEqual([1, 2, 3])
    await waitFor(() => expect(scroller().scrollTop).toBe(900))
    // 130 cards drawn four times: slow on a loaded machine
  }, 60_000)

  it('a filter change reads page 1 again; a search matching nothing shows the empty state', async () => {
    renderMusic()
    fireEvent.click(main().getByRole('tab', { name: 'Songs' }))
    await main().findByText('Song 1')
    server.use(pagedTracks([]))
    fireEvent.change(main().getByLabelText('Search music'), { target: { value: 'zzz' } })
    expect(await main().findByText('No songs found')).toBeTruthy()
    expect(main().getByText('Try another search or add a music folder in Directories.')).toBeTruthy()
    expect(requests.at(-1)?.searchParams.get('q')).toBe('zzz')
    expect(requests.at(-1)?.searchParams.get('page')).toBe('1')
  })

  it('a failed read shows the answer detail and Retry reads again', async () => {
    server.use(http.get('/api/music/albums', () => HttpResponse.json({ detail: "Library 'x' not found or not mounted" }, { status: 404 })))
    renderMusic()
    expect(await main().findByText("Library 'x' not found or not mounted")).toBeTruthy()
    server.use(http.get('/api/music/albums', () => HttpResponse.json({ detail: 'nope' }, { status: 500, statusText: 'x' })))
    fireEvent.click(main().getByRole('button', { name: 'Retry' }))
    expect(await main().findByText('nope')).toBeTruthy()
    // an answer without a reason: its status, and no promise of a reload that only a lost
    // connection coming back would bring
    server.use(http.get('/api/music/albums', () => HttpResponse.text('', { status: 500 })))
    fireEvent.click(main().getByRole('button', { name: 'Retry' }))
    expect(await main().findByText(/^The server answered 500/)).toBeTruthy()
    expect(main().getByRole('alert').textContent).not.toContain('It loads again by itself')
  })

  it('a failed read shows no count and loads again by itself when an event stream reconnects', async () => {
    FakeEventSource.install()
    let down = true
    server.use(http.get('/api/music/albums', () => (down ? HttpResponse.error() : undefined)))
    renderMusic()
    expect((await main().findByRole('alert')).textContent).toContain('Could not load the albums')
    expect(main().queryByText('No albums found')).toBeNull()
    const count = () => document.querySelector('.music-count')?.textContent ?? null
    expect(count()).toBeNull()
    down = false
    const [stream] = FakeEventSource.open()
    act(() => stream!.dropAndReconnect())
    expect(await main().findByText('First')).toBeTruthy()
    expect(main().queryByRole('alert')).toBeNull()
    expect(count()).toMatch(/^\d+ albums?$/)
  })
})

describe('cards', () => {
  it('the heart changes the favourite and the card', async () => {
    let sent: unknown = null
    server.use(
      http.patch('/api/music/tracks/:id/favorite', async ({ request, params }) => {
        sent = { id: params.id, body: await request.json(), library: new URL(request.url).searchParams.get('library_id') }
        return HttpResponse.json({ id: Number(params.id), is_favorite: true })
      }),
    )
    sessionStorage.setItem('bhz_music_browse', JSON.stringify({ mode: 'songs', byMode: { albums: {}, songs: {} } }))
    renderMusic()
    await main().findByText('Song 1')
    const card = document.querySelector('[data-key="track:L:1"]') as HTMLElement
    fireEvent.click(within(card).getByRole('button', { name: 'Add to favorites' }))
    await waitFor(() => expect(within(card).getByRole('button', { name: 'Remove from favorites' })).toBeTruthy())
    expect(sent).toEqual({ id: '1', body: { is_favorite: true }, library: 'L' })
  })

  it('the play button starts the album without the dialog, then pauses it; an empty album warns', async () => {
    server.use(
      http.get('/api/music/albums/:id', ({ params }) =>
        params.id === '1'
          ? HttpResponse.json({ album: { id: 1, title: 'First', library_id: 'L' }, tracks: [song(12, { track_number: 2 }), song(11, { track_number: 1 })] })
          : HttpResponse.json({ album: { id: 2, title: 'x', library_id: 'L' }, tracks: [] }),
      ),
      http.get('/api/music/tracks/:id/related', () => HttpResponse.json({ seed_track_id: 11, reason: null, tracks: [] })),
    )
    vi.spyOn(HTMLMediaElement.prototype, 'play').mockResolvedValue(undefined)
    vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {})
    renderMusic()
    await main().findByText('First')
    fireEvent.click(main().getByRole('button', { name: 'Play First' }))
    await waitFor(() => expect(player.session?.current.id).toBe(11))
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(document.querySelector('.mini-player-sidebar')?.textContent).toContain('Song 11')
    fireEvent.click(await main().findByRole('button', { name: 'Pause First' }))
    expect(player.playing).toBe(false)
    fireEvent.click(main().getByRole('button', { name: 'Play Loose' }))
    await waitFor(() => expect(player.session?.album?.id).toBe(1))
  })
})

describe('collections', () => {
  const detail = {
    collection: { id: 7, name: 'Road', item_count: 3, library_id: 'L' },
    albums: [{ id: 3, title: 'Third', display_title: 'Third', artist: 'C', library_id: 'L' }],
    tracks: [song(50, { album: 'Fifth', album_id: 5 }), song(51, { album: 'Unknown Album', album_id: 6, title: 'Loner' })],
  }

  beforeEach(() => {
    server.use(
      http.get('/api/music/collections', () => HttpResponse.json({ collections: [detail.collection] })),
      http.get('/api/music/collections/:id', () => HttpResponse.json(detail)),
      http.get('/api/music/albums/:id', ({ params }) =>
        HttpResponse.json({ album: detail.albums[0], tracks: params.id === '3' ? [song(30, { album: 'Third', album_id: 3 }), song(31, { album: 'Third', album_id: 3 })] : [] }),
      ),
    )
  })

  it('albums mode shows member albums, derived albums and standalone tracks', async () => {
    renderMusic()
    fireEvent.click(await screen.findByRole('button', { name: /Road/ }))
    await main().findByText('Third')
    const keys = [...document.querySelectorAll('.music-card')].map((c) => c.getAttribute('data-key'))
    expect(keys).toEqual(['album:L:3', 'album:L:5', 'track:L:51'])
    expect(within(document.querySelector('[data-key="album:L:5"]') as HTMLElement).getByText('Contains a collection song')).toBeTruthy()
    expect(within(document.querySelector('[data-key="album:L:3"]') as HTMLElement).getByRole('button', { name: 'Remove' })).toBeTruthy()
    expect(main().getByText('3 albums')).toBeTruthy()
    fireEvent.change(main().getByLabelText('Search music'), { target: { value: 'loner' } })
    await waitFor(() => expect(document.querySelectorAll('.music-card')).toHaveLength(1))
    expect(main().getByText('1 album')).toBeTruthy()
  })

  it('songs mode adds the tracks of member albums; Remove takes a member out', async () => {
    let removed: unknown = null
    server.use(
      http.delete('/api/music/collections/:id/items', async ({ request }) => {
        removed = await request.json()
        return HttpResponse.json({ collection: detail.collection })
      }),
    )
    renderMusic()
    fireEvent.click(main().getByRole('tab', { name: 'Songs' }))
    fireEvent.click(await screen.findByRole('button', { name: /Road/ }))
    await main().findByText('Song 30')
    const keys = [...document.querySelectorAll('.music-card')].map((c) => c.getAttribute('data-key'))
    expect(keys).toEqual(['track:L:50', 'track:L:51', 'track:L:30', 'track:L:31'])
    expect(within(document.querySelector('[data-key="track:L:30"]') as HTMLElement).getByText('From album')).toBeTruthy()
    fireEvent.click(within(document.querySelector('[data-key="track:L:50"]') as HTMLElement).getByRole('button', { name: 'Remove' }))
    await waitFor(() => expect(removed).toEqual({ item_type: 'track', item_id: 50 }))
  })

  it('a new collection is created trimmed and added to the sidebar; cards add to it', async () => {
    let created: unknown = null
    let added: unknown = null
    server.use(
      http.post('/api/music/collections', async ({ request }) => {
        created = await request.json()
        return HttpResponse.json({ collection: { id: 9, name: 'Night', item_count: 0, library_id: 'L' } })
      }),
      http.post('/api/music/collections/:id/items', async ({ request, params }) => {
        added = { id: params.id, body: await request.json() }
        return HttpResponse.json({ collection: { id: 9, name: 'Night', item_count: 1 } })
      }),
    )
    renderMusic()
    await main().findByText('First')
    fireEvent.change(screen.getByPlaceholderText('Name'), { target: { value: '  Night  ' } })
    fireEvent.click(screen.getByRole('button', { name: 'Create' }))
    expect(await screen.findByRole('button', { name: /Night/ })).toBeTruthy()
    expect(created).toEqual({ name: 'Night' })
    const card = document.querySelector('[data-key="album:L:1"]') as HTMLElement
    fireEvent.change(within(card).getByLabelText('Add to collection'), { target: { value: '9' } })
    await waitFor(() => expect(added).toEqual({ id: '9', body: { item_type: 'album', item_id: 1 } }))
  })
})
