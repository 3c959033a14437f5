import { fireEvent, render, screen, waitFor } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { __clientTesting } from '../../src/api/client'
import { resetServerManagerForTests, type ServerRecord } from '../../src/api/serverManager'
import StartupGate from '../../src/shell/StartupGate'
import { appendStartupLog, INIT_FAILED_MESSAGE, initClientServers, type InitOutcome } from '../../src/shell/startup'
import { installFakeShell, type FakeShell } from './fakeShell'
import { server } from './msw'

vi.mock('../../src/shell/AppLayout', () => ({ default: () => <p>the application</p> }))

const record = (id: string, name: string, url: string, extra: Partial<ServerRecord> = {}): ServerRecord => ({
  id,
  name,
  url,
  tailscaleUrl: null,
  lanUrl: null,
  advertisedServerId: null,
  learnedFallbackUrl: null,
  fallbackUrl: null,
  username: null,
  password: null,
  token: `tok-${id}`,
  certFingerprint: null,
  lastConnected: null,
  ...extra,
})
const ATTIC = record('a', 'Attic', 'http://10.0.0.5:8790')
const BASEMENT = record('b', 'Basement', 'http://10.0.0.6:8790')

type Reply = { success: boolean; error?: string; networkFailure?: boolean }
const ONLINE: Reply = { success: true }
const REFUSED: Reply = { success: false, error: 'Authentication required', networkFailure: false }
const UNREACHABLE: Reply = { success: false, error: 'Connection refused', networkFailure: true }

interface Host {
  ua: 'linux' | 'windows' | 'android'
  /** test_remote_server's answer per address. */
  remotes?: Record<string, Reply>
  proxyFails?: boolean
}

const AGENTS = {
  linux: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15',
  windows: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)',
  android: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) Mobile',
}

let shell: FakeShell | null = null
function desktopHost(host: Host, healthy: () => boolean = () => true): FakeShell {
  vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(AGENTS[host.ua])
  shell = installFakeShell((cmd, args) => {
    switch (cmd) {
      case 'backend_health_check':
        return healthy()
      case 'backend_get_port':
        return 8790
      case 'load_paired_server_credentials':
        return null
      case 'test_remote_server':
        return host.remotes?.[String(args.url)] ?? UNREACHABLE
      case 'set_remote_proxy':
        if (host.proxyFails) throw 'proxy refused'
        return null
      default:
        return null
    }
  })
  return shell
}

function saved(list: ServerRecord[], active: string | null) {
  localStorage.setItem('tessara_servers', JSON.stringify(list))
  if (active) localStorage.setItem('tessara_active_server', active)
}

beforeEach(() => {
  resetServerManagerForTests()
  __clientTesting.reset(Date.now() - 20_000)
  // the address refresh of an applied remote server asks through the proxy
  server.use(http.get('http://127.0.0.1:8790/remote/api/network/addresses', () => HttpResponse.json({})))
})
afterEach(() => {
  shell?.remove()
  shell = null
})

describe('client server initialisation', () => {
  const CASES: Array<[string, Host, ServerRecord[], string | null, Partial<InitOutcome>]> = [
    [
      'a desktop whose paired server refuses its credential',
      { ua: 'windows', remotes: { 'http://10.0.0.5:8790': REFUSED } },
      [ATTIC],
      'a',
      {
        selectorVisible: true,
        serverStatuses: { a: 'auth_failed' },
        connectionError: 'Could not connect to Attic. Retry, edit its fallback address, or choose This Device.',
      },
    ],
    [
      'a desktop whose paired server does not answer',
      { ua: 'linux' },
      [ATTIC],
      'a',
      { selectorVisible: true, serverStatuses: { a: 'offline' } },
    ],
    ['a desktop whose paired server answers', { ua: 'linux', remotes: { 'http://10.0.0.5:8790': ONLINE } }, [ATTIC], 'a', { selectorVisible: false }],
    [
      'a desktop with saved servers and no choice',
      { ua: 'linux', remotes: { 'http://10.0.0.6:8790': ONLINE } },
      [ATTIC, BASEMENT],
      null,
      { selectorVisible: true, serverStatuses: { a: 'offline', b: 'online' } },
    ],
    ['a desktop that chose this device', { ua: 'linux' }, [ATTIC], '__local__', { selectorVisible: false }],
    ['a phone without servers', { ua: 'android' }, [], null, { selectorVisible: true, servers: [] }],
    [
      'a phone with two usable servers',
      { ua: 'android', remotes: { 'http://10.0.0.5:8790': ONLINE, 'http://10.0.0.6:8790': ONLINE } },
      [ATTIC, BASEMENT],
      null,
      { selectorVisible: true, serverStatuses: { a: 'online', b: 'online' } },
    ],
    [
      'a phone whose only online server holds no credential',
      { ua: 'android', remotes: { 'http://10.0.0.5:8790': ONLINE } },
      [{ ...ATTIC, token: null }, BASEMENT],
      null,
      { selectorVisible: true, serverStatuses: { a: 'online', b: 'offline' } },
    ],
    [
      'a desktop whose server cannot be applied',
      { ua: 'linux', remotes: { 'http://10.0.0.5:8790': ONLINE }, proxyFails: true },
      [ATTIC],
      'a',
      { selectorVisible: true, connectionError: INIT_FAILED_MESSAGE },
    ],
  ]

  it.each(CASES)('%s', async (_name, host, list, active, expected) => {
    desktopHost(host)
    saved(list, active)
    const outcome = await initClientServers(() => {})
    expect(outcome).toMatchObject(expected)
    if (!expected.selectorVisible && active && active !== '__local__') {
      expect(shell!.commands('set_remote_proxy').at(-1)?.args).toMatchObject({ url: 'http://10.0.0.5:8790' })
    }
  })

  it('connects a phone to its one usable server, and offers the list when that server then fails', async () => {
    desktopHost({ ua: 'android', remotes: { 'http://10.0.0.5:8790': ONLINE } })
    saved([ATTIC, BASEMENT], null)
    let healthy = true
    server.use(
      http.get('http://127.0.0.1:8790/remote/api/directories', () =>
        healthy ? HttpResponse.json({ directories: [] }) : HttpResponse.json({ detail: 'Unauthorized' }, { status: 401 }),
      ),
    )
    expect(await initClientServers(() => {})).toEqual({ selectorVisible: false })
    expect(localStorage.getItem('tessara_active_server')).toBe('a')

    localStorage.removeItem('tessara_active_server')
    healthy = false
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(await initClientServers(() => {})).toMatchObject({
      selectorVisible: true,
      serverStatuses: { a: 'auth_failed', b: 'offline' },
      connectionError: 'Failed to connect to Attic. Server may be busy or token invalid — try again or re-pair.',
    })
  })

  it('does nothing in a browser', async () => {
    saved([ATTIC], null)
    const lines: string[] = []
    expect(await initClientServers((m) => lines.push(m))).toEqual({ selectorVisible: false })
    expect(lines).toEqual(['Mobile app: false, desktop shell: false', 'Client server initialization complete'])
  })
})

