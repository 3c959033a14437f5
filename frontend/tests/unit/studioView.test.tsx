import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { __clientTesting } from '../../src/api/client'
import { resetCreatorForTests } from '../../src/api/creator'
import { dispatchPageEvent, PAGE_EVENT } from '../../src/lib/pageEvents'
import StudioOverlay from '../../src/studio/StudioOverlay'
import { CHANNEL, CHANNEL_TEXT } from '../../src/studio/studioChannel'
import { DROP_TEXT } from '../../src/studio/studioDrops'
import { STUDIO_TEXT } from '../../src/studio/studioSession'
import type { SocketLike } from '../../src/studio/studioSocket'
import { installFakeShell, type FakeShell } from './fakeShell'
import { server } from './msw'

const BASE = '/api/addons/brindle-create'
const CONTROL = `${BASE}/api/create`
const BACKEND = 'http://127.0.0.1:8188'
type Json = Record<string, any>

/** The creator add-on and the server's create routes as msw handlers, with what they were sent. */
function serveCreator() {
  const state = {
    entry: { installed: true, status: 'running' } as Json,
    status: { mode: 'managed', backend_url: BACKEND, backend: { ready: true }, setup: {} } as Json,
    session: { id: 's1', backend_url: BACKEND, jobs: [], outputs: [] } as Json,
    sessionCode: 0,
    opened: [] as unknown[],
    sessionReads: 0,
    cancelReply: { cancelled: [], errors: [] } as Json,
    libraries: [
      { uuid: 'lib-b', name: 'Beta', mounted: true, accessible: true },
      { uuid: 'lib-p', name: 'Photos', is_primary: true, mounted: true, accessible: true },
    ] as Json[],
    directories: [{ id: 4, library_id: 'lib-p', name: 'Art', show_images: true, enabled: true, path_exists: true }] as Json[],
    imports: [] as Json[],
    importError: null as string | null,
    folders: [] as Json[],
  }
  server.use(
    http.get(BASE, () => HttpResponse.json({ addon: state.entry })),
    http.get(`${CONTROL}/status`, () => HttpResponse.json(state.status)),
    http.post(`${CONTROL}/sessions`, async ({ request }) => {
      state.opened.push(await request.json())
      return HttpResponse.json(state.session)
    }),
    http.get(`${CONTROL}/sessions/:id`, () => {
      state.sessionReads++
      if (state.sessionCode) return HttpResponse.json({ detail: 'Studio session expired.' }, { status: state.sessionCode })
      return HttpResponse.json(state.session)
    }),
    http.post(`${CONTROL}/sessions/:id/cancel`, () => HttpResponse.json({ session: state.session, ...state.cancelReply })),
    http.get('/api/libraries', () => HttpResponse.json({ libraries: state.libraries })),
    http.get('/api/directories', () => HttpResponse.json({ directories: state.directories })),
    http.post('/api/create/import', async ({ request }) => {
      state.imports.push((await request.json()) as Json)
      if (state.importError) return HttpResponse.json({ error: state.importError }, { status: 500 })
      return HttpResponse.json({ image_id: 7 })
    }),
    http.post('/api/create/output-directory', async ({ request }) => {
      const body = (await request.json()) as Json
      state.folders.push(body)
      state.directories = [
        ...state.directories,
        { id: 9, library_id: body.library_id, name: 'Created Images', show_images: true, enabled: true, path_exists: true },
      ]
      return HttpResponse.json({ directory_id: 9, library_id: body.library_id, name: 'Created Images', path: '/p/Created Images' })
    }),
  )
  return state
}

class FakeSocket implements SocketLike {
  binaryType = ''
  onopen: ((event: Event) => void) | null = null
  onclose: ((event: CloseEvent) => void) | null = null
  onmessage: ((event: MessageEvent) => void) | null = null
  closed = false
  constructor(readonly url: string) {}
  close() {
    this.closed = true
  }
  send(data: unknown) {
    this.onmessage?.(new MessageEvent('message', { data }))
  }
}

