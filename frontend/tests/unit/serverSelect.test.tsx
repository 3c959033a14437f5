import { fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { __clientTesting } from '../../src/api/client'
import { resetServerManagerForTests, type ServerRecord } from '../../src/api/serverManager'
import ServerDialog, { normalizeDialogUrl } from '../../src/shell/ServerDialog'
import ServerSelectScreen from '../../src/shell/ServerSelectScreen'
import { installFakeShell, type FakeShell } from './fakeShell'
import { server } from './msw'

const ATTIC: ServerRecord = {
  id: 'a',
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
const BASEMENT: ServerRecord = { ...ATTIC, id: 'b', name: 'Basement', url: 'http://10.0.0.6:8790' }

const saved = (): ServerRecord[] => JSON.parse(localStorage.getItem('tessara_servers') ?? '[]') as ServerRecord[]
const cardOf = (name: string) => screen.getByText(name).closest('.server-select-card') as HTMLElement

let shell: FakeShell | null = null
beforeEach(() => {
  resetServerManagerForTests()
  __clientTesting.reset(Date.now() - 20_000)
  server.use(http.get('http://127.0.0.1:8790/remote/api/network/addresses', () => HttpResponse.json({})))
})
afterEach(() => {
  shell?.remove()
  shell = null
})

function renderScreen(list: ServerRecord[] = [ATTIC, BASEMENT]) {
  localStorage.setItem('tessara_servers', JSON.stringify(list))
  localStorage.setItem('tessara_active_server', '__local__')
  const onConnect = vi.fn()
  render(<ServerSelectScreen servers={list} serverStatuses={{ a: 'online', b: 'online' }} onConnect={onConnect} />)
  return onConnect
}

describe('connecting from the server selection screen', () => {
  it.each([
    ['a reply naming 401', { success: false, error: 'Server returned 401', networkFailure: false }, 'Auth Failed'],
    ['a refused credential', { success: false, error: 'Authentication required', networkFailure: false }, 'Auth Failed'],
    ['another refusal', { success: false, error: 'Server returned 500', networkFailure: false }, 'Offline'],
    ['no answer', { success: false, error: 'Connection refused', networkFailure: true }, 'Offline'],
  ])('marks the server after %s and keeps the previous choice', async (_name, reply, title) => {
    shell = installFakeShell((cmd) => (cmd === 'test_remote_server' ? reply : null))
    const onConnect = renderScreen()
    fireEvent.click(cardOf('Attic'))
    expect((await screen.findByRole('alert')).textContent).toContain(`Could not open Attic: ${reply.error}`)
    const card = cardOf('Attic')
    expect(card.querySelector('.status-dot')!.getAttribute('title')).toBe(title)
    expect(card.classList.contains('auth-failed')).toBe(title === 'Auth Failed')
    expect(within(card).queryByRole('button', { name: 'Re-pair' }) !== null).toBe(title === 'Auth Failed')
    expect(localStorage.getItem('tessara_active_server')).toBe('__local__')
    expect(onConnect).not.toHaveBeenCalled()
  })

  it('ignores other cards while one connection runs, then connects', async () => {
    let answer!: (reply: unknown) => void
    shell = installFakeShell((cmd) => (cmd === 'test_remote_server' ? new Promise((r) => (answer = r)) : null))
    const onConnect = renderScreen()
    fireEvent.click(cardOf('Attic'))
    await waitFor(() => expect(shell!.commands('test_remote_server')).toHaveLength(1))
    expect(within(cardOf('Attic')).getByText('Connecting...')).toBeTruthy()
    fireEvent.click(cardOf('Basement'))
    fireEvent.click(screen.getByText('This Device'))
    answer({ success: true })
    await waitFor(() => expect(onConnect).toHaveBeenCalledTimes(1))
    expect(shell.commands('test_remote_server').map((c) => c.args.url)).toEqual(['http://10.0.0.5:8790'])
    expect(localStorage.getItem('tessara_active_server')).toBe('a')
  })

  it("says when this device's library cannot be opened", async () => {
    shell = installFakeShell((cmd) => {
      if (cmd === 'set_remote_proxy') throw 'proxy refused'
      return null
    })
    renderScreen()
    fireEvent.click(within(document.querySelector('.local-server') as HTMLElement).getByRole('button', { name: 'Connect' }))
    expect((await screen.findByRole('alert')).textContent).toContain("Could not open this device's library: proxy refused")
  })
})

describe('adding, editing and removing on the selection screen', () => {
  it('adds a tested server, named after its host, and connects to it', async () => {
    server.use(http.get('http://media.lan:8790/api', () => new HttpResponse(null, { status: 200 })))
    const onConnect = renderScreen([])
    fireEvent.click(screen.getByRole('button', { name: '+ Add Server' }))
    const dialog = screen.getByRole('dialog', { name: 'Add Server' })
    const save = within(dialog).getByRole('button', { name: 'Save & Connect' }) as HTMLButtonElement
    expect(save.disabled).toBe(true)
    fireEvent.change(within(dialog).getByPlaceholderText('192.168.1.100:8790'), { target: { value: 'media.lan:8790' } })
    // a URL alone is not enough: adding waits for a successful test
    expect(save.disabled).toBe(true)
    fireEvent.click(within(dialog).getByRole('button', { name: 'Test Connection' }))
    await within(dialog).findByText('Connection successful!')
    fireEvent.click(save)
    await waitFor(() => expect(onConnect).toHaveBeenCalledTimes(1))
    expect(saved()).toMatchObject([{ name: 'media.lan', url: 'http://media.lan:8790', fallbackUrl: null, username: null, password: null }])
    expect(localStorage.getItem('tessara_active_server')).toBe(saved()[0]!.id)
  })

  it('edits without a test and keeps a server whose removal is cancelled', async () => {
    server.use(http.get(/http:\/\/10\.0\.0\.[56]:8790\/api$/, () => new HttpResponse(null, { status: 200 })))
    renderScreen()
    fireEvent.click(within(cardOf('Basement')).getByTitle('Edit server'))
    const dialog = screen.getByRole('dialog', { name: 'Edit Server' })
    fireEvent.change(within(dialog).getByPlaceholderText('My Server'), { target: { value: 'Cellar' } })
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }))
    await screen.findByText('Cellar')
    expect(saved()[1]).toMatchObject({ id: 'b', name: 'Cellar', token: 'tok-a' })

    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true)
    fireEvent.click(within(cardOf('Attic')).getByTitle('Remove server'))
    expect(confirm).toHaveBeenCalledWith('Remove "Attic"?')
    expect(saved().map((s) => s.id)).toEqual(['a', 'b'])
    fireEvent.click(within(cardOf('Attic')).getByTitle('Remove server'))
    await waitFor(() => expect(screen.queryByText('Attic')).toBeNull())
    expect(saved().map((s) => s.id)).toEqual(['b'])
  })
})

