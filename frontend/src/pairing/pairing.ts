// Desktop pairing on the page's side: the desktop makes its keys, shows its session as a QR code,
// opens the sealed grants it receives and redeems them; the phone checks the QR, proves the
// desktop's callback, asks each chosen server for a grant and seals it to the desktop. All
// cryptography is Web Crypto. Also the QR reader both sides use.
import { addOrUpdateServer, isShellApp, probeServer, type ServerRecord } from '../api/serverManager'
import { invoke } from '../desktop/bridge'
import { SHELL_OP } from '../desktop/shell/protocol'

export const DESKTOP_PAIRING_QR_TYPE = 'tessara-desktop-pairing'
export const PAIRING_SCOPE = 'local_network_write'
// Signed by the desktop's server in every callback proof; both sides use these exact bytes.
export const CALLBACK_PROOF_LABEL = 'tessara-callback-v1'
export const PAIRING_REQUEST_TIMEOUT_MS = 10_000
export const QR_MAX_AHEAD_SECONDS = 180
export const DEVICE_APPROVAL_TIMEOUT_MS = 60_000

export const INVALID_QR_TEXT = 'This desktop authorization QR is invalid or expired'
export const ORIGIN_RULE_TEXT = 'Desktop authorization requires HTTPS or an authenticated private-LAN server'

export interface DesktopPairingRequest {
  type: typeof DESKTOP_PAIRING_QR_TYPE
  version: 1
  sessionId: string
  sessionSecret: string
  displayName: string
  publicKeyFingerprint: string
  signingPublicKeySpki: string
  encryptionPublicKeySpki: string
  callbackPublicKeySpki: string
  requestedScope: typeof PAIRING_SCOPE
  callbackUrls: string[]
  expiresAt: number
}

export interface PairingDelivery {
  serverId: string
  encryptedPayload: string
}

export interface PairingGrant {
  serverId: string
  serverName: string
  url: string
  fallbackUrl: string | null
  grantId: string
  grantSecret: string
  challenge: string
  expiresAt: number
}

/** A desktop's open session: the QR record and the private keys, kept in memory only. */
export interface DesktopPairingSession {
  record: DesktopPairingRequest
  signingKey: CryptoKey
  decryptionKey: CryptoKey
}

// ---- encodings ----------------------------------------------------------------------------------

const subtle = (): SubtleCrypto => globalThis.crypto.subtle
const utf8 = (text: string): Uint8Array<ArrayBuffer> => new TextEncoder().encode(text) as Uint8Array<ArrayBuffer>

export function bytesToBase64(bytes: ArrayBuffer | Uint8Array): string {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes)
  let binary = ''
  for (const b of view) binary += String.fromCharCode(b)
  return btoa(binary)
}

export function base64ToBytes(text: string): Uint8Array<ArrayBuffer> {
  const binary = atob(text)
  const out = new Uint8Array(binary.length)
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i)
  return out
}

export function base64UrlEncode(bytes: ArrayBuffer | Uint8Array): string {
  return bytesToBase64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
}

export function base64UrlDecode(text: string): Uint8Array<ArrayBuffer> {
  const standard = text.replace(/-/g, '+').replace(/_/g, '/')
  return base64ToBytes(standard + '='.repeat((4 - (standard.length % 4)) % 4))
}

/** The current time in whole Unix seconds, rounded down. */
export function nowSeconds(): number {
  return Math.floor(Date.now() / 1000)
}

/** base64url SHA-256 over the signing text, a zero byte and the encryption text (43 characters). */
export async function computeFingerprint(signingSpki: string, encryptionSpki: string): Promise<string> {
  const a = utf8(signingSpki)
  const b = utf8(encryptionSpki)
  const joined = new Uint8Array(a.length + 1 + b.length)
  joined.set(a, 0)
  joined.set(b, a.length + 1)
  return base64UrlEncode(await subtle().digest('SHA-256', joined))
}

const KEY_FINGERPRINT = /^[A-Za-z0-9_-]{43}$/

/**
 * A key fingerprint's first 24 characters in groups of four, for people to compare. Anything else
 * (a device paired by the older QR, "legacy-qr:{id}") is an id, shown whole: cut and grouped it
 * would read like a fingerprint it is not.
 */
export function formatFingerprint(fingerprint: string): string {
  if (!KEY_FINGERPRINT.test(fingerprint)) return fingerprint
  return (fingerprint.slice(0, 24).match(/.{1,4}/g) ?? []).join(' ')
}

