import { act, fireEvent, render, screen, waitFor } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { __clientTesting } from '../../src/api/client'
import { resetCreatorForTests } from '../../src/api/creator'
import { dispatchPageEvent, PAGE_EVENT } from '../../src/lib/pageEvents'
import { toast } from '../../src/lib/toast'
import StudioSetupTab from '../../src/studio/StudioSetupTab'
import { server } from './msw'

const BASE = '/api/addons/brindle-create'

beforeEach(() => {
  __clientTesting.reset(Date.now() - 20_000)
  resetCreatorForTests()
})

type Json = Record<string, any>

/** A fake add-on: `statuses` are answered in turn (the last repeats); posts are recorded in order. */
function serveAddon(opts: { entry?: Json; statuses?: Json[]; post?: (path: string, body: unknown) => Response | undefined } = {}) {
  const posts: Array<[string, unknown]> = []
  let entry = opts.entry ?? { installed: true, status: 'running' }
  const statuses = opts.statuses ?? [{ mode: 'managed', backend: {}, setup: {} }]
  let reads = 0
  server.use(
    http.get(BASE, () => HttpResponse.json({ addon: entry })),
    http.get(`${BASE}/api/create/status`, () => HttpResponse.json(statuses[Math.min(reads++, statuses.length - 1)])),
    http.post(`${BASE}/:action`, ({ params }) => {
      posts.push([params.action as string, null])
      if (params.action === 'start') entry = { installed: true, status: 'running' }
      if (params.action === 'install') entry = { installed: true, status: 'stopped' }
      return HttpResponse.json({ ok: true })
    }),
    http.post(`${BASE}/api/create/*`, async ({ request }) => {
      const path = new URL(request.url).pathname.replace(`${BASE}/api/create/`, '')
      const text = await request.text()
      const body = text ? JSON.parse(text) : null
      posts.push([path, body])
      return opts.post?.(path, body) ?? HttpResponse.json({})
    }),
  )
  return { posts, reads: () => reads }
}

const field = (label: string) => screen.getByLabelText(label, { exact: false }) as HTMLInputElement

describe('the setup form', () => {
  it('fills once from the first status, with the defaults, and keeps edits across refreshes', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    const seen = serveAddon({
      statuses: [
        { mode: 'local', backend_url: 'http://10.0.0.2:9000', comfy_directory: '/opt/comfy', setup: {} },
        { mode: 'existing', backend_url: 'http://other:1', comfy_directory: '/elsewhere', setup: { default_profile: 'all' } },
      ],
    })
    render(<StudioSetupTab />)
    await waitFor(() => expect(field('ComfyUI folder on this server').value).toBe('/opt/comfy'))
    fireEvent.change(field('ComfyUI folder on this server'), { target: { value: '/mine' } })
    fireEvent.click(screen.getByLabelText('Connect existing ComfyUI'))
    expect(field('Backend URL').value).toBe('http://127.0.0.1:8188')
    fireEvent.click(screen.getByLabelText('Managed ComfyUI'))
    expect((screen.getByLabelText('Runtime') as HTMLSelectElement).value).toBe('cuda')
    // Without a catalogue the three default profiles are offered, the neutral starter chosen.
    for (const text of [
      'Workflow v5 with Krea2 and no aesthetic LoRA.',
      'The original v5 model and LoRA selections.',
      'All bundled workflow model choices.',
    ])
      screen.getByText(text)
    expect((screen.getByText('Neutral starter').closest('label')!.querySelector('input') as HTMLInputElement).checked).toBe(true)

    await act(async () => void vi.advanceTimersByTime(2500))
    await waitFor(() => expect(seen.reads()).toBeGreaterThanOrEqual(2))
    fireEvent.click(screen.getByLabelText('Manage existing local installation'))
    expect(field('ComfyUI folder on this server').value).toBe('/mine')
    vi.useRealTimers()
  })

  it('installs the runtime from local mode: managed config first, trimmed tokens once, fields emptied at once', async () => {
    let releaseSetup!: () => void
    const setupHeld = new Promise<void>((resolve) => (releaseSetup = resolve))
    const seen = serveAddon({ statuses: [{ mode: 'local', setup: { default_runtime: 'cpu' } }] })
    server.use(
      http.post(`${BASE}/api/create/setup`, async ({ request }) => {
        seen.posts.push(['setup', await request.json()])
        await setupHeld
        return HttpResponse.json({})
      }),
    )
    render(<StudioSetupTab />)
    fireEvent.click(await screen.findByLabelText('Managed ComfyUI'))
    fireEvent.change(field('Hugging Face access token'), { target: { value: '  hf_secret ' } })
    fireEvent.change(field('Civitai API key'), { target: { value: ' cv ' } })
    expect(field('Hugging Face access token').type).toBe('password')
    fireEvent.click(screen.getByText('Install runtime'))
    expect(field('Hugging Face access token').value).toBe('')
    expect(field('Civitai API key').value).toBe('')
    await waitFor(() => expect(seen.posts.map((p) => p[0])).toEqual(['config', 'setup']))
    expect(seen.posts[0]![1]).toEqual({ mode: 'managed' })
    expect(seen.posts[1]![1]).toEqual({ runtime: 'cpu', profile: 'base', hf_token: 'hf_secret', civitai_api_key: 'cv' })
    releaseSetup()
    await waitFor(() => expect((screen.getByText('Install runtime') as HTMLButtonElement).disabled).toBe(false))
    fireEvent.click(screen.getByText('Install runtime'))
    await waitFor(() => expect(seen.posts.filter((p) => p[0] === 'setup')).toHaveLength(2))
    expect(seen.posts.filter((p) => p[0] === 'setup')[1]![1]).toEqual({ runtime: 'cpu', profile: 'base' })
  })

  it('posts an empty trimmed address for an existing backend and shows the refusal', async () => {
    const error = vi.spyOn(toast, 'error')
    const seen = serveAddon({
      statuses: [{ mode: 'existing', backend_url: '   ', setup: {} }],
      post: (path) => (path === 'config' ? HttpResponse.json({ detail: 'A backend URL is required.' }, { status: 400 }) : undefined),
    })
    render(<StudioSetupTab />)
    await waitFor(() => expect(field('Backend URL').value).toBe('   '))
    fireEvent.click(screen.getByText('Connect'))
    await waitFor(() => expect(error).toHaveBeenCalledWith('A backend URL is required.'))
    expect(error.mock.calls).toEqual([['A backend URL is required.']])
    expect(seen.posts).toEqual([['config', { mode: 'existing', backend_url: '' }]])
  })
})

