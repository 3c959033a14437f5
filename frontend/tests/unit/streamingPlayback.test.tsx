import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { __clientTesting } from '../../src/api/client'
import type { MediaItem } from '../../src/views/gallery/galleryModel'
import { gainFactor, outputLevel } from '../../src/views/gallery/player/audioNormalization'
import { createPlaybackIntentTracker, makePlaybackIntent } from '../../src/views/gallery/player/playbackIntent'
import { clampToDuration, formatClock, formatMinutes } from '../../src/views/gallery/player/playerTime'
import { qualityOptionsFor } from '../../src/views/gallery/player/quality'
import { FRAME_SIZE_GRACE_MS } from '../../src/views/gallery/player/useStreamingPlayback'
import { planTranscodeSeek } from '../../src/views/gallery/player/seekWindow'
import VideoPlayer, { type PlayerHandle, type PlayerRoute } from '../../src/views/gallery/player/VideoPlayer'
import { FakeHls, installFakeMedia, loadMetadata, mediaFacts, PLAYLIST_404, playTo, restoreFakeMedia } from './fakeVideo'
import { server } from './msw'

// the machine is shared and loaded: waits get room before they give up
const WAIT = { timeout: 10_000 }

vi.mock('hls.js', async () => ({ default: (await import('./fakeVideo')).FakeHls }))

const STREAM = '/api/settings/transcode/stream/s1/playlist.m3u8'

function video(id: number, extra: Partial<MediaItem> = {}): MediaItem {
  const q = 'directory_id=4&library_id=L'
  return {
    id,
    directory_id: 4,
    library_id: 'L',
    filename: `v${id}.mp4`,
    file_path: `/media/v${id}.mp4`,
    url: `/api/images/${id}/file?${q}`,
    thumbnail_url: `/api/images/${id}/thumbnail?${q}`,
    ...extra,
  }
}

function renderPlayer(item: MediaItem) {
  const el = (next: MediaItem) => <VideoPlayer item={next} src={next.url ?? ''} nativeSvpPlayback={false} />
  const view = render(el(item))
  const media = document.querySelector('video') as HTMLVideoElement
  return { media, rerender: (next: MediaItem) => view.rerender(el(next)), unmount: view.unmount }
}

interface Calls {
  plays: Array<Record<string, unknown>>
  stops: number
  gains: string[]
}

/** The transcode and gain routes; `answer` gives each start's answer. */
function serveStreaming(answer: (body: Record<string, unknown>, n: number) => Response | Promise<Response> = () => started()): Calls {
  const calls: Calls = { plays: [], stops: 0, gains: [] }
  server.use(
    http.post('/api/settings/transcode/stop', () => {
      calls.stops++
      return HttpResponse.json({ success: true, message: 'All transcode streams stopped' })
    }),
    http.post('/api/settings/transcode/play', async ({ request }) => {
      const body = (await request.json()) as Record<string, unknown>
      calls.plays.push(body)
      return answer(body, calls.plays.length)
    }),
    http.post('/api/settings/audio-gain', async ({ request }) => {
      calls.gains.push(((await request.json()) as { file_path: string }).file_path)
      return HttpResponse.json({ gain_db: null })
    }),
  )
  return calls
}

function started(extra: Record<string, unknown> = {}) {
  return HttpResponse.json({
    success: true,
    stream_id: 's1',
    stream_url: STREAM,
    duration: 120,
    start_position: 0,
    source_resolution: { width: 1920, height: 1080 },
    message: 'Transcoding started',
    ...extra,
  })
}

function gate() {
  let release!: () => void
  const promise = new Promise<void>((resolve) => (release = resolve))
  return { promise, release }
}

const seekBar = () => screen.getByRole('slider', { name: 'Seek' }) as HTMLInputElement
const timeText = () => document.querySelector('.video-time')!.textContent

