// The page's record of the servers it can talk to: the saved list, the active choice, credentials
// (kept in the shell's protected store when there is one), learned addresses and probes.
import axios from 'axios'
import { invoke } from '../desktop/bridge'
import { LOCAL_KEY } from '../lib/storage'
import { isMobileApp, isShellApp } from '../lib/runtime'

export { isLinuxDesktopApp, isMobileApp, isShellApp, isWindowsOrMacDesktopApp } from '../lib/runtime'

export const LOCAL_SERVER_ID = '__local__'

export interface LocalServer {
  id: typeof LOCAL_SERVER_ID
  name: 'This Device'
  url: null
  isLocal: true
}

export const LOCAL_SERVER: LocalServer = Object.freeze({
  id: LOCAL_SERVER_ID,
  name: 'This Device',
  url: null,
  isLocal: true,
}) as LocalServer

export interface ServerRecord {
  id: string
  name: string
  url: string | null
  tailscaleUrl: string | null
  lanUrl: string | null
  advertisedServerId: string | null
  learnedFallbackUrl: string | null
  fallbackUrl: string | null
  username: string | null
  password: string | null
  token: string | null
  certFingerprint: string | null
  lastConnected: string | null
  /** The host's id of this desktop, for a server paired by desktop pairing. */
  deviceId?: string | null
  [extra: string]: unknown
}

export type AnyServer = ServerRecord | LocalServer

export interface ConnectionTestResult {
  success: boolean
  error?: string | null
  networkFailure?: boolean
}

export type ProbeResult = { success: true; url: string; usedFallback: boolean } | (ConnectionTestResult & { success: false })

type Credentials = Record<string, { token?: string; password?: string }>

interface AndroidCredentialStore {
  load?: () => string | null
  store?: (text: string) => boolean
}

const NULLABLE_FIELDS = [
  'tailscaleUrl',
  'lanUrl',
  'advertisedServerId',
  'learnedFallbackUrl',
  'fallbackUrl',
  'username',
  'password',
  'token',
  'certFingerprint',
  'lastConnected',
] as const

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function nonEmpty(value: unknown): value is string {
  return typeof value === 'string' && value !== ''
}

function stripSlashes(url: string): string {
  return url.replace(/\/+$/, '')
}