export function callbackProofText(sessionId: string, fingerprint: string, challenge: string, expiresAt: number): string {
  return [CALLBACK_PROOF_LABEL, sessionId, fingerprint, challenge, String(expiresAt)].join('\0')
}

// ---- addresses ----------------------------------------------------------------------------------

function ipv4InPrivateLan(host: string): boolean {
  const parts = host.split('.')
  if (parts.length !== 4 || !parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255)) return false
  const a = Number(parts[0])
  const b = Number(parts[1])
  return (
    a === 10 || a === 127 || (a === 192 && b === 168) || (a === 172 && b >= 16 && b <= 31) || (a === 100 && b >= 64 && b <= 127)
  )
}

/** localhost, ::1 or a dotted IPv4 address in 10/8, 127/8, 192.168/16, 172.16/12 or 100.64/10. */
export function isPrivateLanHost(host: string): boolean {
  const h = host.toLowerCase().replace(/^\[/, '').replace(/\]$/, '')
  return h === 'localhost' || h === '::1' || ipv4InPrivateLan(h)
}

function isLoopbackHost(host: string): boolean {
  const h = host.toLowerCase().replace(/^\[/, '').replace(/\]$/, '')
  return h === '127.0.0.1' || h === 'localhost' || h === '::1'
}

function parsePlainUrl(text: string): URL | null {
  let url: URL
  try {
    url = new URL(text)
  } catch {
    return null
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null
  if (url.username || url.password || url.search || url.hash) return null
  if (text.includes('?') || text.includes('#')) return null
  if (url.pathname !== '/' && url.pathname !== '') return null
  return url
}

/** A callback address: http(s), nothing but scheme, host and port, on a private-LAN host. */
export function isPairingAddress(text: unknown): boolean {
  if (typeof text !== 'string') return false
  const url = parsePlainUrl(text)
  return url !== null && isPrivateLanHost(url.hostname)
}

/** The origin of an address grants may be asked of: https anywhere, http only on a private LAN. */
export function eligibleOrigin(text: unknown): string | null {
  if (typeof text !== 'string') return null
  const url = parsePlainUrl(text)
  if (!url) return null
  if (url.protocol !== 'https:' && !isPrivateLanHost(url.hostname)) return null
  return url.origin
}

// ---- requests -----------------------------------------------------------------------------------

interface PairingRequestInit {
  method?: string
  headers?: Record<string, string>
  body?: unknown
  signal?: AbortSignal
}

interface RawReply {
  status: number
  text: string
}

function failureText(status: number, data: unknown, fallback: string): string {
  if (data && typeof data === 'object') {
    const d = data as { detail?: unknown; error?: unknown }
    if (typeof d.detail === 'string' && d.detail) return d.detail
    if (typeof d.error === 'string' && d.error) return d.error
  }
  return fallback.replace('{status}', String(status))
}

async function sendRaw(url: string, init: PairingRequestInit, native: boolean): Promise<RawReply> {
  const headers = { 'Content-Type': 'application/json', ...(init.headers ?? {}) }
  const body = init.body === undefined ? undefined : JSON.stringify(init.body)
  const method = init.method ?? 'GET'
  if (native) {
    const reply = await invoke<{ status: number; body: string }>(SHELL_OP.httpFetch, {
      url,
      method,
      headers,
      body,
      timeoutMs: PAIRING_REQUEST_TIMEOUT_MS,
    })
    return { status: reply.status, text: reply.body ?? '' }
  }
  const signal = init.signal ?? AbortSignal.timeout(PAIRING_REQUEST_TIMEOUT_MS)
  const response = await fetch(url, { method, headers, body, signal })
  return { status: response.status, text: await response.text() }
}

function parseReply(text: string): unknown {
  try {
    return JSON.parse(text)
  } catch {
    return null
  }
}

/** One JSON call of the pairing protocol; non-loopback hosts go through the shell's HTTP client. */
export async function pairingRequest<T = unknown>(url: string, init: PairingRequestInit = {}): Promise<T> {
  const native = isShellApp() && !isLoopbackHost(new URL(url, location.href).hostname)
  const reply = await sendRaw(url, init, native)
  const data = parseReply(reply.text)
  if (reply.status < 200 || reply.status >= 300) throw new Error(failureText(reply.status, data, 'Server returned {status}'))
  return data as T
}

export interface AuthorizedDesktop {
  deviceId: string
  displayName: string
  publicKeyFingerprint: string
  createdAt: string
  revokedAt: string | null
}

// The authorised-desktops list goes through the shell's HTTP client whenever the page is in a shell.
async function devicesRequest<T>(path: string, method: string): Promise<T> {
  const url = `${await pairingServiceBase()}${path}`
  const reply = await sendRaw(url, { method }, isShellApp())
  const data = parseReply(reply.text)
  if (reply.status < 200 || reply.status >= 300) throw new Error(failureText(reply.status, data, 'Request failed ({status})'))
  return data as T
}

export async function listAuthorizedDesktops(): Promise<AuthorizedDesktop[]> {
  const reply = await devicesRequest<{ devices?: AuthorizedDesktop[] }>('/devices', 'GET')
  return reply.devices ?? []
}

export async function revokeAuthorizedDesktop(deviceId: string): Promise<void> {
  await devicesRequest(`/devices/${encodeURIComponent(deviceId)}`, 'DELETE')
}

/** The desktop's own pairing service: its loopback port inside the shell, the page's origin elsewhere. */
export async function pairingServiceBase(): Promise<string> {
  if (!isShellApp()) return '/api/device-pairing'
  const port = await invoke<unknown>('backend_get_port')
  if (typeof port !== 'number' || !Number.isInteger(port) || port < 1024 || port > 65535) {
    throw new Error('The local pairing service reported an invalid port')
  }
  return `http://127.0.0.1:${port}/api/device-pairing`
}

// ---- desktop side -------------------------------------------------------------------------------

export async function createDesktopPairingSession(displayName: string): Promise<DesktopPairingSession> {
  const [signing, encryption] = await Promise.all([
    subtle().generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, false, ['sign', 'verify']),
    subtle().generateKey(
      { name: 'RSA-OAEP', modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: 'SHA-256' },
      false,
      ['encrypt', 'decrypt'],
    ),
  ])
  const signingPublicKeySpki = bytesToBase64(await subtle().exportKey('spki', signing.publicKey))
  const encryptionPublicKeySpki = bytesToBase64(await subtle().exportKey('spki', encryption.publicKey))
  const publicKeyFingerprint = await computeFingerprint(signingPublicKeySpki, encryptionPublicKeySpki)
  const base = await pairingServiceBase()
  const record = await pairingRequest<DesktopPairingRequest>(`${base}/desktop-sessions`, {
    method: 'POST',
    body: { displayName: displayName.trim(), signingPublicKeySpki, encryptionPublicKeySpki, publicKeyFingerprint },
  })
  return { record, signingKey: signing.privateKey, decryptionKey: encryption.privateKey }
}

