import { act, render, screen, waitFor } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { MemoryRouter, Route, Routes } from 'react-router'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { __clientTesting } from '../../src/api/client'
import { toast } from '../../src/lib/toast'
import WatchPage from '../../src/views/WatchPage'
import { FakeEventSource } from './fakeBrowser'
import { controlVideo, FakeHls } from './fakeMedia'
import { server } from './msw'

vi.mock('hls.js', async () => ({ default: (await import('./fakeMedia')).FakeHls }))

const TOKEN = '6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b'
const INFO = {
  token: TOKEN,
  image: { id: 7, filename: 'abc123.mp4', original_filename: 'Holiday Clip.mp4' },
  playback_state: { is_playing: false, current_time: 0 },
}

function serveInfo(answer: () => Response) {
  const calls: string[] = []
  server.use(
    http.get('/api/share/:token/info', ({ params }) => {
      calls.push(String(params.token))
      return answer()
    }),
  )
  return calls
}

async function openWatchPage() {
  render(
    <MemoryRouter initialEntries={[`/watch/${TOKEN}`]}>
      <Routes>
        <Route path="/watch/:token" element={<WatchPage />} />
      </Routes>
    </MemoryRouter>,
  )
  await screen.findByText('Holiday Clip.mp4')
  const element = document.querySelector('video.watch-video') as HTMLVideoElement
  return element
}

const sync = (is_playing: boolean, current_time: number) => ({
  type: 'playback_sync',
  data: { is_playing, current_time },
  timestamp: '2026-01-01T00:00:00+00:00',
})

