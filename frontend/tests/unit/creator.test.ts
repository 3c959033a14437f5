import { http, HttpResponse } from 'msw'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { __clientTesting, updateServerConfig } from '../../src/api/client'
import {
  creatorErrorText,
  decodeStudioPreview,
  fetchCreatorStatus,
  formatStorageSize,
  openSavedWorkflow,
  resetCreatorForTests,
  startCreatorBackend,
  stopCreatorBackend,
  studioSocketUrl,
  studioViewUrl,
  writableImageDirectories,
  writableLibraries,
} from '../../src/api/creator'
import { addServer, resetServerManagerForTests } from '../../src/api/serverManager'
import { installFakeShell } from './fakeShell'
import { server } from './msw'

beforeEach(() => {
  __clientTesting.reset(Date.now() - 20_000)
  resetServerManagerForTests()
  resetCreatorForTests()
})

function bytesOf(blob: Blob): Promise<Uint8Array> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer))
    reader.onerror = () => reject(reader.error)
    reader.readAsArrayBuffer(blob)
  })
}

function frame(event: number, second: number, rest: Uint8Array): Uint8Array {
  const out = new Uint8Array(8 + rest.length)
  const view = new DataView(out.buffer)
  view.setUint32(0, event)
  view.setUint32(4, second)
  out.set(rest, 8)
  return out
}

describe('studio preview frames', () => {
  const image = new Uint8Array([1, 2, 3, 4])
  const meta = (type: string) => new TextEncoder().encode(JSON.stringify({ image_type: type }))

  it('decodes JPEG and PNG frames and a metadata frame naming WebP', async () => {
    const jpeg = decodeStudioPreview(frame(1, 1, image))!
    expect(jpeg.type).toBe('image/jpeg')
    expect(await bytesOf(jpeg)).toEqual(image)
    expect(decodeStudioPreview(frame(1, 2, image))!.type).toBe('image/png')
    const m = meta('image/webp')
    const withMeta = decodeStudioPreview(frame(4, m.length, new Uint8Array([...m, ...image])))!
    expect(withMeta.type).toBe('image/webp')
    expect(await bytesOf(withMeta)).toEqual(image)
  })

  it.each([
    ['an 8-byte buffer', new Uint8Array(8)],
    ['more than 32 MiB', frame(1, 1, new Uint8Array(33_554_432 - 7))],
    ['format 3', frame(1, 3, image)],
    ['a GIF named in the metadata', (() => { const m = meta('image/gif'); return frame(4, m.length, new Uint8Array([...m, ...image])) })()],
    ['metadata reaching the end', (() => { const m = meta('image/png'); return frame(4, m.length, m) })()],
    ['metadata of one byte', frame(4, 1, new Uint8Array([123, 1, 2]))],
    ['unparsable metadata', frame(4, 3, new Uint8Array([1, 2, 3, 4, 5]))],
    ['an unknown event', frame(2, 1, image)],
  ])('gives nothing for %s', (_name, bytes) => {
    expect(decodeStudioPreview(bytes)).toBeNull()
  })
})

describe('creator control actions', () => {
  it('reports a status requested before an action as superseded, and an overlapped action likewise', async () => {
    const waiting = new Map<string, () => void>()
    const held = (name: string, reply: object) => async () => {
      await new Promise<void>((r) => waiting.set(name, r))
      return HttpResponse.json(reply)
    }
    server.use(
      http.get('/api/addons/brindle-create/api/create/status', held('status', { running: false })),
      http.post('/api/addons/brindle-create/api/create/backend/start', held('start', { ok: true })),
      http.post('/api/addons/brindle-create/api/create/backend/stop', () => HttpResponse.json({ ok: true })),
    )
    const status = fetchCreatorStatus()
    await vi.waitFor(() => expect(waiting.has('status')).toBe(true))
    const start = startCreatorBackend()
    await vi.waitFor(() => expect(waiting.has('start')).toBe(true))
    await expect(stopCreatorBackend()).resolves.toEqual({ ok: true })
    waiting.get('status')!()
    waiting.get('start')!()
    await expect(status).rejects.toMatchObject({ name: 'AbortError', message: 'Backend status was superseded.' })
    await expect(start).rejects.toMatchObject({ name: 'AbortError', message: 'Backend action was superseded.' })
    server.use(http.get('/api/addons/brindle-create/api/create/status', () => HttpResponse.json({ running: false })))
    await expect(fetchCreatorStatus()).resolves.toEqual({ running: false })
  })

  it('fails a reply that arrives after the connection changed', async () => {
    server.use(http.get('/api/addons/brindle-create/api/create/status', () => HttpResponse.json({})))
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const abort = new AbortController()
    const pending = fetchCreatorStatus(abort.signal)
    abort.abort()
    await expect(pending).rejects.toBeTruthy()
  })
})

