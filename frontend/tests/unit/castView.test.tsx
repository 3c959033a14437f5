import { act, fireEvent, render, screen, waitFor } from '@testing-library/react'
import { AxiosError, type AxiosResponse } from 'axios'
import { http, HttpResponse } from 'msw'
import { useEffect } from 'react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { clear_addon_cache } from '../../src/api/addonStatus'
import { __clientTesting, apiClient } from '../../src/api/client'
import {
  CastButton,
  castControlBar,
  CastErrorToast,
  castKeyAction,
  CastOverlay,
  castSeekTarget,
  castVolumeTarget,
  formatCastTime,
  handleCastKey,
  readCastFrame,
  useCastController,
  type CastItem,
  type CastStatus,
  type LocalPlayer,
} from '../../src/views/cast'
import { FakeEventSource } from './fakeBrowser'
import { server } from './msw'

const status = (over: Partial<CastStatus> = {}): CastStatus => ({
  state: 'playing',
  current_time: 0,
  duration: 0,
  volume: 1,
  title: null,
  ...over,
})

describe('the cast rules', () => {
  it('reads status frames', () => {
    const cases: Array<[unknown, { kind: string; status: CastStatus }]> = [
      [{ live: { status: 'paused', current_time: 12, duration: 90, volume: 0.4, title: 'Film' } },
        { kind: 'update', status: status({ state: 'paused', current_time: 12, duration: 90, volume: 0.4, title: 'Film' }) }],
      [{ status: 'casting', current_media: { position: 7, duration: 60 } },
        { kind: 'update', status: status({ current_time: 7, duration: 60 }) }],
      // 0 counts as a value; null does not; an empty title is none.
      [{ live: { status: 'playing', current_time: 0, position: 5, duration: null, title: '' }, current_media: { position: 9, duration: 30 } },
        { kind: 'update', status: status({ current_time: 0, duration: 30 }) }],
      [{ live: { status: 'stopped', position: 42 } }, { kind: 'disconnect', status: status({ state: 'stopped', current_time: 42 }) }],
      [{ current_media: null }, { kind: 'disconnect', status: status({ state: 'idle' }) }],
    ]
    for (const [frame, expected] of cases) expect(readCastFrame(frame), JSON.stringify(frame)).toEqual(expected)
  })

  it('clamps relative seeks and volume steps', () => {
    expect(castSeekTarget(status({ current_time: 97, duration: 100 }), 5)).toBe(100)
    expect(castSeekTarget(status({ current_time: 3, duration: 100 }), -5)).toBe(0)
    expect(castSeekTarget(status({ current_time: 97, duration: 0 }), 5)).toBe(102)
    expect(castSeekTarget(null, -5)).toBe(0)
    expect(castVolumeTarget(status({ volume: 0.98 }), 0.05)).toBe(1)
    expect(castVolumeTarget(null, -0.05)).toBe(0.95)
    expect(castVolumeTarget(status({ volume: 0.02 }), -0.05)).toBe(0)
  })

  it('maps the keys while casting', () => {
    const cases: Array<[Parameters<typeof castKeyAction>[0], ReturnType<typeof castKeyAction>]> = [
      [{ key: ' ' }, { kind: 'toggle' }],
      [{ key: 'ArrowLeft' }, { kind: 'seek', delta: -5 }],
      [{ key: 'ArrowLeft', ctrlKey: true }, { kind: 'seek', delta: -30 }],
      [{ key: 'ArrowLeft', shiftKey: true }, { kind: 'seek', delta: -1 }],
      [{ key: 'ArrowRight', metaKey: true }, { kind: 'seek', delta: 30 }],
      [{ key: 'ArrowRight', shiftKey: true }, { kind: 'seek', delta: 1 }],
      [{ key: 'ArrowRight' }, { kind: 'seek', delta: 5 }],
      [{ key: 'ArrowUp' }, { kind: 'volume', delta: 0.05 }],
      [{ key: 'ArrowDown' }, { kind: 'volume', delta: -0.05 }],
      ...['m', 'M', '+', '=', ']', '-', '[', 'Backspace', 'e', 'E', 'v', 'V'].map(
        (key) => [{ key }, { kind: 'ignore' }] as [{ key: string }, { kind: 'ignore' }],
      ),
      [{ key: 'Escape' }, null],
      [{ key: 'f' }, null],
    ]
    for (const [event, action] of cases) expect(castKeyAction(event), JSON.stringify(event)).toEqual(action)
  })

  it('writes times as minutes and seconds', () => {
    expect(formatCastTime(3725)).toBe('62:05')
    expect(formatCastTime(0)).toBe('0:00')
    expect(formatCastTime(0, '--:--')).toBe('--:--')
    expect(formatCastTime(59.9)).toBe('0:59')
  })
})