let sockets: FakeSocket[]
const createSocket = (url: string) => {
  const socket = new FakeSocket(url)
  sockets.push(socket)
  return socket
}

const FIELDS = {
  prompt: { value: '', kind: 'text', available: true },
  editPrompt: { value: '', kind: 'text', available: true },
  steps: { value: 8, kind: 'number', min: 1, max: 200, step: 1, available: true },
  editing: { value: false, kind: 'boolean', available: true },
  referenceA: { value: '', kind: 'text', available: true },
}

/** The studio page in its frame: what the view posted, and replies from the frame's window and origin. */
async function studioFrame() {
  const iframe = (await screen.findByTitle('Studio editor')) as HTMLIFrameElement
  const win = iframe.contentWindow!
  const origin = new URL(iframe.getAttribute('src')!, window.location.href).origin
  const posted: Json[] = []
  vi.spyOn(win, 'postMessage').mockImplementation(((message: Json) => posted.push(message)) as never)
  fireEvent.load(iframe)
  const send = (data: Json) =>
    act(() => {
      window.dispatchEvent(new MessageEvent('message', { data: { channel: CHANNEL, sessionId: 's1', ...data }, origin, source: win }))
    })
  const waiting = async (action: string) => {
    let found: Json | undefined
    await waitFor(() => {
      found = posted.find((m) => m.action === action && !answered.has(m.requestId))
      expect(found).toBeTruthy()
    })
    return found!
  }
  const answered = new Set<string>()
  /** Answers the next unanswered request of `action`. */
  const answer = async (action: string, reply: Json) => {
    const request = await waiting(action)
    answered.add(request.requestId)
    send({ requestId: request.requestId, ...reply })
    return request
  }
  return { iframe, win, posted, send, waiting, answer, answered }
}

const open = () => act(() => dispatchPageEvent(PAGE_EVENT.createOpen))
const notice = (text: string) => screen.findByText(text, {}, { timeout: 10_000 })

/** Renders the view, opens it and answers the first snapshot as a ready studio. */
async function readyStudio(extra: Json = {}) {
  const creator = serveCreator()
  render(<StudioOverlay createSocket={createSocket} />)
  open()
  const frame = await studioFrame()
  await frame.answer('snapshot', { ok: true, snapshot: { ready: true, fields: FIELDS, lastQueuedPromptIds: [], ...extra } })
  await waitFor(() => expect((screen.getByRole('button', { name: 'Generate' }) as HTMLButtonElement).disabled).toBe(false))
  return { creator, frame }
}

let shell: FakeShell | null = null
beforeEach(() => {
  __clientTesting.reset(Date.now() - 20_000)
  resetCreatorForTests()
  sockets = []
  vi.useFakeTimers({ shouldAdvanceTime: true })
})
afterEach(() => {
  shell?.remove()
  shell = null
  vi.useRealTimers()
})