describe('the server dialog', () => {
  it.each([
    ['  192.168.1.100:8790/ ', 'http://192.168.1.100:8790'],
    ['https://media.example.org/', 'https://media.example.org'],
    ['http://a.lan:8790//', 'http://a.lan:8790/'],
    ['   ', ''],
  ])('normalises %j to %j', (input, expected) => {
    expect(normalizeDialogUrl(input)).toBe(expected)
  })

  function openDialog() {
    const onSave = vi.fn()
    render(<ServerDialog onSave={onSave} onClose={() => {}} />)
    const field = (placeholder: string, value: string) =>
      fireEvent.change(screen.getByPlaceholderText(placeholder), { target: { value } })
    return { onSave, field }
  }

  it('rewrites the fields on a test and falls back only when the primary address does not answer', async () => {
    server.use(
      http.get('http://10.0.0.1:8790/api', () => HttpResponse.error()),
      http.get('http://100.64.0.1:8790/api', () => new HttpResponse(null, { status: 200 })),
    )
    const { field } = openDialog()
    field('192.168.1.100:8790', '10.0.0.1:8790/')
    field('100.x.x.x:8790 (Tailscale)', '100.64.0.1:8790')
    fireEvent.click(screen.getByRole('button', { name: 'Test Connection' }))
    expect(await screen.findByText('Connection successful (via fallback URL)!')).toBeTruthy()
    expect((screen.getByPlaceholderText('192.168.1.100:8790') as HTMLInputElement).value).toBe('http://10.0.0.1:8790')
    expect((screen.getByPlaceholderText('100.x.x.x:8790 (Tailscale)') as HTMLInputElement).value).toBe('http://100.64.0.1:8790')
  })

  it('shows the primary refusal without trying the fallback', async () => {
    let fallbackAsked = false
    server.use(
      http.get('http://10.0.0.1:8790/api', () => new HttpResponse(null, { status: 401 })),
      http.get('http://100.64.0.1:8790/api', () => {
        fallbackAsked = true
        return new HttpResponse(null, { status: 200 })
      }),
    )
    const { field, onSave } = openDialog()
    field('192.168.1.100:8790', '10.0.0.1:8790')
    field('100.x.x.x:8790 (Tailscale)', '100.64.0.1:8790')
    fireEvent.click(screen.getByRole('button', { name: 'Test Connection' }))
    expect(await screen.findByText('Error: Authentication required')).toBeTruthy()
    expect(fallbackAsked).toBe(false)
    expect((screen.getByRole('button', { name: 'Save & Connect' }) as HTMLButtonElement).disabled).toBe(true)
    expect(onSave).not.toHaveBeenCalled()
  })
})