function randomId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID()
  const b = new Uint8Array(16)
  crypto.getRandomValues(b)
  b[6] = (b[6]! & 0x0f) | 0x40
  b[8] = (b[8]! & 0x3f) | 0x80
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('')
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`
}

/** A server record with every field in place; empty values become null. */
export function normalizeServer(input: Partial<ServerRecord>): ServerRecord {
  const record: ServerRecord = {
    id: nonEmpty(input.id) ? input.id : randomId(),
    name: nonEmpty(input.name) ? input.name : 'BrindleHub Server',
    url: nonEmpty(input.url) ? stripSlashes(input.url) : null,
    tailscaleUrl: null,
    lanUrl: null,
    advertisedServerId: null,
    learnedFallbackUrl: null,
    fallbackUrl: null,
    username: null,
    password: null,
    token: null,
    certFingerprint: null,
    lastConnected: null,
  }
  for (const field of NULLABLE_FIELDS) {
    const value = input[field]
    record[field] = nonEmpty(value) ? value : null
  }
  // A paired desktop's credential names its device on the host; the record keeps that id with it.
  if (nonEmpty(input.deviceId)) record.deviceId = input.deviceId
  return record
}

// ---- protected credential store ----

type ProtectedState =
  | { kind: 'unloaded' }
  | { kind: 'loading'; promise: Promise<Credentials | null> }
  | { kind: 'loaded'; value: Credentials }
  | { kind: 'unavailable' }

let protectedState: ProtectedState = { kind: 'unloaded' }

function androidStore(): AndroidCredentialStore | undefined {
  const store = (window as unknown as { AndroidCredentialStore?: AndroidCredentialStore }).AndroidCredentialStore
  return isMobileApp() ? store : undefined
}

function toCredentials(value: unknown): Credentials {
  // An empty store (null) is still an answer: the list is merged with nothing and migrated.
  return isRecord(value) ? (value as Credentials) : {}
}

/** The protected object; null outside a shell or when the store is unavailable. */
async function loadProtected(): Promise<Credentials | null> {
  if (!isShellApp()) return null
  switch (protectedState.kind) {
    case 'loaded':
      return protectedState.value
    case 'unavailable':
      return null
    case 'loading':
      return protectedState.promise
    case 'unloaded':
      break
  }
  const promise = (async () => {
    try {
      const android = androidStore()
      let value: unknown
      if (android?.load) {
        const text = android.load()
        value = text ? (JSON.parse(text) as unknown) : null
      } else {
        value = await invoke('load_paired_server_credentials')
      }
      const creds = toCredentials(value)
      protectedState = { kind: 'loaded', value: creds }
      return creds
    } catch (error) {
      console.warn('[Servers] Protected credential store is unavailable:', error)
      protectedState = { kind: 'unavailable' }
      return null
    }
  })()
  protectedState = { kind: 'loading', promise }
  return promise
}

function readStoredList(): ServerRecord[] {
  const text = localStorage.getItem(LOCAL_KEY.servers)
  if (text === null) return []
  const parsed = JSON.parse(text) as unknown
  if (!Array.isArray(parsed)) return []
  return parsed.filter(isRecord) as ServerRecord[]
}

export async function getServers(): Promise<ServerRecord[]> {
  try {
    const list = readStoredList()
    const creds = await loadProtected()
    if (!creds) return list
    const merged = list.map((record) => ({
      ...record,
      token: creds[record.id]?.token ?? record.token ?? null,
      password: creds[record.id]?.password ?? record.password ?? null,
    }))
    if (list.some((record) => record.token || record.password)) {
      // An older page kept credentials in local storage: move them into the protected store.
      try {
        await saveServers(merged)
      } catch (error) {
        console.warn('[Servers] Failed to move credentials into the protected store:', error)
      }
    }
    return merged
  } catch (error) {
    console.error('Failed to get servers:', error)
    return []
  }
}

export async function saveServers(list: ServerRecord[]): Promise<void> {
  if (!isShellApp()) {
    localStorage.setItem(LOCAL_KEY.servers, JSON.stringify(list))
    return
  }
  const creds: Credentials = {}
  for (const record of list) {
    if (!record.token && !record.password) continue
    const entry: { token?: string; password?: string } = {}
    if (record.token) entry.token = record.token
    if (record.password) entry.password = record.password
    creds[record.id] = entry
  }
  const android = androidStore()
  if (android?.store) {
    if (!android.store(JSON.stringify(creds))) {
      throw new Error('Android protected credential store rejected the update')
    }
  } else {
    await invoke('store_paired_server_credentials', { credentials: creds })
  }
  protectedState = { kind: 'loaded', value: creds }
  const stripped = list.map((record) => {
    const { token: _token, password: _password, ...rest } = record
    return rest
  })
  localStorage.setItem(LOCAL_KEY.servers, JSON.stringify(stripped))
}

// Changes run one at a time, each after the previous one settled; a failure reaches only its caller.
let changeChain: Promise<unknown> = Promise.resolve()

function serialized<T>(change: () => Promise<T>): Promise<T> {
  const run = changeChain.then(change)
  changeChain = run.catch(() => undefined)
  return run
}

export async function getActiveServerId(): Promise<string | null> {
  return localStorage.getItem(LOCAL_KEY.activeServer)
}

export async function setActiveServerId(id: string | null): Promise<void> {
  if (id === null) localStorage.removeItem(LOCAL_KEY.activeServer)
  else localStorage.setItem(LOCAL_KEY.activeServer, id)
}

export async function getActiveServer(): Promise<AnyServer | null> {
  const id = await getActiveServerId()
  if (id === null) return null
  if (id === LOCAL_SERVER_ID) return LOCAL_SERVER
  const list = await getServers()
  return list.find((record) => record.id === id) ?? null
}

export function addServer(partial: Partial<ServerRecord>): Promise<ServerRecord> {
  return serialized(async () => {
    const list = await getServers()
    const record = normalizeServer(partial)
    list.push(record)
    await saveServers(list)
    if (list.length === 1) await setActiveServerId(record.id)
    return record
  })
}

export function addOrUpdateServer(input: Partial<ServerRecord> & { id?: string }): Promise<ServerRecord> {
  return serialized(async () => {
    if (!nonEmpty(input.id) || input.id === LOCAL_SERVER_ID) {
      throw new Error('Paired server returned an invalid stable identity')
    }
    const list = await getServers()
    if (nonEmpty(input.url)) {
      const url = stripSlashes(input.url)
      if (list.some((r) => r.id !== input.id && nonEmpty(r.url) && stripSlashes(r.url) === url)) {
        throw new Error('This address now identifies a different BrindleHub server')
      }
    }
    const index = list.findIndex((r) => r.id === input.id)
    if (index >= 0) {
      const merged = { ...list[index]!, ...input, id: list[index]!.id }
      list[index] = merged
      await saveServers(list)
      return merged
    }
    const record = normalizeServer(input)
    list.push(record)
    await saveServers(list)
    if (list.length === 1) await setActiveServerId(record.id)
    return record
  })
}

export function updateServer(id: string, partial: Partial<ServerRecord>): Promise<ServerRecord | null> {
  return serialized(async () => {
    const list = await getServers()
    const index = list.findIndex((r) => r.id === id)
    if (index < 0) return null
    const merged = { ...list[index]!, ...partial, id }
    list[index] = merged
    await saveServers(list)
    return merged
  })
}

export function removeServer(id: string): Promise<void> {
  return serialized(async () => {
    const list = await getServers()
    const remaining = list.filter((r) => r.id !== id)
    await saveServers(remaining)
    const active = await getActiveServerId()
    if (remaining.length === 0) {
      // This Device stays chosen; any other choice pointed at a server that is gone.
      if (active !== LOCAL_SERVER_ID) await setActiveServerId(null)
    } else if (active === id) {
      await setActiveServerId(remaining[0]!.id)
    }
  })
}

// ---- addresses ----

/** The canonical base address of a server, or null when the text is not a valid one. */
export function normalizeServerUrl(input: unknown): string | null {
  if (typeof input !== 'string') return null
  const text = input.trim()
  if (text === '') return null
  const scheme = /^([A-Za-z0-9+.-]+):\/\//.exec(text)
  if (scheme && !/^https?$/i.test(scheme[1]!)) return null
  let url: URL
  try {
    url = new URL(scheme ? text : `http://${text}`)
  } catch {
    return null
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null
  if (url.username || url.password || url.search || url.hash || /[?#]/.test(text)) return null
  return url.origin + url.pathname.replace(/\/+$/, '')
}

function distinct(values: Array<string | null>): string[] {
  const out: string[] = []
  for (const value of values) if (value && !out.includes(value)) out.push(value)
  return out
}

export function serverConnectionUrls(record: Partial<ServerRecord>): string[] {
  return distinct(
    [record.url, record.fallbackUrl, record.tailscaleUrl, record.lanUrl].map((u) => normalizeServerUrl(u)),
  )
}

export interface ConnectionQrPayload {
  type?: string
  local?: unknown
  tailscale?: unknown
  public?: unknown
  nonce?: string
  name?: string
  cert_fingerprint?: string | null
  auth?: unknown
}

export function pairingUrls(payload: ConnectionQrPayload): string[] {
  return distinct(
    [payload.local, payload.tailscale, payload.public].map((value) =>
      typeof value === 'string' && /^https?:\/\//i.test(value) ? stripSlashes(value) : null,
    ),
  )
}

export interface HandshakeReply {
  success?: boolean
  token?: string | null
  serverId?: unknown
  serverName?: string | null
  error?: string | null
}

export function serverFromQrHandshake(
  payload: ConnectionQrPayload,
  reachedUrl: string,
  reply: HandshakeReply,
): ServerRecord {
  if (!reply.success || !reply.token) {
    throw new Error(reply.error || 'The server did not issue a device credential')
  }
  if (typeof reply.serverId !== 'string' || reply.serverId.trim() === '') {
    throw new Error('The server did not provide its stable identity with the device credential')
  }
  const reached = stripSlashes(reachedUrl)
  return {
    id: reply.serverId,
    advertisedServerId: reply.serverId,
    name: reply.serverName || payload.name || 'BrindleHub Server',
    url: reachedUrl,
    tailscaleUrl: null,
    lanUrl: null,
    learnedFallbackUrl: null,
    fallbackUrl: pairingUrls(payload).find((u) => u !== reached) ?? null,
    token: reply.token,
    username: null,
    password: null,
    certFingerprint: payload.cert_fingerprint ?? null,
    lastConnected: new Date().toISOString(),
  }
}

function ipv4(host: string): number[] | null {
  const parts = host.split('.')
  if (parts.length !== 4) return null
  const out: number[] = []
  for (const part of parts) {
    if (!/^\d{1,3}$/.test(part)) return null
    const n = Number(part)
    if (n > 255) return null
    out.push(n)
  }
  return out
}

function isCgnat(host: string): boolean {
  const ip = ipv4(host)
  return ip !== null && ip[0] === 100 && ip[1]! >= 64 && ip[1]! <= 127
}

function isPrivateLan(host: string): boolean {
  const ip = ipv4(host)
  if (!ip) return false
  const [a, b] = ip as [number, number, number, number]
  return a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168)
}

export interface AddressesReply {
  server_id?: unknown
  server_port?: unknown
  tailscale_url?: unknown
  local_url?: unknown
}

export function discoveredAddressUpdates(
  record: ServerRecord,
  reply: unknown,
  reachedUrl: string,
): Partial<ServerRecord> | null {
  if (!isRecord(reply)) return null
  const r = reply as AddressesReply
  const serverId = r.server_id
  if (serverId !== undefined) {
    if (typeof serverId !== 'string' || serverId.trim() === '') return null
    if (record.advertisedServerId && record.advertisedServerId !== serverId) return null
  }
  const reached = normalizeServerUrl(reachedUrl)
  if (!reached) return null
  const reachedParsed = new URL(reached)
  const port =
    r.server_port !== undefined && r.server_port !== null
      ? r.server_port
      : reachedParsed.port
        ? Number(reachedParsed.port)
        : reachedParsed.protocol === 'https:'
          ? 443
          : 80
  if (typeof port !== 'number' || !Number.isInteger(port) || port < 1 || port > 65535) return null

  const remote = normalizeServerUrl(r.tailscale_url)
  if (!remote) return null
  const remoteParsed = new URL(remote)
  if (remote !== remoteParsed.origin || !isCgnat(remoteParsed.hostname)) return null

  const update: Partial<ServerRecord> = { tailscaleUrl: remote }
  const lan = normalizeServerUrl(r.local_url)
  if (lan && isPrivateLan(new URL(lan).hostname)) update.lanUrl = lan
  if (typeof serverId === 'string') update.advertisedServerId = serverId

  const candidate = remote === normalizeServerUrl(record.url) ? update.lanUrl : remote
  if (candidate && (!record.fallbackUrl || record.fallbackUrl === record.learnedFallbackUrl)) {
    update.fallbackUrl = candidate
    update.learnedFallbackUrl = candidate
  }
  const changed = Object.entries(update).some(([key, value]) => record[key] !== value)
  return changed ? update : null
}

export function learnServerAddresses(
  id: string,
  reply: unknown,
  reachedUrl: string,
  stillCurrent: () => boolean = () => true,
): Promise<ServerRecord | null> {
  return serialized(async () => {
    const list = await getServers()
    const index = list.findIndex((r) => r.id === id)
    if (index < 0 || !stillCurrent()) return null
    const update = discoveredAddressUpdates(list[index]!, reply, reachedUrl)
    if (!update) return null
    const merged = { ...list[index]!, ...update }
    list[index] = merged
    await saveServers(list)
    return merged
  })
}

// ---- probes ----

function base64Utf8(text: string): string {
  const bytes = new TextEncoder().encode(text)
  let binary = ''
  for (const b of bytes) binary += String.fromCharCode(b)
  return btoa(binary)
}

export function authorizationFor(server: {
  token?: string | null
  username?: string | null
  password?: string | null
}): string | null {
  if (server.token) return `Bearer ${server.token}`
  if (server.username && server.password) return `Basic ${base64Utf8(`${server.username}:${server.password}`)}`
  return null
}

export const CONNECTION_TEST_TIMEOUT_MS = 5000

export async function testServerConnection(
  url: string,
  username?: string | null,
  password?: string | null,
  token?: string | null,
): Promise<ConnectionTestResult> {
  const address = /^https?:\/\//i.test(url) ? url : `http://${url}`
  try {
    if (isShellApp()) {
      return await invoke<ConnectionTestResult>('test_remote_server', {
        url: address,
        username: username ?? null,
        password: password ?? null,
        token: token ?? null,
      })
    }
    const auth = authorizationFor({ token, username, password })
    const response = await axios.get(`${address}/api`, {
      timeout: CONNECTION_TEST_TIMEOUT_MS,
      headers: auth ? { Authorization: auth } : {},
      validateStatus: () => true,
    })
    if (response.status === 401) return { success: false, error: 'Authentication required', networkFailure: false }
    if (response.status >= 200 && response.status < 300) return { success: true }
    return { success: false, error: `Server returned ${response.status}`, networkFailure: false }
  } catch (error) {
    if (axios.isAxiosError(error) && (error.code === 'ECONNABORTED' || error.code === 'ETIMEDOUT')) {
      return { success: false, error: 'Connection timeout', networkFailure: true }
    }
    const message = error instanceof Error ? error.message : typeof error === 'string' ? error : ''
    return { success: false, error: message || 'Connection failed', networkFailure: true }
  }
}

export async function probeServer(record: Partial<ServerRecord>): Promise<ProbeResult> {
  const urls = serverConnectionUrls(record)
  if (urls.length === 0) return { success: false, error: 'No URL configured' }
  let last: ConnectionTestResult = { success: false, error: 'Connection failed', networkFailure: true }
  for (const [index, url] of urls.entries()) {
    const result = await testServerConnection(url, record.username, record.password, record.token)
    if (result.success) return { success: true, url, usedFallback: index > 0 }
    if (!result.networkFailure) return { ...result, success: false }
    last = result
  }
  return { ...last, success: false }
}

export async function pingAllServers(list: ServerRecord[]): Promise<Record<string, 'online' | 'offline'>> {
  const results = await Promise.all(list.map((record) => probeServer(record)))
  const statuses: Record<string, 'online' | 'offline'> = {}
  list.forEach((record, i) => {
    statuses[record.id] = results[i]!.success ? 'online' : 'offline'
  })
  return statuses
}

/** Forgets the in-memory copy of the protected store (tests start each case fresh). */
export function resetServerManagerForTests(): void {
  protectedState = { kind: 'unloaded' }
  changeChain = Promise.resolve()
}