beforeEach(() => {
  __clientTesting.reset(Date.now() - 20_000)
  FakeHls.reset()
  installFakeMedia()
  vi.spyOn(console, 'log').mockImplementation(() => {})
  server.use(
    http.get('/api/images/:id/preview-frames', () => HttpResponse.json({ frames: [], generating: false })),
    http.get('/api/watch-history/:id', () => HttpResponse.json({ detail: 'not found' }, { status: 404 })),
    http.post('/api/watch-history/:id', () => HttpResponse.json({ success: true })),
    http.get('/api/settings/svp', () => HttpResponse.json({ enabled: false })),
  )
})
afterEach(async () => {
  vi.useRealTimers()
  // unmounting stops a running transcode: let that request meet its handler
  cleanup()
  await new Promise((r) => setTimeout(r, 30))
  vi.restoreAllMocks()
  restoreFakeMedia()
})

describe('player rules', () => {
  it('keeps a seek inside the transcode from 1 s before its start to 2 s past its buffered end', () => {
    // start 100, buffered 20: the stream covers 100..120
    const cases: Array<[number, ReturnType<typeof planTranscodeSeek>]> = [
      [99, { kind: 'inside', elementTime: 0 }],
      [98.9, { kind: 'restart', position: 98.9 }],
      [99.5, { kind: 'inside', elementTime: 0 }],
      [122, { kind: 'inside', elementTime: 22 }],
      [122.1, { kind: 'restart', position: 122.1 }],
      [110, { kind: 'inside', elementTime: 10 }],
    ]
    for (const [target, plan] of cases) expect([target, planTranscodeSeek(target, 100, 20)]).toEqual([target, plan])
    expect(planTranscodeSeek(0.5, 0, 0)).toEqual({ kind: 'inside', elementTime: 0.5 })
    expect(clampToDuration(-4, 60)).toBe(0)
    expect(clampToDuration(75, 60)).toBe(60)
  })

  it('attenuates loud files by the measured gain, never below -12 dB, and mutes at volume 0', () => {
    expect(gainFactor(-0.5)).toBe(1)
    expect(gainFactor(-0.4)).toBe(1)
    expect(gainFactor(null)).toBe(1)
    expect(gainFactor(-3)).toBeCloseTo(0.708, 3)
    expect(gainFactor(-6)).toBeCloseTo(0.501, 3)
    expect(gainFactor(-20)).toBeCloseTo(0.251, 3)
    expect(outputLevel(0.8, false, gainFactor(-6)).volume).toBeCloseTo(0.4, 2)
    expect(outputLevel(0.8, true, gainFactor(-6))).toEqual({ volume: 0, muted: true })
    expect(outputLevel(0, false, 1)).toEqual({ volume: 0, muted: true })
  })

  it('writes clock texts for the bar and the prompt, and offers qualities up to the source height', () => {
    expect([formatClock(3725), formatMinutes(3725), formatClock(247), formatMinutes(4503)]).toEqual(['1:02:05', '62:05', '4:07', '75:03'])
    expect([formatClock(0), formatClock(Number.NaN), formatMinutes(Number.POSITIVE_INFINITY)]).toEqual(['0:00', '0:00', '0:00'])
    expect(qualityOptionsFor(1080).map((o) => o.label)).toEqual(['Original', '1080p Enhanced', '1080p', '720p', '480p'])
    expect(qualityOptionsFor(480).map((o) => o.id)).toEqual(['original', '480p'])
    expect(qualityOptionsFor(null)).toHaveLength(6)
  })

  it('makes an older intent stale and aborts its request when a newer one begins', () => {
    const el = document.createElement('video')
    const tracker = createPlaybackIntentTracker()
    const first = tracker.begin(makePlaybackIntent(el, 5, { url: '/a' }))
    const second = tracker.begin(makePlaybackIntent(el, 9, { url: '/a' }))
    expect(first.signal.aborted).toBe(true)
    expect(second.intent.position).toBe(5) // the active intent of the same item is kept
    expect(tracker.isCurrent(first, '/a', el)).toBe(false)
    expect(tracker.isCurrent(second, '/b', el)).toBe(false)
    const third = tracker.begin(makePlaybackIntent(el, 9, { url: '/a' }), false)
    expect(third.intent.position).toBe(9)
    expect(tracker.finish(third, '/a', el)).toBe(true)
    expect(tracker.active()).toBeNull()
  })
})

