import { fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { __clientTesting } from '../../src/api/client'
import { resetServerManagerForTests, type ServerRecord } from '../../src/api/serverManager'
import { dispatchPageEvent, PAGE_EVENT } from '../../src/lib/pageEvents'
import ServersSection, { NO_ADDRESS_TEXT } from '../../src/views/settings/ServersSection'
import { installFakeShell, type FakeShell } from './fakeShell'
import { server } from './msw'

const A: ServerRecord = {
  id: 'srv-a',
  name: 'Attic',
  url: 'http://10.0.0.5:8790',
  tailscaleUrl: null,
  lanUrl: null,
  advertisedServerId: null,
  learnedFallbackUrl: null,
  fallbackUrl: null,
  username: null,
  password: null,
  token: 'tok-a',
  certFingerprint: null,
  lastConnected: null,
}
const B: ServerRecord = { ...A, id: 'srv-b', name: 'Basement', url: 'http://10.0.0.6:8790', token: 'tok-b' }

const saved = (): ServerRecord[] => JSON.parse(localStorage.getItem('tessara_servers') ?? '[]') as ServerRecord[]
const active = () => localStorage.getItem('tessara_active_server')

/** Remote servers by address: what GET {address}/api answers. */
function serveRemotes(answers: Record<string, number>) {
  server.use(
    http.get('/api/device-pairing/devices', () => HttpResponse.json({ devices: [] })),
    ...Object.entries(answers).map(([address, status]) => http.get(`${address}/api`, () => new HttpResponse(null, { status }))),
  )
}

function renderSection(list: ServerRecord[] = [A, B], activeId: string | null = '__local__') {
  localStorage.setItem('tessara_servers', JSON.stringify(list))
  if (activeId) localStorage.setItem('tessara_active_server', activeId)
  const onServerChange = vi.fn()
  render(<ServersSection onServerChange={onServerChange} />)
  return onServerChange
}

const card = (id: string) => document.querySelector(`[data-server-id="${id}"]`) as HTMLElement
const dotTitle = (id: string) => card(id).querySelector('.status-dot')!.getAttribute('title')

let shell: FakeShell | null = null
beforeEach(() => {
  resetServerManagerForTests()
  __clientTesting.reset(Date.now() - 20_000)
})
afterEach(() => {
  shell?.remove()
  shell = null
  delete (window as unknown as Record<string, unknown>).AndroidQrScanner
})

describe('the Servers settings', () => {
  it('lists the servers with their state and makes one active', async () => {
    serveRemotes({ 'http://10.0.0.5:8790': 200, 'http://10.0.0.6:8790': 503 })
    const onServerChange = renderSection()
    await waitFor(() => expect(dotTitle('srv-a')).toBe('Online'))
    expect(dotTitle('srv-b')).toBe('Offline')
    expect(within(card('__local__')).getByText('Active')).toBeTruthy()
    fireEvent.click(within(card('srv-a')).getByRole('button', { name: 'Make Active' }))
    await waitFor(() => expect(within(card('srv-a')).queryByText('Active')).toBeTruthy())
    expect(active()).toBe('srv-a')
    expect(onServerChange).toHaveBeenCalledTimes(1)
    expect(within(card('__local__')).getByRole('button', { name: 'Make Active' })).toBeTruthy()
  })

  it.each([
    ['This Device chosen', '__local__'],
    ['no choice made yet', null],
  ])('with %s, This Device is the active one and offers no Make Active', async (_label, activeId) => {
    serveRemotes({ 'http://10.0.0.5:8790': 200, 'http://10.0.0.6:8790': 200 })
    renderSection([A, B], activeId)
    await waitFor(() => expect(dotTitle('srv-a')).toBe('Online'))
    expect(within(card('__local__')).queryByText('Active')).toBeTruthy()
    expect(within(card('__local__')).queryByRole('button', { name: 'Make Active' })).toBeNull()
    expect(within(card('srv-a')).getByRole('button', { name: 'Make Active' })).toBeTruthy()
  })

  it.each([
    ['a refused credential', 401, 'Auth Failed', 'Could not open Attic: Authentication required'],
    ['another answer', 500, 'Offline', 'Could not open Attic: Server returned 500'],
  ])('marks the server when making it active fails with %s', async (_name, status, title, message) => {
    serveRemotes({ 'http://10.0.0.5:8790': 200, 'http://10.0.0.6:8790': 200 })
    const onServerChange = renderSection()
    await waitFor(() => expect(dotTitle('srv-a')).toBe('Online'))
    serveRemotes({ 'http://10.0.0.5:8790': status })
    fireEvent.click(within(card('srv-a')).getByRole('button', { name: 'Make Active' }))
    expect((await screen.findByRole('alert')).textContent).toContain(message)
    expect(dotTitle('srv-a')).toBe(title)
    expect(active()).toBe('__local__')
    expect(onServerChange).not.toHaveBeenCalled()
  })

  it('adds a server by address after a test, then edits and removes it', async () => {
    serveRemotes({ 'http://10.0.0.7:8790': 200 })
    const onServerChange = renderSection([])
    fireEvent.click(screen.getByRole('button', { name: '+ Add Server' }))
    const dialog = screen.getByRole('dialog', { name: 'Add Server' })
    fireEvent.change(within(dialog).getByPlaceholderText('192.168.1.100:8790'), { target: { value: ' 10.0.0.7:8790/ ' } })
    fireEvent.click(within(dialog).getByRole('button', { name: 'Test Connection' }))
    await within(dialog).findByText('Connection successful!')
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save & Connect' }))
    await waitFor(() => expect(onServerChange).toHaveBeenCalledTimes(1))
    const [added] = saved()
    expect(added).toMatchObject({ name: '10.0.0.7', url: 'http://10.0.0.7:8790', fallbackUrl: null })
    expect(active()).toBe(added!.id)

    fireEvent.click(within(card(added!.id)).getByTitle('Edit server'))
    const edit = screen.getByRole('dialog', { name: 'Edit Server' })
    fireEvent.change(within(edit).getByPlaceholderText('My Server'), { target: { value: 'Study' } })
    fireEvent.click(within(edit).getByRole('button', { name: 'Save' }))
    await within(card(added!.id)).findByText('Study')
    expect(saved()[0]).toMatchObject({ id: added!.id, name: 'Study' })
    // the active server's changes are applied at once
    expect(onServerChange).toHaveBeenCalledTimes(2)

    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true)
    fireEvent.click(within(card(added!.id)).getByTitle('Remove server'))
    expect(confirm).toHaveBeenLastCalledWith('Remove "Study"?')
    expect(saved()).toHaveLength(1)
    fireEvent.click(within(card(added!.id)).getByTitle('Remove server'))
    await waitFor(() => expect(card(added!.id)).toBeNull())
    expect(saved()).toEqual([])
    // without another server the page goes on with this device
    expect(active()).toBe('__local__')
    expect(onServerChange).toHaveBeenCalledTimes(3)
  })

  it('reads the saved list again when learned addresses changed it', async () => {
    serveRemotes({ 'http://10.0.0.5:8790': 200, 'http://10.0.0.6:8790': 200 })
    renderSection()
    await screen.findByText('Attic')
    localStorage.setItem('tessara_servers', JSON.stringify([{ ...A, fallbackUrl: 'http://100.64.1.2:8790' }, B]))
    dispatchPageEvent(PAGE_EVENT.serverAddressesUpdated)
    expect(await within(card('srv-a')).findByText('Fallback: http://100.64.1.2:8790')).toBeTruthy()
  })

  it('applies the choice to the desktop process in the shell', async () => {
    shell = installFakeShell((cmd) => {
      if (cmd === 'test_remote_server') return { success: true }
      if (cmd === 'backend_get_port') return 8790
      if (cmd === 'load_paired_server_credentials') return { 'srv-a': { token: 'tok-a' } }
      if (cmd === 'shell:http.fetch') return { status: 200, body: '{"devices":[]}' }
      return null
    })
    server.use(http.get('http://127.0.0.1:8790/remote/api/network/addresses', () => HttpResponse.json({})))
    const onServerChange = renderSection([{ ...A, token: null }])
    await screen.findByText('Attic')
    fireEvent.click(within(card('srv-a')).getByRole('button', { name: 'Make Active' }))
    await waitFor(() => expect(onServerChange).toHaveBeenCalledTimes(1))
    expect(shell.commands('set_remote_proxy').map((c) => c.args)).toEqual([{ url: 'http://10.0.0.5:8790', fallbackUrl: null, token: 'tok-a' }])
  })
})