describe('the studio channel in the view', () => {
  it('numbers requests under one random prefix and ignores replies naming another session', async () => {
    serveCreator()
    render(<StudioOverlay createSocket={createSocket} />)
    open()
    const frame = await studioFrame()
    const first = await frame.waiting('snapshot')
    const [prefix] = String(first.requestId).split(':')
    expect(first).toEqual({ channel: CHANNEL, sessionId: 's1', requestId: `${prefix}:1`, action: 'snapshot', payload: { outputDestination: 'preview' } })
    expect(prefix).toMatch(/^[0-9a-f]{16}$/)
    frame.send({ requestId: first.requestId, sessionId: 's2', ok: true, snapshot: { ready: true } })
    await act(() => vi.advanceTimersByTimeAsync(7_000))
    expect(await notice(CHANNEL_TEXT.snapshotTimeout)).toBeTruthy()
    await waitFor(() => expect(frame.posted.map((m) => m.requestId)).toContain(`${prefix}:2`))
  })

  it('fails a generate after 60 s without a reply', async () => {
    const { frame } = await readyStudio()
    fireEvent.click(screen.getByRole('button', { name: 'Generate' }))
    const request = await frame.waiting('generate')
    await act(() => vi.advanceTimersByTimeAsync(59_000))
    expect(screen.queryByText(CHANNEL_TEXT.actionTimeout)).toBeNull()
    await act(() => vi.advanceTimersByTimeAsync(1_500))
    expect(await notice(CHANNEL_TEXT.actionTimeout)).toBeTruthy()
    expect(request.payload).toEqual({ outputDestination: 'preview' })
  })

  it.each([
    [{ ok: false }, CHANNEL_TEXT.failed],
    [{ ok: false, error: 'Upload a reference image before editing.' }, 'Upload a reference image before editing.'],
    [{ ok: true }, CHANNEL_TEXT.incomplete],
  ])('shows the reply %j as "%s"', async (reply, text) => {
    const { frame } = await readyStudio()
    fireEvent.click(screen.getByRole('button', { name: 'Generate' }))
    await frame.answer('generate', reply)
    expect(await notice(text)).toBeTruthy()
  })

  it('resets on a 410 session read while a request waits, and drops that request', async () => {
    const { creator, frame } = await readyStudio()
    fireEvent.click(screen.getByRole('button', { name: 'Generate' }))
    const request = await frame.waiting('generate')
    creator.sessionCode = 410
    await act(() => vi.advanceTimersByTimeAsync(2_500))
    expect(await notice(STUDIO_TEXT.expired)).toBeTruthy()
    expect(screen.queryByTitle('Studio editor')).toBeNull()
    frame.send({ requestId: request.requestId, ok: true, snapshot: { ready: true, lastQueuedPromptIds: ['p1'] } })
    expect(screen.queryByText(STUDIO_TEXT.queued)).toBeNull()
    // A new session only when asked for.
    expect(creator.opened).toHaveLength(1)
    expect(screen.getByRole('button', { name: 'Open studio session' })).toBeTruthy()
  })
})

describe('the status loop', () => {
  it.each([
    [{ installed: false, status: 'stopped' }, 'Install creator add-on'],
    [{ installed: true, status: 'stopped' }, 'Start creator add-on'],
  ])('shows the setup for the add-on %j', async (entry, button) => {
    const creator = serveCreator()
    creator.entry = entry
    render(<StudioOverlay createSocket={createSocket} />)
    open()
    const setup = await screen.findByRole('region', { name: 'Studio setup' })
    expect(await within(setup).findByRole('button', { name: button })).toBeTruthy()
    expect(creator.opened).toEqual([])
  })

  it('opens a workspace session once the backend is ready', async () => {
    const creator = serveCreator()
    creator.status = { ...creator.status, backend: { ready: false } }
    render(<StudioOverlay createSocket={createSocket} />)
    open()
    await screen.findByRole('region', { name: 'Studio setup' })
    expect(creator.opened).toEqual([])
    creator.status = { ...creator.status, backend: { ready: true } }
    await act(() => vi.advanceTimersByTimeAsync(2_500))
    expect(await notice(STUDIO_TEXT.connected)).toBeTruthy()
    expect(creator.opened).toEqual([{ workspace: true }])
    expect(((await screen.findByTitle('Studio editor')) as HTMLIFrameElement).getAttribute('src')).toBe('/api/create/studio/s1/')
  })

  it('resets when the status names another backend', async () => {
    const { creator } = await readyStudio()
    creator.status = { ...creator.status, backend_url: 'http://127.0.0.1:9999' }
    await act(() => vi.advanceTimersByTimeAsync(2_500))
    expect(await notice(STUDIO_TEXT.backendChanged)).toBeTruthy()
    expect(screen.queryByTitle('Studio editor')).toBeNull()
  })

  it('resets on a server change and lists no destinations until it has finished', async () => {
    await readyStudio()
    const folders = () => screen.getAllByRole('option').map((o) => o.textContent)
    await waitFor(() => expect(folders()).toContain('Photos · Art'))
    act(() => dispatchPageEvent(PAGE_EVENT.serverChanging))
    expect(await notice(STUDIO_TEXT.serverChanged)).toBeTruthy()
    fireEvent.click(screen.getByRole('button', { name: 'Open studio session' }))
    await act(() => vi.advanceTimersByTimeAsync(5_000))
    expect(screen.queryByTitle('Studio editor')).toBeNull()
    act(() => dispatchPageEvent(PAGE_EVENT.serverChanged))
    await screen.findByTitle('Studio editor')
    await waitFor(() => expect(folders()).toContain('Photos · Art'))
  })

  it('gives ComfyUI five minutes to report ready, and a retry five more', async () => {
    serveCreator()
    render(<StudioOverlay createSocket={createSocket} />)
    open()
    const frame = await studioFrame()
    await frame.answer('snapshot', { ok: true, snapshot: { ready: false } })
    // Later snapshots go unanswered and time out; the wait counts from the frame's opening.
    await act(() => vi.advanceTimersByTimeAsync(290_000))
    expect(screen.queryByText(STUDIO_TEXT.readyTimeout)).toBeNull()
    await act(() => vi.advanceTimersByTimeAsync(10_500))
    expect(await notice(STUDIO_TEXT.readyTimeout)).toBeTruthy()
    fireEvent.click(screen.getByRole('button', { name: 'Retry connection' }))
    await frame.answer('snapshot', { ok: true, snapshot: { ready: true, fields: FIELDS } })
    await waitFor(() => expect(screen.queryByRole('button', { name: 'Retry connection' })).toBeNull())
    // Five minutes of polling run through many timers: room for a loaded machine.
  }, 90_000)
})

