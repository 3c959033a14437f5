import { http, HttpResponse } from 'msw'
import { webcrypto } from 'node:crypto'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { getServers, resetServerManagerForTests } from '../../src/api/serverManager'
import {
  base64UrlEncode,
  bytesToBase64,
  callbackProofText,
  computeFingerprint,
  confirmDeviceApproval,
  eligibleOrigin,
  encryptPairingPayload,
  exchangePairingGrant,
  formatFingerprint,
  openPairingDelivery,
  unseenDeliveries,
  validateDesktopPairingQr,
  verifyDesktopCallback,
  type DesktopPairingRequest,
  type DesktopPairingSession,
  type PairingGrant,
} from '../../src/pairing/pairing'
import { installFakeShell } from './fakeShell'
import { server } from './msw'

const subtle = webcrypto.subtle as unknown as SubtleCrypto

beforeEach(() => {
  vi.stubGlobal('crypto', webcrypto)
  resetServerManagerForTests()
})
afterEach(() => {
  vi.useRealTimers()
})

const nowS = () => Math.floor(Date.now() / 1000)

interface DesktopKeys {
  session: DesktopPairingSession
  callback: CryptoKeyPair
}

// A desktop's two key pairs and a session record as its server would answer it.
async function makeDesktop(overrides: Partial<DesktopPairingRequest> = {}): Promise<DesktopKeys> {
  const signing = await subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, ['sign', 'verify'])
  const encryption = await subtle.generateKey(
    { name: 'RSA-OAEP', modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: 'SHA-256' },
    true,
    ['encrypt', 'decrypt'],
  )
  const callback = await subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, ['sign', 'verify'])
  const signingPublicKeySpki = bytesToBase64(await subtle.exportKey('spki', signing.publicKey))
  const encryptionPublicKeySpki = bytesToBase64(await subtle.exportKey('spki', encryption.publicKey))
  const record: DesktopPairingRequest = {
    type: 'tessara-desktop-pairing',
    version: 1,
    sessionId: webcrypto.randomUUID(),
    sessionSecret: 'S'.repeat(43),
    displayName: 'Office PC',
    publicKeyFingerprint: await computeFingerprint(signingPublicKeySpki, encryptionPublicKeySpki),
    signingPublicKeySpki,
    encryptionPublicKeySpki,
    callbackPublicKeySpki: bytesToBase64(await subtle.exportKey('spki', callback.publicKey)),
    requestedScope: 'local_network_write',
    callbackUrls: ['http://127.0.0.1:8790'],
    expiresAt: nowS() + 120,
    ...overrides,
  }
  return { session: { record, signingKey: signing.privateKey, decryptionKey: encryption.privateKey }, callback }
}

const grantFor = (serverId: string, extra: Partial<PairingGrant> = {}): PairingGrant => ({
  serverId,
  serverName: 'Host',
  url: 'http://192.168.1.5:8790',
  fallbackUrl: null,
  grantId: 'g-1',
  grantSecret: 'secret',
  challenge: 'C'.repeat(43),
  expiresAt: nowS() + 120,
  ...extra,
})

describe('desktop QR acceptance', () => {
  it('accepts a fresh QR and refuses each broken rule', async () => {
    const { session } = await makeDesktop()
    const good = session.record
    expect(await validateDesktopPairingQr(good)).toBe(true)
    expect(await validateDesktopPairingQr({ ...good, expiresAt: nowS() + 180 })).toBe(true)
    expect(await validateDesktopPairingQr({ ...good, displayName: 'x'.repeat(80) })).toBe(true)

    const other = await makeDesktop()
    const cases: Array<[string, unknown]> = [
      ['181 s ahead', { ...good, expiresAt: nowS() + 181 }],
      ['expired', { ...good, expiresAt: nowS() }],
      ['five callbacks', { ...good, callbackUrls: Array(5).fill('http://10.0.0.2:8790') }],
      ['no callback', { ...good, callbackUrls: [] }],
      ['public callback', { ...good, callbackUrls: ['http://8.8.8.8:8790'] }],
      ['callback with a path', { ...good, callbackUrls: ['http://10.0.0.2:8790/api'] }],
      ['other IPv6', { ...good, callbackUrls: ['http://[fe80::1]:8790'] }],
      ['scope', { ...good, requestedScope: 'local_network_write ' }],
      ['version', { ...good, version: 2 }],
      ['type', { ...good, type: 'tessara' }],
      ['fingerprint of other keys', { ...good, publicKeyFingerprint: other.session.record.publicKeyFingerprint }],
      ['encryption key in the signing slot', { ...good, signingPublicKeySpki: good.encryptionPublicKeySpki }],
      ['empty secret', { ...good, sessionSecret: '' }],
      // 41 characters outside the BMP: 82 UTF-16 units, though the server counts 41.
      ['41 astral characters', { ...good, displayName: '\u{1F600}'.repeat(41) }],
    ]
    for (const [name, payload] of cases) expect(await validateDesktopPairingQr(payload), name).toBe(false)
  })

  it.each([
    ['abcdefghijklmnopqrstuvwxyz0123456789_-ABCDE', 'abcd efgh ijkl mnop qrst uvwx'],
    ['legacy-qr:5ff51c8c-6d75-4b3e-9a0f-1c2d3e4f5a6b', 'legacy-qr:5ff51c8c-6d75-4b3e-9a0f-1c2d3e4f5a6b'],
    ['abcdefghijklmnopqrstuvwxyz', 'abcdefghijklmnopqrstuvwxyz'],
  ])('shows %s as %s: a key fingerprint as its first 24 characters in fours, any other id whole', (id, shown) => {
    expect(formatFingerprint(id)).toBe(shown)
  })
})

