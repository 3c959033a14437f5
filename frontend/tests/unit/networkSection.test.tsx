import { act, fireEvent, render, screen, waitFor } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { __clientTesting } from '../../src/api/client'
import { toast } from '../../src/lib/toast'
import NetworkSection from '../../src/views/settings/NetworkSection'
import { server } from './msw'

interface Answers {
  settings?: Record<string, unknown>
  local_ip?: string | null
  upnp_status?: unknown
  save?: () => Response
  testPort?: (port: number) => Response
  discover?: () => Response
  openPort?: () => Response
}

/** A fake network API that records the bodies it was sent, in order. */
function serveNetwork(answers: Answers = {}) {
  const state = { sent: [] as Array<[string, unknown]>, loads: 0 }
  server.use(
    http.get('/api/network', () => {
      state.loads++
      return HttpResponse.json({ local_ip: answers.local_ip ?? null, settings: answers.settings ?? {}, upnp_status: answers.upnp_status ?? null })
    }),
    http.post('/api/network', async ({ request }) => {
      const body = await request.json()
      state.sent.push(['save', body])
      return answers.save ? answers.save() : HttpResponse.json({ restart_required: true, success: true })
    }),
    http.post('/api/network/test-port', async ({ request }) => {
      const body = (await request.json()) as { port: number }
      state.sent.push(['test', body])
      return answers.testPort ? answers.testPort(body.port) : HttpResponse.json({ available: true, error: null, port: body.port })
    }),
    http.post('/api/network/upnp/discover', () => {
      state.sent.push(['discover', null])
      return answers.discover ? answers.discover() : HttpResponse.json({ gateway_found: false, success: false, error: 'No UPnP gateway found: timeout' })
    }),
    http.post('/api/network/upnp/open-port', async ({ request }) => {
      state.sent.push(['open', await request.json()])
      return answers.openPort ? answers.openPort() : HttpResponse.json({ success: true })
    }),
  )
  return state
}

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement
const saveButton = () => screen.getByRole('button', { name: /Save Changes|Saving/ }) as HTMLButtonElement

