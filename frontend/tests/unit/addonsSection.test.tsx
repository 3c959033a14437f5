import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { clear_addon_cache, useAddonStatus } from '../../src/api/addonStatus'
import { __clientTesting } from '../../src/api/client'
import AddonsSection, { ADDON_POLL_MS } from '../../src/views/settings/AddonsSection'
import { formatAddonBytes, messageLead, type AddonStatusRecord } from '../../src/views/settings/addonsModel'
import { toast } from '../../src/lib/toast'
import { server } from './msw'

const sidecar = (id: string, status: unknown, extra: Partial<AddonStatusRecord> = {}): AddonStatusRecord => ({
  id,
  name: id === 'auto-tagger' ? 'Auto Tagger' : id,
  description: `${id} does things`,
  installation: 'python_venv',
  port: 18001,
  requires_start: true,
  installed: true,
  status,
  ...extra,
})

const lada = (extra: Partial<AddonStatusRecord> = {}): AddonStatusRecord => ({
  id: 'lada',
  name: 'LADA Video Restoration',
  description: 'Restores video',
  installation: 'managed_bundle',
  port: null,
  requires_start: false,
  installed: false,
  status: 'not_installed',
  license: 'AGPL-3.0-only',
  source_url: 'https://example.invalid/src',
  readiness: { status: 'not_installed', reason: null, configured_backend: 'auto', active_backend: null },
  ...extra,
})

/** A fake add-on server: `answers` are served in turn by GET /api/addons (the last one repeats). */
function serve(answers: AddonStatusRecord[][]) {
  const state = {
    reads: 0,
    sent: [] as Array<{ path: string; body: string }>,
    fail: null as string | null,
    /** Served from now on, when set. */
    now: null as AddonStatusRecord[] | null,
  }
  server.use(
    http.get('/api/addons', () => {
      const list = state.now ?? answers[Math.min(state.reads, answers.length - 1)]!
      state.reads++
      return HttpResponse.json({ addons: list })
    }),
    http.post('/api/addons/*', async ({ request }) => {
      state.sent.push({ path: new URL(request.url).pathname, body: await request.text() })
      if (state.fail) return HttpResponse.json({ detail: state.fail }, { status: 500 })
      return HttpResponse.json({ ok: true })
    }),
  )
  return state
}

const card = (id: string) => within(document.querySelector(`.addon-card[data-addon="${id}"]`) as HTMLElement)
const buttons = (id: string) => card(id).queryAllByRole('button').map((b) => b.textContent)
const loaded = () => screen.findByText('Manage optional features and processing add-ons.')
const badge = (id: string) => document.querySelector(`.addon-card[data-addon="${id}"] .addon-status`)!

beforeEach(() => {
  __clientTesting.reset(Date.now() - 20_000)
  clear_addon_cache()
})
afterEach(() => vi.useRealTimers())

