// The page's single road to the server API: one axios instance whose base follows the host the page
// runs in and the server the user chose, with the error-reporting rules for failed requests.
import axios, {
  AxiosError,
  CanceledError,
  type AxiosRequestConfig,
  type AxiosResponse,
  type InternalAxiosRequestConfig,
} from 'axios'
import { invoke } from '../desktop/bridge'
import { convertFileSrc } from '../desktop/shell/assetUrl'
import { noteFamilyLockEvent } from '../lib/familyLock'
import { dispatchPageEvent, PAGE_EVENT } from '../lib/pageEvents'
import { dropServerCaches } from '../lib/serverCaches'
import { isMobileApp, isShellApp } from '../lib/runtime'
import { LOCAL_KEY, readText, writeText } from '../lib/storage'
import { toast } from '../lib/toast'
import {
  authorizationFor,
  getActiveServer,
  getActiveServerId,
  learnServerAddresses,
  LOCAL_SERVER_ID,
  normalizeServerUrl,
  probeServer,
  serverConnectionUrls,
  setActiveServerId,
  type AnyServer,
  type ServerRecord,
} from './serverManager'

declare module 'axios' {
  interface AxiosRequestConfig {
    /** A 404 of this request is expected: no toast, no log line. */
    suppressErrorToast?: boolean
    /** The caller shows the failure in a toast of its own, with the server's text: only a log line here. */
    ownErrorToast?: boolean
  }
}

export const LOCAL_PORT = 8790
export const DEV_PORTS = ['5173', '5174', '5175', '5210']
export const DEFAULT_TIMEOUT_MS = 120_000
export const STARTUP_QUIET_MS = 10_000
export const SUPPRESSION_WINDOW_MS = 600_000
export const ADDRESS_REFRESH_MS = 300_000
export const ADDRESS_REFRESH_TIMEOUT_MS = 5_000

export const REMOTE_OFFLINE_MESSAGE =
  'The remote library is offline. Open Servers to retry, edit its fallback address, or choose This Device.'

// ---- module state ----

let loadTime = Date.now()
let remoteUrl: string | null = null
let remoteAuthorization: string | null = null
let certFingerprint: string | null = null
let certVerified = false
let generation = 0
let refreshTimer: ReturnType<typeof setInterval> | null = null
let refreshListener: (() => void) | null = null
let refreshAbort: AbortController | null = null
let lastAppliedServerId: string | null | undefined
const libraryMissingToasts = new Map<string, number>()
let remoteOfflineToastAt: number | null = null
let baseNone = false
let learnedPort: number | null = null
let portLookup: Promise<void> | null = null

function isDevPort(): boolean {
  return typeof window !== 'undefined' && DEV_PORTS.includes(window.location.port)
}

function localPort(): number {
  return learnedPort ?? LOCAL_PORT
}

/** The local server's origin: in a shell http://127.0.0.1:{port} (empty on a development port). */
export function localServerOrigin(): string {
  if (!isShellApp() || isDevPort()) return ''
  return `http://127.0.0.1:${localPort()}`
}

/**
 * In a shell, asks the desktop process for the port its server listens on, once, before the first
 * request (the server may have been started on another port than the default). A failed lookup is
 * tried again by the next request; meanwhile the default port is used.
 */
export function ensureLocalPort(): Promise<void> {
  if (!isShellApp() || isDevPort() || learnedPort !== null) return Promise.resolve()
  if (!portLookup) {
    portLookup = invoke<unknown>('backend_get_port')
      .then((port) => {
        if (typeof port === 'number' && Number.isInteger(port) && port >= 1 && port <= 65535) {
          learnedPort = port
          syncClientBase()
        } else {
          console.warn('[API] The desktop process reported an invalid server port:', port)
        }
      })
      .catch((error: unknown) => console.warn('[API] Could not learn the server port:', error))
      .finally(() => {
        portLookup = null
      })
  }
  return portLookup
}

export function getApiUrl(): string {
  if (isShellApp() && remoteUrl) return `${localServerOrigin()}/remote/api`
  return `${localServerOrigin()}/api`
}

export const apiClient = axios.create({ baseURL: getApiUrl(), timeout: DEFAULT_TIMEOUT_MS })

function syncClientBase(): void {
  apiClient.defaults.baseURL = baseNone ? undefined : getApiUrl()
}

export function isUsingLocalServer(): boolean {
  return remoteUrl === null
}

// ---- request decoration ----