beforeEach(() => {
  __clientTesting.reset(Date.now() - 20_000)
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

describe('network tab', () => {
  it('fills missing values with fallbacks and allows no save without a change', async () => {
    serveNetwork({ settings: { auth_required_level: 'local_network', local_port: 0 } })
    render(<NetworkSection />)
    expect(screen.getByText(/Loading network settings/)).toBeTruthy()
    await screen.findByText('Network Access')
    expect(field('Enable local network access').checked).toBe(false)
    expect(field('Enable public internet access').checked).toBe(false)
    expect(field('Local Port:').value).toBe('8790')
    expect(field('Public Port:').value).toBe('8791')
    expect((screen.getByLabelText('Require authentication for:') as HTMLSelectElement).value).toBe('local_network')
    expect(screen.queryByText(/Your Local IP/)).toBeNull()
    expect(saveButton().disabled).toBe(true)
    expect(screen.getByText('✗ Change settings')).toBeTruthy()
  })

  it('applies the port-field rules and saves the six fields, then shows the restart notice', async () => {
    const fake = serveNetwork({ settings: { local_network_enabled: true, allow_settings_local_network: true, local_port: 9000, upnp_enabled: true } })
    render(<NetworkSection />)
    await screen.findByText('Network Access')
    fireEvent.change(field('Local Port:'), { target: { value: '0' } })
    expect(field('Local Port:').value).toBe('8790')
    fireEvent.change(field('Public Port:'), { target: { value: '' } })
    expect(field('Public Port:').value).toBe('8791')
    fireEvent.change(field('Public Port:'), { target: { value: '70000' } })
    expect(field('Public Port:').value).toBe('70000')
    // Unticking local access disables the LAN-settings box but keeps its value, which is sent.
    fireEvent.click(field('Enable local network access'))
    expect(field('Allow settings access from LAN').disabled).toBe(true)
    expect(field('Allow settings access from LAN').checked).toBe(true)
    fireEvent.click(saveButton())
    await screen.findByText('Restart required for changes to take effect')
    expect(fake.sent).toEqual([
      [
        'save',
        {
          local_network_enabled: false,
          public_network_enabled: false,
          local_port: 8790,
          public_port: 70000,
          auth_required_level: 'none',
          allow_settings_local_network: true,
        },
      ],
    ])
    expect(fake.loads).toBe(2)
  })

  it('shows no notice when a save fails', async () => {
    const fake = serveNetwork({ save: () => HttpResponse.text('Failed to deserialize the JSON body', { status: 422 }) })
    render(<NetworkSection />)
    await screen.findByText('Network Access')
    fireEvent.click(field('Enable public internet access'))
    fireEvent.click(saveButton())
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('Failed to save network settings:', expect.anything()))
    expect(screen.queryByText('Restart required for changes to take effect')).toBeNull()
    expect(fake.loads).toBe(1)
  })

  it('shows one port-test result under both rows when the ports are equal, and the error text', async () => {
    const fake = serveNetwork({
      settings: { local_port: 9000, public_port: 9000 },
      testPort: (port) => HttpResponse.json({ available: port !== 9001, error: port === 9001 ? 'Address already in use (os error 98)' : null }),
    })
    render(<NetworkSection />)
    await screen.findByText('Network Access')
    fireEvent.click(screen.getAllByRole('button', { name: 'Test Port' })[0]!)
    await waitFor(() => expect(screen.getAllByText('Port is available')).toHaveLength(2))
    fireEvent.change(field('Public Port:'), { target: { value: '9001' } })
    fireEvent.click(screen.getAllByRole('button', { name: 'Test Port' })[1]!)
    await screen.findByText('Port unavailable: Address already in use (os error 98)')
    expect(screen.queryByText('Port is available')).toBeNull()
    expect(fake.sent).toEqual([
      ['test', { port: 9000 }],
      ['test', { port: 9001 }],
    ])
  })

  it.each([
    [{ gateway_found: false, success: false, error: 'No UPnP gateway found: timeout' }, 'No UPnP gateway found: timeout'],
    [{ gateway_found: false, error: 'socket closed' }, 'No UPnP gateway found: socket closed'],
  ])('shows a failed discovery once prefixed (%o), and nothing before a search', async (answer, text) => {
    // with UPnP on, the load answers a status without a gateway although no search ran yet
    const fake = serveNetwork({ upnp_status: { external_ip: null, gateway_found: false }, discover: () => HttpResponse.json(answer) })
    render(<NetworkSection />)
    await waitFor(() => expect(fake.loads).toBeGreaterThan(0))
    await act(() => new Promise((r) => setTimeout(r, 0)))
    expect(screen.queryByText(/No UPnP gateway found/)).toBeNull()
    expect(document.querySelector('.upnp-status')).toBeNull()
    fireEvent.click(await screen.findByRole('button', { name: 'Discover Gateway' }))
    await screen.findByText(text)
    expect(screen.queryByRole('button', { name: /Open Port/ })).toBeNull()
  })

  it('opens the shown port on the gateway and discovers again', async () => {
    const fake = serveNetwork({
      local_ip: '192.168.1.20',
      upnp_status: { gateway_found: true, external_ip: '203.0.113.5' },
      discover: () => HttpResponse.json({ gateway: { addr: '192.168.1.1:1900' }, gateway_found: true, success: true }),
    })
    render(<NetworkSection />)
    await screen.findByText('External IP: 203.0.113.5')
    expect(screen.getByRole('link').getAttribute('href')).toBe('http://192.168.1.20:8790')
    expect(screen.getByRole('button', { name: 'Open Port 8790' })).toBeTruthy()
    fireEvent.click(field('Enable public internet access'))
    expect(screen.getByText('http://203.0.113.5:8791')).toBeTruthy()
    fireEvent.click(screen.getByRole('button', { name: 'Open Port 8791' }))
    await screen.findByText('Gateway found: 192.168.1.1:1900')
    expect(fake.sent).toEqual([
      ['open', { external_port: 8791, internal_port: 8791, description: 'BrindleHub' }],
      ['discover', null],
    ])
  })

  it.each([
    ['an answer', () => HttpResponse.json({ success: false, error: 'ConflictInMappingEntry' }), 'Failed to open port: ConflictInMappingEntry'],
    ['a failed request', () => HttpResponse.json({ error: 'x' }, { status: 500 }), /^Failed to open port: .+/],
  ])('shows an error toast when opening fails by %s', async (_, openPort, text) => {
    const error = vi.spyOn(toast, 'error')
    serveNetwork({ upnp_status: { gateway_found: true }, openPort })
    render(<NetworkSection />)
    fireEvent.click(await screen.findByRole('button', { name: 'Open Port 8790' }))
    await waitFor(() => expect(error).toHaveBeenCalledWith(expect.stringMatching(text), 6000))
    expect((screen.getByRole('button', { name: 'Discover Gateway' }) as HTMLButtonElement).disabled).toBe(false)
  })

  it('keeps the restart notice and tells the user to restart by hand', async () => {
    const warning = vi.spyOn(toast, 'warning')
    serveNetwork()
    render(<NetworkSection />)
    await screen.findByText('Network Access')
    fireEvent.click(field('Enable local network access'))
    fireEvent.click(saveButton())
    fireEvent.click(await screen.findByRole('button', { name: 'Restart Now' }))
    await waitFor(() =>
      expect(warning).toHaveBeenCalledWith('Please restart the application manually for changes to take effect.', 4000),
    )
    expect(screen.getByText('Restart required for changes to take effect')).toBeTruthy()
  })
})