export async function pollDesktopPairingSession(
  sessionId: string,
  secret: string,
): Promise<{ deliveries: PairingDelivery[]; status?: string; expiresAt?: number }> {
  const base = await pairingServiceBase()
  return pairingRequest(`${base}/desktop-sessions/${encodeURIComponent(sessionId)}`, {
    headers: { 'X-Tessara-Pairing-Secret': secret },
  })
}

export async function closeDesktopPairingSession(sessionId: string, secret: string): Promise<void> {
  try {
    const base = await pairingServiceBase()
    await pairingRequest(`${base}/desktop-sessions/${encodeURIComponent(sessionId)}`, {
      method: 'DELETE',
      headers: { 'X-Tessara-Pairing-Secret': secret },
    })
  } catch {
    // The session ends on its own within two minutes.
  }
}

/** The deliveries not handled yet, keyed by server id and payload together; marks them handled. */
export function unseenDeliveries(seen: Set<string>, deliveries: PairingDelivery[]): PairingDelivery[] {
  const fresh: PairingDelivery[] = []
  for (const d of deliveries) {
    const key = JSON.stringify([d.serverId, d.encryptedPayload])
    if (seen.has(key)) continue
    seen.add(key)
    fresh.push(d)
  }
  return fresh
}

/** Decrypts one delivery and checks that it names its server and has not expired. */
export async function openPairingDelivery(delivery: PairingDelivery, session: DesktopPairingSession): Promise<PairingGrant> {
  const envelope = parseReply(delivery.encryptedPayload) as
    | { version?: unknown; wrappedKey?: string; iv?: string; ciphertext?: string }
    | null
  if (!envelope || envelope.version !== 1) throw new Error('Unsupported encrypted pairing payload')
  const rawKey = await subtle().decrypt({ name: 'RSA-OAEP' }, session.decryptionKey, base64ToBytes(envelope.wrappedKey ?? ''))
  const aes = await subtle().importKey('raw', rawKey, { name: 'AES-GCM' }, false, ['decrypt'])
  const plain = await subtle().decrypt(
    { name: 'AES-GCM', iv: base64ToBytes(envelope.iv ?? '') },
    aes,
    base64ToBytes(envelope.ciphertext ?? ''),
  )
  const grant = JSON.parse(new TextDecoder().decode(plain)) as PairingGrant
  if (grant.serverId !== delivery.serverId || !(grant.expiresAt >= nowSeconds())) {
    throw new Error('Pairing delivery identity or expiry check failed')
  }
  const url = eligibleOrigin(grant.url)
  const fallback = grant.fallbackUrl == null ? null : eligibleOrigin(grant.fallbackUrl)
  if (!url || (grant.fallbackUrl != null && !fallback)) throw new Error(ORIGIN_RULE_TEXT)
  return { ...grant, url, fallbackUrl: fallback }
}

