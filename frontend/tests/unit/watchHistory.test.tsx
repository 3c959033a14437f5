import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { __clientTesting } from '../../src/api/client'
import ContinueWatchingRow, { MISMATCH_ERROR } from '../../src/views/gallery/ContinueWatchingRow'
import type { MediaItem } from '../../src/views/gallery/galleryModel'
import VideoPlayer from '../../src/views/gallery/player/VideoPlayer'
import InterfaceSettings from '../../src/views/settings/InterfaceSettings'
import { installFakeMedia, loadMetadata, mediaFacts, playTo, restoreFakeMedia } from './fakeVideo'
import { makeItem, renderGallery, serveLibrary, setUpGalleryPage } from './galleryFixture'
import { server } from './msw'

// the machine is shared and loaded: waits get room before they give up
const WAIT = { timeout: 10_000 }

vi.mock('hls.js', async () => ({ default: (await import('./fakeVideo')).FakeHls }))

function video(id: number, extra: Partial<MediaItem> = {}): MediaItem {
  const q = 'directory_id=4&library_id=L'
  return {
    id,
    directory_id: 4,
    library_id: 'L',
    filename: `v${id}.mp4`,
    url: `/api/images/${id}/file?${q}`,
    thumbnail_url: `/api/images/${id}/thumbnail?${q}`,
    ...extra,
  }
}

interface Saves {
  saves: Array<{ url: string; body: Record<string, unknown> }>
  reads: string[]
}

/** Watch-history routes: `saved` answers the position read of an item. */
function serveHistory(saved: (id: string) => Record<string, unknown> | null = () => null): Saves {
  const seen: Saves = { saves: [], reads: [] }
  server.use(
    http.get('/api/images/:id/preview-frames', () => HttpResponse.json({ frames: [], generating: false })),
    http.get('/api/watch-history/:id', ({ params, request }) => {
      seen.reads.push(request.url)
      const entry = saved(String(params.id))
      return entry ? HttpResponse.json(entry) : HttpResponse.json({ detail: 'No watch history' }, { status: 404 })
    }),
    http.post('/api/watch-history/:id', async ({ request }) => {
      seen.saves.push({ url: request.url.replace(window.location.origin, ''), body: (await request.json()) as Record<string, unknown> })
      return HttpResponse.json({ success: true })
    }),
  )
  return seen
}

function renderPlayer(item: MediaItem) {
  render(<VideoPlayer item={item} src={item.url ?? ''} nativeSvpPlayback={false} />)
  return document.querySelector('video') as HTMLVideoElement
}

/** A user pause at `seconds`. */
async function pauseAt(media: HTMLVideoElement, seconds: number) {
  playTo(media, seconds)
  await act(async () => {
    await media.play()
    media.pause()
  })
}

/**
 * Waits in real time, without moving the fake clock (vi.waitFor would move it), until `probe` holds:
 * the prompt's 5 s then count from the moment it appeared.
 */
async function untilReal(probe: () => boolean, limitMs = 10_000) {
  const start = performance.now()
  while (!probe()) {
    if (performance.now() - start > limitMs) throw new Error('gave up waiting')
    await act(() => new Promise<void>((r) => setImmediate(r)))
  }
}

async function ticks(ms: number) {
  for (let i = 0; i < 10; i++) await act(() => vi.advanceTimersByTimeAsync(ms / 10))
}

beforeEach(() => {
  __clientTesting.reset(Date.now() - 20_000)
  installFakeMedia()
  vi.spyOn(console, 'log').mockImplementation(() => {})
})
afterEach(async () => {
  vi.useRealTimers()
  cleanup()
  await new Promise((r) => setTimeout(r, 30))
  vi.restoreAllMocks()
  restoreFakeMedia()
})