describe('origin rule', () => {
  it.each([
    ['https://media.example.com', 'https://media.example.com'],
    ['https://media.example.com/', 'https://media.example.com'],
    ['http://192.168.1.5:8790', 'http://192.168.1.5:8790'],
    ['http://172.31.0.1', 'http://172.31.0.1'],
    ['http://100.64.0.9:1', 'http://100.64.0.9:1'],
    ['http://localhost:8790', 'http://localhost:8790'],
    ['http://[::1]:8790', 'http://[::1]:8790'],
    ['http://media.example.com', null],
    ['http://172.32.0.1', null],
    ['http://100.128.0.1', null],
    ['https://user:pw@media.example.com', null],
    ['https://media.example.com/app', null],
    ['https://media.example.com/?q=1', null],
    ['ftp://192.168.1.5', null],
  ])('%s', (url, origin) => {
    expect(eligibleOrigin(url)).toBe(origin)
  })
})

describe('callback proof', () => {
  // Answers verify calls at `base` as the desktop's server would, signing with the callback key.
  function serveVerify(base: string, desktop: DesktopKeys, seen: string[]) {
    const { record } = desktop.session
    server.use(
      http.post(`${base}/api/device-pairing/desktop-sessions/${record.sessionId}/verify`, async ({ request }) => {
        seen.push(base)
        const body = (await request.json()) as { callbackChallenge: string }
        const proof = callbackProofText(record.sessionId, record.publicKeyFingerprint, body.callbackChallenge, record.expiresAt)
        const signature = await subtle.sign(
          { name: 'ECDSA', hash: 'SHA-256' },
          desktop.callback.privateKey,
          new TextEncoder().encode(proof),
        )
        return HttpResponse.json({
          callbackChallenge: body.callbackChallenge,
          callbackSignature: base64UrlEncode(signature),
          expiresAt: record.expiresAt,
          publicKeyFingerprint: record.publicKeyFingerprint,
          sessionId: record.sessionId,
        })
      }),
    )
  }

  it('drops loopback callbacks when a LAN one is listed, and tries loopback when it is alone', async () => {
    const lan = await makeDesktop({ callbackUrls: ['http://192.168.1.20:8790/', 'http://127.0.0.1:8790'] })
    const seen: string[] = []
    serveVerify('http://192.168.1.20:8790', lan, seen)
    serveVerify('http://127.0.0.1:8790', lan, seen)
    expect(await verifyDesktopCallback(lan.session.record)).toBe('http://192.168.1.20:8790')
    expect(seen).toEqual(['http://192.168.1.20:8790'])

    const alone = await makeDesktop({ callbackUrls: ['http://127.0.0.1:8790'] })
    const seenAlone: string[] = []
    serveVerify('http://127.0.0.1:8790', alone, seenAlone)
    expect(await verifyDesktopCallback(alone.session.record)).toBe('http://127.0.0.1:8790')
    expect(seenAlone).toEqual(['http://127.0.0.1:8790'])
  })

  it('refuses a signature by another key and names every address tried', async () => {
    const desktop = await makeDesktop({ callbackUrls: ['http://10.0.0.2:8790', 'http://10.0.0.3:8790'] })
    const impostor = await makeDesktop()
    serveVerify('http://10.0.0.2:8790', { ...desktop, callback: impostor.callback }, [])
    server.use(http.post('http://10.0.0.3:8790/*', () => HttpResponse.json({ detail: 'Pairing session expired or does not exist' }, { status: 404 })))
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    await expect(verifyDesktopCallback(desktop.session.record)).rejects.toThrow(
      'Desktop callback could not prove this pairing session. Tried: http://10.0.0.2:8790: Desktop callback proof ' +
        'signature was invalid; http://10.0.0.3:8790: Pairing session expired or does not exist',
    )
  })
})