describe('progress and previews', () => {
  it('shows clamped progress and previews tagged with the started prompt, and reconnects', async () => {
    const created = vi.fn(() => 'blob:preview')
    vi.stubGlobal('URL', Object.assign(URL, { createObjectURL: created, revokeObjectURL: () => {} }))
    await readyStudio()
    const socket = sockets[0]!
    expect(socket.url).toBe(`ws://${window.location.host}/api/create/studio/s1/ws?clientId=brindle-create-s1`)
    act(() => socket.send(JSON.stringify({ type: 'progress', data: { value: 12, max: 10 } })))
    const bar = (await screen.findByRole('progressbar', { name: 'Generation progress' })) as HTMLProgressElement
    expect([bar.value, bar.max]).toEqual([10, 10])
    act(() => socket.send(JSON.stringify({ type: 'progress', data: { value: 1, max: 0 } })))
    expect(bar.value).toBe(10)

    const frame = (kind: number, type: number, length = 12) => {
      const bytes = new Uint8Array(length)
      new DataView(bytes.buffer).setUint32(0, kind)
      if (length >= 8) new DataView(bytes.buffer).setUint32(4, type)
      return bytes.buffer
    }
    act(() => socket.send(frame(1, 2, 8)))
    act(() => socket.send(frame(1, 3)))
    await act(() => vi.advanceTimersByTimeAsync(50))
    expect(created).not.toHaveBeenCalled()
    act(() => socket.send(JSON.stringify({ type: 'execution_start', data: { prompt_id: 'p7' } })))
    act(() => socket.send(frame(1, 2)))
    const preview = await screen.findByRole('img', { name: 'Generation preview' })
    expect(preview.getAttribute('data-prompt-id')).toBe('p7')

    // the clock moves only as the test says from here: the reconnect's delay is checked to the millisecond
    vi.setTimerTickMode('manual')
    act(() => socket.onclose?.(new CloseEvent('close')))
    await act(() => vi.advanceTimersByTimeAsync(999))
    expect(sockets).toHaveLength(1)
    await act(() => vi.advanceTimersByTimeAsync(50))
    expect(sockets).toHaveLength(2)
  })
})

