import { act, fireEvent, render, screen, waitFor } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { useState } from 'react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { SubtitleControl } from '../../src/views/gallery/player/subtitles/SubtitleControl'
import { INSTALL_POLL_MS, INSTALL_TIMEOUT_MS, useSubtitleController, type InstallTiming, type SubtitleItem } from '../../src/views/gallery/player/subtitles/useSubtitleController'
import { FakeEventSource } from './fakeBrowser'
import { server } from './msw'

// jsdom has no text tracks or cues: small stand-ins that keep what the controller does to them.
class FakeCue {
  constructor(
    readonly startTime: number,
    readonly endTime: number,
    readonly text: string,
  ) {}
}
interface FakeTrack {
  label: string
  mode: string
  cues: FakeCue[]
  addCue(cue: FakeCue): void
  removeCue(cue: FakeCue): void
}
function fakeTrack(label: string): FakeTrack {
  const t: FakeTrack = {
    label,
    mode: 'disabled',
    cues: [],
    addCue: (cue) => t.cues.push(cue),
    removeCue: (cue) => t.cues.splice(t.cues.indexOf(cue), 1),
  }
  return t
}
const elementTracks = new WeakMap<HTMLTrackElement, FakeTrack>()

beforeEach(() => {
  FakeEventSource.install()
  vi.stubGlobal('VTTCue', FakeCue)
  vi.spyOn(HTMLMediaElement.prototype, 'addTextTrack').mockImplementation(function (this: HTMLMediaElement, _kind, label) {
    const t = fakeTrack(label ?? '')
    ;(this.textTracks as unknown as FakeTrack[]).push(t)
    return t as unknown as TextTrack
  })
  Object.defineProperty(HTMLTrackElement.prototype, 'track', {
    configurable: true,
    get(this: HTMLTrackElement) {
      if (!elementTracks.has(this)) elementTracks.set(this, fakeTrack(this.label))
      return elementTracks.get(this)
    },
  })
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
  delete (HTMLTrackElement.prototype as unknown as Record<string, unknown>).track
})

const CLIP: SubtitleItem = { file_path: '/lib/clip.mp4', filename: 'clip.mp4' }
const VTT = '/api/settings/whisper/vtt/s1/subtitles.vtt'

function Harness({ item, at = 12.5, timing }: { item: SubtitleItem | null; at?: number; timing?: InstallTiming }) {
  const [video, setVideo] = useState<HTMLVideoElement | null>(null)
  const controller = useSubtitleController(video, item, timing)
  return (
    <div>
      <video
        data-testid="video"
        ref={(el) => {
          if (el) Object.defineProperty(el, 'currentTime', { configurable: true, value: at })
          setVideo(el)
        }}
      />
      <SubtitleControl controller={controller} />
    </div>
  )
}

interface Api {
  settings: Array<Record<string, unknown>>
  settingsLoads: number
  generated: Array<Record<string, unknown>>
  stops: number
  installs: number
  starts: number
}

/** The subtitle routes; `settings` answers in turn (the last repeats). */
function serve(
  settings: Array<Record<string, unknown>>,
  opts: { generate?: () => Response; install?: () => Response; start?: () => Response } = {},
): Api {
  const api: Api = { settings, settingsLoads: 0, generated: [], stops: 0, installs: 0, starts: 0 }
  server.use(
    http.get('/api/settings/whisper', () => HttpResponse.json(api.settings[Math.min(api.settingsLoads++, api.settings.length - 1)])),
    http.post('/api/settings/whisper/generate', async ({ request }) => {
      api.generated.push((await request.json()) as Record<string, unknown>)
      return opts.generate?.() ?? HttpResponse.json({ stream_id: 's1', cached: false, completed: false, vtt_url: VTT, events_url: '/api/settings/whisper/events/s1' })
    }),
    http.post('/api/settings/whisper/stop', () => {
      api.stops++
      return HttpResponse.json({ success: true, message: 'All streams stopped' })
    }),
    http.post('/api/settings/whisper/install', () => {
      api.installs++
      return opts.install?.() ?? HttpResponse.json({ status: 'installed', addon_id: 'whisper-subtitles', message: 'Whisper addon installed successfully' })
    }),
    http.post('/api/addons/whisper-subtitles/start', () => {
      api.starts++
      return opts.start?.() ?? HttpResponse.json({ success: true })
    }),
  )
  return api
}