// ---- the controller in a small viewer ----

const DEVICES = [
  { id: 'cc-1', name: 'Living Room TV', type: 'chromecast', model: 'Chromecast Ultra' },
  { id: 'dlna-2', name: 'Bedroom', type: 'dlna', model: null },
]
const CLIP: CastItem = { id: 11, file_path: '/media/clip.mp4', directory_id: 4, filename: 'clip.mp4', original_filename: 'Clip.mp4' }

interface Served {
  calls: Array<{ route: string; body?: unknown }>
}

function serveCast(options: { enabled?: boolean; installed?: boolean; devices?: unknown[]; play?: () => Response } = {}): Served {
  const served: Served = { calls: [] }
  const record = (route: string) => async ({ request }: { request: Request }) => {
    const text = request.method === 'GET' ? '' : await request.text()
    served.calls.push(text ? { route, body: JSON.parse(text) } : { route })
  }
  server.use(
    http.get('/api/settings/cast', () => HttpResponse.json({ enabled: options.enabled ?? true, installed: true })),
    http.get('/api/addons', () =>
      HttpResponse.json({ addons: [{ id: 'cast', installed: options.installed ?? true, status: 'running' }] }),
    ),
    http.get('/api/cast/devices', async (r) => {
      await record('devices')(r)
      return HttpResponse.json({ devices: options.devices ?? DEVICES })
    }),
    http.post('/api/cast/devices/refresh', async (r) => {
      await record('refresh')(r)
      return HttpResponse.json({ devices: DEVICES.slice(0, 1) })
    }),
    http.post('/api/cast/play', async (r) => {
      await record('play')(r)
      return options.play?.() ?? HttpResponse.json({ success: true, duration: 100 })
    }),
    http.post('/api/cast/control', async (r) => {
      await record('control')(r)
      return HttpResponse.json({ success: true })
    }),
    http.post('/api/cast/stop', async (r) => {
      await record('stop')(r)
      return HttpResponse.json({ success: true, status: 'idle' })
    }),
  )
  return served
}

function fakePlayer(): LocalPlayer & { calls: string[] } {
  const calls: string[] = []
  return {
    calls,
    pause: () => calls.push('pause'),
    play: () => calls.push('play'),
    seek: (t) => calls.push(`seek ${t}`),
  }
}

function Viewer({ item, player }: { item: CastItem; player: LocalPlayer }) {
  const cast = useCastController(player, item)
  const bar = castControlBar(cast)
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (handleCastKey(e, cast)) e.preventDefault()
    }
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [cast])
  return (
    <div className={cast.isCasting ? 'lightbox casting-active' : 'lightbox'}>
      <CastButton controller={cast} item={item} />
      <CastOverlay controller={cast} item={item} />
      <CastErrorToast controller={cast} />
      <span data-testid="time">{`${bar.timeText} / ${bar.durationText}`}</span>
      <button title={bar.playTitle} onClick={bar.togglePlay}>{bar.playLabel}</button>
      <button data-testid="timeline" data-progress={bar.progress} onClick={() => bar.seekToFraction(0.5)} />
    </div>
  )
}

