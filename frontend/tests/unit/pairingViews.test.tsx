import { fireEvent, render, screen, waitFor } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { webcrypto } from 'node:crypto'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { resetServerManagerForTests } from '../../src/api/serverManager'
import AuthorizedDesktops from '../../src/pairing/AuthorizedDesktops'
import DesktopPairingView from '../../src/pairing/DesktopPairingView'
import { encryptPairingPayload } from '../../src/pairing/pairing'
import { installFakeShell } from './fakeShell'
import { server } from './msw'

const PORT = 18790
const BASE = `http://127.0.0.1:${PORT}/api/device-pairing`

beforeEach(() => {
  vi.stubGlobal('crypto', webcrypto)
  resetServerManagerForTests()
})

describe('authorised desktops', () => {
  it('lists the devices through the shell and revokes one', async () => {
    let revoked: string | null = null
    const fetches: Array<{ url: string; method: string }> = []
    const shell = installFakeShell((cmd, args) => {
      if (cmd === 'backend_get_port') return PORT
      if (cmd === 'shell:http.fetch') {
        fetches.push({ url: String(args.url), method: String(args.method) })
        if (args.method === 'DELETE') {
          revoked = 'd1'
          return { status: 200, body: '{"success":true}' }
        }
        return {
          status: 200,
          body: JSON.stringify({
            devices: [
              { deviceId: 'd1', displayName: 'Office PC', publicKeyFingerprint: 'abcdefghijklmnopqrstuvwxyz0123456789_-ABCDE', createdAt: '2026-12-14 10:00:00', revokedAt: revoked ? '2026-12-14 11:00:00' : null },
              { deviceId: 'd2', displayName: 'Android device', publicKeyFingerprint: 'legacy-qr:5ff51c8c-6d75', createdAt: '2026-12-13 10:00:00', revokedAt: '2026-12-13 11:00:00' },
            ],
          }),
        }
      }
      throw `Command ${cmd} not found`
    })
    try {
      render(<AuthorizedDesktops />)
      expect(await screen.findByText('Office PC')).toBeTruthy()
      expect(screen.getByText('abcd efgh ijkl mnop qrst uvwx')).toBeTruthy()
      expect(screen.getByText('legacy-qr:5ff51c8c-6d75')).toBeTruthy()
      fireEvent.click(screen.getByRole('button', { name: 'Revoke' }))
      await waitFor(() => expect(screen.queryByRole('button', { name: 'Revoke' })).toBeNull())
      expect(fetches).toEqual([
        { url: `${BASE}/devices`, method: 'GET' },
        { url: `${BASE}/devices/d1`, method: 'DELETE' },
        { url: `${BASE}/devices`, method: 'GET' },
      ])
    } finally {
      shell.remove()
    }
  })

  it('shows the reply detail when the list fails', async () => {
    const shell = installFakeShell((cmd) =>
      cmd === 'backend_get_port' ? PORT : { status: 403, body: '{"detail":"This endpoint is only accessible from localhost"}' },
    )
    try {
      render(<AuthorizedDesktops />)
      expect(await screen.findByText('This endpoint is only accessible from localhost')).toBeTruthy()
    } finally {
      shell.remove()
    }
  })
})

describe('desktop pairing view', () => {
  it('shows the QR, opens a repeated delivery once and saves the exchanged credential', async () => {
    let stored: unknown = null
    const shell = installFakeShell((cmd, args) => {
      if (cmd === 'backend_get_port') return PORT
      if (cmd === 'load_paired_server_credentials') return stored
      if (cmd === 'store_paired_server_credentials') {
        stored = args.credentials
        return null
      }
      throw `Command ${cmd} not found`
    })
    let encryptionKey = ''
    let payload = ''
    let polls = 0
    const now = () => Math.floor(Date.now() / 1000)
    server.use(
      http.post(`${BASE}/desktop-sessions`, async ({ request }) => {
        const body = (await request.json()) as Record<string, string>
        encryptionKey = body.encryptionPublicKeySpki!
        return HttpResponse.json({
          callbackPublicKeySpki: 'unused',
          callbackUrls: [`http://127.0.0.1:${PORT}`],
          displayName: body.displayName,
          encryptionPublicKeySpki: body.encryptionPublicKeySpki,
          expiresAt: now() + 120,
          publicKeyFingerprint: body.publicKeyFingerprint,
          requestedScope: 'local_network_write',
          sessionId: 'session-1',
          sessionSecret: 'secret-1',
          signingPublicKeySpki: body.signingPublicKeySpki,
          type: 'tessara-desktop-pairing',
          version: 1,
        })
      }),
      http.get(`${BASE}/desktop-sessions/session-1`, async ({ request }) => {
        expect(request.headers.get('X-Tessara-Pairing-Secret')).toBe('secret-1')
        polls++
        if (!payload) {
          payload = await encryptPairingPayload(encryptionKey, {
            serverId: 'host-1',
            serverName: 'Home Server',
            url: 'http://127.0.0.1:18791',
            fallbackUrl: null,
            grantId: 'g-1',
            grantSecret: 'gs',
            challenge: 'challenge-text',
            expiresAt: now() + 120,
          })
        }
        return HttpResponse.json({ deliveries: [{ encryptedPayload: payload, serverId: 'host-1' }], status: 'authorized' })
      }),
      http.delete(`${BASE}/desktop-sessions/session-1`, () => HttpResponse.json({ success: true })),
      http.post('http://127.0.0.1:18791/api/device-pairing/exchange', () =>
        HttpResponse.json({ deviceId: 'dev-1', serverId: 'host-1', serverName: 'Home Server', success: true, token: 'device-token' }),
      ),
    )
    try {
      const view = render(<DesktopPairingView />)
      fireEvent.change(screen.getByLabelText('Desktop name'), { target: { value: '  Studio PC ' } })
      fireEvent.click(screen.getByRole('button', { name: 'Show pairing QR code' }))
      await waitFor(() => expect(screen.getByTestId('pairing-qr').innerHTML).toContain('<svg'))
      expect(localStorage.getItem('tessara_device_name')).toBe('Studio PC')
      const fingerprint = screen.getByLabelText('Key fingerprint').textContent ?? ''
      expect(fingerprint).toMatch(/^(\S{4} ){5}\S{4}$/)
      expect(fingerprint.replace(/ /g, '')).toMatch(/^[A-Za-z0-9_-]{24}$/)

      const drawn = screen.getByTestId('pairing-qr').querySelector('svg')
      await waitFor(() => expect(polls).toBeGreaterThanOrEqual(2), { timeout: 15_000 })
      // the countdown's renders leave the drawn code in place
      expect(screen.getByTestId('pairing-qr').querySelector('svg')).toBe(drawn)
      expect(screen.getAllByText('Home Server')).toHaveLength(1)
      fireEvent.click(screen.getByRole('button', { name: 'Confirm' }))
      expect(await screen.findByText('Connected')).toBeTruthy()
      expect(stored).toEqual({ 'host-1': { token: 'device-token' } })
      const saved = JSON.parse(localStorage.getItem('tessara_servers') ?? '[]') as Array<Record<string, unknown>>
      expect(saved).toEqual([expect.objectContaining({ id: 'host-1', deviceId: 'dev-1', url: 'http://127.0.0.1:18791' })])
      expect(saved[0]).not.toHaveProperty('token')
      view.unmount()
    } finally {
      shell.remove()
    }
  })
})
