import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { StudioSocket, type SocketLike } from '../../src/studio/studioSocket'

class FakeSocket implements SocketLike {
  binaryType = 'blob'
  onopen: ((event: Event) => void) | null = null
  onclose: ((event: CloseEvent) => void) | null = null
  onmessage: ((event: MessageEvent) => void) | null = null
  close = vi.fn()
  send(data: unknown) {
    this.onmessage?.({ data } as MessageEvent)
  }
}

function binary(kind: number, second: number, body: number[] = [9, 9]): ArrayBuffer {
  const out = new Uint8Array(8 + body.length)
  const view = new DataView(out.buffer)
  view.setUint32(0, kind)
  view.setUint32(4, second)
  out.set(body, 8)
  return out.buffer
}

let sockets: FakeSocket[]
let progress: unknown[]
let previews: Array<{ image: Blob; promptId: string | null } | null>
let running: string | null
let socket: StudioSocket

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
  sockets = []
  progress = []
  previews = []
  running = null
  socket = new StudioSocket(
    'ws://127.0.0.1/api/create/studio/s1/ws?clientId=brindle-create-s1',
    { onProgress: (p) => progress.push(p), onPreview: (p) => previews.push(p), runningPromptId: () => running },
    () => {
      const s = new FakeSocket()
      sockets.push(s)
      return s
    },
  )
})
afterEach(() => {
  socket.close()
  vi.useRealTimers()
})

const json = (type: string, data: unknown) => sockets.at(-1)!.send(JSON.stringify({ type, data }))
const flush = () => vi.advanceTimersByTimeAsync(0)

describe('studio socket', () => {
  it('clamps progress and ignores a non-positive maximum; a start or finish clears it', () => {
    json('progress', { value: 12, max: 10 })
    json('progress', { value: -3, max: 10 })
    json('progress', { value: 1, max: 0 })
    json('progress', { value: Number.NaN, max: 5 })
    json('executing', { node: '4' })
    json('executing', { node: null })
    expect(progress).toEqual([{ value: 10, max: 10 }, { value: 0, max: 10 }, null])
  })

  it('shows JPEG previews tagged with the started prompt, else the running job, and skips frames that are not images', async () => {
    running = 'job-running'
    sockets[0]!.send(binary(1, 1))
    json('execution_start', { prompt_id: 'p-started' })
    sockets[0]!.send(binary(1, 2))
    sockets[0]!.send(new Uint8Array(8).buffer)
    sockets[0]!.send(binary(1, 3))
    await flush()
    expect(previews.map((p) => p && [p.image.type, p.promptId])).toEqual([
      ['image/jpeg', 'job-running'],
      null,
      ['image/png', 'p-started'],
    ])
  })

  it('reconnects after 1, 2, 4, 8, 10 and 10 s, and starts over after an open', async () => {
    const waits: number[] = []
    for (let i = 0; i < 6; i++) {
      const before = sockets.length
      sockets.at(-1)!.onclose!({} as CloseEvent)
      let waited = 0
      while (sockets.length === before) {
        await vi.advanceTimersByTimeAsync(500)
        waited += 500
      }
      waits.push(waited)
    }
    expect(waits).toEqual([1000, 2000, 4000, 8000, 10000, 10000])
    expect(sockets.at(-1)!.binaryType).toBe('arraybuffer')
    sockets.at(-1)!.onopen!({} as Event)
    sockets.at(-1)!.onclose!({} as CloseEvent)
    await vi.advanceTimersByTimeAsync(999)
    expect(sockets).toHaveLength(7)
    await vi.advanceTimersByTimeAsync(1)
    expect(sockets).toHaveLength(8)
  })

  it('stops reconnecting once closed', async () => {
    const first = sockets[0]!
    socket.close()
    expect(first.close).toHaveBeenCalled()
    first.onclose?.({} as CloseEvent)
    await vi.advanceTimersByTimeAsync(20_000)
    expect(sockets).toHaveLength(1)
  })
})