describe('generating', () => {
  it('queues one generate for two presses', async () => {
    const { frame } = await readyStudio()
    const generate = screen.getByRole('button', { name: 'Generate' })
    fireEvent.click(generate)
    fireEvent.click(generate)
    expect(await notice(STUDIO_TEXT.generateBusy)).toBeTruthy()
    await frame.answer('generate', { ok: true, snapshot: { ready: true, fields: FIELDS, lastQueuedPromptIds: ['p1'] } })
    expect(await notice(STUDIO_TEXT.queued)).toBeTruthy()
    expect(frame.posted.filter((m) => m.action === 'generate')).toHaveLength(1)
    expect(screen.getByRole('region', { name: 'Results' })).toBeTruthy()
  })

  it('runs instantly 650 ms after an accepted change, not while a job is queued, and stops after a load', async () => {
    const { creator, frame } = await readyStudio()
    fireEvent.click(screen.getByLabelText('Run Instant'))
    expect(await notice(STUDIO_TEXT.runInstant)).toBeTruthy()
    const change = async (steps: number) => {
      const input = screen.getByLabelText('Steps')
      fireEvent.change(input, { target: { value: String(steps) } })
      fireEvent.blur(input)
      const patch = await frame.answer('patch', { ok: true, snapshot: { ready: true, fields: FIELDS } })
      expect(patch.payload).toEqual({ steps })
    }
    const generates = () => frame.posted.filter((m) => m.action === 'generate').length
    await change(12)
    await act(() => vi.advanceTimersByTimeAsync(500))
    expect(generates()).toBe(0)
    await act(() => vi.advanceTimersByTimeAsync(200))
    await waitFor(() => expect(generates()).toBe(1))
    await frame.answer('generate', { ok: true, snapshot: { ready: true, fields: FIELDS, lastQueuedPromptIds: ['p1'] } })

    // p1 is still queued: the next change waits.
    creator.session = { ...creator.session, jobs: [{ id: 'p1', status: 'queued' }] }
    await change(14)
    await act(() => vi.advanceTimersByTimeAsync(1_000))
    expect(generates()).toBe(1)

    fireEvent.click(screen.getByRole('button', { name: 'Load v5 preset' }))
    await frame.answer('load-preset', { ok: true, snapshot: { ready: true, fields: FIELDS } })
    expect(await notice(STUDIO_TEXT.presetLoaded)).toBeTruthy()
    expect((screen.getByLabelText('Run Instant') as HTMLInputElement).checked).toBe(false)
  })
})

