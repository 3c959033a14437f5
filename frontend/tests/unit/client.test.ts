import { http, HttpResponse } from 'msw'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  __clientTesting,
  apiClient,
  connectToServer,
  EVENT_STREAM_REOPEN_MS,
  getApiUrl,
  getAssetUrl,
  getMediaUrl,
  healthCheck,
  isAnimated,
  isVideo,
  onEventStreamReconnect,
  REMOTE_OFFLINE_MESSAGE,
  subscribeToLibraryEvents,
  updateServerConfig,
} from '../../src/api/client'
import { load_addon_list } from '../../src/api/addonStatus'
import { fetchDirectories, fetchImage } from '../../src/api/routes'
import { GalleryLoader, type LoaderDeps } from '../../src/views/gallery/galleryLoader'
import { parseGalleryQuery } from '../../src/views/gallery/galleryModel'
import '../../src/views/gallery/serverFilters'
import {
  addServer,
  getActiveServerId,
  LOCAL_SERVER,
  normalizeServer,
  removeServer,
  resetServerManagerForTests,
  setActiveServerId,
} from '../../src/api/serverManager'
import { toast } from '../../src/lib/toast'
import { FakeEventSource } from './fakeBrowser'
import { installFakeShell, type FakeShell } from './fakeShell'
import { server } from './msw'

const AFTER_STARTUP = 20_000

beforeEach(() => {
  resetServerManagerForTests()
  __clientTesting.reset(Date.now() - AFTER_STARTUP)
})
afterEach(() => __clientTesting.reset())

async function fails(request: Promise<unknown>): Promise<unknown> {
  try {
    await request
  } catch (error) {
    return error
  }
  throw new Error('the request succeeded')
}