async function runCertificateCheck(): Promise<void> {
  if (!isMobileApp()) return
  const url = remoteUrl
  let response: AxiosResponse
  try {
    response = await axios.post(
      `${url}/api/network/verify-handshake`,
      { nonce: 'ssl-check' },
      { validateStatus: () => true, timeout: DEFAULT_TIMEOUT_MS },
    )
  } catch (error) {
    throw new Error(error instanceof Error && error.message ? error.message : 'Connection failed')
  }
  const ok = response.status === 401 || (response.status >= 200 && response.status < 300)
  if (!ok) throw new Error(`Server returned unexpected status: ${response.status}`)
}

apiClient.interceptors.request.use(async (config: InternalAxiosRequestConfig) => {
  if (!isShellApp()) return config
  const defaultBase = apiClient.defaults.baseURL
  await ensureLocalPort()
  if (config.baseURL === defaultBase) config.baseURL = apiClient.defaults.baseURL
  if (!remoteUrl) return config
  if (remoteAuthorization) config.headers.set('Authorization', remoteAuthorization)
  if (remoteUrl.startsWith('https://') && certFingerprint && !certVerified) {
    const checkedGeneration = generation
    try {
      await runCertificateCheck()
      if (checkedGeneration === generation) certVerified = true
      console.log('[API] Certificate validated successfully')
    } catch (error) {
      console.error('[API] Certificate validation failed:', error)
      const text = error instanceof Error ? error.message : String(error)
      throw new CanceledError(`Certificate validation failed: ${text}`, undefined, config)
    }
  }
  return config
})

// ---- error reporting ----

const LIBRARY_MISSING = /^Library '.*' not found or not mounted$/s

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function proxyErrorText(body: unknown): boolean {
  const text = typeof body === 'string' ? body : isRecord(body) && typeof body.detail === 'string' ? body.detail : null
  return text !== null && (text.startsWith('Proxy error:') || text.startsWith('Proxy error (primary + fallback):'))
}

function hasBody(body: unknown): boolean {
  return body !== undefined && body !== null && body !== ''
}

export function formatApiErrorToast(method: string, url: string, status: number | undefined, body: unknown): string {
  let text = `API Error: ${method} ${url}\n\nStatus: ${status}`
  if (!hasBody(body)) return text
  if (typeof body === 'string') text += `\n\nResponse: ${body.slice(0, 500)}`
  else if (isRecord(body) && body.detail !== undefined) text += `\n\nDetail: ${JSON.stringify(body.detail, null, 2)}`
  else if (isRecord(body) && body.message !== undefined) text += `\n\nMessage: ${String(body.message)}`
  else text += `\n\nResponse: ${(JSON.stringify(body, null, 2) ?? '').slice(0, 500)}`
  return text
}

function reportRequestError(error: unknown): void {
  const err = error as AxiosError
  const config: AxiosRequestConfig = err?.config ?? {}
  const method = config.method ? config.method.toUpperCase() : 'UNKNOWN'
  const url = config.url ?? 'unknown'
  const response = err?.response
  const status = response?.status
  const body: unknown = response?.data
  const now = Date.now()

  const quiet = now - loadTime < STARTUP_QUIET_MS
  const timedOut = err?.code === 'ECONNABORTED' || err?.code === 'ETIMEDOUT'
  const transient = !response || status === 503 || timedOut
  const expected = config.suppressErrorToast === true && status === 404
  let repeat = false
  let remoteOffline = false

  if (!quiet && !transient && !expected && method === 'GET' && status === 404) {
    const detail = isRecord(body) && typeof body.detail === 'string' ? body.detail : null
    if (detail !== null && LIBRARY_MISSING.test(detail)) {
      const last = libraryMissingToasts.get(detail)
      if (last !== undefined && now - last < SUPPRESSION_WINDOW_MS) repeat = true
      else libraryMissingToasts.set(detail, now)
    }
  }
  if (!quiet && !transient && method === 'GET' && status === 502 && proxyErrorText(body)) {
    remoteOffline = true
    if (remoteOfflineToastAt !== null && now - remoteOfflineToastAt < SUPPRESSION_WINDOW_MS) repeat = true
    else remoteOfflineToastAt = now
  }

  if (config.ownErrorToast === true) {
    console.warn(`[API] ${method} ${url.split('?')[0]} failed (${status ?? 'network'})`, err?.message)
    return
  }
  if (!quiet && !transient && !expected && !repeat) {
    toast.error(remoteOffline ? REMOTE_OFFLINE_MESSAGE : formatApiErrorToast(method, url, status, body))
    return
  }
  if (expected || repeat) return
  const path = url.split('?')[0]
  console.warn(`[API] ${quiet ? 'Startup' : 'Transient'} error: ${method} ${path} (${status ?? 'network'})`, err?.message)
}

