import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { SvpSessionPlayer, type SessionEvent, type SvpSessionApi } from '../../src/views/gallery/player/svpSession/SvpSessionPlayer'
import { FakeMediaSource, installFakeMediaSource, type FakeSourceBuffer } from './fakeMediaSource'

const MIME = 'video/mp4; codecs="avc1.640034,mp4a.40.2"'
const META = { source_duration: 120, width: 1280, height: 720, source_fps: 24, output_fps: 60, mime_type: MIME, initial_source_position: 0 }

function gate() {
  let release!: () => void
  const promise = new Promise<void>((r) => (release = r))
  return { promise, release }
}

/**
 * A session server in memory: each session's event log answers `events` like the sidecar (after a
 * cursor, up to a limit); segments are `byte_length` bytes of their sequence number.
 */
function fakeServer() {
  const logs = new Map<string, SessionEvent[]>()
  const held = new Map<string, Promise<void>>()
  const openHolds: Array<Promise<void>> = []
  let sessions = 0
  let sequence = 0
  const sizes = new Map<string, number>()
  const acksAfterAppends: number[] = []
  let buffer: () => FakeSourceBuffer | undefined = () => undefined
  const api = {
    open: vi.fn(async (_file: string, _start: number, generation: number) => {
      const id = `S${++sessions}`
      logs.set(id, [])
      const hold = openHolds.shift()
      if (hold) await hold
      return { protocol_version: 1, session_id: id, generation, state: 'running' }
    }),
    events: vi.fn(async (id: string, after: number, limit: number) => {
      const events = (logs.get(id) ?? []).filter((e) => e.event_sequence > after).slice(0, limit)
      return { protocol_version: 1, events, next_cursor: events.at(-1)?.event_sequence ?? after }
    }),
    segment: vi.fn(async (_id: string, _generation: number, filename: string) => {
      await held.get(filename)
      const size = sizes.get(filename) ?? 4
      return new Uint8Array(size).fill(size % 251).buffer
    }),
    ackInit: vi.fn(async () => void acksAfterAppends.push(buffer()?.appended.length ?? -1)),
    ackMedia: vi.fn(async () => void acksAfterAppends.push(buffer()?.appended.length ?? -1)),
    pause: vi.fn(async () => ({})),
    resume: vi.fn(async () => ({})),
    seek: vi.fn(async () => ({})),
    stop: vi.fn(async () => ({})),
  }
  const event = (id: string, generation: number, type: string, payload: Record<string, unknown> = {}) => {
    const e = {
      protocol_version: 1,
      event_sequence: sequence++,
      session_id: id,
      generation,
      type,
      metadata: null,
      init_segment: null,
      segment: null,
      buffered_bytes: null,
      buffered_duration: null,
      error_code: null,
      message: null,
      last_safe_position: null,
      ...payload,
    } as SessionEvent
    if (!logs.has(id)) logs.set(id, [])
    logs.get(id)!.push(e)
    return e
  }
  return {
    api: api as typeof api & SvpSessionApi,
    acksAfterAppends,
    watchBuffer(get: () => FakeSourceBuffer | undefined) {
      buffer = get
    },
    holdOpen(p: Promise<void>) {
      openHolds.push(p)
    },
    holdSegment(filename: string, p: Promise<void>) {
      held.set(filename, p)
    },
    metadata: (id: string, generation = 1) => event(id, generation, 'metadata', { metadata: META }),
    init: (id: string, generation = 1, size = 8) => {
      const filename = `${generation}-init-${sequence}.mp4`
      sizes.set(filename, size)
      return event(id, generation, 'init_ready', { init_segment: { generation, byte_length: size, filename } })
    },
    media: (id: string, generation: number, seq: number, start: number, size = 16) => {
      const filename = `${generation}-${seq}-${sequence}.m4s`
      sizes.set(filename, size)
      return event(id, generation, 'segment_ready', {
        segment: { generation, sequence: seq, source_start: start, duration: 1, byte_length: size, filename, independent: true, av_drift_ms: 0 },
      })
    },
    event,
  }
}