/** Signs the grant's challenge, redeems it and saves the server with the new credential. */
export async function exchangePairingGrant(grant: PairingGrant, session: DesktopPairingSession): Promise<ServerRecord> {
  if (grant.expiresAt < nowSeconds()) throw new Error('Pairing grant has expired')
  if (!isShellApp()) throw new Error('Paired credentials require protected native storage')
  const signature = await subtle().sign({ name: 'ECDSA', hash: 'SHA-256' }, session.signingKey, utf8(grant.challenge))
  const reply = await pairingRequest<{ serverId?: string; serverName?: string; token?: string; deviceId?: string }>(
    `${grant.url}/api/device-pairing/exchange`,
    { method: 'POST', body: { grantId: grant.grantId, grantSecret: grant.grantSecret, signature: base64UrlEncode(signature) } },
  )
  if (reply.serverId !== grant.serverId) throw new Error('Pairing server identity changed during credential exchange')
  return addOrUpdateServer({
    id: reply.serverId,
    name: reply.serverName || grant.serverName,
    url: grant.url,
    fallbackUrl: grant.fallbackUrl,
    token: reply.token ?? null,
    deviceId: reply.deviceId ?? null,
    username: null,
    password: null,
    lastConnected: new Date().toISOString(),
  })
}

// ---- phone side ---------------------------------------------------------------------------------

async function importVerifyKey(spki: string): Promise<CryptoKey> {
  return subtle().importKey('spki', base64ToBytes(spki), { name: 'ECDSA', namedCurve: 'P-256' }, false, ['verify'])
}

async function importEncryptKey(spki: string): Promise<CryptoKey> {
  return subtle().importKey('spki', base64ToBytes(spki), { name: 'RSA-OAEP', hash: 'SHA-256' }, false, ['encrypt'])
}

function text(value: unknown, max: number): value is string {
  return typeof value === 'string' && value.length > 0 && value.length <= max
}

/** Whether a desktop QR passes every rule: shape, lengths (UTF-16 units), addresses, expiry, keys. */
export async function validateDesktopPairingQr(payload: unknown): Promise<boolean> {
  if (!payload || typeof payload !== 'object') return false
  const p = payload as Record<string, unknown>
  if (p.type !== DESKTOP_PAIRING_QR_TYPE || p.version !== 1 || p.requestedScope !== PAIRING_SCOPE) return false
  if (!text(p.sessionId, 128) || !text(p.sessionSecret, 128) || !text(p.displayName, 80)) return false
  if (!text(p.publicKeyFingerprint, Infinity)) return false
  if (!text(p.signingPublicKeySpki, 2048) || !text(p.callbackPublicKeySpki, 2048) || !text(p.encryptionPublicKeySpki, 4096))
    return false
  const urls = p.callbackUrls
  if (!Array.isArray(urls) || urls.length < 1 || urls.length > 4 || !urls.every(isPairingAddress)) return false
  const now = nowSeconds()
  if (typeof p.expiresAt !== 'number' || !(p.expiresAt > now) || p.expiresAt > now + QR_MAX_AHEAD_SECONDS) return false
  try {
    await Promise.all([
      importVerifyKey(p.signingPublicKeySpki),
      importVerifyKey(p.callbackPublicKeySpki),
      importEncryptKey(p.encryptionPublicKeySpki),
    ])
  } catch {
    return false
  }
  return (await computeFingerprint(p.signingPublicKeySpki, p.encryptionPublicKeySpki)) === p.publicKeyFingerprint
}