apiClient.interceptors.response.use(
  (response) => {
    if (typeof response.config.baseURL === 'string' && response.config.baseURL.endsWith('/remote/api')) {
      remoteOfflineToastAt = null
    }
    return response
  },
  (error: unknown) => {
    reportRequestError(error)
    return Promise.reject(error)
  },
)

// ---- server switch ----

function forgetRemote(): void {
  remoteUrl = null
  remoteAuthorization = null
  certFingerprint = null
  certVerified = false
}

function stopAddressRefresh(): void {
  if (refreshTimer !== null) clearInterval(refreshTimer)
  refreshTimer = null
  if (refreshListener) {
    window.removeEventListener('online', refreshListener)
    window.removeEventListener('focus', refreshListener)
  }
  refreshListener = null
  refreshAbort?.abort()
  refreshAbort = null
}

function startAddressRefresh(serverId: string, reachedUrl: string, gen: number): void {
  const run = () => void refreshConnectedServerAddresses(serverId, reachedUrl, gen)
  refreshListener = run
  refreshTimer = setInterval(run, ADDRESS_REFRESH_MS)
  window.addEventListener('online', run)
  window.addEventListener('focus', run)
  run()
}

function otherAddress(urls: string[], chosen: string): string | null {
  const normalized = normalizeServerUrl(chosen) ?? chosen
  return urls.find((u) => u !== normalized) ?? null
}

/** Applies the active server to the desktop process's /remote proxy and to the shared client. */
export async function updateServerConfig(preferredUrl?: string | null): Promise<void> {
  if (!isShellApp()) return
  const gen = ++generation
  stopAddressRefresh()
  dispatchPageEvent(PAGE_EVENT.serverChanging)
  let otherServer = false
  let applied = false
  let id: string | null = null
  try {
    await ensureLocalPort()
    const active: AnyServer | null = await getActiveServer()
    id = active ? active.id : null
    if (id !== lastAppliedServerId) {
      otherServer = true
      libraryMissingToasts.clear()
      remoteOfflineToastAt = null
    }
    if (active && active.id === LOCAL_SERVER_ID) {
      forgetRemote()
      baseNone = false
      await invoke('set_remote_proxy', { url: null, fallbackUrl: null, token: null })
      syncClientBase()
    } else if (active) {
      const server = active as ServerRecord
      remoteUrl = server.url
      certFingerprint = server.certFingerprint ?? null
      certVerified = false
      remoteAuthorization = authorizationFor(server)
      const urls = serverConnectionUrls(server)
      let chosen: string | null = preferredUrl || null
      if (!chosen && urls.length > 1) {
        const probe = await probeServer(server)
        if (probe.success) chosen = probe.url
      }
      if (!chosen) chosen = urls[0] ?? server.url ?? ''
      await invoke('set_remote_proxy', {
        url: chosen,
        fallbackUrl: otherAddress(urls, chosen),
        token: server.token ?? null,
      })
      baseNone = false
      syncClientBase()
      if (gen === generation) startAddressRefresh(server.id, chosen, gen)
      if (server.url?.startsWith('https://') && server.certFingerprint) {
        console.log('[API] Server uses HTTPS with certificate pinning')
      }
    } else {
      forgetRemote()
      try {
        await invoke('set_remote_proxy', { url: null, fallbackUrl: null, token: null })
      } catch (error) {
        console.error('[API] Failed to clear remote proxy:', error)
      }
      baseNone = true
      syncClientBase()
    }
    applied = true
  } finally {
    // Only a server really applied counts as shown: when applying failed, the caller goes back to
    // the previous server, whose caches and saved choices must still be there.
    if (applied && otherServer) {
      // A switch is a change from the server whose library the page last showed, over reloads and
      // restarts too; a page that never applied one showed This Device.
      const switched = id !== (readText(LOCAL_KEY.shownServer) ?? LOCAL_SERVER_ID)
      writeText(LOCAL_KEY.shownServer, id ?? '')
      lastAppliedServerId = id
      // after the base moved, so nothing asked of the old server in between stays cached
      dropServerCaches(switched)
    }
    dispatchPageEvent(PAGE_EVENT.serverChanged)
  }
}