describe('dropped files', () => {
  const file = (name: string, bytes: number, type = '') => new File([new Uint8Array(bytes)], name, { type })
  const MiB = 1024 * 1024

  it('checks files dropped on the studio page before sending one', async () => {
    const { frame } = await readyStudio()
    const drop = (files: File[]) => frame.send({ event: 'file-drop', files })
    drop([file('a.png', 10), file('b.png', 10)])
    expect(await notice(DROP_TEXT.oneAtATime)).toBeTruthy()
    drop([file('big.json', 5 * MiB, 'application/json')])
    expect(await notice(DROP_TEXT.refused)).toBeTruthy()
    drop([file('big.png', 5 * MiB, 'image/png')])
    const sent = await frame.answer('drop-file', { ok: true, snapshot: { ready: true, fields: FIELDS, fileImport: 'reference' } })
    expect(sent.payload.file.name).toBe('big.png')
    expect(sent.payload).not.toHaveProperty('target')
    expect(await notice(STUDIO_TEXT.imageDropped)).toBeTruthy()
  })

  it('opens the advanced editor for a dropped workflow without prompt fields', async () => {
    const { frame } = await readyStudio()
    frame.send({ event: 'file-drop', files: [file('graph.json', 100, 'application/json')] })
    const fields = { steps: FIELDS.steps, prompt: { available: false }, editPrompt: { available: false } }
    await frame.answer('drop-file', { ok: true, snapshot: { ready: true, fields, fileImport: 'workflow' } })
    expect(await notice(STUDIO_TEXT.workflowDropped)).toBeTruthy()
    expect(screen.getByRole('button', { name: 'Advanced editor' }).getAttribute('aria-pressed')).toBe('true')
  })

  it('asks to wait when a file arrives before the studio is ready', async () => {
    serveCreator()
    render(<StudioOverlay createSocket={createSocket} />)
    open()
    const frame = await studioFrame()
    frame.send({ event: 'file-drop', files: [file('a.png', 10, 'image/png')] })
    expect(await notice(DROP_TEXT.notReady)).toBeTruthy()
  })

  it('takes desktop drops inside the view only, read through the shell, with the target under the point', async () => {
    shell = installFakeShell((cmd, args) => {
      if (cmd !== 'read_create_drop_file') return null
      if (args.path === '/d/pic.png') return { name: 'pic.png', mime: 'image/png', bytes: 'AAEC' }
      throw 'Drop this file into the studio before reading it.'
    })
    const { frame } = await readyStudio()
    const view = screen.getByRole('dialog', { name: 'Create' })
    vi.spyOn(view, 'getBoundingClientRect').mockReturnValue({ left: 0, top: 0, right: 900, bottom: 700, width: 900, height: 700 } as DOMRect)
    vi.stubGlobal('devicePixelRatio', 2)
    const points: Array<[number, number]> = []
    document.elementFromPoint = (x: number, y: number) => {
      points.push([x, y])
      return document.querySelector('[data-drop-reference="referenceA"]')
    }
    fireEvent.click(screen.getByRole('button', { name: 'Edit' }))
    await frame.answer('patch', { ok: true, snapshot: { ready: true, fields: { ...FIELDS, editing: { ...FIELDS.editing, value: true } } } })
    await screen.findByLabelText('Upload Reference A')
    const drop = (paths: string[], x: number, y: number) =>
      act(async () => {
        window.dispatchEvent(
          new CustomEvent('brindlehub-shell-event', { detail: { event: 'brindle-create-file-drop', payload: { paths, position: { x, y } } } }),
        )
      })
    await drop(['/d/pic.png'], 2000, 10)
    await act(() => vi.advanceTimersByTimeAsync(100))
    expect(shell.commands('read_create_drop_file')).toEqual([])
    await drop(['/d/pic.png'], 1000, 40)
    const sent = await frame.answer('drop-file', { ok: true, snapshot: { ready: true, fields: FIELDS, fileImport: 'reference' } })
    expect(points).toEqual([[500, 20]])
    expect(sent.payload.target).toBe('referenceA')
    expect([sent.payload.file.name, sent.payload.file.type, sent.payload.file.size]).toEqual(['pic.png', 'image/png', 3])
    expect(await notice(STUDIO_TEXT.imageDropped)).toBeTruthy()
    await drop(['/d/notes.txt'], 10, 10)
    expect(await notice('Drop this file into the studio before reading it.')).toBeTruthy()
    delete (document as Partial<Document>).elementFromPoint
  })
})