const controls = (served: Served) => served.calls.filter((c) => c.route === 'control').map((c) => c.body)

beforeEach(() => {
  __clientTesting.reset(Date.now() - 60_000)
  clear_addon_cache()
  FakeEventSource.install()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => vi.useRealTimers())

describe('casting from the viewer', () => {
  it('picks a device, follows the status stream, routes keys and controls, and ends on a stopped frame', async () => {
    const served = serveCast()
    const player = fakePlayer()
    render(<Viewer item={CLIP} player={player} />)
    const button = await screen.findByTitle('Cast to device')
    expect(button.className).toBe('lightbox-btn lightbox-cast')
    fireEvent.click(button)
    await screen.findByText('2 devices found')
    expect(screen.getByText('Chromecast Ultra')).toBeTruthy()
    expect(screen.getByText('dlna')).toBeTruthy() // no model: the type
    fireEvent.click(screen.getByTitle('Refresh devices'))
    await screen.findByText('1 device found')

    fireEvent.click(screen.getByText('Living Room TV'))
    await screen.findByText('Playing on')
    expect(served.calls.find((c) => c.route === 'play')!.body).toEqual({
      device_id: 'cc-1',
      file_path: '/media/clip.mp4',
      image_id: 11,
      directory_id: 4,
    })
    expect(player.calls[0]).toBe('pause')
    expect(screen.getByText('Living Room TV')).toBeTruthy()
    expect(screen.getByText('clip.mp4')).toBeTruthy()
    expect(screen.getByTitle('Casting active').className).toBe('lightbox-btn lightbox-cast active')
    expect(document.querySelector('.cast-device-picker')).toBeNull()
    expect(screen.getByTestId('time').textContent).toBe('0:00 / 1:40')
    const source = FakeEventSource.open()[0]!
    expect(source.url).toBe('/api/cast/status')

    act(() => source.emit({ live: { status: 'paused', current_time: 97, duration: 100, volume: 0.98 } }))
    expect(screen.getByText('Paused on')).toBeTruthy()
    expect(screen.getByTestId('time').textContent).toBe('1:37 / 1:40')
    expect(screen.getByTitle('Play (Space)').textContent).toBe('Play')

    fireEvent.keyDown(window, { key: 'ArrowRight' })
    await waitFor(() => expect(controls(served)).toEqual([{ action: 'seek', value: 100 }]))
    fireEvent.keyDown(window, { key: 'ArrowUp' })
    await waitFor(() => expect(controls(served)).toHaveLength(2))
    expect(controls(served)[1]).toEqual({ action: 'volume', value: 1 })
    fireEvent.keyDown(window, { key: 'm' })
    fireEvent.keyDown(window, { key: ' ' })
    await waitFor(() => expect(controls(served)).toHaveLength(3))
    expect(controls(served)[2]).toEqual({ action: 'resume', value: null })
    await screen.findByText('Playing on')
    fireEvent.click(screen.getByTitle('Pause (Space)'))
    await screen.findByText('Paused on')
    expect(controls(served)[3]).toEqual({ action: 'pause', value: null })

    act(() => source.emit({ live: { status: 'stopped', current_time: 64 } }))
    expect(screen.queryByText('Stop Casting')).toBeNull()
    expect(source.closed).toBe(true)
    expect(player.calls.at(-1)).toBe('seek 64')
    expect(screen.getByTitle('Cast to device')).toBeTruthy()
    // Keys are the viewer's again.
    fireEvent.keyDown(window, { key: 'ArrowRight' })
    expect(controls(served)).toHaveLength(4)
  })

  it('stops on the button and on a change of item, telling the server and keeping the position', async () => {
    const served = serveCast()
    const player = fakePlayer()
    const { rerender } = render(<Viewer item={CLIP} player={player} />)
    const castTo = async () => {
      fireEvent.click(await screen.findByTitle('Cast to device'))
      fireEvent.click(await screen.findByText('Bedroom'))
      await screen.findByText('Stop Casting')
    }
    await castTo()
    expect(screen.getByText('Bedroom')).toBeTruthy()
    // Before the duration is known a timeline click does nothing.
    act(() => FakeEventSource.open()[0]!.emit({ status: 'casting', current_media: { position: 30, duration: null } }))
    fireEvent.click(screen.getByTestId('timeline'))
    expect(controls(served)).toEqual([])
    fireEvent.click(screen.getByText('Stop Casting'))
    await waitFor(() => expect(screen.queryByText('Stop Casting')).toBeNull())
    expect(served.calls.filter((c) => c.route === 'stop')).toHaveLength(1)
    expect(player.calls.at(-1)).toBe('seek 30')
    expect(FakeEventSource.open()).toHaveLength(0)

    await castTo()
    rerender(<Viewer item={{ ...CLIP, id: 12, filename: 'next.mp4' }} player={player} />)
    await waitFor(() => expect(served.calls.filter((c) => c.route === 'stop')).toHaveLength(2))
    await waitFor(() => expect(screen.queryByText('Stop Casting')).toBeNull())
  })

  it('shows a failed start for 5 s and resumes the local video', async () => {
    serveCast()
    const player = fakePlayer()
    render(<Viewer item={CLIP} player={player} />)
    fireEvent.click(await screen.findByTitle('Cast to device'))
    const device = await screen.findByText('Living Room TV')
    // The refusal comes straight from the client here, so the error's timer runs on fake time.
    const refusal = new AxiosError('Request failed with status code 503', 'ERR_BAD_RESPONSE', undefined, undefined, {
      status: 503,
      data: { detail: 'Cast addon is not running' },
    } as AxiosResponse)
    vi.spyOn(apiClient, 'post').mockRejectedValue(refusal)
    vi.useFakeTimers()
    await act(async () => {
      fireEvent.click(device)
    })
    const toast = screen.getByRole('alert')
    expect(toast.className).toBe('interpolate-error-toast cast-error')
    expect(toast.textContent).toBe('Cast addon is not running')
    expect(player.calls).toEqual(['pause', 'play'])
    expect(screen.queryByText('Stop Casting')).toBeNull()
    expect(console.error).toHaveBeenCalledWith('[Cast] Failed to start casting:', refusal)
    act(() => vi.advanceTimersByTime(4999))
    expect(screen.queryByRole('alert')).not.toBeNull()
    act(() => vi.advanceTimersByTime(1))
    expect(screen.queryByRole('alert')).toBeNull()
  })

  it('lists no devices with the hint', async () => {
    serveCast({ devices: [] })
    render(<Viewer item={CLIP} player={fakePlayer()} />)
    fireEvent.click(await screen.findByTitle('Cast to device'))
    await screen.findByText('0 devices found')
    expect(screen.getByText('No devices found')).toBeTruthy()
    expect(screen.getByText('Make sure your TV is on and connected to the same network')).toBeTruthy()
  })

  it('shows no cast button when casting is disabled, the add-on is not installed, or for an image', async () => {
    const cases: Array<[string, Parameters<typeof serveCast>[0], CastItem]> = [
      ['disabled', { enabled: false }, CLIP],
      ['not installed', { installed: false }, CLIP],
      ['an image', {}, { ...CLIP, original_filename: 'photo.jpg' }],
    ]
    for (const [name, options, item] of cases) {
      clear_addon_cache()
      let settingsRead = false
      serveCast(options)
      server.use(
        http.get('/api/settings/cast', () => {
          settingsRead = true
          return HttpResponse.json({ enabled: options?.enabled ?? true })
        }),
      )
      const { unmount } = render(<Viewer item={item} player={fakePlayer()} />)
      await waitFor(() => expect(settingsRead).toBe(true))
      await act(async () => {})
      expect(screen.queryByTitle('Cast to device'), name).toBeNull()
      unmount()
    }
  })
})
