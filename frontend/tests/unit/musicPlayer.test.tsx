import { act, fireEvent, render, screen, waitFor } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { __clientTesting } from '../../src/api/client'
import MiniPlayer from '../../src/music/MiniPlayer'
import MusicPlayerProvider, { useMusicPlayer, type MusicPlayerValue } from '../../src/music/MusicPlayerProvider'
import type { MusicAlbum, MusicTrack } from '../../src/music/playerRules'
import { server } from './msw'

const track = (id: number, extra: Partial<MusicTrack> = {}): MusicTrack => ({
  id,
  title: `Song ${id}`,
  artist: 'Artist',
  album: 'Album',
  album_id: 1,
  library_id: 'L',
  duration: 100,
  track_number: id,
  stream_url: `/api/music/tracks/${id}/file?library_id=L`,
  ...extra,
})
const album: MusicAlbum = { id: 1, title: 'Album', library_id: 'L' }

let player: MusicPlayerValue
function Probe() {
  player = useMusicPlayer()
  return null
}

// The media element of jsdom cannot play: play, pause and the clock are stood in for here.
const clock = new WeakMap<HTMLMediaElement, number>()
let playResult: () => Promise<void>
const audio = () => document.querySelector('audio.music-audio') as HTMLAudioElement

interface RelatedCall {
  seed: string
  limit: string | null
  exclude: string | null
}
let relatedCalls: RelatedCall[]

function answerRelated(reply: (call: RelatedCall) => Response | Promise<Response>) {
  server.use(
    http.get('/api/music/tracks/:id/related', ({ params, request }) => {
      const url = new URL(request.url)
      const call = { seed: String(params.id), limit: url.searchParams.get('limit'), exclude: url.searchParams.get('exclude_ids') }
      relatedCalls.push(call)
      return reply(call)
    }),
  )
}

function renderPlayer() {
  return render(
    <MusicPlayerProvider>
      <Probe />
      <MiniPlayer />
    </MusicPlayerProvider>,
  )
}

beforeEach(() => {
  __clientTesting.reset(Date.now() - 20_000)
  relatedCalls = []
  playResult = () => Promise.resolve()
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(() => playResult())
  vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {})
  vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(() => {})
  Object.defineProperty(HTMLMediaElement.prototype, 'currentTime', {
    configurable: true,
    get(this: HTMLMediaElement) {
      return clock.get(this) ?? 0
    },
    set(this: HTMLMediaElement, value: number) {
      clock.set(this, value)
    },
  })
})

describe('playback session', () => {
  it('an album plays in order into related songs fetched with limit 20 and the known ids of the seed library', async () => {
    answerRelated(() => HttpResponse.json({ seed_track_id: 1, reason: null, tracks: [track(30, { album_id: 9 }), track(1), track(31, { album_id: 9 })] }))
    renderPlayer()
    const tracks = [track(2), track(1), track(3, { library_id: 'M' })]
    act(() => player.startAlbum(album, tracks, null, false))
    expect(audio().getAttribute('src')).toBe('/api/music/tracks/1/file?library_id=L')
    expect(audio().getAttribute('preload')).toBe('metadata')
    await waitFor(() => expect(player.session?.recommendations.map((t) => t.id)).toEqual([30, 31]))
    expect(relatedCalls[0]).toEqual({ seed: '1', limit: '20', exclude: '1,2' })
    act(() => player.next())
    act(() => player.next())
    expect(player.session?.current.id).toBe(3)
    act(() => player.next())
    expect(player.session?.current.id).toBe(30)
    expect(audio().getAttribute('src')).toBe('/api/music/tracks/30/file?library_id=L')
  })

  it('an answer adding nothing runs the source dry and the next advance stops with its reason', async () => {
    answerRelated(() => HttpResponse.json({ seed_track_id: 5, reason: 'No further related tracks in this library', tracks: [] }))
    renderPlayer()
    act(() => player.startSong(track(5)))
    await waitFor(() => expect(player.session?.relatedExhausted).toBe(true))
    expect(player.session?.notice).toBe('No further related tracks in this library')
    act(() => player.next())
    expect(player.playing).toBe(false)
    expect(player.session?.current.id).toBe(5)
    expect(relatedCalls).toHaveLength(1)
  })

  it('an advance with nothing yet waits for the related answer', async () => {
    let release: () => void = () => {}
    const gate = new Promise<void>((resolve) => (release = resolve))
    answerRelated(async () => {
      await gate
      return HttpResponse.json({ seed_track_id: 5, reason: null, tracks: [track(40)] })
    })
    renderPlayer()
    act(() => player.startSong(track(5)))
    await waitFor(() => expect(player.session?.loadingRelated).toBe(true))
    act(() => player.next())
    expect(player.session?.current.id).toBe(5)
    release()
    await waitFor(() => expect(player.session?.current.id).toBe(40))
    expect(player.playing).toBe(true)
    // the move asks for more related songs: let that answer land inside the test
    await waitFor(() => expect(player.session?.relatedExhausted).toBe(true))
  })

  it('a failed related fetch says related songs are unavailable', async () => {
    answerRelated(() => HttpResponse.json({ detail: 'boom' }, { status: 500 }))
    renderPlayer()
    act(() => player.startSong(track(5)))
    await waitFor(() => expect(player.session?.notice).toBe('Related songs are unavailable.'))
    expect(player.session?.relatedExhausted).toBe(true)
  })

  it('an answer for an older start is dropped', async () => {
    let release: () => void = () => {}
    const gate = new Promise<void>((resolve) => (release = resolve))
    answerRelated(async (call) => {
      if (call.seed === '5') await gate
      return HttpResponse.json({ seed_track_id: Number(call.seed), reason: null, tracks: [track(Number(call.seed) * 10)] })
    })
    renderPlayer()
    act(() => player.startSong(track(5)))
    await waitFor(() => expect(relatedCalls).toHaveLength(1))
    act(() => player.startSong(track(6)))
    await waitFor(() => expect(player.session?.recommendations.map((t) => t.id)).toEqual([60]))
    release()
    await new Promise((r) => setTimeout(r, 50))
    expect(player.session?.recommendations.map((t) => t.id)).toEqual([60])
  })

  it('previous restarts after 3 seconds, else steps back and queues the skipped track first', async () => {
    answerRelated(() => HttpResponse.json({ seed_track_id: 1, reason: null, tracks: [] }))
    renderPlayer()
    act(() => player.startAlbum(album, [track(1), track(2), track(3)], null, false))
    act(() => player.next())
    audio().currentTime = 3.2
    act(() => player.previous())
    expect(player.session?.current.id).toBe(2)
    expect(audio().currentTime).toBe(0)
    act(() => player.previous())
    expect(player.session?.current.id).toBe(1)
    expect(player.session?.explicitQueue.map((t) => t.id)).toEqual([2])
    expect(audio().getAttribute('src')).toBe('/api/music/tracks/1/file?library_id=L')
  })
})