describe('streamed playback in the lightbox', () => {
  it('plays a stored 720p through a transcode, seeks inside it or restarts it, and returns to the file at the same place', async () => {
    localStorage.setItem('video_quality_preference', '720p')
    const calls = serveStreaming((body) => started({ start_position: body.start_position }))
    const { media } = renderPlayer(video(7))
    await waitFor(() => expect(FakeHls.instances).toHaveLength(1))
    expect(calls.plays).toEqual([{ file_path: '/media/v7.mp4', start_position: 0, quality_preset: '720p' }])
    expect(calls.stops).toBe(1)
    const hls = FakeHls.latest()!
    expect(hls.loads).toEqual([STREAM])
    expect(hls.media).toBe(media)
    expect(hls.config).toEqual({
      enableWorker: true,
      lowLatencyMode: false,
      startPosition: 0,
      backBufferLength: 30,
      maxBufferLength: 30,
      maxMaxBufferLength: 60,
    })
    act(() => {
      mediaFacts(media).readyState = 4
      hls.emit(FakeHls.Events.MANIFEST_PARSED)
    })
    expect(mediaFacts(media).paused).toBe(false)
    await waitFor(() => expect(timeText()).toBe('0:00 / 2:00'))

    fireEvent.click(screen.getByRole('button', { name: 'Quality' }))
    expect(screen.getAllByRole('menuitemradio').map((b) => b.querySelector('.video-quality-label')!.textContent)).toEqual([
      'Original',
      '1080p Enhanced',
      '1080p',
      '720p',
      '480p',
    ])
    fireEvent.click(screen.getByRole('button', { name: 'Quality' }))

    act(() => hls.emit(FakeHls.Events.LEVEL_UPDATED, { details: { totalduration: 20 } }))
    fireEvent.change(seekBar(), { target: { value: '22' } })
    expect(mediaFacts(media).currentTime).toBe(22)
    expect(calls.plays).toHaveLength(1)

    fireEvent.change(seekBar(), { target: { value: '40' } })
    await waitFor(() => expect(FakeHls.instances).toHaveLength(2))
    expect(calls.plays[1]).toEqual({ file_path: '/media/v7.mp4', start_position: 40, quality_preset: '720p' })
    expect(calls.stops).toBe(1) // a restart leaves stopping the old stream to the server
    expect(hls.destroyed).toBe(true)
    act(() => FakeHls.latest()!.emit(FakeHls.Events.MANIFEST_PARSED))
    act(() => playTo(media, 2))
    expect(timeText()).toBe('0:42 / 2:00')

    fireEvent.click(screen.getByRole('button', { name: 'Quality' }))
    fireEvent.click(screen.getByRole('menuitemradio', { name: /Original/ }))
    expect(localStorage.getItem('video_quality_preference')).toBe('original')
    await waitFor(() => expect(media.getAttribute('src')).toBe('/api/images/7/file?directory_id=4&library_id=L'))
    expect(calls.stops).toBe(2)
    expect(FakeHls.latest()!.destroyed).toBe(true)
    loadMetadata(media, 120)
    expect(mediaFacts(media).currentTime).toBe(42)
    await waitFor(() => expect(calls.gains).toEqual(['/media/v7.mp4']))
  })

  it('reloads a missing playlist 15 times, 1 s apart, then stops the transcode and plays the file', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    localStorage.setItem('video_quality_preference', '480p')
    const calls = serveStreaming()
    const { media } = renderPlayer(video(7))
    await vi.waitFor(() => expect(FakeHls.instances).toHaveLength(1), WAIT)
    const hls = FakeHls.latest()!
    for (let n = 1; n <= 15; n++) {
      act(() => hls.emit(FakeHls.Events.ERROR, PLAYLIST_404))
      await act(() => vi.advanceTimersByTimeAsync(999))
      expect(hls.loads).toHaveLength(n)
      await act(() => vi.advanceTimersByTimeAsync(1))
      expect(hls.loads).toHaveLength(n + 1)
    }
    const stopsBefore = calls.stops
    act(() => hls.emit(FakeHls.Events.ERROR, PLAYLIST_404))
    expect(hls.destroyed).toBe(true)
    await vi.waitFor(() => expect(media.getAttribute('src')).toBe('/api/images/7/file?directory_id=4&library_id=L'), WAIT)
    expect(calls.stops).toBeGreaterThan(stopsBefore)
    expect(FakeHls.instances).toHaveLength(1)
  })

  it('cancels a pending start when the item changes, ignores its answer and stops the transcode', async () => {
    localStorage.setItem('video_quality_preference', '720p')
    const hold = gate()
    const abort = vi.spyOn(XMLHttpRequest.prototype, 'abort')
    const calls = serveStreaming(async (body) => {
      if (body.file_path === '/media/v7.mp4') {
        await hold.promise
        return started()
      }
      return started({ stream_url: '/api/settings/transcode/stream/s2/playlist.m3u8' })
    })
    const { rerender } = renderPlayer(video(7))
    await waitFor(() => expect(calls.plays).toHaveLength(1))
    const stopsBefore = calls.stops
    rerender(video(8))
    await waitFor(() => expect(abort).toHaveBeenCalled())
    hold.release()
    await waitFor(() => expect(FakeHls.instances).toHaveLength(1))
    expect(FakeHls.latest()!.loads).toEqual(['/api/settings/transcode/stream/s2/playlist.m3u8'])
    expect(calls.stops).toBeGreaterThan(stopsBefore)
  })

  it('shows the server refusal and plays the file when a quality change fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const calls = serveStreaming(() => HttpResponse.json({ detail: 'Failed to start transcode: no encoder' }, { status: 500 }))
    const { media } = renderPlayer(video(7))
    await waitFor(() => expect(media.getAttribute('src')).toBe('/api/images/7/file?directory_id=4&library_id=L'))
    loadMetadata(media, 60, { width: 1280, height: 720 })
    fireEvent.click(screen.getByRole('button', { name: 'Quality' }))
    expect(screen.getAllByRole('menuitemradio').map((b) => b.querySelector('.video-quality-label')!.textContent)).toEqual([
      'Original',
      '720p',
      '480p',
    ])
    media.removeAttribute('src')
    fireEvent.click(screen.getByRole('menuitemradio', { name: /480p/ }))
    expect((await screen.findByRole('alert')).textContent).toBe('Failed to start transcode: no encoder')
    await waitFor(() => expect(media.getAttribute('src')).toBe('/api/images/7/file?directory_id=4&library_id=L'))
    expect(calls.plays).toEqual([{ file_path: '/media/v7.mp4', start_position: 0, quality_preset: '480p' }])
  })

  it('falls back to a transcode once per item when the browser shows no frame', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const calls = serveStreaming()
    const { media } = renderPlayer(video(7, { filename: 'v7.AVI' }))
    await waitFor(() => expect(media.getAttribute('src')).not.toBeNull())
    loadMetadata(media, 60, { width: 0, height: 0 })
    mediaFacts(media).currentTime = 3
    fireEvent.canPlay(media)
    await waitFor(() => expect(FakeHls.instances).toHaveLength(1))
    expect(calls.plays).toEqual([{ file_path: '/media/v7.mp4', start_position: 3, quality_preset: null }])
    expect(console.warn).toHaveBeenCalledWith('[Codec] Browser cannot decode video codec, falling back to transcode')
    // the stream's own canplay, and one after going back to the file, start nothing more
    fireEvent.canPlay(media)
    fireEvent.click(screen.getByRole('button', { name: 'Quality' }))
    fireEvent.click(screen.getByRole('menuitemradio', { name: /Original/ }))
    await waitFor(() => expect(media.getAttribute('src')).toBe('/api/images/7/file?directory_id=4&library_id=L'))
    loadMetadata(media, 60, { width: 0, height: 0 })
    fireEvent.canPlay(media)
    await new Promise((r) => setTimeout(r, FRAME_SIZE_GRACE_MS + 100))
    expect(calls.plays).toHaveLength(1)
  })

  it.each([
    ['refused source', 4, 'v7.avi'],
    ['decode error', 3, 'v7.MKV'],
  ])('falls back to a transcode once per item after a %s', async (_name, code, filename) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const calls = serveStreaming()
    const { media } = renderPlayer(video(7, { filename }))
    await waitFor(() => expect(media.getAttribute('src')).not.toBeNull())
    const failWith = (c: number) => {
      Object.defineProperty(media, 'error', { configurable: true, value: { code: c, message: 'refused' } })
      fireEvent.error(media)
    }
    failWith(code)
    await waitFor(() => expect(FakeHls.instances).toHaveLength(1))
    expect(calls.plays).toEqual([{ file_path: '/media/v7.mp4', start_position: 0, quality_preset: null }])
    expect(console.warn).toHaveBeenCalledWith('[Codec] Browser cannot decode video codec, falling back to transcode')
    // back on the file, the same refusal does not start another transcode for this item
    fireEvent.click(screen.getByRole('button', { name: 'Quality' }))
    fireEvent.click(screen.getByRole('menuitemradio', { name: /Original/ }))
    await waitFor(() => expect(media.getAttribute('src')).toBe('/api/images/7/file?directory_id=4&library_id=L'))
    failWith(code)
    await new Promise((r) => setTimeout(r, 50))
    expect(calls.plays).toHaveLength(1)
  })

  it.each([
    { name: 'the server cannot transcode it', answer: () => HttpResponse.json({ success: false, error: 'ffmpeg failed' }), hls: true, player: false },
    { name: 'its transcode cannot be played', answer: () => started(), hls: true, player: true },
    { name: 'no HLS player works here', answer: () => started(), hls: false, player: false },
  ])('says the video could not be played when the file does not decode and $name', async ({ answer, hls, player }) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    vi.spyOn(console, 'error').mockImplementation(() => {})
    FakeHls.supported = hls
    const calls = serveStreaming(answer)
    const { media, rerender } = renderPlayer(video(7))
    await waitFor(() => expect(media.getAttribute('src')).not.toBeNull())
    loadMetadata(media, 3, { width: 0, height: 0 })
    fireEvent.canPlay(media)
    await waitFor(() => expect(calls.plays).toHaveLength(1))
    if (player) {
      await waitFor(() => expect(FakeHls.instances).toHaveLength(1))
      act(() => FakeHls.latest()!.emit('hlsError', { fatal: true, type: 'mediaError', details: 'bufferAddCodecError' }))
    }
    const notice = await screen.findByRole('alert')
    expect(notice.textContent).toBe('Video Could Not Be PlayedNeither the file nor a transcode of it could be decoded here.')
    // another item starts afresh
    rerender(video(8))
    await waitFor(() => expect(screen.queryByText('Video Could Not Be Played')).toBeNull())
  })

  it('keeps quiet while a transcode the file fell back to plays', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    serveStreaming()
    const { media } = renderPlayer(video(7))
    await waitFor(() => expect(media.getAttribute('src')).not.toBeNull())
    loadMetadata(media, 3, { width: 0, height: 0 })
    fireEvent.canPlay(media)
    await waitFor(() => expect(FakeHls.instances).toHaveLength(1))
    act(() => FakeHls.latest()!.emit('hlsManifestParsed'))
    await new Promise((r) => setTimeout(r, 50))
    expect(screen.queryByText('Video Could Not Be Played')).toBeNull()
  })

  it('leaves a network error of the file alone', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const calls = serveStreaming()
    const { media } = renderPlayer(video(7))
    await waitFor(() => expect(media.getAttribute('src')).not.toBeNull())
    Object.defineProperty(media, 'error', { configurable: true, value: { code: 2, message: 'network' } })
    fireEvent.error(media)
    await new Promise((r) => setTimeout(r, 50))
    expect(calls.plays).toEqual([])
    expect(media.getAttribute('src')).toBe('/api/images/7/file?directory_id=4&library_id=L')
    expect(console.error).toHaveBeenCalledWith('[Lightbox] Video failed to load', expect.objectContaining({ id: 7, error: '2:network' }))
  })

  it('takes a frame size that comes within the grace after canplay as a video the browser decodes', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const calls = serveStreaming()
    const { media } = renderPlayer(video(7))
    await waitFor(() => expect(media.getAttribute('src')).not.toBeNull())
    loadMetadata(media, 60, { width: 0, height: 0 })
    fireEvent.canPlay(media)
    await new Promise((r) => setTimeout(r, FRAME_SIZE_GRACE_MS / 2))
    Object.assign(mediaFacts(media), { videoWidth: 1280, videoHeight: 720 })
    fireEvent(media, new Event('resize'))
    await new Promise((r) => setTimeout(r, FRAME_SIZE_GRACE_MS))
    expect(calls.plays).toEqual([])
    expect(console.warn).not.toHaveBeenCalledWith('[Codec] Browser cannot decode video codec, falling back to transcode')
    expect(media.getAttribute('src')).toBe('/api/images/7/file?directory_id=4&library_id=L')
  })

  it('scales a directly played file by its measured gain on top of the stored volume, and drops a late answer', async () => {
    localStorage.setItem('video_audio_preference', JSON.stringify({ volume: 0.8, muted: false }))
    const late = gate()
    server.use(
      http.post('/api/settings/audio-gain', async ({ request }) => {
        const { file_path } = (await request.json()) as { file_path: string }
        if (file_path === '/media/v7.mp4') {
          await late.promise
          return HttpResponse.json({ gain_db: -20 })
        }
        return HttpResponse.json({ gain_db: -6 })
      }),
    )
    const { media, rerender } = renderPlayer(video(7))
    await waitFor(() => expect(media.getAttribute('src')).toContain('/api/images/7/file'))
    rerender(video(8))
    await waitFor(() => expect(media.volume).toBeCloseTo(0.4, 2))
    late.release()
    await new Promise((r) => setTimeout(r, 50))
    expect(media.volume).toBeCloseTo(0.4, 2)
    fireEvent.click(screen.getByRole('button', { name: 'Mute' }))
    expect(media.muted).toBe(true)
    expect(JSON.parse(localStorage.getItem('video_audio_preference')!)).toEqual({ volume: 0.8, muted: true })
    fireEvent.change(screen.getByRole('slider', { name: 'Volume' }), { target: { value: '0.5' } })
    expect(media.muted).toBe(false)
    expect(media.volume).toBeCloseTo(0.25, 2)
  })

  it('hands the bar to another controller while it drives the item, and stops its own transcode', async () => {
    localStorage.setItem('video_quality_preference', '720p')
    const calls = serveStreaming()
    const handles: Array<PlayerHandle | null> = []
    const routed = { togglePlay: vi.fn(), seekTo: vi.fn(), seekBy: vi.fn(), setVolume: vi.fn(), toggleMute: vi.fn() }
    const item = video(7)
    const onHandle = (h: PlayerHandle | null) => handles.push(h)
    const player = (route: PlayerRoute | null) => (
      <VideoPlayer
        item={item}
        src={item.url ?? ''}
        nativeSvpPlayback={false}
        route={route}
        onHandle={onHandle}
        slots={{ castSlot: <button>Cast</button> }}
      />
    )
    const view = render(player(null))
    await waitFor(() => expect(FakeHls.instances).toHaveLength(1))
    const media = document.querySelector('video') as HTMLVideoElement
    expect(handles.at(-1)?.video).toBe(media)
    const stopsBefore = calls.stops
    view.rerender(player({ state: { position: 65, duration: 600, playing: true, volume: 0.5, muted: false }, intents: routed }))
    expect(document.querySelector('.video-player')!.classList.contains('casting-active')).toBe(true)
    expect(timeText()).toBe('1:05 / 10:00')
    expect(screen.queryByRole('button', { name: 'Quality' })).toBeNull()
    expect(screen.getByRole('button', { name: 'Cast' })).toBeTruthy()
    fireEvent.click(screen.getByRole('button', { name: 'Pause' }))
    fireEvent.change(seekBar(), { target: { value: '300' } })
    fireEvent.click(screen.getByRole('button', { name: 'Mute' }))
    expect([routed.togglePlay.mock.calls.length, routed.seekTo.mock.calls[0], routed.toggleMute.mock.calls.length]).toEqual([1, [300], 1])
    expect(FakeHls.latest()!.destroyed).toBe(true)
    await waitFor(() => expect(calls.stops).toBeGreaterThan(stopsBefore))
  })
})