describe('saving outputs', () => {
  const output = (id: string, extra: Json = {}) => ({ id, prompt_id: 'p1', filename: `${id}.png`, final: true, storage: 'temporary', type: 'temp', media_type: 'image/png', ...extra })
  const choose = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } })

  it('keeps the chosen library while listed, else the primary, else the first', async () => {
    const { creator } = await readyStudio()
    const library = () => (screen.getByLabelText('Library') as HTMLSelectElement).value
    await waitFor(() => expect(library()).toBe('lib-p'))
    choose('Library', 'lib-b')
    expect(library()).toBe('lib-b')
    fireEvent.click(screen.getByRole('button', { name: 'Create output folder' }))
    expect(await notice(`Created Images${STUDIO_TEXT.folderReady}`)).toBeTruthy()
    expect((screen.getByLabelText('Save to') as HTMLSelectElement).value).toBe('lib-b:9')
    expect(library()).toBe('lib-b')
    // The library goes away: its new folder cannot be chosen, and the primary takes its place.
    creator.libraries = creator.libraries.filter((l) => l.uuid !== 'lib-b')
    fireEvent.click(screen.getByRole('button', { name: 'Create output folder' }))
    expect(await notice(STUDIO_TEXT.folderUnavailable)).toBeTruthy()
    expect(creator.folders).toEqual([{ library_id: 'lib-b' }, { library_id: 'lib-b' }])
    await waitFor(() => expect(library()).toBe('lib-p'))
  })

  it('keeps outputs in ComfyUI when asked, and saves into a folder with its label', async () => {
    const { creator, frame } = await readyStudio()
    await waitFor(() => expect(screen.getAllByRole('option').map((o) => o.textContent)).toContain('Photos · Art'))
    choose('Save to', '__comfy_output__')
    fireEvent.click(screen.getByRole('button', { name: 'Generate' }))
    const generate = await frame.answer('generate', { ok: true, snapshot: { ready: true, fields: FIELDS, lastQueuedPromptIds: ['p1'] } })
    expect(generate.payload).toEqual({ outputDestination: 'comfy' })

    creator.session = { ...creator.session, jobs: [{ id: 'p1', status: 'done' }], outputs: [output('o1')] }
    choose('Save to', 'lib-p:4')
    await act(() => vi.advanceTimersByTimeAsync(2_500))
    fireEvent.click(await screen.findByRole('button', { name: 'Save' }))
    expect(await notice('Image saved to Photos · Art.')).toBeTruthy()
    expect(creator.imports).toEqual([{ session_id: 's1', output_id: 'o1', library_id: 'lib-p', directory_id: 4 }])
    expect(screen.getByRole('button', { name: 'Saved' })).toBeTruthy()
  })

  it('saves automatically only new final images kept outside ComfyUI, and pauses on a failure', async () => {
    const { creator } = await readyStudio()
    creator.session = { ...creator.session, outputs: [output('old')] }
    await act(() => vi.advanceTimersByTimeAsync(2_500))
    await waitFor(() => expect(screen.getAllByRole('option').map((o) => o.textContent)).toContain('Photos · Art'))
    choose('Save to', 'lib-p:4')
    fireEvent.click(screen.getByLabelText('Save automatically'))
    creator.session = {
      ...creator.session,
      outputs: [output('old'), output('new'), output('draft', { final: false }), output('kept', { storage: 'comfy', type: 'output' })],
    }
    await act(() => vi.advanceTimersByTimeAsync(2_500))
    await waitFor(() => expect(creator.imports.map((i) => i.output_id)).toEqual(['new']))

    creator.importError = 'The disk is full.'
    creator.session = { ...creator.session, outputs: [...creator.session.outputs, output('third')] }
    await act(() => vi.advanceTimersByTimeAsync(2_500))
    expect(await notice(STUDIO_TEXT.autoSavePaused)).toBeTruthy()
    expect(screen.getByText('The disk is full.')).toBeTruthy()
    expect((screen.getByLabelText('Save automatically') as HTMLInputElement).checked).toBe(false)
    creator.session = { ...creator.session, outputs: [...creator.session.outputs, output('fourth')] }
    await act(() => vi.advanceTimersByTimeAsync(2_500))
    expect(creator.imports.map((i) => i.output_id)).toEqual(['new', 'third'])
  })
})

describe('cancelling', () => {
  it.each([
    [['p1'], 'Cancelled 1 studio job.'],
    [['p1', 'p2'], 'Cancelled 2 studio jobs.'],
    [[], 'No studio jobs were cancelled.'],
  ])('reports %j cancelled as "%s"', async (cancelled, text) => {
    const { creator } = await readyStudio()
    creator.session = { ...creator.session, jobs: [{ id: 'p1', status: 'running' }] }
    creator.cancelReply = { cancelled, errors: [] }
    await act(() => vi.advanceTimersByTimeAsync(2_500))
    const cancel = screen.getByRole('button', { name: 'Cancel jobs' }) as HTMLButtonElement
    await waitFor(() => expect(cancel.disabled).toBe(false))
    fireEvent.click(cancel)
    expect(await notice(text)).toBeTruthy()
  })
})