const INSTALLED = { status: { installed: true, running: true, faster_whisper_installed: true } }
const NOT_INSTALLED = { status: { installed: false, running: false, faster_whisper_installed: false } }
const cc = () => screen.getByRole('button', { name: 'Subtitles' }) as HTMLButtonElement
const videoTracks = () => (screen.getByTestId('video') as HTMLVideoElement).textTracks as unknown as FakeTrack[]
const styleRule = () => document.getElementById('whisper-subtitle-style')?.textContent ?? null

/** Closing the viewer stops the generation this controller started. */
async function closeViewer(unmount: () => void, api: Api, stops: number) {
  vi.useRealTimers()
  unmount()
  await waitFor(() => expect(api.stops).toBe(stops))
}

/** Runs what is due without moving the clock, until `done` holds. */
async function settle(done: () => boolean) {
  for (let i = 0; i < 500 && !done(); i++) await act(() => vi.advanceTimersByTimeAsync(0))
  expect(done()).toBe(true)
}

describe('subtitle controller', () => {
  it('generates from the current time, adds live cues with progress, and stops cleanly', async () => {
    // a stored empty language starts the controller on "ja"
    const api = serve([{ language: '', subtitle_outline_color: '#112233', ...INSTALLED }])
    const { unmount } = render(<Harness item={CLIP} />)
    await waitFor(() => expect(styleRule()).not.toBeNull())
    expect(styleRule()).toContain('0 0 6px #11223380')
    expect(styleRule()).toContain('background: transparent')

    fireEvent.click(cc())
    await waitFor(() => expect(FakeEventSource.open().length).toBe(1))
    expect(api.generated).toEqual([{ file_path: '/lib/clip.mp4', language: 'ja', task: 'translate', start_position: 12.5 }])
    expect(FakeEventSource.open()[0]!.url).toMatch(/\/api\/settings\/whisper\/events\/s1$/)
    expect(screen.getByTestId('cc-spinner')).toBeTruthy()
    const [track] = videoTracks()
    expect([track!.label, track!.mode]).toEqual(['Whisper Subtitles', 'showing'])

    const source = FakeEventSource.open()[0]!
    act(() => {
      source.emit({ type: 'started', stream_id: 's1', duration: 90 })
      source.emit({ type: 'cue', stream_id: 's1', start: 1, end: 2.5, text: 'Hello' })
      source.emit({ type: 'progress', stream_id: 's1', chunk: 0, progress: 41.7, processed_time: 30, total_time: 72 })
    })
    expect(track!.cues.map((c) => [c.startTime, c.endTime, c.text])).toEqual([[1, 2.5, 'Hello']])
    expect(screen.getByRole('status').textContent).toBe('Subtitles: 42%')
    act(() => source.emit({ type: 'completed', stream_id: 's1', chunks_processed: 3 }))
    expect(screen.queryByRole('status')).toBeNull()
    expect(source.closed).toBe(true)

    fireEvent.click(cc())
    await waitFor(() => expect(api.stops).toBe(1))
    expect([track!.cues.length, track!.mode]).toEqual([0, 'disabled'])
    unmount()
    expect(styleRule()).toBeNull()
  })

  it('shows a cached, completed file at once as a default track on the absolute address', async () => {
    const api = serve([{ subtitle_style: 'background', subtitle_bg_opacity: 0.5, ...INSTALLED }], {
      generate: () => HttpResponse.json({ stream_id: 's1', cached: true, completed: true, vtt_url: VTT }),
    })
    const { unmount } = render(<Harness item={CLIP} />)
    await waitFor(() => expect(styleRule()).toContain('background: rgba(0, 0, 0, 0.5)'))
    expect(styleRule()).not.toContain('text-shadow')
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    fireEvent.click(cc())
    const trackEl = () => screen.getByTestId('video').querySelector('track')
    await settle(() => trackEl() !== null)
    const el = trackEl()!
    expect([el.kind, el.label, el.srclang, el.default, el.src]).toEqual(['subtitles', 'Whisper Subtitles', 'en', true, new URL(VTT, window.location.href).href])
    expect(FakeEventSource.instances).toEqual([])
    await act(() => vi.advanceTimersByTimeAsync(99))
    expect(el.track.mode).toBe('disabled')
    await act(() => vi.advanceTimersByTimeAsync(1))
    expect(el.track.mode).toBe('showing')
    await closeViewer(unmount, api, 1)
    expect(el.isConnected).toBe(false)
  })

  it('restarts 100 ms after a different language is picked, and shows errors for 5 s', async () => {
    const api = serve([INSTALLED], {})
    const { unmount } = render(<Harness item={CLIP} />)
    await waitFor(() => expect(api.settingsLoads).toBe(1))
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    fireEvent.click(cc())
    await settle(() => FakeEventSource.open().length === 1)
    fireEvent.contextMenu(cc())
    fireEvent.click(screen.getByRole('menuitemradio', { name: 'English' }))
    await settle(() => api.stops === 1)
    expect(FakeEventSource.open()).toEqual([])
    await act(() => vi.advanceTimersByTimeAsync(99))
    expect(api.generated.length).toBe(1)
    await act(() => vi.advanceTimersByTimeAsync(1))
    await settle(() => api.generated.length === 2)
    expect(api.generated[1]).toMatchObject({ language: 'en', task: 'translate' })

    await settle(() => FakeEventSource.open().length === 1)
    act(() => FakeEventSource.open()[0]!.emit({ type: 'error', stream_id: 's1', error: '' }))
    expect(screen.getByRole('alert').textContent).toBe('Subtitle generation failed')
    await act(() => vi.advanceTimersByTimeAsync(4999))
    expect(screen.queryByRole('alert')).not.toBeNull()
    await act(() => vi.advanceTimersByTimeAsync(1))
    expect(screen.queryByRole('alert')).toBeNull()
    await closeViewer(unmount, api, 2)
  })

  it.each([
    ['the server detail', HttpResponse.json({ detail: 'Whisper addon is not running. Install and start it first.' }, { status: 503 }), 'Whisper addon is not running. Install and start it first.'],
    ['the fallback', new HttpResponse(null, { status: 500 }), 'Failed to generate subtitles'],
  ])('shows %s when generation cannot start', async (_name, answer, shown) => {
    serve([INSTALLED], { generate: () => answer.clone() })
    render(<Harness item={CLIP} />)
    await waitFor(() => expect(styleRule()).not.toBeNull())
    fireEvent.click(cc())
    expect((await screen.findByRole('alert')).textContent).toBe(shown)
    expect(cc().getAttribute('aria-pressed')).toBe('false')
  })

  it('auto-generates for each opened video and stops the previous one when the item changes', async () => {
    const api = serve([{ auto_generate: true, ...INSTALLED }])
    const { rerender, unmount } = render(<Harness item={CLIP} />)
    await waitFor(() => expect(api.generated.length).toBe(1))
    await waitFor(() => expect(FakeEventSource.open().length).toBe(1))
    const first = FakeEventSource.open()[0]!
    rerender(<Harness item={{ file_path: '/lib/next.mkv', filename: 'next.mkv' }} />)
    await waitFor(() => expect(api.generated.length).toBe(2))
    expect(first.closed).toBe(true)
    expect(api.stops).toBe(1)
    expect(api.generated[1]).toMatchObject({ file_path: '/lib/next.mkv' })
    rerender(<Harness item={{ file_path: '/lib/photo.png', filename: 'photo.png' }} />)
    await waitFor(() => expect(api.stops).toBe(2))
    expect(api.generated.length).toBe(2)
    unmount()
  })
})