describe('add-on cards', () => {
  it('reads status objects, unknown statuses and the buttons of each state', async () => {
    serve([
      [
        sidecar('auto-tagger', { error: 'Disk full' }),
        sidecar('age-detector', 7),
        sidecar('cast', 'running'),
        sidecar('svp', 'not_installed', { installed: false }),
        sidecar('curation-game', 'installed', { installation: 'builtin', requires_start: false, port: null }),
        sidecar('whisper-subtitles', 'stopped'),
      ],
    ])
    render(<AddonsSection />)
    expect(screen.getByText('Loading...')).toBeTruthy()
    await screen.findByText('Manage optional features and processing add-ons.')
    expect([badge('auto-tagger').textContent, badge('auto-tagger').className]).toEqual(['Error', 'addon-status error'])
    expect(card('auto-tagger').getByText('Disk full')).toBeTruthy()
    expect(buttons('auto-tagger')).toEqual(['Retry', 'Uninstall'])
    expect(badge('age-detector').textContent).toBe('Error')
    expect(card('age-detector').getByText('The add-on returned an unknown status')).toBeTruthy()
    expect([badge('cast').className, buttons('cast')]).toEqual(['addon-status running', ['Stop']])
    expect([badge('svp').textContent, buttons('svp')]).toEqual(['Not Installed', ['Install']])
    expect(buttons('curation-game')).toEqual(['Uninstall'])
    expect(card('curation-game').queryByText(/^Port /)).toBeNull()
    expect([badge('whisper-subtitles').textContent, buttons('whisper-subtitles')]).toEqual(['Stopped', ['Start', 'Repair', 'Uninstall']])
    expect(card('whisper-subtitles').getByText('Port 18001')).toBeTruthy()
  })

  it('shows the restoration download with its bar and polls every 2 s until the progress is gone', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    const downloading = lada({
      status: 'repairing',
      readiness: { status: 'downloading', reason: null, configured_backend: 'cuda', active_backend: null },
      installation_progress: { stage: 'downloading', completed_bytes: 1_572_864, total_bytes: 10_485_760, package: 'torch' },
    })
    const ready = lada({
      status: 'installed',
      installed: true,
      readiness: { status: 'ready', reason: null, configured_backend: 'cuda', active_backend: 'cuda' },
    })
    const further = lada({
      ...downloading,
      installation_progress: { stage: 'downloading', completed_bytes: 5_242_880, total_bytes: 10_485_760, package: 'torch' },
    })
    const srv = serve([[downloading], [further], [ready]])
    render(<AddonsSection />)
    await screen.findByText('1.5 MB / 10.0 MB')
    expect([badge('lada').textContent, badge('lada').className]).toEqual(['Downloading', 'addon-status starting'])
    expect(card('lada').getByText('Preferred backend: CUDA')).toBeTruthy()
    expect((card('lada').getByRole('progressbar') as HTMLProgressElement).value).toBe(15)
    expect(card('lada').getByText('torch')).toBeTruthy()
    expect(buttons('lada')).toEqual(['Cancel installation'])
    expect(srv.reads).toBe(1)

    // only intervals are fake, so each poll is one step of the clock; the poll starts in an effect
    // that may run after the text shows
    await vi.waitFor(() => expect(vi.getTimerCount()).toBe(1))
    act(() => vi.advanceTimersByTime(ADDON_POLL_MS - 1))
    expect(srv.reads).toBe(1)
    act(() => vi.advanceTimersByTime(1))
    await screen.findByText('5.0 MB / 10.0 MB')
    expect((card('lada').getByRole('progressbar') as HTMLProgressElement).value).toBe(50)
    act(() => vi.advanceTimersByTime(ADDON_POLL_MS))
    await screen.findByText('Active backend: CUDA')
    expect(badge('lada').textContent).toBe('Ready')
    expect(buttons('lada')).toEqual(['Verify runtime', 'Repair', 'Uninstall'])
    // the poll is stopped by the effect that follows the last answer
    await vi.waitFor(() => expect(vi.getTimerCount()).toBe(0))
    expect(srv.reads).toBe(3)
  })

  it('a total of 0 is Preparing with an indeterminate bar', async () => {
    serve([[lada({ status: 'repairing', installation_progress: { stage: 'resolving', completed_bytes: 0, total_bytes: 0, package: null } })]])
    render(<AddonsSection />)
    await loaded()
    const bar = (await card('lada').findByRole('progressbar')) as HTMLProgressElement
    expect(bar.hasAttribute('value')).toBe(false)
    expect(card('lada').getByText('Preparing')).toBeTruthy()
  })

  it('Install LADA waits for the licence consent and sends it', async () => {
    const srv = serve([[lada()]])
    render(<AddonsSection />)
    await loaded()
    const install = (await card('lada').findByRole('button', { name: 'Install LADA' })) as HTMLButtonElement
    expect(buttons('lada')).toEqual(['Install LADA'])
    expect(card('lada').getByRole('link', { name: 'View source' }).getAttribute('href')).toBe('https://example.invalid/src')
    expect(install.disabled).toBe(true)
    fireEvent.click(card('lada').getByLabelText('I accept the AGPL-3.0-only add-on license.'))
    expect(install.disabled).toBe(false)
    fireEvent.click(install)
    await waitFor(() => expect(srv.sent).toEqual([{ path: '/api/addons/lada/install', body: '{"accepted_license":true}' }]))
  })

  it.each([
    [512, '512 B'],
    [1536, '2 KB'],
    [1_572_864, '1.5 MB'],
    [3 * 1024 ** 3, '3.0 GB'],
    [0, 'Preparing packages'],
    [Number.NaN, 'Preparing packages'],
  ])('writes %d bytes as %s', (bytes, text) => expect(formatAddonBytes(bytes)).toBe(text))
})