beforeEach(() => {
  // Past the page's quiet start, so a failed request would raise its toast.
  __clientTesting.reset(Date.now() - 60_000)
  FakeEventSource.install()
  FakeHls.reset()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => vi.useRealTimers())

describe('the watch page', () => {
  it('shows the item and plays a playlist of the stored file directly, without loading it into hls.js', async () => {
    serveInfo(() => HttpResponse.json(INFO))
    render(
      <MemoryRouter initialEntries={[`/watch/${TOKEN}`]}>
        <Routes>
          <Route path="/watch/:token" element={<WatchPage />} />
        </Routes>
      </MemoryRouter>,
    )
    expect(screen.getByText('Connecting...').className).toContain('watch-loading')
    expect((await screen.findByText('Holiday Clip.mp4')).className).toBe('watch-title')
    expect(screen.getByText('Synced').className).toBe('watch-badge synced')
    const video = document.querySelector('video.watch-video') as HTMLVideoElement
    expect(video.controls && video.autoplay && video.playsInline).toBe(true)

    await waitFor(() => expect(FakeHls.instances).toHaveLength(1))
    const hls = FakeHls.instances[0]!
    expect(hls.config).toMatchObject({ enableWorker: true, lowLatencyMode: true, autoStartLoad: false })
    expect(hls.source).toBe(`/api/share/${TOKEN}/hls/playlist.m3u8`)
    // no element until the playlist is known: without one hls.js loads no segment
    expect(hls.media).toBeNull()
    expect(FakeEventSource.open().map((s) => s.url)).toEqual([`/api/share/${TOKEN}/events`])

    controlVideo(video)
    act(() => hls.levelLoaded([`http://localhost:3000/api/share/${TOKEN}/hls/media`]))
    expect(hls.startLoad).not.toHaveBeenCalled()
    expect(hls.media).toBeNull()
    expect(hls.destroyed).toBe(true)
    expect(new URL(video.src).pathname).toBe(`/api/share/${TOKEN}/hls/media`)
  })

  it('plays other playlists through hls.js: reloads on a network error, plays the file on a media error', async () => {
    serveInfo(() => HttpResponse.json(INFO))
    const video = controlVideo(await openWatchPage()).element
    await waitFor(() => expect(FakeHls.instances).toHaveLength(1))
    const hls = FakeHls.instances[0]!
    act(() => hls.levelLoaded([`/api/share/${TOKEN}/hls/seg0.ts`, `/api/share/${TOKEN}/hls/seg1.ts`]))
    expect(hls.media).toBe(video)
    expect(hls.startLoad).toHaveBeenCalledTimes(1)
    act(() => hls.fail(FakeHls.ErrorTypes.NETWORK_ERROR))
    expect(hls.startLoad).toHaveBeenCalledTimes(2)
    act(() => hls.fail(FakeHls.ErrorTypes.MEDIA_ERROR, false))
    expect(hls.destroyed).toBe(false)
    expect(video.getAttribute('src')).toBeNull()
    act(() => hls.fail(FakeHls.ErrorTypes.MEDIA_ERROR))
    expect(hls.destroyed).toBe(true)
    expect(new URL(video.src).pathname).toBe(`/api/share/${TOKEN}/hls/media`)
    expect(console.error).toHaveBeenCalledWith('[Watch] HLS fatal error:', expect.objectContaining({ type: 'mediaError' }))
  })

  it('shows an unknown session as unavailable, subscribes to nothing and raises no toast', async () => {
    const toasts = vi.spyOn(toast, 'error')
    serveInfo(() => HttpResponse.json({ detail: `Share session '${TOKEN}' not found` }, { status: 404 }))
    render(
      <MemoryRouter initialEntries={[`/watch/${TOKEN}`]}>
        <Routes>
          <Route path="/watch/:token" element={<WatchPage />} />
        </Routes>
      </MemoryRouter>,
    )
    const heading = await screen.findByText('Session Unavailable')
    expect(heading.closest('.watch-page.watch-error')).not.toBeNull()
    expect(screen.getByText('Session not found or expired')).toBeTruthy()
    expect(FakeEventSource.instances).toHaveLength(0)
    expect(FakeHls.instances).toHaveLength(0)
    expect(toasts).not.toHaveBeenCalled()
  })

  it('follows the host: drift over 2 s seeks, a seek holds events off for 500 ms, play and pause follow', async () => {
    serveInfo(() => HttpResponse.json(INFO))
    const element = await openWatchPage()
    const video = controlVideo(element, { paused: true, time: 0 })
    const source = FakeEventSource.open()[0]!
    vi.useFakeTimers()

    // The greeting carries the host's state; a paused host at 0 leaves a paused watcher alone.
    act(() => source.emit({ type: 'connected', data: { is_playing: false, current_time: 0 }, timestamp: 't' }))
    expect(video.seeks).toEqual([])
    expect(video.play).not.toHaveBeenCalled()

    act(() => source.emit(sync(true, 30)))
    expect(video.seeks).toEqual([30])
    expect(video.play).toHaveBeenCalledTimes(1)

    // Inside the guard: neither the pause nor the position is acted on.
    act(() => source.emit(sync(false, 80)))
    act(() => vi.advanceTimersByTime(499))
    act(() => source.emit(sync(false, 80)))
    expect(video.seeks).toEqual([30])
    expect(video.pause).not.toHaveBeenCalled()

    act(() => vi.advanceTimersByTime(1))
    const cases: Array<[number, number[]]> = [
      [31.9, [30]], // 1.9 s off: left alone
      [28, [30]], // exactly 2 s off: left alone
      [32.5, [30, 32.5]], // 2.5 s off: seeks
    ]
    for (const [position, seeks] of cases) {
      act(() => source.emit(sync(true, position)))
      expect(video.seeks).toEqual(seeks)
    }
    act(() => vi.advanceTimersByTime(500))
    expect(video.play).toHaveBeenCalledTimes(1) // already playing: not started again
    act(() => source.emit(sync(false, 32.5)))
    expect(video.pause).toHaveBeenCalledTimes(1)
    // Events of other types and a stream message without a state change nothing.
    act(() => source.emit({ type: 'sync', playing: true, position: 100 }))
    expect(video.seeks).toEqual([30, 32.5])
    expect(video.play).toHaveBeenCalledTimes(1)
  })

  it('marks the host gone when the stream ends with the session, and not on a dropped connection', async () => {
    let status = 200
    const calls = serveInfo(() =>
      status === 200 ? HttpResponse.json(INFO) : HttpResponse.json({ detail: 'not found' }, { status }),
    )
    await openWatchPage()
    const source = FakeEventSource.open()[0]!

    // The session still answers: the browser's own reconnection carries on.
    act(() => source.onerror?.(new Event('error')))
    await waitFor(() => expect(calls).toHaveLength(2))
    expect(screen.getByText('Synced')).toBeTruthy()
    expect(source.closed).toBe(false)

    status = 404
    act(() => source.onerror?.(new Event('error')))
    const badge = await screen.findByText('Host disconnected')
    expect(badge.className).toBe('watch-badge disconnected')
    expect(screen.queryByText('Synced')).toBeNull()
    // The stream is closed by the effect that follows the state change, after the badge renders.
    await waitFor(() => expect(source.closed).toBe(true))
    expect(FakeEventSource.open()).toHaveLength(0)
    expect(console.error).toHaveBeenCalledWith('[Share SSE] Connection error:', expect.anything())
  })
})