/** Finds a callback address whose server proves it holds the session's callback key. */
export async function verifyDesktopCallback(payload: DesktopPairingRequest): Promise<string> {
  const key = await importVerifyKey(payload.callbackPublicKeySpki)
  let candidates = payload.callbackUrls.map((u) => u.replace(/\/+$/, ''))
  if (candidates.some((u) => !isLoopbackHost(new URL(u).hostname))) {
    candidates = candidates.filter((u) => !isLoopbackHost(new URL(u).hostname))
  }
  const failures: string[] = []
  for (const base of candidates) {
    try {
      const challenge = crypto.randomUUID()
      const reply = await pairingRequest<{
        sessionId?: string
        publicKeyFingerprint?: string
        callbackChallenge?: string
        expiresAt?: number
        callbackSignature?: string
      }>(`${base}/api/device-pairing/desktop-sessions/${encodeURIComponent(payload.sessionId)}/verify`, {
        method: 'POST',
        body: { sessionSecret: payload.sessionSecret, publicKeyFingerprint: payload.publicKeyFingerprint, callbackChallenge: challenge },
      })
      if (
        reply.sessionId !== payload.sessionId ||
        reply.publicKeyFingerprint !== payload.publicKeyFingerprint ||
        reply.callbackChallenge !== challenge ||
        typeof reply.expiresAt !== 'number' ||
        !(reply.expiresAt > nowSeconds())
      ) {
        throw new Error('Desktop callback identity did not match the QR request')
      }
      let valid = false
      try {
        valid = await subtle().verify(
          { name: 'ECDSA', hash: 'SHA-256' },
          key,
          base64UrlDecode(reply.callbackSignature ?? ''),
          utf8(callbackProofText(reply.sessionId, reply.publicKeyFingerprint, challenge, reply.expiresAt)),
        )
      } catch {
        valid = false
      }
      if (!valid) throw new Error('Desktop callback proof signature was invalid')
      return base
    } catch (error) {
      const message = error instanceof Error ? error.message : String(error)
      console.warn('[DesktopPairing] Callback verification failed:', base, message)
      failures.push(`${base}: ${message}`)
    }
  }
  throw new Error(
    'Desktop callback could not prove this pairing session. Tried: ' +
      (failures.length ? failures.join('; ') : 'no reachable desktop callback was advertised'),
  )
}

/** The sealed grant: a fresh AES-256-GCM key wrapped with the desktop's RSA-OAEP key. */
export async function encryptPairingPayload(encryptionSpki: string, grant: PairingGrant): Promise<string> {
  const rsa = await importEncryptKey(encryptionSpki)
  const aes = await subtle().generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt'])
  const iv = crypto.getRandomValues(new Uint8Array(12))
  const raw = await subtle().exportKey('raw', aes)
  const [wrapped, ciphertext] = await Promise.all([
    subtle().encrypt({ name: 'RSA-OAEP' }, rsa, raw),
    subtle().encrypt({ name: 'AES-GCM', iv }, aes, utf8(JSON.stringify(grant))),
  ])
  return JSON.stringify({
    version: 1,
    wrappedKey: bytesToBase64(wrapped),
    iv: bytesToBase64(iv),
    ciphertext: bytesToBase64(ciphertext),
  })
}