describe('playback errors', () => {
  beforeEach(() => answerRelated(() => HttpResponse.json({ seed_track_id: 1, reason: null, tracks: [] })))

  it.each([
    ['blocked', 'NotAllowedError', 'Playback was blocked. Press Play to try again.'],
    ['unsupported', 'NotSupportedError', 'Could not play “Song 7”. The file may be missing or unsupported.'],
  ])('a refused start (%s) stops playing with its text', async (_name, errorName, text) => {
    playResult = () => Promise.reject(new DOMException('no', errorName))
    renderPlayer()
    act(() => player.startSong(track(7)))
    await waitFor(() => expect(player.session?.playbackError).toBe(text))
    expect(player.playing).toBe(false)
    expect(screen.queryByText('Playback error · Open player')).toBeNull() // the dialog is open
    act(() => player.closeViewer())
    expect(screen.getByText('Playback error · Open player')).toBeTruthy()
  })

  it('an aborted start is ignored', async () => {
    playResult = () => Promise.reject(new DOMException('no', 'AbortError'))
    renderPlayer()
    act(() => player.startSong(track(7)))
    await new Promise((r) => setTimeout(r, 20))
    expect(player.session?.playbackError).toBe('')
    expect(player.playing).toBe(true)
  })

  it.each([
    ['a media error names the song', 4, { title: null }, 'Could not play “this song”. The file may be missing or unsupported.'],
    ['an aborted load is ignored', 1, {}, ''],
  ])('%s', (_name, code, extra, text) => {
    renderPlayer()
    act(() => player.startSong(track(7, extra)))
    Object.defineProperty(audio(), 'error', { configurable: true, value: { code } })
    fireEvent.error(audio())
    expect(player.session?.playbackError).toBe(text)
  })

  it('actual playback clears the error', () => {
    renderPlayer()
    act(() => player.startSong(track(7)))
    Object.defineProperty(audio(), 'error', { configurable: true, value: { code: 4 } })
    fireEvent.error(audio())
    act(() => player.togglePlay())
    fireEvent.playing(audio())
    expect(player.session?.playbackError).toBe('')
  })
})

describe('around the player', () => {
  beforeEach(() => answerRelated(() => HttpResponse.json({ seed_track_id: 1, reason: null, tracks: [] })))

  it('a video starting anywhere pauses the music', () => {
    renderPlayer()
    act(() => player.startSong(track(7)))
    const video = document.createElement('video')
    document.body.appendChild(video)
    act(() => {
      video.dispatchEvent(new Event('play'))
    })
    expect(player.playing).toBe(false)
    expect(HTMLMediaElement.prototype.pause).toHaveBeenCalled()
    video.remove()
  })

  it('the dialog keys: space toggles, arrows seek 5 s, text fields keep their keys, Escape closes', () => {
    render(
      <MusicPlayerProvider>
        <Probe />
        <input aria-label="field" />
      </MusicPlayerProvider>,
    )
    act(() => player.startSong(track(7)))
    expect(screen.getByRole('dialog', { name: 'Mix based on Song 7' })).toBeTruthy()
    audio().currentTime = 20
    fireEvent.keyDown(window, { key: 'ArrowRight' })
    expect(audio().currentTime).toBe(25)
    fireEvent.keyDown(window, { key: 'ArrowLeft' })
    expect(audio().currentTime).toBe(20)
    fireEvent.keyDown(window, { key: ' ' })
    expect(player.playing).toBe(false)
    const field = screen.getByLabelText('field')
    fireEvent.keyDown(field, { key: ' ' })
    fireEvent.keyDown(field, { key: 'ArrowRight' })
    expect(player.playing).toBe(false)
    expect(audio().currentTime).toBe(20)
    fireEvent.keyDown(window, { key: 'Escape' })
    expect(screen.queryByRole('dialog')).toBeNull()
  })

  it('the dialog shows the album session with its switch, tracks and "Up next"', async () => {
    renderPlayer()
    act(() => player.startAlbum(album, [track(2), track(1)], null, true))
    const dialog = screen.getByRole('dialog', { name: 'Album' })
    expect(dialog.textContent).toContain('Album order · Related songs afterward')
    const upNext = screen.getByRole('region', { name: 'Up next' })
    expect(upNext.textContent).toContain('Song 2')
    fireEvent.click(screen.getByRole('checkbox'))
    expect(dialog.textContent).toContain('Related songs after this track')
    await waitFor(() => expect(upNext.textContent).toContain('No further related songs in this library.'))
    expect(screen.getAllByText('0:00').length).toBeGreaterThan(0)
  })
})