describe('error reporting in a browser', () => {
  it('uses /api on the page origin', () => {
    expect(getApiUrl()).toBe('/api')
    expect(apiClient.defaults.baseURL).toBe('/api')
    expect(getMediaUrl('/api/images/1/file')).toBe('/api/images/1/file')
    expect(getMediaUrl('https://x/y.png')).toBe('https://x/y.png')
    expect(getMediaUrl('')).toBe('')
    expect(getAssetUrl('/home/a/b.png')).toBeNull()
  })

  it('logs errors of the first 10 s as start-up errors and never toasts them', async () => {
    __clientTesting.setLoadTime(Date.now())
    const shown = vi.spyOn(toast, 'error')
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    server.use(http.get('/api/items', () => HttpResponse.json({ detail: 'boom' }, { status: 500 })))
    const error = await fails(apiClient.get('/items?page=2'))
    expect(shown).not.toHaveBeenCalled()
    expect(warn).toHaveBeenCalledWith('[API] Startup error: GET /items (500)', expect.any(String))
    expect((error as { response: { status: number } }).response.status).toBe(500)
  })

  it('never toasts a request without a response, a 503 or a time-out', async () => {
    const shown = vi.spyOn(toast, 'error')
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    server.use(
      http.get('/api/down', () => HttpResponse.error()),
      http.get('/api/busy', () => new HttpResponse('busy', { status: 503 })),
    )
    await fails(apiClient.get('/down'))
    await fails(apiClient.get('/busy'))
    expect(shown).not.toHaveBeenCalled()
    expect(warn.mock.calls.map((c) => c[0])).toEqual([
      '[API] Transient error: GET /down (network)',
      '[API] Transient error: GET /busy (503)',
    ])
  })

  it.each([
    [{ detail: { field: 'x' } }, 'Detail: {\n  "field": "x"\n}'],
    [{ message: 'nope' }, 'Message: nope'],
    [{ other: 1 }, 'Response: {\n  "other": 1\n}'],
  ])('toasts other failures with method, path, status and body %j', async (body, tail) => {
    const shown = vi.spyOn(toast, 'error')
    server.use(http.post('/api/things', () => HttpResponse.json(body, { status: 400 })))
    await fails(apiClient.post('/things?x=1', {}))
    expect(shown).toHaveBeenCalledWith(`API Error: POST /things?x=1\n\nStatus: 400\n\n${tail}`)
  })

  it('cuts a text body at 500 characters and omits an empty one', async () => {
    const shown = vi.spyOn(toast, 'error')
    server.use(
      http.get('/api/long', () => new HttpResponse('x'.repeat(600), { status: 500 })),
      http.get('/api/empty', () => new HttpResponse(null, { status: 500 })),
    )
    await fails(apiClient.get('/long'))
    await fails(apiClient.get('/empty'))
    expect(shown.mock.calls[0]![0]).toBe(`API Error: GET /long\n\nStatus: 500\n\nResponse: ${'x'.repeat(500)}`)
    expect(shown.mock.calls[1]![0]).toBe('API Error: GET /empty\n\nStatus: 500')
  })

  it('toasts the same missing library once per 10 minutes, another library separately', async () => {
    const shown = vi.spyOn(toast, 'error')
    server.use(
      http.get('/api/a', () => HttpResponse.json({ detail: "Library 'Photos' not found or not mounted" }, { status: 404 })),
      http.get('/api/b', () => HttpResponse.json({ detail: "Library 'Other' not found or not mounted" }, { status: 404 })),
    )
    await fails(apiClient.get('/a'))
    await fails(apiClient.get('/a'))
    await fails(apiClient.get('/b'))
    expect(shown).toHaveBeenCalledTimes(2)
  })

  it('stays silent for an expected 404', async () => {
    const shown = vi.spyOn(toast, 'error')
    const warn = vi.spyOn(console, 'warn')
    server.use(http.get('/api/images/7', () => HttpResponse.json({ detail: 'Image not found' }, { status: 404 })))
    await fails(fetchImage(7, 3, 'lib', { optional: true }))
    expect(shown).not.toHaveBeenCalled()
    expect(warn).not.toHaveBeenCalled()
  })

  it('checks health with GET /health', async () => {
    server.use(http.get('/health', () => HttpResponse.json({ status: 'ok' })))
    expect(await healthCheck()).toEqual({ status: 'ok' })
  })

  it('tells videos and animations by extension', () => {
    expect(['a.MP4', 'b.mkv', 'c.webm', 'd.mov', 'e.avi', 'f.gif'].map(isVideo)).toEqual([true, true, true, true, true, false])
    expect(['a.GIF', 'b.apng', 'c.webp', 'd.png'].map(isAnimated)).toEqual([true, true, true, false])
  })
})

