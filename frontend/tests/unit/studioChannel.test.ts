import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { CHANNEL, CHANNEL_TEXT, StudioChannel } from '../../src/studio/studioChannel'

const ORIGIN = 'http://127.0.0.1:5210'

/** A frame whose window records what the page posts; `reply` answers as the studio page would. */
function fakeFrame() {
  const iframe = document.createElement('iframe')
  document.body.appendChild(iframe)
  const win = iframe.contentWindow!
  const posted: Array<{ message: any; origin: string }> = []
  vi.spyOn(win, 'postMessage').mockImplementation(((message: any, origin: string) => posted.push({ message, origin })) as never)
  const reply = (data: Record<string, unknown>, from: { origin?: string; source?: Window | null } = {}) =>
    window.dispatchEvent(new MessageEvent('message', { data: { channel: CHANNEL, sessionId: 's1', ...data }, origin: from.origin ?? ORIGIN, source: from.source === undefined ? win : from.source }))
  return { win, posted, reply, remove: () => iframe.remove() }
}

let frame: ReturnType<typeof fakeFrame>
let channel: StudioChannel
const open = (onEvent?: (e: unknown) => void) =>
  (channel = new StudioChannel({ sessionId: 's1', frameWindow: () => frame.win, frameOrigin: ORIGIN, idPrefix: 'r4nd', onEvent }))

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
  frame = fakeFrame()
})
afterEach(() => {
  channel?.close()
  frame.remove()
  vi.useRealTimers()
})

const settle = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve()
}

describe('studio channel', () => {
  it('sends numbered requests one after another, to the frame origin, and resolves with the snapshot', async () => {
    open()
    const first = channel.request('snapshot', { outputDestination: 'preview' })
    const second = channel.request('patch', { prompt: 'a cat' })
    await settle()
    expect(frame.posted).toEqual([
      { message: { channel: CHANNEL, sessionId: 's1', requestId: 'r4nd:1', action: 'snapshot', payload: { outputDestination: 'preview' } }, origin: ORIGIN },
    ])
    frame.reply({ requestId: 'r4nd:1', ok: true, snapshot: { ready: true } })
    await expect(first).resolves.toEqual({ ready: true })
    await settle()
    expect(frame.posted[1]!.message.requestId).toBe('r4nd:2')
    frame.reply({ requestId: 'r4nd:2', ok: true, snapshot: { ready: false } })
    await expect(second).resolves.toEqual({ ready: false })
  })

  it.each([
    ['another session', { sessionId: 's2', ok: true, snapshot: {} }, {}],
    ['another origin', { ok: true, snapshot: {} }, { origin: 'http://127.0.0.1:9' }],
    ['another window', { ok: true, snapshot: {} }, { source: window }],
    ['another channel', { channel: 'other', ok: true, snapshot: {} }, {}],
  ])('ignores a reply from %s, so the request times out', async (_case, data, from) => {
    open()
    const snap = channel.request('snapshot')
    const gen = channel.request('generate')
    const snapDone = expect(snap).rejects.toThrow(CHANNEL_TEXT.snapshotTimeout)
    await settle()
    frame.reply({ requestId: 'r4nd:1', ...data }, from)
    await vi.advanceTimersByTimeAsync(6_999)
    await settle()
    expect(frame.posted).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    await snapDone
    const genDone = expect(gen).rejects.toThrow(CHANNEL_TEXT.actionTimeout)
    await vi.advanceTimersByTimeAsync(59_999)
    expect(frame.posted).toHaveLength(2)
    await vi.advanceTimersByTimeAsync(1)
    await genDone
  })

  it.each([
    [{ ok: false, error: 'Choose a valid reference input.' }, 'Choose a valid reference input.'],
    [{ ok: false }, CHANNEL_TEXT.failed],
    [{ ok: true }, CHANNEL_TEXT.incomplete],
    [{ ok: true, snapshot: [1] }, CHANNEL_TEXT.incomplete],
  ])('rejects the reply %j with its text', async (data, text) => {
    open()
    const done = expect(channel.request('load-preset')).rejects.toThrow(text)
    await settle()
    frame.reply({ requestId: 'r4nd:1', ...data })
    await done
  })

  it('aborts the waiting and queued requests when closed, and refuses later ones', async () => {
    open()
    const waiting = channel.request('generate')
    const queued = channel.request('snapshot')
    await settle()
    channel.close()
    for (const p of [waiting, queued, channel.request('snapshot')]) {
      await expect(p).rejects.toMatchObject({ name: 'AbortError', message: CHANNEL_TEXT.changed })
    }
    expect(frame.posted).toHaveLength(1)
  })

  it('fails at once without a frame window, and passes frame events on', async () => {
    const events: unknown[] = []
    channel = new StudioChannel({ sessionId: 's1', frameWindow: () => null, frameOrigin: ORIGIN })
    await expect(channel.request('snapshot')).rejects.toThrow(CHANNEL_TEXT.noFrame)
    channel.close()
    open((e) => events.push(e))
    frame.reply({ event: 'file-drop', files: ['f'] })
    frame.reply({ event: 'file-drop', files: ['x'] }, { origin: 'http://evil' })
    expect(events).toEqual([{ event: 'file-drop', files: ['f'] }])
  })
})