describe('subtitle controller install', () => {
  it('reloads and starts when the add-on was already installed', async () => {
    const api = serve([NOT_INSTALLED, INSTALLED], {
      install: () => HttpResponse.json({ status: 'installed', addon_id: 'whisper-subtitles', message: 'Whisper addon is already installed' }),
    })
    const { unmount } = render(<Harness item={CLIP} />)
    await waitFor(() => expect(api.settingsLoads).toBe(1))
    fireEvent.click(cc())
    await waitFor(() => expect(api.generated.length).toBe(1))
    expect([api.installs, api.starts, api.settingsLoads]).toEqual([1, 0, 2])
    await closeViewer(unmount, api, 1)
  })

  it('after a fresh install polls every 2 s until installed, starts the add-on, then generates', async () => {
    const api = serve([NOT_INSTALLED, NOT_INSTALLED, INSTALLED])
    const { unmount } = render(<Harness item={CLIP} />)
    await waitFor(() => expect(api.settingsLoads).toBe(1))
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    fireEvent.click(cc())
    await settle(() => api.settingsLoads === 2)
    expect(screen.getByRole('status').textContent).toBe('Installing faster-whisper...')
    expect(cc().disabled).toBe(true)
    await act(() => vi.advanceTimersByTimeAsync(1999))
    expect(api.settingsLoads).toBe(2)
    await act(() => vi.advanceTimersByTimeAsync(1))
    await settle(() => api.generated.length === 1)
    expect([api.installs, api.starts, api.settingsLoads]).toEqual([1, 1, 3])
    await closeViewer(unmount, api, 1)
  })

  it.each([
    ['a refused install', { install: () => HttpResponse.json({ detail: 'Failed to install whisper addon: disk full' }, { status: 500 }) }, 'Failed to install whisper addon: disk full'],
    ['an install without detail', { install: () => new HttpResponse(null, { status: 502 }) }, 'Failed to start installation'],
    ['a failed start', { start: () => HttpResponse.json({ detail: 'Sidecar did not become healthy' }, { status: 500 }) }, 'Sidecar did not become healthy'],
  ])('shows why after %s', async (_name, opts, shown) => {
    const api = serve([NOT_INSTALLED, INSTALLED], opts)
    render(<Harness item={CLIP} />)
    await waitFor(() => expect(api.settingsLoads).toBe(1))
    fireEvent.click(cc())
    expect((await screen.findByRole('alert')).textContent).toBe(shown)
    expect(api.generated).toEqual([])
  })

  it('gives up when the time-out passes (600 s of polls every 2 s by default)', async () => {
    expect([INSTALL_POLL_MS, INSTALL_TIMEOUT_MS]).toEqual([2_000, 600_000])
    const api = serve([NOT_INSTALLED])
    render(<Harness item={CLIP} timing={{ pollMs: 2_000, timeoutMs: 10_000 }} />)
    await waitFor(() => expect(api.settingsLoads).toBe(1))
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    fireEvent.click(cc())
    await settle(() => api.settingsLoads === 2)
    for (let i = 0; i < 10 && !screen.queryByRole('alert'); i++) {
      await act(() => vi.advanceTimersByTimeAsync(2000))
      await settle(() => true)
    }
    expect(screen.getByRole('alert').textContent).toBe('Installation timed out')
    // the first load, then a poll every 2 s from 0 to 10 s
    expect(api.settingsLoads).toBe(7)
    expect(api.starts).toBe(0)
  })
})