describe('position saves', () => {
  it('saves a pause at once, then every 10 s once moved 5 s, and nothing before the duration is known', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] })
    const seen = serveHistory()
    const media = renderPlayer(video(7))
    await pauseAt(media, 12)
    await ticks(10_000)
    expect(seen.saves).toEqual([])

    loadMetadata(media, 60)
    await pauseAt(media, 3)
    await vi.waitFor(() => expect(seen.saves).toHaveLength(1), WAIT)
    expect(seen.saves[0]).toEqual({
      url: '/api/watch-history/7?directory_id=4&library_id=L',
      body: { position: 3, duration: 60, directory_id: 4, library_id: 'L' },
    })
    act(() => playTo(media, 7))
    await ticks(10_000)
    expect(seen.saves).toHaveLength(1)
    act(() => playTo(media, 8))
    await ticks(10_000)
    await vi.waitFor(() => expect(seen.saves.map((s) => s.body.position)).toEqual([3, 8]), WAIT)
  })

  it('saves where the clip stood when the player closes or moves to another item', async () => {
    const seen = serveHistory()
    const view = render(<VideoPlayer item={video(7)} src="" nativeSvpPlayback={false} />)
    const media = document.querySelector('video') as HTMLVideoElement
    loadMetadata(media, 90)
    // a seek to the middle and a few seconds of play: no pause, no 10 s tick yet
    act(() => playTo(media, 51))
    view.rerender(<VideoPlayer item={video(8)} src="" nativeSvpPlayback={false} />)
    await vi.waitFor(() => expect(seen.saves.map((s) => [s.url, s.body.position])).toEqual([['/api/watch-history/7?directory_id=4&library_id=L', 51]]), WAIT)
    loadMetadata(media, 90)
    act(() => playTo(media, 20))
    view.unmount()
    await vi.waitFor(() => expect(seen.saves).toHaveLength(2), WAIT)
    expect(seen.saves[1]).toEqual({
      url: '/api/watch-history/8?directory_id=4&library_id=L',
      body: { position: 20, duration: 90, directory_id: 4, library_id: 'L' },
    })
  })

  it('neither reads nor saves positions for a local file opened directly', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] })
    const seen = serveHistory(() => ({ playback_position: 42 }))
    const media = renderPlayer({ ...video(7), id: undefined as unknown as number, file_path: '/home/u/clip.mp4' })
    expect(media.getAttribute('src')).toBe('/api/images/7/file?directory_id=4&library_id=L')
    loadMetadata(media, 60)
    await pauseAt(media, 30)
    await ticks(20_000)
    expect(seen).toEqual({ saves: [], reads: [] })
    expect(screen.queryByRole('button', { name: 'Quality' })).toBeNull()
  })
})

describe('resume prompt', () => {
  it('offers a saved 42 s for 5 s and resumes there once the player is ready', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] })
    serveHistory(() => ({ playback_position: 42, duration: 100, completed: false }))
    const media = renderPlayer(video(7))
    await untilReal(() => document.querySelector('.resume-toast') !== null)
    const prompt = document.querySelector('.resume-toast') as HTMLElement
    expect(prompt.textContent).toContain('Resume from 0:42?')
    expect(prompt.hasAttribute('data-curation-gesture-block')).toBe(true)
    const resume = within(prompt).getByRole('button', { name: 'Resume' }) as HTMLButtonElement
    expect(resume.disabled).toBe(true)
    loadMetadata(media, 100)
    await ticks(4_000)
    fireEvent.click(within(prompt).getByRole('button', { name: 'Resume' }))
    expect(mediaFacts(media).currentTime).toBe(42)
    expect(document.querySelector('.resume-toast')).toBeNull()
  })

  it('hides the prompt after 5 s, and shows none for 8 s or a finished video', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] })
    const seen = serveHistory((id) =>
      id === '7' ? { playback_position: 42 } : id === '8' ? { playback_position: 8 } : { position: 50, completed: true },
    )
    const view = render(<VideoPlayer item={video(7)} src="" nativeSvpPlayback={false} />)
    await untilReal(() => document.querySelector('.resume-toast') !== null)
    await ticks(4_900)
    expect(document.querySelector('.resume-toast')).not.toBeNull()
    await ticks(200)
    expect(document.querySelector('.resume-toast')).toBeNull()
    for (const id of [8, 9]) {
      view.rerender(<VideoPlayer item={video(id)} src="" nativeSvpPlayback={false} />)
      await vi.waitFor(() => expect(seen.reads.some((u) => u.includes(`/watch-history/${id}?`))).toBe(true), WAIT)
      await ticks(100)
      expect(document.querySelector('.resume-toast')).toBeNull()
    }
  })
})