describe('the start-up log', () => {
  it('keeps the 20 newest lines, each with the local time', () => {
    const at = new Date(2026, 0, 2, 3, 4, 5)
    let log: string[] = []
    for (let i = 1; i <= 21; i++) log = appendStartupLog(log, `line ${i}`, at)
    expect(log).toHaveLength(20)
    expect(log[0]).toBe(`${at.toLocaleTimeString()}: line 2`)
    expect(log.at(-1)).toBe(`${at.toLocaleTimeString()}: line 21`)
  })
})

describe('the start-up gate', () => {
  it('shows the application in a browser without the back-end screen', async () => {
    render(<StartupGate />)
    expect(screen.queryByText('Starting backend...')).toBeNull()
    expect(await screen.findByText('the application')).toBeTruthy()
  })

  it('waits for the back end with rising attempts, then opens the application', async () => {
    let ready = false
    desktopHost({ ua: 'linux' }, () => ready)
    render(<StartupGate />)
    expect(screen.getByText('Starting backend...')).toBeTruthy()
    await waitFor(() => expect(document.querySelector('.startup-log')?.textContent).toContain('Attempt #3 failed: Backend not ready'))
    expect(screen.queryByText('the application')).toBeNull()
    ready = true
    expect(await screen.findByText('the application')).toBeTruthy()
  })

  it('opens the selection screen with a refused server marked, and the application once This Device connects', async () => {
    desktopHost({ ua: 'linux', remotes: { 'http://10.0.0.5:8790': REFUSED } })
    saved([ATTIC], 'a')
    render(<StartupGate />)
    expect(await screen.findByText('Could not connect to Attic. Retry, edit its fallback address, or choose This Device.')).toBeTruthy()
    const card = document.querySelector('.server-select-card.auth-failed')!
    expect(card.textContent).toContain('Authentication failed — re-scan QR to re-pair')
    expect(card.querySelector('.re-pair-btn')).not.toBeNull()
    fireEvent.click(screen.getByText('This Device'))
    expect(await screen.findByText('the application')).toBeTruthy()
    expect(localStorage.getItem('tessara_active_server')).toBe('__local__')
    expect(shell!.commands('set_remote_proxy').at(-1)?.args).toEqual({ url: null, fallbackUrl: null, token: null })
  })

  // The desktop window has no frame: without the bar nothing would move, minimise or close it.
  it.each([
    ['a Linux desktop', 'linux', true],
    ['a phone', 'android', false],
  ] as const)('keeps the window bar on the start-up and selection screens of %s', async (_, ua, bar) => {
    let ready = false
    desktopHost({ ua, remotes: { 'http://10.0.0.5:8790': REFUSED } }, () => ready)
    saved([ATTIC], 'a')
    render(<StartupGate />)
    const chrome = () => ({
      drag: document.querySelector('.title-bar-drag[data-brindlehub-drag-region]') !== null,
      minimize: screen.queryByTitle('Minimize to tray') !== null,
      close: screen.queryByTitle('Close') !== null,
    })
    const expected = { drag: bar, minimize: bar, close: bar }
    expect(screen.getByText('Starting backend...')).toBeTruthy()
    expect(chrome()).toEqual(expected)
    ready = true
    await screen.findByText('Select a server to connect')
    expect(chrome()).toEqual(expected)
    expect(document.querySelector('.title-bar.mobile')).toBeNull()
    // the screen is the server switch: its bar offers none
    expect(document.querySelector('.switch-server')).toBeNull()
  })
})