let fakes: ReturnType<typeof installFakeMediaSource>
let video: HTMLVideoElement
beforeEach(() => {
  fakes = installFakeMediaSource()
  video = document.createElement('video')
  vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  fakes.restore()
})

const bufferOf = (n = 0) => FakeMediaSource.instances[n]?.buffers[0]

describe('SvpSessionPlayer', () => {
  it('appends the init and media segments at the start position and acknowledges each after its append', async () => {
    const server = fakeServer()
    server.watchBuffer(() => bufferOf())
    const seen = { metadata: [] as unknown[], buffer: [] as Array<[number, number]>, errors: [] as Error[] }
    const player = new SvpSessionPlayer(video, {
      api: server.api,
      onMetadata: (m) => seen.metadata.push(m),
      onBuffer: (d, b) => seen.buffer.push([d, b]),
      onError: (e) => seen.errors.push(e),
    })
    server.api.open.mockImplementationOnce(async (_f, _s, generation) => {
      server.metadata('S1')
      server.init('S1')
      server.media('S1', 1, 0, 12)
      server.event('S1', 1, 'buffer_state', { buffered_bytes: 16, buffered_duration: 1 })
      return { protocol_version: 1, session_id: 'S1', generation, state: 'running' }
    })
    const answer = await player.open('/m/clip.mp4', 12, 1)
    expect(answer.session_id).toBe('S1')
    expect(server.api.open).toHaveBeenCalledWith('/m/clip.mp4', 12, 1)
    expect(video.getAttribute('src')).toBe('blob:svp-1')
    expect(FakeMediaSource.instances[0]!.mimeTypes).toEqual([MIME])
    // the source's own timeline, so the open position can be set before media arrives
    expect(FakeMediaSource.instances[0]!.duration).toBe(120)
    expect(bufferOf()!.mode).toBe('segments')
    await vi.waitFor(() => expect(server.api.ackMedia).toHaveBeenCalledWith('S1', 1, 0))
    expect(server.api.ackInit).toHaveBeenCalledWith('S1', 1)
    expect(bufferOf()!.appended.map((a) => [a.bytes.length, a.offset])).toEqual([
      [8, 12],
      [16, 12],
    ])
    expect(server.acksAfterAppends).toEqual([1, 2])
    expect(seen.metadata).toEqual([META])
    await vi.waitFor(() => expect(seen.buffer).toEqual([[1, 16]]))

    // the element's own pause and play go to the session at its generation
    await player.pause()
    await player.resume()
    expect([server.api.pause.mock.calls, server.api.resume.mock.calls]).toEqual([[['S1', 1]], [['S1', 1]]])

    await player.close()
    expect(server.api.stop.mock.calls).toEqual([['S1', 1]])
    expect(video.hasAttribute('src')).toBe(false)
    expect(fakes.revoked).toEqual(['blob:svp-1'])
    expect(seen.errors).toEqual([])
  })

  it('refuses a codec the browser cannot play, and falls back on a terminal error with its message', async () => {
    const server = fakeServer()
    FakeMediaSource.supported = () => false
    const errors: string[] = []
    const player = new SvpSessionPlayer(video, { api: server.api, onError: (e) => errors.push(e.message) })
    server.api.open.mockImplementationOnce(async () => {
      server.metadata('S1')
      return { protocol_version: 1, session_id: 'S1', generation: 1, state: 'running' }
    })
    await expect(player.open('/m/clip.mp4')).rejects.toThrow(`MSE codec is not supported: ${MIME}`)
    expect(errors).toEqual([`MSE codec is not supported: ${MIME}`])

    FakeMediaSource.supported = () => true
    const second = fakeServer()
    const failing = new SvpSessionPlayer(video, { api: second.api, onError: (e) => errors.push(e.message) })
    second.api.open.mockImplementationOnce(async () => {
      second.metadata('S1')
      second.init('S1')
      return { protocol_version: 1, session_id: 'S1', generation: 1, state: 'running' }
    })
    await failing.open('/m/clip.mp4')
    second.event('S1', 1, 'terminal_error', { error_code: 'fmp4_pipeline_failed', message: 'processing pipeline exited with [1]', last_safe_position: 0 })
    await vi.waitFor(() => expect(errors.at(-1)).toBe('processing pipeline exited with [1]'))
  })

  it('stops the first of two quick opens as soon as its answer arrives and feeds only the second', async () => {
    const server = fakeServer()
    const first = gate()
    server.holdOpen(first.promise)
    const player = new SvpSessionPlayer(video, { api: server.api })
    const opening = player.open('/m/a.mp4', 0, 1)
    const superseded = expect(opening).rejects.toThrow('SVP session was superseded')
    server.api.open.mockImplementationOnce(async (_f, _s, generation) => {
      server.metadata('S2')
      server.init('S2')
      return { protocol_version: 1, session_id: 'S2', generation, state: 'running' }
    })
    // the second open gets S2 while the first is still waiting for its answer
    const secondOpen = player.open('/m/b.mp4', 0, 1)
    first.release()
    await superseded
    expect(server.api.stop).toHaveBeenCalledWith('S1', 1)
    await secondOpen
    expect(server.api.events.mock.calls.every((c) => c[0] === 'S2')).toBe(true)
    expect(video.getAttribute('src')).toBe('blob:svp-2')
    await player.close()
  })

  it('skips events of the old generation after a seek and never downloads or acknowledges their segments', async () => {
    const server = fakeServer()
    server.watchBuffer(() => bufferOf())
    const player = new SvpSessionPlayer(video, { api: server.api })
    server.api.open.mockImplementationOnce(async () => {
      server.metadata('S1')
      server.init('S1')
      return { protocol_version: 1, session_id: 'S1', generation: 1, state: 'running' }
    })
    await player.open('/m/clip.mp4', 0, 1)
    bufferOf()!.ranges = [[0, 4]]
    server.api.seek.mockImplementationOnce(async () => {
      // output of generation 1 published before the sidecar took the seek
      server.media('S1', 1, 0, 0)
      server.event('S1', 2, 'buffer_state', { buffered_bytes: 0, buffered_duration: 0 })
      server.init('S1', 2)
      server.media('S1', 2, 0, 8)
      return {}
    })
    await player.seek(8)
    expect(server.api.seek).toHaveBeenCalledWith('S1', 1, 2, 8)
    expect(bufferOf()!.removed).toEqual([[0, Infinity]])
    await vi.waitFor(() => expect(server.api.ackMedia).toHaveBeenCalledWith('S1', 2, 0))
    expect(server.api.segment.mock.calls.filter((c) => String(c[2]).endsWith('.m4s')).map((c) => c[1])).toEqual([2])
    expect(server.api.ackMedia.mock.calls).toEqual([['S1', 2, 0]])
    expect(bufferOf()!.appended.map((a) => a.offset)).toEqual([0, 8, 8])
    await player.close()
    expect(server.api.stop.mock.calls).toEqual([['S1', 2]])
  })

  it('waits 40, 80, 160, 320, 500, 500 ms between empty polls and goes back to 40 after events', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    const server = fakeServer()
    const at: number[] = []
    const answer = server.api.events.getMockImplementation()!
    server.api.events.mockImplementation(async (...args) => {
      at.push(Date.now())
      return answer(...args)
    })
    const player = new SvpSessionPlayer(video, { api: server.api })
    server.api.open.mockImplementationOnce(async () => {
      server.metadata('S1')
      server.init('S1')
      return { protocol_version: 1, session_id: 'S1', generation: 1, state: 'running' }
    })
    let opened = false
    void player.open('/m/clip.mp4').then(() => (opened = true))
    for (let i = 0; i < 200 && !opened; i++) await vi.advanceTimersByTimeAsync(0)
    expect(opened).toBe(true)
    await vi.advanceTimersByTimeAsync(1600)
    // the batch with metadata and init, at once an empty one, then the growing waits
    const gaps = at.slice(1).map((t, i) => t - at[i]!)
    expect(gaps).toEqual([0, 40, 80, 160, 320, 500, 500])
    const before = at.length
    server.event('S1', 1, 'buffer_state', { buffered_bytes: 0, buffered_duration: 0 })
    await vi.advanceTimersByTimeAsync(700)
    const after = at.slice(before - 1).map((t) => t - at[before - 1]!)
    // the next poll finds the event, the one after it comes at once, then the wait starts again at 40 ms
    expect(after).toEqual([0, 500, 500, 540, 620])
    await player.close()
  })

  it('drops a segment whose download finishes after close', async () => {
    const server = fakeServer()
    server.watchBuffer(() => bufferOf())
    const player = new SvpSessionPlayer(video, { api: server.api })
    server.api.open.mockImplementationOnce(async () => {
      server.metadata('S1')
      server.init('S1')
      return { protocol_version: 1, session_id: 'S1', generation: 1, state: 'running' }
    })
    await player.open('/m/clip.mp4')
    const slow = gate()
    const e = server.media('S1', 1, 0, 0)
    server.holdSegment(e.segment!.filename, slow.promise)
    await vi.waitFor(() => expect(server.api.segment).toHaveBeenCalledTimes(2))
    await player.close()
    slow.release()
    await new Promise((r) => setTimeout(r, 20))
    expect(bufferOf()!.appended).toHaveLength(1)
    expect(server.api.ackMedia).not.toHaveBeenCalled()
  })

  it('removes media more than 30 s behind the playhead after the next segment', async () => {
    const server = fakeServer()
    const player = new SvpSessionPlayer(video, { api: server.api })
    server.api.open.mockImplementationOnce(async () => {
      server.metadata('S1')
      server.init('S1')
      return { protocol_version: 1, session_id: 'S1', generation: 1, state: 'running' }
    })
    await player.open('/m/clip.mp4', 50, 1)
    Object.defineProperty(video, 'currentTime', { configurable: true, value: 100 })
    bufferOf()!.ranges = [[50, 101]]
    server.media('S1', 1, 0, 50)
    await vi.waitFor(() => expect(bufferOf()!.removed).toEqual([[50, 70]]))
    expect(bufferOf()!.ranges).toEqual([[70, 101]])
    await player.close()
  })

  it('refuses a segment larger than the append queue', async () => {
    const server = fakeServer()
    const errors: string[] = []
    const player = new SvpSessionPlayer(video, { api: server.api, appendQueueLimit: 10, onError: (e) => errors.push(e.message) })
    server.api.open.mockImplementationOnce(async () => {
      server.metadata('S1')
      server.init('S1', 1, 8)
      return { protocol_version: 1, session_id: 'S1', generation: 1, state: 'running' }
    })
    await player.open('/m/clip.mp4')
    server.media('S1', 1, 0, 0, 11)
    await vi.waitFor(() => expect(errors).toEqual(['SVP append queue exceeded its byte limit']))
    expect(server.api.ackMedia).not.toHaveBeenCalled()
  })

  it('stops with the server generation on close, then with the local one when they differ and the first fails', async () => {
    const server = fakeServer()
    const player = new SvpSessionPlayer(video, { api: server.api })
    server.api.open.mockImplementationOnce(async () => {
      server.metadata('S1')
      server.init('S1')
      return { protocol_version: 1, session_id: 'S1', generation: 1, state: 'running' }
    })
    await player.open('/m/clip.mp4')
    const seekHeld = gate()
    server.api.seek.mockImplementationOnce(async () => {
      await seekHeld.promise
      return {}
    })
    const seeking = player.seek(20)
    const seekFails = expect(seeking).rejects.toThrow('SVP seek was superseded')
    await vi.waitFor(() => expect(server.api.seek).toHaveBeenCalled())
    // the sidecar took the seek: a stop at generation 1 is now refused
    server.api.stop.mockRejectedValueOnce(new Error('generation 1 does not own session generation 2'))
    await player.close()
    expect(server.api.stop.mock.calls).toEqual([
      ['S1', 1],
      ['S1', 2],
    ])
    seekHeld.release()
    await seekFails
    // the seek that lost to the close stops its own generation as well
    expect(server.api.stop.mock.calls.at(-1)).toEqual(['S1', 2])
  })
})