describe('creator helpers', () => {
  it.each([
    [-1, 'Unknown'],
    [Number.NaN, 'Unknown'],
    ['5', 'Unknown'],
    [0, '0 MB'],
    [1_500_000, '2 MB'],
    [999_999_999, '1000 MB'],
    [1_000_000_000, '1.0 GB'],
    [12_345_678_901, '12.3 GB'],
  ])('formats %j bytes as %s', (bytes, text) => {
    expect(formatStorageSize(bytes)).toBe(text)
  })

  it('takes the error text from the reply body, the error, or a default', () => {
    expect(creatorErrorText({ response: { data: { detail: 'd', message: 'm' } } })).toBe('d')
    expect(creatorErrorText({ response: { data: { error: 'e', detail: 'd' } } })).toBe('e')
    expect(creatorErrorText(new Error('plain'))).toBe('plain')
    expect(creatorErrorText(null)).toBe('The creator could not complete this action.')
  })

  it('lists writable libraries and image directories in natural order', () => {
    const libraries = [
      { uuid: 'p', name: 'Library 10', is_primary: true, mounted: true, accessible: true },
      { uuid: 'q', name: 'Library 9', mounted: true, accessible: true },
      { uuid: 'gone', name: 'Away', mounted: false, accessible: true },
      { uuid: 'lost', name: 'Lost', mounted: true, accessible: false },
    ]
    expect(writableLibraries(libraries)).toEqual([
      { id: 'q', label: 'Library 9', primary: false },
      { id: 'p', label: 'Library 10', primary: true },
    ])
    const dirs = [
      { id: 2, library_id: 'q', name: 'Art', show_images: true, enabled: true, path_exists: true },
      { id: 3, library_id: 'q', name: 'Clips', show_images: false, enabled: true, path_exists: true },
      { id: 4, library_id: 'gone', name: 'X', show_images: true, enabled: true, path_exists: true },
      { id: 5, name: 'Camera', show_images: true, enabled: true, path_exists: true },
      { id: 6, library_id: 'q', name: 'Off', show_images: true, enabled: false, path_exists: true },
    ]
    expect(writableImageDirectories(dirs, libraries).map((d) => [d.key, d.label])).toEqual([
      ['q:2', 'Library 9 · Art'],
      ['p:5', 'Library 10 · Camera'],
    ])
  })

  it('refuses to open a workflow that is not a plain object', () => {
    const seen: unknown[] = []
    window.addEventListener('brindle-create-load-workflow', (e) => seen.push((e as CustomEvent).detail))
    const source = { libraryId: 'l', directoryId: 1, imageId: 2 }
    expect(() => openSavedWorkflow([1, 2], source, 'x')).toThrow('This image does not contain a saved workflow.')
    openSavedWorkflow({ nodes: [] }, source, 'cat.png')
    expect(seen).toEqual([{ workflow: { nodes: [] }, source: { ...source, label: 'cat.png' } }])
  })
})

describe('studio addresses', () => {
  afterEach(() => __clientTesting.reset())

  it('goes through the local /remote proxy while a remote server is applied', async () => {
    expect(studioSocketUrl('s1')).toBe('ws://localhost:3000/api/create/studio/s1/ws?clientId=brindle-create-s1')
    const shell = installFakeShell((cmd) => (cmd === 'backend_get_port' ? 8790 : null))
    try {
      let refreshed = false
      server.use(
        http.get('http://127.0.0.1:8790/remote/api/network/addresses', () => {
          refreshed = true
          return HttpResponse.json({})
        }),
      )
      await addServer({ id: 'r', url: 'http://10.0.0.7:8790', token: 't' })
      await updateServerConfig()
      await vi.waitFor(() => expect(refreshed).toBe(true))
      expect(studioSocketUrl('s1')).toBe(
        'ws://127.0.0.1:8790/remote/api/create/studio/s1/ws?clientId=brindle-create-s1',
      )
      expect(studioViewUrl('s1', { filename: 'a b.png' })).toBe(
        'http://127.0.0.1:8790/remote/api/create/studio/s1/view?filename=a+b.png&subfolder=&type=temp',
      )
    } finally {
      shell.remove()
    }
  })
})