describe('add-on and backend states', () => {
  it('activates an add-on that is not installed: install, start, then it says it runs', async () => {
    const seen = serveAddon({ entry: { installed: false, status: 'stopped' } })
    const changed = vi.fn()
    window.addEventListener(PAGE_EVENT.addonsChanged, changed)
    render(<StudioSetupTab />)
    fireEvent.click(await screen.findByText('Install creator add-on'))
    await screen.findByText('Creator add-on is running')
    expect(seen.posts.map((p) => p[0])).toEqual(['install', 'start'])
    expect(changed).toHaveBeenCalled()
    window.removeEventListener(PAGE_EVENT.addonsChanged, changed)
  })

  it('shows an install the server refuses once, in its own words', async () => {
    const error = vi.spyOn(toast, 'error')
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const seen = serveAddon({ entry: { installed: false, status: 'not_installed' } })
    server.use(
      http.post(`${BASE}/install`, () =>
        HttpResponse.json({ detail: 'No bundled Python runtime matches this desktop' }, { status: 500 }),
      ),
    )
    render(<StudioSetupTab />)
    fireEvent.click(await screen.findByText('Install creator add-on'))
    await waitFor(() => expect(error).toHaveBeenCalled())
    await act(() => new Promise((r) => setTimeout(r, 50)))
    expect(error.mock.calls).toEqual([['No bundled Python runtime matches this desktop']])
    expect(seen.posts).toEqual([])
  })

  it.each([
    [{ mode: 'managed', backend: { ready: true, running: true, owned: true } }, 'Ready for image creation', 'Ready', ['Stop ComfyUI', 'Restart ComfyUI']],
    [{ mode: 'local', backend: { owned: true } }, 'ComfyUI is starting… This can take several minutes.', 'Starting…', ['Stop ComfyUI', 'Restart ComfyUI']],
    [{ mode: 'existing', backend: { running: true, missing_nodes: ['a', 'b'] } }, 'Checking workflow nodes and models…', 'Running', []],
    [{ mode: 'managed', backend: {} }, 'Backend is stopped or unavailable', 'Stopped', ['Start ComfyUI']],
    [{ mode: 'managed', backend: {}, setup: { running: true, progress: 0.5 } }, 'Backend is stopped or unavailable', 'Stopped', []],
  ])('%# shows its state, compact text and backend buttons', async (status, text, compactText, buttons) => {
    serveAddon({ statuses: [{ setup: {}, ...status }] })
    const { unmount } = render(<StudioSetupTab />)
    await screen.findByText(text)
    const all = ['Start ComfyUI', 'Stop ComfyUI', 'Restart ComfyUI']
    expect(all.filter((b) => screen.queryByText(b))).toEqual(buttons)
    if (status.mode === 'existing') {
      screen.getByText('Missing node packs or nodes: a, b')
      screen.getByText(/To start, stop and restart from BHZ/)
    }
    unmount()
    render(<StudioSetupTab compact />)
    await screen.findByText(compactText)
  })

  it('tells the compact form to open setup while the add-on is not running', async () => {
    serveAddon({ entry: { installed: true, status: 'stopped' } })
    render(<StudioSetupTab compact />)
    await screen.findByText('Open Setup to activate the creator add-on.')
  })
})

describe('refreshing', () => {
  it('reads every 2.5 s, one read at a time', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    let entryReads = 0
    let release!: () => void
    let held: Promise<void> = Promise.resolve()
    serveAddon()
    server.use(
      http.get(BASE, async () => {
        entryReads++
        await held
        return HttpResponse.json({ addon: { installed: true, status: 'running' } })
      }),
    )
    render(<StudioSetupTab />)
    await screen.findByText('Creator add-on is running')
    expect(entryReads).toBe(1)
    held = new Promise((resolve) => (release = resolve))
    await act(async () => void vi.advanceTimersByTime(2500))
    await waitFor(() => expect(entryReads).toBe(2))
    await act(async () => void vi.advanceTimersByTime(5000))
    expect(entryReads).toBe(2)
    release()
    held = Promise.resolve()
    // Reads resume once the held one has finished.
    for (let i = 0; i < 200 && entryReads < 3; i++) {
      await act(async () => void vi.advanceTimersByTime(2500))
      await new Promise((resolve) => setTimeout(resolve, 20))
    }
    expect(entryReads).toBe(3)
    vi.useRealTimers()
  })

  it('shows the server switch between its two events and reads again after it', async () => {
    serveAddon()
    render(<StudioSetupTab />)
    await screen.findByText('Creator add-on is running')
    act(() => dispatchPageEvent(PAGE_EVENT.serverChanging))
    screen.getByText('Connecting to the selected server…')
    expect(screen.queryByText('Creator add-on is running')).toBeNull()
    act(() => dispatchPageEvent(PAGE_EVENT.serverChanged))
    await screen.findByText('Creator add-on is running')
  })
})