describe('interpolated playback', () => {
  const SVP_STREAM = '/api/settings/svp/stream/v1/stream.m3u8'

  interface SvpCalls {
    plays: Array<Record<string, unknown>>
    stops: Array<Record<string, unknown>>
    transcode: Calls
  }

  /** `svp.enabled` on, and the SVP routes; `answer` gives each play's answer. */
  function serveSvp(answer: (body: Record<string, unknown>, n: number) => Response | Promise<Response> = () => svpStarted()): SvpCalls {
    const calls: SvpCalls = { plays: [], stops: [], transcode: serveStreaming() }
    server.use(
      http.get('/api/settings/svp', () => HttpResponse.json({ enabled: true, target_fps: 60, status: { installed: true, running: true, ready: true } })),
      http.post('/api/settings/svp/play', async ({ request }) => {
        const body = (await request.json()) as Record<string, unknown>
        calls.plays.push(body)
        return answer(body, calls.plays.length)
      }),
      http.post('/api/settings/svp/stop', async ({ request }) => {
        calls.stops.push((await request.json()) as Record<string, unknown>)
        return HttpResponse.json({ success: true, message: 'All SVP streams stopped' })
      }),
    )
    return calls
  }

  function svpStarted(extra: Record<string, unknown> = {}) {
    return HttpResponse.json({
      success: true,
      stream_id: 'v1',
      stream_url: SVP_STREAM,
      duration: 120,
      source_resolution: { width: 1280, height: 720 },
      message: 'SVP stream started',
      ...extra,
    })
  }

  const ids = (calls: SvpCalls) => [...calls.plays, ...calls.stops].map((b) => b.client_transition_id as number)

  it('starts the interpolated stream instead of a transcode and stops it with the same session when leaving', async () => {
    localStorage.setItem('video_quality_preference', '720p')
    const calls = serveSvp()
    const before = Date.now() * 1000
    const { media, unmount } = renderPlayer(video(7))
    await waitFor(() => expect(FakeHls.instances).toHaveLength(1))
    expect(calls.transcode.plays).toEqual([])
    const [play] = calls.plays
    expect(play).toMatchObject({ file_path: '/media/v7.mp4', start_position: 0, target_resolution: '720p' })
    expect(typeof play!.client_session_id).toBe('string')
    expect(play!.client_transition_id as number).toBeGreaterThan(before)
    expect(Number.isSafeInteger(play!.client_transition_id)).toBe(true)
    const hls = FakeHls.latest()!
    expect(hls.loads).toEqual([SVP_STREAM])
    expect(hls.media).toBe(media)
    expect(hls.config).toMatchObject({ startPosition: 0, backBufferLength: 30, maxBufferLength: 30, maxMaxBufferLength: 60 })
    act(() => hls.emit(FakeHls.Events.MANIFEST_PARSED))
    await waitFor(() => expect(timeText()).toBe('0:00 / 2:00'))

    unmount()
    await waitFor(() => expect(calls.stops).toHaveLength(1))
    expect(calls.stops[0]!.client_session_id).toBe(play!.client_session_id)
    expect(ids(calls)).toEqual([play!.client_transition_id, (play!.client_transition_id as number) + 1])
    await waitFor(() => expect(calls.transcode.stops).toBe(1))
  })

  it('restarts on a seek with the newest position queued and drops an answer more than 0.25 s off', async () => {
    const held = new Map<number, ReturnType<typeof gate>>([
      [30, gate()],
      [50, gate()],
    ])
    const calls = serveSvp(async (body) => {
      const position = body.start_position as number
      await held.get(position)?.promise
      return svpStarted({ stream_url: `/api/settings/svp/stream/at${position}/stream.m3u8` })
    })
    const { media } = renderPlayer(video(7))
    await waitFor(() => expect(FakeHls.instances).toHaveLength(1))
    act(() => FakeHls.latest()!.emit(FakeHls.Events.MANIFEST_PARSED))
    expect(calls.plays[0]).toMatchObject({ target_resolution: null })
    // the bar takes seeks once the answer's duration is shown; before that it is disabled with no range
    await waitFor(() => expect(timeText()).toBe('0:00 / 2:00'))

    fireEvent.change(seekBar(), { target: { value: '30' } })
    await waitFor(() => expect(calls.plays).toHaveLength(2))
    fireEvent.change(seekBar(), { target: { value: '40' } })
    fireEvent.change(seekBar(), { target: { value: '44' } })
    held.get(30)!.release()
    // the answer for 30 s is dropped; only the newest position, 44 s, is asked next
    await waitFor(() => expect(FakeHls.instances).toHaveLength(2))
    expect(calls.plays.map((p) => p.start_position)).toEqual([0, 30, 44])
    expect(FakeHls.latest()!.loads).toEqual(['/api/settings/svp/stream/at44/stream.m3u8'])
    act(() => FakeHls.latest()!.emit(FakeHls.Events.MANIFEST_PARSED))
    act(() => playTo(media, 1))
    expect(timeText()).toBe('0:45 / 2:00')

    fireEvent.change(seekBar(), { target: { value: '50' } })
    await waitFor(() => expect(calls.plays).toHaveLength(4))
    fireEvent.change(seekBar(), { target: { value: '50.2' } })
    held.get(50)!.release()
    // within 0.25 s of the newest position: that answer is taken and nothing more is asked
    await waitFor(() => expect(FakeHls.instances).toHaveLength(3))
    expect(FakeHls.latest()!.loads).toEqual(['/api/settings/svp/stream/at50/stream.m3u8'])
    await new Promise((r) => setTimeout(r, 50))
    expect(calls.plays).toHaveLength(4)
    const transitionIds = calls.plays.map((p) => p.client_transition_id as number)
    expect(transitionIds.slice(1).map((id, i) => id - transitionIds[i]!)).toEqual([1, 1, 1])
    expect(calls.transcode.plays).toEqual([])
  })

  it.each([
    ['a skipped answer with its reason', () => HttpResponse.json({ success: true, skipped: true, reason: 'Source is already 60 fps', duration: 60 }), 'Source is already 60 fps'],
    ['a skipped answer without one', () => HttpResponse.json({ success: true, skipped: true }), 'SVP is not needed for this video'],
    ['a refusal with detail', () => HttpResponse.json({ detail: 'vspipe not available' }, { status: 503 }), 'vspipe not available'],
    ['a refusal without detail', () => new HttpResponse('oops', { status: 500 }), 'Failed to start SVP playback'],
  ])('shows %s and plays the file', async (_name, answer, shown) => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const calls = serveSvp(() => answer())
    const { media } = renderPlayer(video(7))
    expect((await screen.findByRole('alert')).textContent).toBe(shown)
    await waitFor(() => expect(media.getAttribute('src')).toBe('/api/images/7/file?directory_id=4&library_id=L'))
    expect(FakeHls.instances).toEqual([])
    expect(calls.plays).toHaveLength(1)
  })
})