/** One refresh of the connected server's learned addresses (started by updateServerConfig). */
export async function refreshConnectedServerAddresses(serverId: string, reachedUrl: string, gen: number): Promise<void> {
  if (gen !== generation || refreshAbort) return
  const abort = new AbortController()
  refreshAbort = abort
  try {
    const active = await getActiveServer()
    if (!active || active.id !== serverId) return
    const response = await axios.get(`${getApiUrl()}/network/addresses`, {
      timeout: ADDRESS_REFRESH_TIMEOUT_MS,
      headers: remoteAuthorization ? { Authorization: remoteAuthorization } : {},
      signal: abort.signal,
    })
    const updated = await learnServerAddresses(serverId, response.data, reachedUrl, () => gen === generation)
    if (updated && gen === generation) {
      await invoke('set_remote_proxy', {
        url: reachedUrl,
        fallbackUrl: otherAddress(serverConnectionUrls(updated), reachedUrl),
        token: updated.token ?? null,
        expectedUrl: reachedUrl,
      })
      dispatchPageEvent(PAGE_EVENT.serverAddressesUpdated)
    }
  } catch (error) {
    if (!abort.signal.aborted) {
      console.debug('[Servers] Address refresh unavailable:', error instanceof Error ? error.message : error)
    }
  } finally {
    if (refreshAbort === abort) refreshAbort = null
  }
}

/** Probes a server, makes it active and applies it; on failure the previous choice stays applied. */
export async function connectToServer(server: AnyServer): Promise<void> {
  let reached: string | undefined
  if (server.id !== LOCAL_SERVER_ID) {
    const probe = await probeServer(server as ServerRecord)
    if (!probe.success) throw new Error(probe.error || 'Connection failed')
    reached = probe.url
  }
  const previous = await getActiveServerId()
  await setActiveServerId(server.id)
  try {
    await updateServerConfig(reached)
  } catch (error) {
    await setActiveServerId(previous)
    try {
      await updateServerConfig()
    } catch {
      // The first failure is the one reported.
    }
    throw error
  }
}

// ---- addresses of media and streams ----

export function getMediaUrl(path: string | null | undefined): string {
  if (!path) return ''
  if (path.startsWith('http')) return path
  const absolute = path.startsWith('/') ? path : `/${path}`
  if (isShellApp() && remoteUrl) return `${localServerOrigin()}/remote${absolute}`
  if (isShellApp() || isDevPort()) return `http://127.0.0.1:${localPort()}${absolute}`
  return path
}

/**
 * An address the server answered under /api, as an absolute URL against the API base: the desktop
 * window's page is not on the server's origin, and a remote server is reached through /remote.
 */