describe('pairing from a connection QR in the Servers settings', () => {
  function scannerAnswers(text: string) {
    const w = window as unknown as Record<string, unknown>
    w.AndroidQrScanner = {
      scan: (id: string) =>
        setTimeout(() => (w.__tessaraQrScannerResolve as (id: string, content: string) => void)(id, text)),
    }
  }
  const qr = (extra: Record<string, unknown>) =>
    JSON.stringify({ type: 'tessara', local: 'http://10.0.0.9:8790', tailscale: 'http://100.64.0.9:8790', public: null, name: 'Loft', ...extra })

  it.each([
    ['text that is not JSON', 'not json', 'Invalid QR code format'],
    ['another kind of QR', JSON.stringify({ type: 'wifi' }), 'Not a BrindleHub QR code'],
    ['a server that answers on no address', qr({ nonce: 'n1', local: 'http://10.0.0.8:8790' }), NO_ADDRESS_TEXT],
    ['a QR without a nonce', qr({}), 'This server QR cannot issue a revocable device credential. Create a new QR on the server.'],
  ])('refuses %s', async (_name, text, message) => {
    serveRemotes({ 'http://10.0.0.9:8790': 200, 'http://10.0.0.8:8790': 503, 'http://100.64.0.9:8790': 503 })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    scannerAnswers(text)
    const onServerChange = renderSection([])
    fireEvent.click(screen.getByRole('button', { name: 'Scan QR Code' }))
    expect((await screen.findByRole('alert')).textContent).toContain(message)
    expect(saved()).toEqual([])
    expect(onServerChange).not.toHaveBeenCalled()
  })

  it('redeems the nonce and makes the first server active', async () => {
    serveRemotes({ 'http://10.0.0.9:8790': 401 })
    const handshakes: unknown[] = []
    server.use(
      http.post('http://10.0.0.9:8790/api/network/verify-handshake', async ({ request }) => {
        handshakes.push(await request.json())
        return HttpResponse.json({ success: true, verified: true, token: 'tok-loft', serverId: 'loft-id', serverName: 'Loft' })
      }),
    )
    scannerAnswers(qr({ nonce: 'n1' }))
    const onServerChange = renderSection([], null)
    fireEvent.click(screen.getByRole('button', { name: 'Scan QR Code' }))
    await waitFor(() => expect(onServerChange).toHaveBeenCalledTimes(1))
    expect(handshakes).toEqual([{ nonce: 'n1' }])
    expect(saved()).toMatchObject([{ id: 'loft-id', name: 'Loft', url: 'http://10.0.0.9:8790', fallbackUrl: 'http://100.64.0.9:8790', token: 'tok-loft' }])
    expect(active()).toBe('loft-id')
    expect(await within(card('loft-id')).findByText('Active')).toBeTruthy()
  })
})