// what pip writes to its error output when its index refuses every connection, with its default retries
const PIP_OUTPUT = [
  ...[4, 3, 2, 1, 0].map(
    (left) =>
      `WARNING: Retrying (Retry(total=${left}, connect=None, read=None, redirect=None, status=None)) after connection broken by ` +
      `'NewConnectionError('<pip._vendor.urllib3.connection.HTTPConnection object at 0x7fa94a22${left}810>: Failed to establish a new connection: [Errno 111] Connection refused')': /simple/uvicorn/`,
  ),
  'ERROR: Could not find a version that satisfies the requirement uvicorn[standard] (from versions: none)',
  'ERROR: No matching distribution found for uvicorn[standard]',
].join('\n')

describe('the lead of a reason or an error', () => {
  it.each([
    ['a short one-line text is its own lead', 'Disk full', 'Disk full'],
    ["pip's output: the text before it and its ERROR lines", `pip install failed: ${PIP_OUTPUT}`, 'pip install failed:\n' + PIP_OUTPUT.split('\n').slice(5).join('\n')],
    ['an ERROR on the first line', 'pip uninstall failed: ERROR: not installed\nmore', 'pip uninstall failed:\nERROR: not installed'],
    ['no ERROR line: the first line', 'Failed to run pip install: spawn failed\nline two\nline three', 'Failed to run pip install: spawn failed'],
    ['a long first line is cut', 'x'.repeat(1000), `${'x'.repeat(299)}…`],
  ])('%s', (_, text, lead) => expect(messageLead(text)).toBe(lead))
})

