import { act, fireEvent, render, screen, waitFor } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { __clientTesting, apiClient } from '../../src/api/client'
import ShareControl, { watchLink } from '../../src/views/share/ShareControl'
import { useShareSession } from '../../src/views/share/useShareSession'
import { controlVideo } from './fakeMedia'
import { server } from './msw'

const TOKEN = '0b6e6a8e-6a3c-4d1e-9f0a-2c3d4e5f6a7b'

/** `addressRead` holds the network-info answer back until it settles. */
function serveShare(
  network: { local_ip: string | null; port: number },
  addressRead: Promise<void> = Promise.resolve(),
  settings: () => Response = () => HttpResponse.json({ settings: { local_network_enabled: true } }),
) {
  const calls: string[] = []
  server.use(
    http.get('/api/network', settings),
    http.post('/api/share/create', async ({ request }) => {
      calls.push(`create ${JSON.stringify(await request.json())}`)
      return HttpResponse.json({ share_url: `/share/${TOKEN}`, stream_url: `/api/share/${TOKEN}/hls/playlist.m3u8`, token: TOKEN })
    }),
    http.get('/api/share/network-info', async () => {
      calls.push('network-info')
      await addressRead
      return HttpResponse.json({ hostname: 'den', ...network })
    }),
    http.delete('/api/share/:token', ({ params }) => {
      calls.push(`delete ${String(params.token)}`)
      return HttpResponse.json({ success: true })
    }),
  )
  return calls
}

beforeEach(() => __clientTesting.reset(Date.now() - 60_000))
afterEach(() => vi.useRealTimers())

describe('the share control', () => {
  it('starts a session, shows the LAN watch link with its notice, copies it and stops', async () => {
    let readAddress!: () => void
    const calls = serveShare({ local_ip: '192.168.1.20', port: 8790 }, new Promise((r) => (readAddress = r)))
    const writeText = vi.fn(() => Promise.resolve())
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText } })
    const video = document.createElement('video')
    const { unmount } = render(<ShareControl video={video} item={{ id: 5, directory_id: 3, original_filename: 'Trip.MKV' }} />)
    const button = screen.getByTitle('Share stream')
    expect(button.className).toBe('lightbox-btn lightbox-share')
    expect(button.parentElement!.className).toBe('lightbox-share-container lightbox-secondary-action')
    fireEvent.click(button)
    expect(screen.getByText('Share Stream')).toBeTruthy()
    expect(screen.getByText('Generate a link to watch this video in sync with others on your network.')).toBeTruthy()
    fireEvent.click(screen.getByRole('button', { name: 'Start Sharing' }))

    // No link while the address is read: a user may copy the first one shown at once.
    await waitFor(() => expect(calls).toContain('network-info'))
    expect(screen.queryByLabelText('Share link')).toBeNull()
    readAddress()
    const field = (await screen.findByLabelText('Share link')) as HTMLInputElement
    expect(field.value).toBe(`http://192.168.1.20:8790/watch/${TOKEN}`)
    expect(calls.slice(0, 2)).toEqual([`create {"image_id":5,"directory_id":3}`, 'network-info'])
    expect(screen.getByTitle('Sharing active').className).toBe('lightbox-btn lightbox-share active')
    expect(screen.getByText('⚠')).toBeTruthy()
    expect(screen.getByText('LAN only — not reachable from the internet.')).toBeTruthy()

    vi.useFakeTimers()
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Copy' }))
    })
    expect(writeText).toHaveBeenCalledWith(`http://192.168.1.20:8790/watch/${TOKEN}`)
    expect(screen.getByRole('button', { name: 'Copied!' })).toBeTruthy()
    act(() => vi.advanceTimersByTime(1999))
    expect(screen.getByRole('button', { name: 'Copied!' })).toBeTruthy()
    act(() => vi.advanceTimersByTime(1))
    expect(screen.getByRole('button', { name: 'Copy' })).toBeTruthy()
    vi.useRealTimers()

    fireEvent.click(screen.getByRole('button', { name: 'Stop Sharing' }))
    await screen.findByRole('button', { name: 'Start Sharing' })
    await waitFor(() => expect(calls).toContain(`delete ${TOKEN}`))
    expect(screen.getByTitle('Share stream')).toBeTruthy()
    // Nothing left to delete when the viewer goes.
    unmount()
    expect(calls.filter((c) => c.startsWith('delete'))).toHaveLength(1)
  })

  it.each([
    ['local network access is off', () => HttpResponse.json({ settings: { local_network_enabled: false } }), true],
    ['the settings were never saved', () => HttpResponse.json({ settings: {} }), true],
    ['local network access is on', () => HttpResponse.json({ settings: { local_network_enabled: true } }), false],
    ['the settings are not this caller\'s to read', () => HttpResponse.json({ detail: 'Forbidden' }, { status: 403 }), false],
  ])('keeps the LAN link and says whether others can open it when %s', async (_name, settings, closed) => {
    serveShare({ local_ip: '192.168.1.20', port: 8790 }, Promise.resolve(), settings)
    render(<ShareControl video={null} item={{ id: 5, directory_id: 3, original_filename: 'Trip.mp4' }} />)
    fireEvent.click(screen.getByTitle('Share stream'))
    fireEvent.click(screen.getByRole('button', { name: 'Start Sharing' }))
    const field = (await screen.findByLabelText('Share link')) as HTMLInputElement
    expect(field.value).toBe(`http://192.168.1.20:8790/watch/${TOKEN}`)
    const notice = screen.queryByText(/^Others cannot open this link yet/)
    expect(notice?.textContent ?? null).toBe(
      closed
        ? 'Others cannot open this link yet: local network access is off. Turn on Local Network Access in Settings → Network and restart the program.'
        : null,
    )
  })

  it('shows nothing for an image, and cannot start for a file opened from disk', async () => {
    const calls = serveShare({ local_ip: null, port: 8790 })
    const { container, rerender } = render(<ShareControl video={null} item={{ id: 5, directory_id: 3, original_filename: 'photo.jpg' }} />)
    expect(container.innerHTML).toBe('')
    rerender(<ShareControl video={null} item={{ id: null, original_filename: 'clip.webm' }} />)
    fireEvent.click(screen.getByTitle('Share stream'))
    fireEvent.click(screen.getByRole('button', { name: 'Start Sharing' }))
    await act(async () => {})
    expect(calls).toEqual([])
    expect(screen.getByRole('button', { name: 'Start Sharing' })).toBeTruthy()
  })

  it('links the page origin when the server knows no LAN address, and ends the session with the viewer', async () => {
    const calls = serveShare({ local_ip: null, port: 8790 })
    const { unmount } = render(<ShareControl video={null} item={{ id: 9, original_filename: 'a.mp4' }} />)
    fireEvent.click(screen.getByTitle('Share stream'))
    fireEvent.click(screen.getByRole('button', { name: 'Start Sharing' }))
    const field = (await screen.findByLabelText('Share link')) as HTMLInputElement
    await waitFor(() => expect(calls).toContain('network-info'))
    expect(field.value).toBe(`${window.location.origin}/watch/${TOKEN}`)
    expect(calls[0]).toBe('create {"image_id":9,"directory_id":null}')
    unmount()
    await waitFor(() => expect(calls).toContain(`delete ${TOKEN}`))
  })

  it('builds links from the network answer', () => {
    expect(watchLink('t', { local_ip: '10.0.0.2', port: 9000 }, 'http://127.0.0.1:8790')).toBe('http://10.0.0.2:9000/watch/t')
    expect(watchLink('t', null, 'http://127.0.0.1:8790')).toBe('http://127.0.0.1:8790/watch/t')
  })
})

