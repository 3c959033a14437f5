import { act, fireEvent, render, screen, waitFor } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { clear_addon_cache } from '../../src/api/addonStatus'
import AddonSettingsSection from '../../src/views/settings/AddonSettingsSection'
import { server } from './msw'

const MODELS = (statuses: Record<string, string>) => ({
  models: [
    { name: 'vit-v3', display_name: 'ViT V3', status: statuses['vit-v3'] ?? 'downloaded' },
    { name: 'eva02-large-v3', display_name: 'EVA02 Large V3', status: statuses['eva02-large-v3'] ?? 'not_downloaded' },
    { name: 'swinv2-v3', display_name: 'SwinV2 V3', status: statuses['swinv2-v3'] ?? 'failed' },
    { name: 'age-detector', display_name: 'Age Detection Model', status: 'downloaded' },
  ],
})

function serveAddons(installed: string[]) {
  clear_addon_cache()
  server.use(
    http.get('/api/addons', () =>
      HttpResponse.json({ addons: ['curation-game', 'wd14-sidecar', 'auto-tagger', 'brindle-create'].map((id) => ({ id, installed: installed.includes(id) })) }),
    ),
  )
}

/** The Auto Tagger's settings and models; the model list answers from `lists` in turn (the last one repeats). */
function serveTagger(lists: Array<Record<string, string>>, download: () => Response = () => HttpResponse.json({ model_name: 'x', status: 'downloading' })) {
  const state = { settings: { model: 'vit-v3', device: 'cpu', general_threshold: 0.4 } as Record<string, unknown>, listLoads: 0, saved: [] as unknown[], downloads: [] as unknown[] }
  server.use(
    http.get('/api/settings/auto-tagger', () => HttpResponse.json(state.settings)),
    http.post('/api/settings/auto-tagger', async ({ request }) => {
      state.settings = (await request.json()) as Record<string, unknown>
      state.saved.push(state.settings)
      return HttpResponse.json(state.settings)
    }),
    http.get('/api/settings/models', () => HttpResponse.json(MODELS(lists[Math.min(state.listLoads++, lists.length - 1)]!))),
    http.get('/api/addons/auto-tagger/api/health', () => HttpResponse.json({ status: 'ok', model_loaded: false })),
    http.post('/api/settings/models/download', async ({ request }) => {
      state.downloads.push(await request.json())
      return download()
    }),
  )
  return state
}

const radio = (label: string) => screen.getByRole('radio', { name: label }) as HTMLInputElement
const badge = (model: string) => document.querySelector(`[data-model="${model}"] .badge`)!.textContent

afterEach(() => vi.useRealTimers())