export function apiAbsoluteUrl(path: string): string {
  if (/^https?:\/\//i.test(path)) return path
  const rest = path.startsWith('/api/') ? path.slice(4) : path.startsWith('/') ? path : `/${path}`
  return new URL(`${getApiUrl()}${rest}`, window.location.href).href
}

/** A media address always loaded from this machine's server, even while a remote server is in use. */
export function getLocalMediaUrl(path: string | null | undefined): string {
  if (!path) return ''
  if (path.startsWith('http')) return path
  const absolute = path.startsWith('/') ? path : `/${path}`
  if (isShellApp() || isDevPort()) return `http://127.0.0.1:${localPort()}${absolute}`
  return absolute
}

export function getAssetUrl(path: string | null | undefined): string | null {
  if (!isShellApp() || !path) return null
  return convertFileSrc(path)
}

export async function healthCheck(): Promise<unknown> {
  if (isMobileApp() && remoteUrl) {
    await ensureLocalPort()
    const response = await apiClient.get(`${localServerOrigin()}/remote/api/directories`, {
      baseURL: '',
      timeout: 20_000,
    })
    return response.data
  }
  if (isShellApp()) {
    const ready = await invoke<boolean>('backend_health_check')
    if (!ready) throw new Error('Backend not ready')
    return { status: 'healthy' }
  }
  const response = await apiClient.get('/health', { baseURL: '', timeout: 2_000 })
  return response.data
}

// Views whose list failed to load wait for the server to answer again: a page event stream that
// opens again after an error is that sign.
const reconnectListeners = new Set<() => void>()

/** Calls `listener` each time one of the page's event streams opens again after an error. */
export function onEventStreamReconnect(listener: () => void): () => void {
  reconnectListeners.add(listener)
  return () => void reconnectListeners.delete(listener)
}

/** How long a stream the server refused waits to be opened again (the browser never retries a non-200 answer). */
export const EVENT_STREAM_REOPEN_MS = 3_000

function subscribe(url: string | (() => string), prefix: string, onEvent: (data: unknown) => void, onError?: (e: Event) => void): () => void {
  let source: EventSource | null = null
  let stopped = false
  let broken = false
  let reopenTimer: ReturnType<typeof setTimeout> | null = null
  const open = () => {
    reopenTimer = null
    if (stopped) return
    const stream = new EventSource(typeof url === 'function' ? url() : url)
    source = stream
    stream.onopen = () => {
      if (!broken) return
      broken = false
      for (const listener of [...reconnectListeners]) listener()
    }
    stream.onmessage = (message: MessageEvent<string>) => {
      try {
        onEvent(JSON.parse(message.data) as unknown)
      } catch (error) {
        console.error(`${prefix} Failed to parse event:`, error)
      }
    }
    stream.onerror = (event) => {
      broken = true
      console.error(`${prefix} Connection error:`, event)
      onError?.(event)
      // After a network error the browser opens the stream again by itself; after an answer other
      // than 200 (the /remote proxy's 502 while the remote server is away) it gives up for good.
      if (!stopped && reopenTimer === null && stream.readyState === EventSource.CLOSED) {
        reopenTimer = setTimeout(open, EVENT_STREAM_REOPEN_MS)
      }
    }
  }
  // In a shell the stream goes to the port the server really listens on, once that is known.
  if (typeof url === 'function' && isShellApp() && !isDevPort() && learnedPort === null) {
    void ensureLocalPort().then(open)
  } else {
    open()
  }
  return () => {
    stopped = true
    if (reopenTimer !== null) clearTimeout(reopenTimer)
    reopenTimer = null
    source?.close()
  }
}

export function subscribeToLibraryEvents(onEvent: (data: unknown) => void, onError?: (e: Event) => void): () => void {
  // a lock announced here is noted before any view hears of it, so its caches are gone by then
  const take = (data: unknown) => {
    noteFamilyLockEvent(data)
    onEvent(data)
  }
  return subscribe(() => `${getApiUrl()}/library/events`, '[SSE]', take, onError)
}

export function subscribeToMigrationEvents(onEvent: (data: unknown) => void): () => void {
  return subscribe(() => `${getApiUrl()}/settings/migration/events`, '[Migration SSE]', onEvent)
}

export function subscribeToCastEvents(onEvent: (data: unknown) => void): () => void {
  return subscribe(() => `${getApiUrl()}/cast/status`, '[Cast SSE]', onEvent)
}

export function subscribeToSubtitleEvents(streamId: string, onEvent: (data: unknown) => void): () => void {
  return subscribe(() => `${getApiUrl()}/settings/whisper/events/${encodeURIComponent(streamId)}`, '[Subtitle SSE]', onEvent)
}

export function subscribeToShareEvents(
  token: string,
  onEvent: (data: unknown) => void,
  onError?: (e: Event) => void,
): () => void {
  return subscribe(`/api/share/${encodeURIComponent(token)}/events`, '[Share SSE]', onEvent, onError)
}

export function getShareHlsUrl(token: string): string {
  return `/api/share/${encodeURIComponent(token)}/hls/playlist.m3u8`
}

/** The share playlist's one segment: the stored file itself, served with byte ranges. */
export function getShareMediaUrl(token: string): string {
  return `/api/share/${encodeURIComponent(token)}/hls/media`
}

function extension(name: string | null | undefined): string {
  const match = /\.([^./\\]+)$/.exec(name ?? '')
  return match ? match[1]!.toLowerCase() : ''
}

export function isVideo(name: string | null | undefined): boolean {
  return ['mp4', 'webm', 'mov', 'avi', 'mkv'].includes(extension(name))
}

export function isAnimated(name: string | null | undefined): boolean {
  return ['gif', 'apng', 'webp'].includes(extension(name))
}

/** Test hooks: a fresh module state without reloading the module. */
export const __clientTesting = {
  reset(now: number = Date.now()): void {
    stopAddressRefresh()
    loadTime = now
    forgetRemote()
    generation = 0
    lastAppliedServerId = undefined
    libraryMissingToasts.clear()
    remoteOfflineToastAt = null
    baseNone = false
    learnedPort = null
    portLookup = null
    syncClientBase()
  },
  setLoadTime(time: number): void {
    loadTime = time
  },
}
