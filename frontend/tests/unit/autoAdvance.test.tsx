import { act, fireEvent, render, screen, waitFor } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { __clientTesting } from '../../src/api/client'
import type { MediaItem } from '../../src/views/gallery/galleryModel'
import Lightbox, { type LightboxProps } from '../../src/views/gallery/Lightbox'
import { countdownSeconds } from '../../src/views/gallery/player/autoAdvance'
import { server } from './msw'

const ORIGIN = window.location.origin

function clip(id: number): MediaItem {
  const q = `directory_id=4&library_id=L&file_hash=h${id}`
  return {
    id,
    directory_id: 4,
    library_id: 'L',
    file_hash: `h${id}`,
    filename: `c${id}.mp4`,
    duration: 8,
    url: `${ORIGIN}/api/images/${id}/file?${q}`,
    thumbnail_url: `${ORIGIN}/api/images/${id}/thumbnail?${q}`,
    file_status: 'available',
  }
}

const CLIPS = [clip(1), clip(2), clip(3)]

/** The player's own requests, answered; the playback section as given, counting its reads. */
function servePlayer(section: () => Response) {
  const reads = { count: 0 }
  server.use(
    http.get('/api/settings/video-playback', () => {
      reads.count++
      return section()
    }),
    http.get('/api/settings/whisper', () => HttpResponse.json({})),
    http.get('/api/settings/cast', () => HttpResponse.json({})),
    http.get('/api/settings/svp', () => HttpResponse.json({})),
    http.get('/api/addons', () => HttpResponse.json({ addons: [] })),
    http.get(/\/api\/watch-history\/\d+$/, () => HttpResponse.json({ detail: 'No watch history' }, { status: 404 })),
    http.get(/\/api\/images\/\d+\/preview-frames$/, () => HttpResponse.json({ frames: [], generating: false })),
  )
  return reads
}

function renderViewer(overrides: Partial<LightboxProps> = {}) {
  const props: LightboxProps = { images: CLIPS, currentIndex: 0, total: 3, onClose: vi.fn(), onNav: vi.fn(), ...overrides }
  const view = render(<Lightbox {...props} />)
  return { props, rerender: (next: Partial<LightboxProps>) => view.rerender(<Lightbox {...props} {...next} />) }
}

const ended = () => fireEvent.ended(document.querySelector('video')!)
const on = (delay: number) => () => HttpResponse.json({ auto_advance_enabled: true, auto_advance_delay: delay })

beforeEach(() => __clientTesting.reset(Date.now() - 20_000))
afterEach(() => vi.useRealTimers())

describe('automatic advance of the video viewer', () => {
  it('counts down after a video ends and moves on; the settings are read once for the viewer', async () => {
    const reads = servePlayer(on(2))
    const { props, rerender } = renderViewer()
    await waitFor(() => expect(reads.count).toBe(1))
    // the answer is in once a second ended starts a countdown; an end before it does nothing
    await waitFor(() => {
      ended()
      expect(screen.getByRole('status').textContent).toContain('Next video in 2s')
    })
    await screen.findByText('Next video in 1s')
    await waitFor(() => expect(props.onNav).toHaveBeenCalledWith(1))
    expect(props.onNav).toHaveBeenCalledTimes(1)
    expect(screen.queryByText(/Next video in/)).toBeNull()

    rerender({ currentIndex: 1 })
    ended()
    await screen.findByText('Next video in 2s')
    // another item shown ends the countdown of the one before
    rerender({ currentIndex: 0 })
    expect(screen.queryByText(/Next video in/)).toBeNull()
    expect(reads.count).toBe(1)
  })

  it('stops when the user cancels the countdown', async () => {
    servePlayer(on(3))
    const { props } = renderViewer()
    await waitFor(() => {
      ended()
      expect(screen.getByText('Next video in 3s')).toBeTruthy()
    })
    vi.useFakeTimers()
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }))
    expect(screen.queryByText(/Next video in/)).toBeNull()
    act(() => vi.advanceTimersByTime(10_000))
    expect(props.onNav).not.toHaveBeenCalled()
  })

  const STAYS: Array<[string, () => Response, Partial<LightboxProps>]> = [
    ['auto-advance is off', () => HttpResponse.json({ auto_advance_enabled: false, auto_advance_delay: 1 }), {}],
    ['the settings cannot be read', () => HttpResponse.json({ detail: 'boom' }, { status: 500 }), {}],
    ['the last item is shown', on(1), { currentIndex: 2 }],
    [
      'a curation run decides',
      on(1),
      {
        curationMode: {
          busy: false,
          processed: 0,
          remaining: 3,
          lastAction: null,
          goal: { enabled: false, cadence: 'daily', target: 50 },
          progress: 0,
          onKeep: vi.fn(),
          onDiscard: vi.fn(),
          onUndo: vi.fn(),
        },
      },
    ],
  ]
  it.each(STAYS)('stays on the item when %s', async (_name, section, overrides) => {
    const reads = servePlayer(section)
    const { props } = renderViewer(overrides)
    await waitFor(() => expect(reads.count).toBe(1))
    // the read has settled once the request was answered and the page had a turn
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0))
    })
    vi.useFakeTimers()
    ended()
    act(() => vi.advanceTimersByTime(10_000))
    expect(screen.queryByText(/Next video in/)).toBeNull()
    expect(props.onNav).not.toHaveBeenCalled()
  })

  it('counts whole seconds within the settings range', () => {
    expect([0, 1, 4.2, 5, 30, 45].map(countdownSeconds)).toEqual([1, 1, 5, 5, 30, 30])
  })
})