describe('actions', () => {
  it('a failed action shows the server detail on its card until the next action', async () => {
    const srv = serve([[sidecar('svp', 'not_installed', { installed: false })]])
    srv.fail = "Failed to install addon 'svp': no space left"
    render(<AddonsSection />)
    await loaded()
    fireEvent.click(await card('svp').findByRole('button', { name: 'Install' }))
    expect(await card('svp').findByRole('alert')).toHaveProperty('textContent', "Failed to install addon 'svp': no space left")
    expect(srv.sent).toEqual([{ path: '/api/addons/svp/install', body: '' }])
    srv.fail = null
    fireEvent.click(card('svp').getByRole('button', { name: 'Install' }))
    await waitFor(() => expect(card('svp').queryByRole('alert')).toBeNull())
  })

  it('reports every failed card action on its card alone, never in a global toast as well', async () => {
    const shown = vi.spyOn(toast, 'error')
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(true)
    const srv = serve([
      [
        sidecar('svp', 'not_installed', { installed: false }),
        sidecar('whisper-subtitles', 'stopped'),
        sidecar('cast', 'running'),
        lada({
          status: 'repairing',
          installation_progress: { stage: 'downloading', completed_bytes: 1, total_bytes: 10, package: 'torch' },
        }),
        lada({
          id: 'lada-ready',
          status: 'installed',
          installed: true,
          readiness: { status: 'ready', reason: null, configured_backend: 'cpu', active_backend: 'cpu' },
        }),
      ],
    ])
    render(<AddonsSection />)
    await loaded()
    const steps: Array<[string, string, string]> = [
      ['svp', 'Install', '/api/addons/svp/install'],
      ['whisper-subtitles', 'Start', '/api/addons/whisper-subtitles/start'],
      ['whisper-subtitles', 'Repair', '/api/addons/whisper-subtitles/update'],
      ['whisper-subtitles', 'Uninstall', '/api/addons/whisper-subtitles/uninstall'],
      ['cast', 'Stop', '/api/addons/cast/stop'],
      ['lada', 'Cancel installation', '/api/addons/lada/install/cancel'],
      ['lada-ready', 'Verify runtime', '/api/addons/lada-ready/probe'],
      ['lada-ready', 'Repair', '/api/addons/lada-ready/update'],
      ['lada-ready', 'Uninstall', '/api/addons/lada-ready/uninstall'],
    ]
    for (const [id, name] of steps) {
      srv.fail = `${name} of ${id} refused`
      fireEvent.click(await card(id).findByRole('button', { name }))
      await waitFor(() => expect(card(id).getByRole('alert').textContent).toBe(`${name} of ${id} refused`))
    }
    expect(srv.sent.map((s) => s.path)).toEqual(steps.map(([, , path]) => path))
    expect(confirm).toHaveBeenCalledTimes(2)
    expect(shown).not.toHaveBeenCalled()
  })

  it("leads with what failed when the reason is pip's whole output, and keeps the whole text behind Show details", async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const srv = serve([[sidecar('age-detector', 'not_installed', { installed: false })]])
    srv.fail = `Failed to install addon 'age-detector': pip install failed: ${PIP_OUTPUT}`
    render(<AddonsSection />)
    await loaded()
    fireEvent.click(await card('age-detector').findByRole('button', { name: 'Install' }))
    const alert = await card('age-detector').findByRole('alert')
    expect(alert.querySelector('.addon-message-lead')?.textContent).toBe(
      "Failed to install addon 'age-detector': pip install failed:\n" +
        'ERROR: Could not find a version that satisfies the requirement uvicorn[standard] (from versions: none)\n' +
        'ERROR: No matching distribution found for uvicorn[standard]',
    )
    const details = within(alert).getByText('Show details').closest('details')!
    expect(details.open).toBe(false)
    expect(details.querySelector('pre')?.textContent).toBe(srv.fail)
  })

  it('a failed install shows at once what it left, without waiting for a poll', async () => {
    const srv = serve([[sidecar('svp', 'not_installed', { installed: false })]])
    srv.fail = "Failed to install addon 'svp': pip install failed: offline"
    render(<AddonsSection />)
    await loaded()
    srv.now = [sidecar('svp', { error: `Internal error: ${srv.fail}` }, { installed: false })]
    fireEvent.click(await card('svp').findByRole('button', { name: 'Install' }))
    await waitFor(() => expect(badge('svp').textContent).toBe('Error'))
    expect(buttons('svp')).toEqual(['Retry', 'Uninstall'])
  })

  it('after a start, other users of the shared cache reload at once', async () => {
    const srv = serve([[sidecar('auto-tagger', 'installed')]])
    function Other() {
      const status = useAddonStatus()
      return <p data-testid="other">{status.loading ? 'loading' : status.isRunning('auto-tagger') ? 'running' : 'idle'}</p>
    }
    render(
      <>
        <AddonsSection />
        <Other />
      </>,
    )
    await waitFor(() => expect(screen.getByTestId('other').textContent).toBe('idle'))
    await loaded()
    expect(srv.reads).toBe(2)
    srv.now = [sidecar('auto-tagger', 'running')]
    fireEvent.click(card('auto-tagger').getByRole('button', { name: 'Start' }))
    await waitFor(() => expect(screen.getByTestId('other').textContent).toBe('running'))
    expect(srv.sent.map((s) => s.path)).toEqual(['/api/addons/auto-tagger/start'])
    expect(buttons('auto-tagger')).toEqual(['Stop'])
  })
})