describe('continue-watching row', () => {
  function entry(id: number, extra: Record<string, unknown> = {}) {
    return {
      image_id: id,
      library_id: 'L',
      directory_id: 4,
      playback_position: 3725,
      duration: 7200,
      progress: 0.456,
      completed: false,
      last_watched: '2026-12-01 10:00:00',
      ...extra,
    }
  }
  function detail(id: number, extra: Record<string, unknown> = {}) {
    return { ...video(id), original_filename: `Film ${id}.mp4`, ...extra }
  }

  it('shows the entries whose items still match, with progress and times; dismisses one and clears all', async () => {
    const deletes: string[] = []
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    server.use(
      http.get('/api/watch-history/continue-watching', () =>
        HttpResponse.json({ items: [entry(1), entry(2), entry(3), entry(4, { progress: 0.1, playback_position: 247, duration: 2470 })] }),
      ),
      http.get('/api/images/:id', ({ params }) => {
        const id = Number(params.id)
        if (id === 2) return HttpResponse.json({ detail: 'Image not found' }, { status: 404 })
        return HttpResponse.json(detail(id, id === 3 ? { directory_id: 5 } : {}))
      }),
      http.delete('/api/watch-history/:id', ({ request }) => {
        deletes.push(request.url.replace(window.location.origin, ''))
        return HttpResponse.json({ success: true })
      }),
      http.delete('/api/watch-history', () => {
        deletes.push('all')
        return HttpResponse.json({ success: true })
      }),
    )
    const opened: MediaItem[] = []
    render(<ContinueWatchingRow onImageClick={(e) => opened.push(e)} />)
    expect(await screen.findByRole('heading', { name: 'Continue Watching (2)' })).toBeTruthy()
    const cards = () => [...document.querySelectorAll<HTMLElement>('.continue-watching-card')]
    expect(cards().map((c) => c.querySelector('.continue-watching-name')!.textContent)).toEqual(['Film 1.mp4', 'Film 4.mp4'])
    expect(cards()[0]!.querySelector<HTMLElement>('.continue-watching-progress-bar')!.style.width).toBe('46%')
    expect(cards().map((c) => c.querySelector('.continue-watching-time')!.textContent)).toEqual(['1:02:05 / 2:00:00', '4:07 / 41:10'])
    // the missing item is dropped silently, the mismatching one with a console line
    expect(errors).toHaveBeenCalledTimes(1)
    expect(errors.mock.calls[0]![0]).toBe('Failed to hydrate Continue Watching item:')
    expect((errors.mock.calls[0]![1] as Error).message).toBe(MISMATCH_ERROR)

    fireEvent.click(within(cards()[0]!).getByTitle('Dismiss'))
    await waitFor(() => expect(cards()).toHaveLength(1))
    expect(deletes).toEqual(['/api/watch-history/1?directory_id=4&library_id=L'])
    expect(opened).toEqual([])
    expect(screen.getByRole('heading', { name: 'Continue Watching (1)' })).toBeTruthy()

    fireEvent.click(cards()[0]!)
    expect(opened.map((e) => [e.id, e.playback_position])).toEqual([[4, 247]])

    fireEvent.click(screen.getByRole('button', { name: 'Clear All' }))
    await waitFor(() => expect(document.querySelector('.continue-watching')).toBeNull())
    expect(deletes).toEqual(['/api/watch-history/1?directory_id=4&library_id=L', 'all'])
  })

  it('draws nothing when the list cannot be read', async () => {
    let asked = false
    server.use(
      http.get('/api/watch-history/continue-watching', () => {
        asked = true
        return HttpResponse.json({ detail: 'boom' }, { status: 500 })
      }),
    )
    const { container } = render(<ContinueWatchingRow onImageClick={() => {}} />)
    await waitFor(() => expect(asked).toBe(true))
    await new Promise((r) => setTimeout(r, 30))
    expect(container.innerHTML).toBe('')
  })

  it('is placed in the video gallery only while the Interface setting is on, and opens its entry in the lightbox', async () => {
    setUpGalleryPage()
    const clips = [1, 2].map((id) => ({ ...makeItem(id), filename: `clip-${id}.mp4` }))
    serveLibrary(clips)
    let listed = 0
    server.use(
      http.get('/api/watch-history/continue-watching', () => {
        listed++
        return HttpResponse.json({ items: [{ ...entry(9), library_id: 'L', directory_id: 1 }] })
      }),
      http.get('/api/images/9', () => HttpResponse.json({ ...makeItem(9), filename: 'far.mp4', original_filename: 'Far Away.mp4' })),
      http.get('/api/images/:id/preview-frames', () => HttpResponse.json({ frames: [], generating: false })),
      http.get('/api/watch-history/9', () => HttpResponse.json({ playback_position: 3725, completed: false })),
      http.post('/api/settings/audio-gain', () => HttpResponse.json({ gain_db: null })),
    )
    localStorage.setItem('tessara_continueWatching', 'false')
    const view = renderGallery('/', 'video')
    await waitFor(() => expect(document.querySelectorAll('[data-image-id]').length).toBe(2))
    expect(listed).toBe(0)

    render(<InterfaceSettings />)
    const box = screen.getByRole('checkbox', { name: 'Show "Continue Watching" panel' }) as HTMLInputElement
    expect(box.checked).toBe(false)
    fireEvent.click(box)
    expect(localStorage.getItem('tessara_continueWatching')).toBe('true')
    fireEvent.click(await screen.findByText('Far Away.mp4'))
    const lightbox = await screen.findByRole('dialog', { name: 'Far Away.mp4' })
    expect(await within(lightbox).findByText('Resume from 62:05?')).toBeTruthy()
    view.unmount()
  })
})