describe('the host reports', () => {
  function Host({ video }: { video: HTMLVideoElement }) {
    const share = useShareSession(video, 1, 2, true)
    return <button onClick={() => void share.startSharing()}>{share.sharing ? 'on' : 'off'}</button>
  }

  async function sharing(start = { paused: true, time: 0 }) {
    const reports: unknown[] = []
    vi.spyOn(apiClient, 'post').mockImplementation(async (url: string, data?: unknown) => {
      if (url === '/share/create') return { data: { token: TOKEN, share_url: `/share/${TOKEN}` } }
      if (url === `/share/${TOKEN}/sync`) reports.push(data)
      return { data: { success: true } }
    })
    vi.spyOn(apiClient, 'delete').mockResolvedValue({ data: { success: true } })
    const video = controlVideo(document.createElement('video'), start)
    render(<Host video={video.element} />)
    vi.useFakeTimers()
    await act(async () => {
      fireEvent.click(screen.getByText('off'))
    })
    expect(screen.getByText('on')).toBeTruthy()
    return { video, reports }
  }

  it('sends one report for a play followed within 200 ms by a seek: the seek', async () => {
    const { video, reports } = await sharing()
    act(() => {
      video.element.currentTime = 4
      void video.element.play()
    })
    act(() => vi.advanceTimersByTime(150))
    act(() => {
      video.element.currentTime = 40
      video.element.dispatchEvent(new Event('seeked'))
    })
    act(() => vi.advanceTimersByTime(199))
    expect(reports).toEqual([])
    act(() => vi.advanceTimersByTime(1))
    expect(reports).toEqual([{ is_playing: true, current_time: 40 }])
    act(() => {
      video.element.currentTime = 41
      video.element.pause()
    })
    act(() => vi.advanceTimersByTime(200))
    expect(reports.at(-1)).toEqual({ is_playing: false, current_time: 41 })
  })

  it('tells the session at once that a video already playing when sharing starts plays', async () => {
    const { reports } = await sharing({ paused: false, time: 7 })
    expect(reports).toEqual([{ is_playing: true, current_time: 7 }])
  })

  it('reports every 5 s while playing and never while paused', async () => {
    const { video, reports } = await sharing({ paused: true, time: 12 })
    act(() => vi.advanceTimersByTime(15_000))
    expect(reports).toEqual([])
    act(() => {
      void video.element.play()
    })
    act(() => vi.advanceTimersByTime(200))
    expect(reports).toEqual([{ is_playing: true, current_time: 12 }])
    video.element.currentTime = 17
    act(() => vi.advanceTimersByTime(4800))
    expect(reports).toEqual([{ is_playing: true, current_time: 12 }, { is_playing: true, current_time: 17 }])
  })
})