describe('deliveries', () => {
  it('opens a sealed grant, and only once when polls repeat it', async () => {
    const { session } = await makeDesktop()
    const grant = grantFor('host-1', { fallbackUrl: 'https://host.example.com/' })
    const delivery = { serverId: 'host-1', encryptedPayload: await encryptPairingPayload(session.record.encryptionPublicKeySpki, grant) }
    const seen = new Set<string>()
    expect(unseenDeliveries(seen, [delivery])).toEqual([delivery])
    expect(unseenDeliveries(seen, [delivery])).toEqual([])
    const opened = await openPairingDelivery(delivery, session)
    expect(opened).toEqual({ ...grant, fallbackUrl: 'https://host.example.com' })
  })

  it('refuses a grant that names another server, an old envelope and an expired grant', async () => {
    const { session } = await makeDesktop()
    const key = session.record.encryptionPublicKeySpki
    const mismatched = { serverId: 'host-1', encryptedPayload: await encryptPairingPayload(key, grantFor('host-2')) }
    await expect(openPairingDelivery(mismatched, session)).rejects.toThrow('Pairing delivery identity or expiry check failed')
    const expired = { serverId: 'h', encryptedPayload: await encryptPairingPayload(key, grantFor('h', { expiresAt: nowS() - 5 })) }
    await expect(openPairingDelivery(expired, session)).rejects.toThrow('Pairing delivery identity or expiry check failed')
    const v2 = JSON.stringify({ ...JSON.parse(mismatched.encryptedPayload), version: 2 })
    await expect(openPairingDelivery({ serverId: 'host-1', encryptedPayload: v2 }, session)).rejects.toThrow(
      'Unsupported encrypted pairing payload',
    )
  })
})

describe('exchange', () => {
  it('saves nothing when the reply names another server', async () => {
    const store: unknown[] = []
    const shell = installFakeShell((cmd, args) => {
      if (cmd === 'store_paired_server_credentials') store.push(args)
      if (cmd === 'load_paired_server_credentials') return null
      return null
    })
    try {
      const { session } = await makeDesktop()
      const grant = grantFor('host-1', { url: 'http://127.0.0.1:8790' })
      let signed = ''
      server.use(
        http.post('http://127.0.0.1:8790/api/device-pairing/exchange', async ({ request }) => {
          signed = ((await request.json()) as { signature: string }).signature
          return HttpResponse.json({ deviceId: 'd', serverId: 'host-9', serverName: 'Other', success: true, token: 't' })
        }),
      )
      await expect(exchangePairingGrant(grant, session)).rejects.toThrow(
        'Pairing server identity changed during credential exchange',
      )
      expect(signed).toMatch(/^[A-Za-z0-9_-]{86}$/)
      expect(store).toEqual([])
      expect(await getServers()).toEqual([])
    } finally {
      shell.remove()
    }
  })

  it('refuses outside the shell and after expiry', async () => {
    const { session } = await makeDesktop()
    await expect(exchangePairingGrant(grantFor('h'), session)).rejects.toThrow('Paired credentials require protected native storage')
    await expect(exchangePairingGrant(grantFor('h', { expiresAt: nowS() - 1 }), session)).rejects.toThrow('Pairing grant has expired')
  })
})

describe('device approval bridge', () => {
  type Bridge = { request: (id: string) => void }
  const w = window as unknown as {
    AndroidDeviceApproval?: Bridge
    __tessaraDeviceApprovalResolve?: (id: string, approved: boolean, message?: string) => void
  }
  afterEach(() => {
    delete w.AndroidDeviceApproval
  })

  it('resolves at once without a bridge', async () => {
    await expect(confirmDeviceApproval()).resolves.toBeUndefined()
  })

  it.each([
    [true, undefined, null],
    [false, 'Owner said no', 'Owner said no'],
    [false, undefined, 'Device confirmation was cancelled'],
  ])('answers approved=%s message=%s', async (approved, message, error) => {
    w.AndroidDeviceApproval = { request: (id) => queueMicrotask(() => w.__tessaraDeviceApprovalResolve!(id, approved, message)) }
    const result = confirmDeviceApproval()
    if (error === null) await expect(result).resolves.toBeUndefined()
    else await expect(result).rejects.toThrow(error)
  })

  it('times out after 60 seconds without an answer', async () => {
    vi.useFakeTimers()
    const ids: string[] = []
    w.AndroidDeviceApproval = { request: (id) => ids.push(id) }
    const result = confirmDeviceApproval()
    const check = expect(result).rejects.toThrow('Device confirmation timed out')
    await vi.advanceTimersByTimeAsync(60_000)
    await check
    expect(ids).toHaveLength(1)
  })
})