describe('Add-on Settings', () => {
  it('lists installed add-ons in their fixed order, shows the first, and hints when none is installed', async () => {
    serveAddons(['wd14-sidecar', 'brindle-create', 'curation-game'])
    server.use(
      http.get('/api/libraries', () => HttpResponse.json({ libraries: [] })),
      http.get('/api/directories', () => HttpResponse.json({ directories: [] })),
    )
    const { unmount } = render(<AddonSettingsSection />)
    await waitFor(() => expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual(['Curation Game', 'WD14 Text Sidecars', 'Brindle Create']))
    expect(screen.getByRole('tab', { name: 'Curation Game' }).getAttribute('aria-selected')).toBe('true')
    fireEvent.click(screen.getByRole('tab', { name: 'Brindle Create' }))
    expect(screen.getByRole('tabpanel').querySelector('.studio-setup')).toBeTruthy()
    fireEvent.click(screen.getByRole('tab', { name: 'WD14 Text Sidecars' }))
    expect(await screen.findByText('No mounted watch directories are available.')).toBeTruthy()
    unmount()

    serveAddons([])
    render(<AddonSettingsSection />)
    expect(await screen.findByText('Install a configurable add-on from Addons to manage its settings here.')).toBeTruthy()
    expect(screen.queryAllByRole('tab')).toEqual([])
  })

  it('offers the tagger models with their badges and saves the chosen one with the rest of the settings', async () => {
    serveAddons(['auto-tagger'])
    const api = serveTagger([{}])
    render(<AddonSettingsSection />)
    await waitFor(() => expect(radio('ViT V3').checked).toBe(true))
    expect(screen.queryByRole('radio', { name: 'Age Detection Model' })).toBeNull()
    expect([badge('vit-v3'), badge('eva02-large-v3'), badge('swinv2-v3')]).toEqual(['Downloaded', 'not_downloaded', 'failed'])
    expect(radio('EVA02 Large V3').disabled).toBe(true)
    expect(document.querySelectorAll('[data-model] button').length).toBe(2)

    api.settings = { ...api.settings }
    const loadsBefore = api.listLoads
    fireEvent.click(screen.getByRole('button', { name: 'Save Auto Tagger settings' }))
    await waitFor(() => expect(api.saved.length).toBe(1))
    expect(api.saved[0]).toEqual({ model: 'vit-v3', device: 'cpu', general_threshold: 0.4 })
    await waitFor(() => expect(api.listLoads).toBe(loadsBefore + 1))
  })

  /** Runs what is due without moving the clock, until `done` holds. */
  const settle = async (done: () => boolean) => {
    for (let i = 0; i < 500 && !done(); i++) await act(() => vi.advanceTimersByTimeAsync(0))
    expect(done()).toBe(true)
  }

  it('polls the models every second while a download runs and then lets the model be chosen', async () => {
    serveAddons(['auto-tagger'])
    const api = serveTagger([{}, { 'eva02-large-v3': 'downloading' }, { 'eva02-large-v3': 'downloaded' }])
    render(<AddonSettingsSection />)
    await waitFor(() => expect(radio('ViT V3').checked).toBe(true))
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const button = () => document.querySelector('[data-model="eva02-large-v3"] button') as HTMLButtonElement | null
    fireEvent.click(button()!)
    expect(button()!.textContent).toBe('Downloading...')
    expect(button()!.disabled).toBe(true)
    // The poll is armed once the download request has been accepted.
    await settle(() => api.downloads.length === 1 && vi.getTimerCount() === 1)
    expect(api.downloads).toEqual([{ model_name: 'eva02-large-v3' }])

    await act(() => vi.advanceTimersByTimeAsync(999))
    expect(api.listLoads).toBe(1)
    await act(() => vi.advanceTimersByTimeAsync(1))
    await settle(() => badge('eva02-large-v3') === 'downloading' && vi.getTimerCount() === 1)
    expect(api.listLoads).toBe(2)
    await act(() => vi.advanceTimersByTimeAsync(1000))
    await settle(() => badge('eva02-large-v3') === 'Downloaded')
    expect(button()).toBeNull()
    await act(() => vi.advanceTimersByTimeAsync(5000))
    expect(api.listLoads).toBe(3)
    fireEvent.click(radio('EVA02 Large V3'))
    expect(radio('EVA02 Large V3').checked).toBe(true)
  })

  it('stops polling when a download fails on the server, and releases the button of a refused request', async () => {
    serveAddons(['auto-tagger'])
    let refuse = true
    const api = serveTagger([{}, { 'swinv2-v3': 'failed' }], () =>
      refuse ? HttpResponse.json({ detail: 'Unknown model' }, { status: 400 }) : HttpResponse.json({ model_name: 'swinv2-v3', status: 'downloading' }),
    )
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {})
    render(<AddonSettingsSection />)
    await waitFor(() => expect(radio('ViT V3').checked).toBe(true))
    const button = () => document.querySelector('[data-model="swinv2-v3"] button') as HTMLButtonElement
    fireEvent.click(button())
    await waitFor(() => expect(logged.mock.calls.some((c) => c[0] === 'Failed to download Auto Tagger model:')).toBe(true))
    await waitFor(() => expect(button().textContent).toBe('Download'))
    expect(button().disabled).toBe(false)

    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    refuse = false
    fireEvent.click(button())
    await settle(() => api.downloads.length === 2 && vi.getTimerCount() === 1)
    await act(() => vi.advanceTimersByTimeAsync(1000))
    await settle(() => api.listLoads === 2 && button().textContent === 'Download')
    await act(() => vi.advanceTimersByTimeAsync(5000))
    expect(api.listLoads).toBe(2)
  })
})