describe('saved workflows', () => {
  const workflow = { nodes: [], extra: { brindle_workflow: { name: 'saved' } } }

  it('loads a saved workflow once the studio is ready', async () => {
    serveCreator()
    render(<StudioOverlay createSocket={createSocket} />)
    act(() => dispatchPageEvent(PAGE_EVENT.createLoadWorkflow, { workflow, source: { label: 'cat.png' } }))
    expect(await notice(STUDIO_TEXT.workflowOpening)).toBeTruthy()
    const frame = await studioFrame()
    await frame.answer('snapshot', { ok: true, snapshot: { ready: true, fields: FIELDS } })
    const load = await frame.answer('load-workflow', { ok: true, snapshot: { ready: true, fields: FIELDS } })
    expect(load.payload).toEqual({ workflow })
    expect(await notice(STUDIO_TEXT.workflowLoaded)).toBeTruthy()
  })

  it('gives way to a preset loaded first', async () => {
    const { frame } = await readyStudio()
    // A generate keeps the channel busy, so the saved workflow waits its turn.
    fireEvent.click(screen.getByRole('button', { name: 'Generate' }))
    await frame.waiting('generate')
    act(() => dispatchPageEvent(PAGE_EVENT.createLoadWorkflow, { workflow, source: { label: 'cat.png' } }))
    expect(await notice(STUDIO_TEXT.workflowOpening)).toBeTruthy()
    fireEvent.click(screen.getByRole('button', { name: 'Load v5 preset' }))
    expect(await notice(STUDIO_TEXT.workflowCancelled)).toBeTruthy()
    await frame.answer('generate', { ok: true, snapshot: { ready: true, fields: FIELDS, lastQueuedPromptIds: ['p1'] } })
    await frame.answer('load-preset', { ok: true, snapshot: { ready: true, fields: FIELDS } })
    expect(await notice(STUDIO_TEXT.presetLoaded)).toBeTruthy()
    await act(() => vi.advanceTimersByTimeAsync(2_500))
    expect(frame.posted.filter((m) => m.action === 'load-workflow')).toEqual([])
  })
})

describe('the advanced editor', () => {
  it('keeps its draft: a waiting saved workflow is dropped on switching to it', async () => {
    const { frame } = await readyStudio()
    fireEvent.click(screen.getByRole('button', { name: 'Generate' }))
    await frame.waiting('generate')
    act(() => dispatchPageEvent(PAGE_EVENT.createLoadWorkflow, { workflow: { nodes: [] }, source: {} }))
    fireEvent.click(screen.getByRole('button', { name: 'Advanced editor' }))
    expect(await notice(STUDIO_TEXT.workflowCancelledAdvanced)).toBeTruthy()
    expect(screen.getByTitle('Studio editor').getAttribute('aria-hidden')).toBe('false')
    await frame.answer('generate', { ok: true, snapshot: { ready: true, fields: FIELDS, lastQueuedPromptIds: ['p1'] } })
    await act(() => vi.advanceTimersByTimeAsync(2_500))
    expect(frame.posted.filter((m) => m.action === 'load-workflow')).toEqual([])
  })
})

describe('the view', () => {
  it('makes the rest of the window inert while open and closes on Escape', async () => {
    serveCreator()
    render(
      <>
        <div className="title-bar">Title</div>
        <main>Gallery</main>
        <StudioOverlay createSocket={createSocket} />
      </>,
    )
    open()
    await screen.findByTitle('Studio editor')
    expect(screen.getByText('Gallery').hasAttribute('inert')).toBe(true)
    expect(screen.getByText('Title').hasAttribute('inert')).toBe(false)
    expect(document.head.hasAttribute('inert')).toBe(false)
    expect(document.activeElement).toBe(screen.getByRole('dialog', { name: 'Create' }))
    fireEvent.keyDown(window, { key: 'Escape' })
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(screen.getByText('Gallery').hasAttribute('inert')).toBe(false)
  })
})