describe('server switching in the desktop shell', () => {
  const PORT = 18555
  let shell: FakeShell
  let proxyFails = false
  /** An address the desktop process refuses to point its proxy at. */
  let refusedUrl: string | null = null
  let addressesReply: Record<string, unknown> = { server_id: 'r1' }

  beforeEach(() => {
    proxyFails = false
    refusedUrl = null
    addressesReply = { server_id: 'r1' }
    shell = installFakeShell((cmd, args) => {
      switch (cmd) {
        case 'backend_get_port':
          return PORT
        case 'backend_health_check':
          return true
        case 'load_paired_server_credentials':
          return null
        case 'store_paired_server_credentials':
          return null
        case 'set_remote_proxy':
          if (proxyFails || (refusedUrl !== null && args.url === refusedUrl)) throw 'proxy refused'
          return null
        case 'test_remote_server':
          return args.url === 'http://10.0.0.9:8790' ? { success: false, error: 'timeout', networkFailure: true } : { success: true }
        default:
          throw `Command ${cmd} not found`
      }
    })
    server.use(
      http.get(`http://127.0.0.1:${PORT}/remote/api/network/addresses`, () => HttpResponse.json(addressesReply)),
    )
  })
  afterEach(() => shell.remove())

  function events(): string[] {
    const seen: string[] = []
    for (const name of ['brindle-create-server-changing', 'brindle-create-server-changed', 'bhz-server-addresses-updated']) {
      window.addEventListener(name, () => seen.push(name))
    }
    return seen
  }

  it('learns the server port before the first request and applies This Device', async () => {
    const seen = events()
    await setActiveServerId(LOCAL_SERVER.id)
    await updateServerConfig()
    expect(shell.commands('backend_get_port')).toHaveLength(1)
    expect(shell.commands('set_remote_proxy').map((c) => c.args)).toEqual([{ url: null, fallbackUrl: null, token: null }])
    expect(apiClient.defaults.baseURL).toBe(`http://127.0.0.1:${PORT}/api`)
    expect(getMediaUrl('/api/images/1/file')).toBe(`http://127.0.0.1:${PORT}/api/images/1/file`)
    expect(getAssetUrl('/home/me/a b.png')).toBe('bhasset://localhost/%2Fhome%2Fme%2Fa%20b.png')
    expect(seen.slice(0, 2)).toEqual(['brindle-create-server-changing', 'brindle-create-server-changed'])
    expect(await healthCheck()).toEqual({ status: 'healthy' })
  })

  it('asks for the port once even when the first requests start together', async () => {
    server.use(http.get(`http://127.0.0.1:${PORT}/api/ping`, () => HttpResponse.json({ ok: true })))
    await Promise.all([apiClient.get('/ping'), apiClient.get('/ping'), apiClient.get('/ping')])
    expect(shell.commands('backend_get_port')).toHaveLength(1)
  })

  it('applies a one-address remote server without a probe and sends its credential through /remote', async () => {
    await addServer({ id: 'r1', url: 'http://10.0.0.7:8790', token: 'tok' })
    const auth: Array<string | null> = []
    server.use(
      http.get(`http://127.0.0.1:${PORT}/remote/api/images`, ({ request }) => {
        auth.push(request.headers.get('authorization'))
        return HttpResponse.json({ images: [] })
      }),
    )
    await updateServerConfig()
    expect(shell.commands('test_remote_server')).toHaveLength(0)
    expect(shell.commands('set_remote_proxy')[0]!.args).toEqual({ url: 'http://10.0.0.7:8790', fallbackUrl: null, token: 'tok' })
    expect(apiClient.defaults.baseURL).toBe(`http://127.0.0.1:${PORT}/remote/api`)
    await apiClient.get('/images')
    expect(auth).toEqual(['Bearer tok'])
    expect(getMediaUrl('api/images/1/file')).toBe(`http://127.0.0.1:${PORT}/remote/api/images/1/file`)
  })

  it('probes a server with a fallback address and points the proxy at the address that answered', async () => {
    await addServer({ id: 'r1', url: 'http://10.0.0.9:8790', fallbackUrl: 'http://100.70.0.9:8790', token: 'tok' })
    await updateServerConfig()
    expect(shell.commands('test_remote_server').map((c) => c.args.url)).toEqual([
      'http://10.0.0.9:8790',
      'http://100.70.0.9:8790',
    ])
    expect(shell.commands('set_remote_proxy')[0]!.args).toEqual({
      url: 'http://100.70.0.9:8790',
      fallbackUrl: 'http://10.0.0.9:8790',
      token: 'tok',
    })
  })

  it('learns the connected server addresses and re-points the proxy', async () => {
    addressesReply = {
      server_id: 'r1',
      server_port: 8790,
      tailscale_url: 'http://100.70.0.7:8790',
      local_url: 'http://10.0.0.7:8790',
    }
    const seen = events()
    await addServer({ id: 'r1', url: 'http://10.0.0.7:8790', token: 'tok' })
    await updateServerConfig()
    await vi.waitFor(() => expect(seen).toContain('bhz-server-addresses-updated'))
    expect(shell.commands('set_remote_proxy')[1]!.args).toEqual({
      url: 'http://10.0.0.7:8790',
      fallbackUrl: 'http://100.70.0.7:8790',
      token: 'tok',
      expectedUrl: 'http://10.0.0.7:8790',
    })
  })

  it('toasts a burst of proxy 502s on GET once, again after a proxied success, and generically on POST', async () => {
    await addServer({ id: 'r1', url: 'http://10.0.0.7:8790', token: 'tok' })
    await updateServerConfig()
    const shown = vi.spyOn(toast, 'error')
    let up = false
    const proxied = () =>
      up ? HttpResponse.json({}) : HttpResponse.json({ detail: 'Proxy error: connection refused' }, { status: 502 })
    server.use(
      http.get(`http://127.0.0.1:${PORT}/remote/api/libraries`, proxied),
      http.post(`http://127.0.0.1:${PORT}/remote/api/libraries`, proxied),
    )
    await fails(apiClient.get('/libraries'))
    await fails(apiClient.get('/libraries'))
    expect(shown.mock.calls.map((c) => c[0])).toEqual([REMOTE_OFFLINE_MESSAGE])
    up = true
    await apiClient.get('/libraries')
    up = false
    await fails(apiClient.get('/libraries'))
    await fails(apiClient.post('/libraries', {}))
    expect(shown.mock.calls.map((c) => c[0].split('\n')[0])).toEqual([
      REMOTE_OFFLINE_MESSAGE,
      REMOTE_OFFLINE_MESSAGE,
      'API Error: POST /libraries',
    ])
  })

  it('drops what the page kept of one server once another becomes active, and only then', async () => {
    const asked: string[] = []
    const lists = { local: [{ id: 1 }, { id: 2 }], remote: [{ id: 7 }] }
    for (const [where, base] of [['local', `http://127.0.0.1:${PORT}/api`], ['remote', `http://127.0.0.1:${PORT}/remote/api`]] as const) {
      server.use(
        http.get(`${base}/directories`, () => (asked.push(`${where} directories`), HttpResponse.json({ directories: [] }))),
        http.get(`${base}/addons`, () => (asked.push(`${where} addons`), HttpResponse.json({ addons: [] }))),
        http.get(`${base}/images`, () => (asked.push(`${where} images`), HttpResponse.json({ images: lists[where], total: lists[where].length }))),
      )
    }
    // what a visit's gallery showed before any answer: the list kept for a return, if any
    let shownAtOnce: number[] = []
    const gallery = () => {
      const loader = new GalleryLoader({
        fetchImages: async (params) => (await apiClient.get('/images', { params })).data,
        fetchFolders: async () => ({ folders: [], total: 0 }),
        fetchItem: async () => null,
        reloadStats: () => {},
      } satisfies LoaderDeps)
      loader.setView({ key: '|tile=3', search: '', kind: 'image', filters: parseGalleryQuery('', 'image'), perPage: 50 })
      shownAtOnce = loader.getState().items.map((i) => i.id)
      return loader
    }
    const visit = async () => {
      await fetchDirectories()
      await load_addon_list()
      const loader = gallery()
      await vi.waitFor(() => expect(loader.getState().listViewKey).toBe('|tile=3'))
      loader.stop()
      return loader.getState().items.map((i) => i.id)
    }
    // filters and a collection naming the local server's things, kept over a reload of the page
    const saved = { tags: 'localtag,-other', rating: 'pg,pg13', sort: 'oldest', directory: 4, library: 'L1', groupByFolders: true }
    localStorage.setItem('tessara_video_filters', JSON.stringify(saved))
    sessionStorage.setItem('brindleHub_gallery_url_image', '/?tags=localtag&sort=oldest&directory=4')
    window.history.replaceState(null, '', '/collections/3?media_type=video')
    const filtersKept = () => {
      expect(JSON.parse(localStorage.getItem('tessara_video_filters')!)).toEqual(saved)
      expect(window.location.pathname + window.location.search).toBe('/collections/3?media_type=video')
    }
    await setActiveServerId(LOCAL_SERVER.id)
    await updateServerConfig()
    expect(await visit()).toEqual([1, 2])
    filtersKept()
    sessionStorage.setItem('brindleHub_gallery_scroll_image', '900')
    sessionStorage.setItem('brindleHub_collection_video_3_page', '4')
    sessionStorage.setItem('bhz_music_browse', '{}')
    // the same server applied again (a new address, a restart of the page's client) keeps them
    await updateServerConfig()
    expect(await visit()).toEqual([1, 2])
    // the kept list shows at once and is read again
    expect(shownAtOnce).toEqual([1, 2])
    await vi.waitFor(() => expect(asked).toEqual(['local directories', 'local addons', 'local images', 'local images']), { timeout: 60_000 })
    filtersKept()

    await addServer({ id: 'r1', url: 'http://10.0.0.7:8790', token: 'tok' })
    await updateServerConfig()
    expect(await visit()).toEqual([7])
    expect(shownAtOnce).toEqual([])
    expect(asked.slice(4)).toEqual(['remote directories', 'remote addons', 'remote images'])
    // view positions of the old lists go; the last gallery address is the user's own choice, less
    // what named the old server's tags and folders; sort, ratings and grouping stay
    expect(Object.keys(sessionStorage)).toEqual(['brindleHub_gallery_url_image'])
    expect(sessionStorage.getItem('brindleHub_gallery_url_image')).toBe('/?sort=oldest')
    expect(JSON.parse(localStorage.getItem('tessara_video_filters')!)).toEqual({ ...saved, tags: '', directory: null, library: null })
    expect(window.location.pathname + window.location.search).toBe('/collections?media_type=video')

    // a new page (a reload, a restart) on the same server keeps the filters made there
    localStorage.setItem('tessara_video_filters', JSON.stringify(saved))
    __clientTesting.reset(Date.now() - AFTER_STARTUP)
    await updateServerConfig()
    expect(JSON.parse(localStorage.getItem('tessara_video_filters')!)).toEqual(saved)
  })

  it('has no request base once no server is chosen', async () => {
    const a = await addServer({ id: 'r1', url: 'http://10.0.0.7:8790' })
    await removeServer(a.id)
    expect(await getActiveServerId()).toBeNull()
    await updateServerConfig()
    expect(apiClient.defaults.baseURL).toBeUndefined()
    expect(shell.commands('set_remote_proxy').at(-1)!.args).toEqual({ url: null, fallbackUrl: null, token: null })
  })

  it('restores the previous choice when a switch fails', async () => {
    await setActiveServerId(LOCAL_SERVER.id)
    await addServer({ id: 'r2', url: 'http://10.0.0.8:8790', token: 't' })
    await setActiveServerId(LOCAL_SERVER.id)
    proxyFails = true
    const seen = events()
    await expect(connectToServer(normalizeServer({ id: 'r2', url: 'http://10.0.0.8:8790' }))).rejects.toBe('proxy refused')
    expect(await getActiveServerId()).toBe(LOCAL_SERVER.id)
    expect(seen.filter((e) => e === 'brindle-create-server-changed')).toHaveLength(2)
  })

  it('keeps the saved filters of the server still shown when a switch away from it fails', async () => {
    const saved = { tags: 'localtag', rating: 'pg', sort: 'oldest', directory: 4, library: 'L1', groupByFolders: true }
    const filters = () => JSON.parse(localStorage.getItem('tessara_video_filters')!) as unknown
    await setActiveServerId(LOCAL_SERVER.id)
    await updateServerConfig()
    localStorage.setItem('tessara_video_filters', JSON.stringify(saved))
    await addServer({ id: 'r2', url: 'http://10.0.0.8:8790', token: 't' })
    await setActiveServerId(LOCAL_SERVER.id)
    refusedUrl = 'http://10.0.0.8:8790'
    await expect(connectToServer(normalizeServer({ id: 'r2', url: 'http://10.0.0.8:8790' }))).rejects.toBe('proxy refused')
    expect(await getActiveServerId()).toBe(LOCAL_SERVER.id)
    expect(apiClient.defaults.baseURL).toBe(`http://127.0.0.1:${PORT}/api`)
    expect(filters()).toEqual(saved)
    // a page that restarts now still shows This Device's library, with its filters
    __clientTesting.reset(Date.now() - AFTER_STARTUP)
    await updateServerConfig()
    expect(filters()).toEqual(saved)

    // once the switch succeeds, the filters naming This Device's things go
    refusedUrl = null
    await connectToServer(normalizeServer({ id: 'r2', url: 'http://10.0.0.8:8790' }))
    expect(await getActiveServerId()).toBe('r2')
    expect(filters()).toEqual({ ...saved, tags: '', directory: null, library: null })
  })

  it('fails a connection to a server that does not answer and changes nothing', async () => {
    await setActiveServerId(LOCAL_SERVER.id)
    await expect(connectToServer(normalizeServer({ id: 'r3', url: 'http://10.0.0.9:8790' }))).rejects.toThrow('timeout')
    expect(await getActiveServerId()).toBe(LOCAL_SERVER.id)
    expect(shell.commands('set_remote_proxy')).toHaveLength(0)
  })
})

