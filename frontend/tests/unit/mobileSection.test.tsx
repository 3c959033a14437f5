import { fireEvent, render, screen, waitFor } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import QRCode from 'qrcode'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { __clientTesting } from '../../src/api/client'
import MobileSection from '../../src/views/settings/MobileSection'
import { installFakeShell } from './fakeShell'
import { server } from './msw'

// The pairing views above the section have their own suite.
vi.mock('../../src/pairing/DesktopPairingView', () => ({ default: () => <p>pairing view</p> }))
vi.mock('../../src/pairing/AuthorizedDesktops', () => ({ default: () => <p>authorised desktops</p> }))

/** Answers the QR route from a list, one answer per request; counts the requests. */
function serveQr(...answers: Array<() => Response | Promise<Response>>) {
  const state = { requests: 0 }
  server.use(
    http.get('/api/network/qr-data', () => {
      const answer = answers[Math.min(state.requests, answers.length - 1)]!
      state.requests++
      return answer()
    }),
  )
  return state
}

// Key order as the server sends it, which is not alphabetical here: the code must keep it.
const PAYLOAD_TEXT = '{"version":1,"local":"http://192.168.1.20:8790","public":"http://203.0.113.5:8791","auth":true,"nonce":"n-1","name":"Den"}'

beforeEach(() => {
  __clientTesting.reset(Date.now() - 20_000)
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

describe('mobile connect section', () => {
  it('shows loading, then the QR of the compact payload with its lines', async () => {
    let release!: () => void
    const gate = new Promise<void>((resolve) => (release = resolve))
    const draw = vi.spyOn(QRCode, 'toString')
    serveQr(async () => {
      await gate
      return new HttpResponse(PAYLOAD_TEXT, { headers: { 'Content-Type': 'application/json' } })
    })
    render(<MobileSection />)
    expect(await screen.findByText('Loading...')).toBeTruthy()
    expect(screen.getByText('pairing view')).toBeTruthy()
    release()
    const qr = await screen.findByTestId('connect-qr')
    await waitFor(() => expect(qr.innerHTML).toContain('<svg'))
    expect(draw).toHaveBeenCalledWith(PAYLOAD_TEXT, expect.objectContaining({ errorCorrectionLevel: 'M', width: 200 }))
    expect(screen.getByText('http://192.168.1.20:8790')).toBeTruthy()
    expect(screen.getByText('http://203.0.113.5:8791')).toBeTruthy()
    expect(screen.getByText('Authentication required - enter credentials in the app')).toBeTruthy()
    expect(screen.getByText('Tap "Scan QR Code"')).toBeTruthy()
  })

  it('offers a retry after a failure', async () => {
    const fake = serveQr(
      () => HttpResponse.json({ error: 'down' }, { status: 500 }),
      () => HttpResponse.json({ local: 'http://10.0.0.2:8790', auth: false }),
    )
    render(<MobileSection />)
    const retry = await screen.findByRole('button', { name: 'Retry' })
    expect(screen.getByText('Could not fetch server info')).toBeTruthy()
    fireEvent.click(retry)
    await screen.findByTestId('connect-qr')
    expect(fake.requests).toBe(2)
    expect(screen.queryByText(/^Public:/)).toBeNull()
    expect(screen.queryByText(/Authentication required/)).toBeNull()
  })

  it('shows the local-network notice for a payload without a local address', async () => {
    serveQr(() => HttpResponse.json({ local: null, public: null, auth: false }))
    render(<MobileSection />)
    await screen.findByText('Enable local network access in Network settings to generate this legacy mobile-connect QR.')
    expect(screen.queryByTestId('connect-qr')).toBeNull()
  })

  it('shows nothing in the shell on a phone, yet asks for the payload', async () => {
    installFakeShell()
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (Linux; Android 14; Pixel 8)')
    const fake = serveQr(() => HttpResponse.json({ local: 'http://10.0.0.2:8790' }))
    const { container } = render(<MobileSection />)
    await waitFor(() => expect(fake.requests).toBe(1))
    expect(container.innerHTML).toBe('')
  })
})