/** Asks one saved server for a grant for the desktop and delivers it sealed to the desktop. */
export async function authorizeDesktop(
  server: ServerRecord,
  payload: DesktopPairingRequest,
): Promise<{ serverId: string; serverName: string }> {
  if (!server.token) throw new Error('This server does not have a token-based authenticated session')
  if (!isShellApp()) throw new Error('Desktop authorization requires BrindleHub protected native networking')
  const probe = await probeServer(server)
  if (!probe.success) throw new Error(`The selected server is not reachable: ${probe.error || 'connection failed'}`)
  const origin = eligibleOrigin(probe.url.replace(/\/+$/, '') || probe.url)
  if (!origin) throw new Error(ORIGIN_RULE_TEXT)
  const fallbackUrl =
    [server.url, server.fallbackUrl].map((u) => eligibleOrigin(u)).find((o) => o !== null && o !== origin) ?? null
  const callbackBase = await verifyDesktopCallback(payload)
  const issued = await pairingRequest<{
    serverId: string
    serverName: string
    grantId: string
    grantSecret: string
    challenge: string
    expiresAt: number
  }>(`${origin}/api/device-pairing/grants`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${server.token}` },
    body: {
      desktopSessionId: payload.sessionId,
      displayName: payload.displayName,
      signingPublicKeySpki: payload.signingPublicKeySpki,
      encryptionPublicKeySpki: payload.encryptionPublicKeySpki,
      publicKeyFingerprint: payload.publicKeyFingerprint,
      requestedScope: payload.requestedScope,
    },
  })
  const grant: PairingGrant = {
    serverId: issued.serverId,
    serverName: issued.serverName,
    url: origin,
    fallbackUrl,
    grantId: issued.grantId,
    grantSecret: issued.grantSecret,
    challenge: issued.challenge,
    expiresAt: issued.expiresAt,
  }
  const encryptedPayload = await encryptPairingPayload(payload.encryptionPublicKeySpki, grant)
  await pairingRequest(`${callbackBase}/api/device-pairing/desktop-sessions/${encodeURIComponent(payload.sessionId)}/deliver`, {
    method: 'POST',
    body: { sessionSecret: payload.sessionSecret, serverId: grant.serverId, encryptedPayload },
  })
  return { serverId: grant.serverId, serverName: grant.serverName }
}

interface ApprovalWindow {
  AndroidDeviceApproval?: { request?: (id: string) => void }
  __tessaraDeviceApprovalPending?: Record<string, (approved: boolean, message?: string) => void>
  __tessaraDeviceApprovalResolve?: (id: string, approved: boolean, message?: string) => void
}

/** The companion application's confirmation prompt, when it offers one. */
export function confirmDeviceApproval(): Promise<void> {
  const w = window as unknown as ApprovalWindow
  const bridge = w.AndroidDeviceApproval
  if (!bridge || typeof bridge.request !== 'function') return Promise.resolve()
  const pending = (w.__tessaraDeviceApprovalPending ??= {})
  w.__tessaraDeviceApprovalResolve ??= (id, approved, message) => {
    const settle = w.__tessaraDeviceApprovalPending?.[id]
    if (settle) settle(approved, message)
  }
  const id = crypto.randomUUID()
  return new Promise<void>((resolve, reject) => {
    const timer = setTimeout(() => {
      delete pending[id]
      reject(new Error('Device confirmation timed out'))
    }, DEVICE_APPROVAL_TIMEOUT_MS)
    pending[id] = (approved, message) => {
      clearTimeout(timer)
      delete pending[id]
      if (approved) resolve()
      else reject(new Error(message || 'Device confirmation was cancelled'))
    }
    bridge.request!(id)
  })
}

// ---- QR reading ---------------------------------------------------------------------------------

interface ScannerWindow {
  AndroidQrScanner?: { scan?: (id: string) => void }
  __tessaraQrScannerResolve?: (id: string, content?: string | null, error?: string | null) => void
}

const pendingScans = new Map<string, { resolve(text: string): void; reject(e: Error): void }>()

function scanId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID()
  return `tessara-qr-${Date.now()}-${Math.random().toString(16).slice(2)}`
}

/** Reads one QR code and resolves with its text: the host's scanner when it offers one, else the camera. */
export async function scanQrCode(idPrefix: string): Promise<string> {
  const w = window as unknown as ScannerWindow
  const bridge = w.AndroidQrScanner
  if (bridge && typeof bridge.scan === 'function') {
    w.__tessaraQrScannerResolve ??= (id, content, error) => {
      const pending = pendingScans.get(id)
      if (!pending) return
      pendingScans.delete(id)
      if (error) pending.reject(new Error(error))
      else if (content) pending.resolve(content)
      else pending.reject(new Error('The QR scanner returned no content.'))
    }
    const id = scanId()
    return new Promise<string>((resolve, reject) => {
      pendingScans.set(id, { resolve, reject })
      bridge.scan!(id)
    })
  }
  const { scanWithCamera } = await import('./cameraScanner')
  return scanWithCamera(idPrefix)
}