describe('page event streams', () => {
  beforeEach(() => {
    FakeEventSource.install()
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })
  afterEach(() => vi.useRealTimers())

  function watch() {
    const events: unknown[] = []
    const reconnects = vi.fn()
    const stopListening = onEventStreamReconnect(reconnects)
    const stop = subscribeToLibraryEvents((data) => events.push(data))
    return { events, reconnects, stop: () => (stop(), stopListening()) }
  }

  it('opens a stream the server refused again after a pause, and the reopening counts as a reconnection', () => {
    const { events, reconnects, stop } = watch()
    const [first] = FakeEventSource.instances
    first!.accept()
    expect(reconnects).not.toHaveBeenCalled()
    // the /remote proxy answers 502 while the remote server is away: the browser gives up
    first!.refuse()
    vi.advanceTimersByTime(EVENT_STREAM_REOPEN_MS - 1)
    expect(FakeEventSource.instances).toHaveLength(1)
    vi.advanceTimersByTime(1)
    expect(FakeEventSource.instances.map((s) => s.url)).toEqual(['/api/library/events', '/api/library/events'])
    // still refused: tried again, and nobody is told of a reconnection yet
    FakeEventSource.instances[1]!.refuse()
    vi.advanceTimersByTime(EVENT_STREAM_REOPEN_MS)
    expect(FakeEventSource.instances).toHaveLength(3)
    expect(reconnects).not.toHaveBeenCalled()
    const third = FakeEventSource.instances[2]!
    third.accept()
    expect(reconnects).toHaveBeenCalledTimes(1)
    third.emit({ type: 'directory_added' })
    expect(events).toEqual([{ type: 'directory_added' }])
    expect(FakeEventSource.open()).toEqual([third])
    stop()
    expect(third.closed).toBe(true)
  })

  it('opens nothing again once the subscription ends, even with a reopening pending', () => {
    const { stop } = watch()
    FakeEventSource.instances[0]!.refuse()
    expect(vi.getTimerCount()).toBe(1)
    stop()
    expect(vi.getTimerCount()).toBe(0)
    vi.advanceTimersByTime(10 * EVENT_STREAM_REOPEN_MS)
    expect(FakeEventSource.instances).toHaveLength(1)
  })

  it('leaves a stream the browser reconnects by itself to the browser', () => {
    const { reconnects, stop } = watch()
    const [stream] = FakeEventSource.instances
    stream!.accept()
    stream!.dropAndReconnect()
    expect(reconnects).toHaveBeenCalledTimes(1)
    expect(vi.getTimerCount()).toBe(0)
    vi.advanceTimersByTime(10 * EVENT_STREAM_REOPEN_MS)
    expect(FakeEventSource.instances).toHaveLength(1)
    stop()
  })
})
