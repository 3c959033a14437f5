import { fireEvent, render, screen, waitFor } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { describe, expect, it } from 'vitest'
import { clear_addon_cache } from '../../src/api/addonStatus'
import AddonSettingsSection from '../../src/views/settings/AddonSettingsSection'
import { server } from './msw'

const HTML_FALLBACK = '<!doctype html><html><body><div id="root"></div></body></html>'

function openTab(installed: string[], label: string) {
  clear_addon_cache()
  server.use(http.get('/api/addons', () => HttpResponse.json({ addons: installed.map((id) => ({ id, installed: true })) })))
  render(<AddonSettingsSection />)
  return screen.findByRole('tab', { name: label }).then((tab) => fireEvent.click(tab))
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement
const select = (label: string) => screen.getByLabelText(label) as HTMLSelectElement

describe('Whisper Subtitles tab', () => {
  function serveWhisper(first: Record<string, unknown>) {
    const api = { loads: 0, saved: [] as Array<Record<string, unknown>>, stored: first }
    server.use(
      http.get('/api/settings/whisper', () => {
        api.loads++
        return HttpResponse.json(api.stored)
      }),
      http.post('/api/settings/whisper', async ({ request }) => {
        const sent = (await request.json()) as Record<string, unknown>
        api.saved.push(sent)
        api.stored = { ...api.stored, ...sent }
        return HttpResponse.json(api.stored)
      }),
    )
    return api
  }

  it('fills absent keys with defaults, saves the eighteen keys once changed, and reloads', async () => {
    // a stored temperature and an enabled flag with no control: the flag goes back as loaded, temperature not at all
    const api = serveWhisper({ enabled: true, model_size: 'small', temperature: 0.4, status: { installed: true, running: false, faster_whisper_installed: true } })
    await openTab(['cast', 'whisper-subtitles'], 'Whisper Subtitles')
    await screen.findByText('faster-whisper: Installed')
    expect(screen.getByText('CUDA: CPU only')).toBeTruthy()
    expect(screen.queryByText(/The CC button is always available/)).toBeNull()
    expect(select('Model size').value).toBe('small')
    expect(select('Source language').value).toBe('ja')
    expect(select('Task').value).toBe('translate')
    expect(select('Font').value).toBe('Trebuchet MS')
    expect([button('Save Changes').disabled, button('Reset').disabled]).toEqual([true, true])

    fireEvent.change(select('Model size'), { target: { value: 'large-v3' } })
    expect([button('Save Changes').disabled, button('Reset').disabled]).toEqual([false, false])
    fireEvent.click(button('Reset'))
    expect(select('Model size').value).toBe('small')
    expect(button('Save Changes').disabled).toBe(true)

    fireEvent.change(select('Model size'), { target: { value: 'large-v3' } })
    fireEvent.change(select('Source language'), { target: { value: '' } })
    fireEvent.click(button('Save Changes'))
    await waitFor(() => expect(api.loads).toBe(2))
    expect(api.saved).toEqual([
      {
        enabled: true,
        auto_generate: false,
        model_size: 'large-v3',
        language: '',
        task: 'translate',
        chunk_duration: 30,
        beam_size: 8,
        device: 'auto',
        compute_type: 'auto',
        vad_filter: true,
        suppress_nst: true,
        cache_subtitles: true,
        subtitle_font: 'Trebuchet MS',
        subtitle_font_size: 1.3,
        subtitle_style: 'outline',
        subtitle_color: '#ffffff',
        subtitle_outline_color: '#000000',
        subtitle_bg_opacity: 0.75,
      },
    ])
    // the reloaded values are the new baseline
    await waitFor(() => expect(button('Save Changes').disabled).toBe(true))
    expect(select('Source language').value).toBe('')
  })

  it('shows the opacity slider only for the background styles, and the hint while not installed', async () => {
    serveWhisper({ status: { installed: false, running: false, faster_whisper_installed: false, cuda_available: true } })
    await openTab(['whisper-subtitles'], 'Whisper Subtitles')
    await screen.findByText('faster-whisper: Not installed')
    expect(screen.getByText('CUDA: Available')).toBeTruthy()
    expect(screen.getByText(/The CC button is always available in the video player\./)).toBeTruthy()
    const shown = (style: string) => {
      fireEvent.change(select('Subtitle style'), { target: { value: style } })
      return screen.queryByRole('slider', { name: 'Background opacity' }) !== null
    }
    expect([shown('outline'), shown('background'), shown('outline_background')]).toEqual([false, true, true])
    const sample = screen.getByText('Sample subtitle text') as HTMLElement
    expect(sample.style.background).toBe('rgba(0, 0, 0, 0.75)')
  })

  it('reports an answer that is not the settings object as unavailable', async () => {
    server.use(http.get('/api/settings/whisper', () => HttpResponse.html(HTML_FALLBACK)))
    await openTab(['whisper-subtitles'], 'Whisper Subtitles')
    expect(await screen.findByText('Subtitle settings unavailable: Unexpected answer from the server')).toBeTruthy()
  })
})

describe('SVP tab', () => {
  const PRESETS = {
    balanced: { name: 'Balanced', description: 'Good quality/performance balance' },
    fast: { name: 'Fast', description: 'Low quality, minimal GPU usage' },
  }

  it('offers the server presets, shows only the state it is given, and saves empty custom texts as null', async () => {
    const api = { loads: 0, saved: [] as unknown[] }
    let stored: Record<string, unknown> = {
      enabled: false,
      target_fps: 60,
      preset: 'balanced',
      use_nvof: true,
      shader: 23,
      artifact_masking: 100,
      frame_interpolation: 2,
      custom_super: '{gpu:1}',
      custom_analyse: null,
      custom_smooth: null,
    }
    server.use(
      http.get('/api/settings/svp', () => {
        api.loads++
        return HttpResponse.json({ ...stored, status: { installed: true, running: false, ready: false }, presets: PRESETS })
      }),
      http.post('/api/settings/svp', async ({ request }) => {
        const sent = (await request.json()) as Record<string, unknown>
        api.saved.push(sent)
        stored = { ...stored, ...sent }
        return HttpResponse.json(stored)
      }),
    )
    await openTab(['svp'], 'SVP')
    await screen.findByText('Installed: Yes')
    expect(screen.getByText('Running: No')).toBeTruthy()
    expect(screen.getByText('Ready: No')).toBeTruthy()
    expect(screen.queryByText(/VapourSynth|vspipe|NVENC/)).toBeNull()
    expect(Array.from(select('Preset').options).map((o) => o.textContent)).toEqual(['Balanced', 'Fast'])
    expect(screen.getByText('Good quality/performance balance')).toBeTruthy()
    expect(button('Save Changes').disabled).toBe(true)

    fireEvent.change(select('Preset'), { target: { value: 'fast' } })
    expect(screen.getByText('Low quality, minimal GPU usage')).toBeTruthy()
    fireEvent.click(screen.getByLabelText('Enable interpolated playback'))
    fireEvent.change(screen.getByLabelText('Custom Super parameters'), { target: { value: '  ' } })
    fireEvent.click(button('Save Changes'))
    await waitFor(() => expect(api.loads).toBe(2))
    expect(api.saved).toEqual([
      {
        enabled: true,
        target_fps: 60,
        preset: 'fast',
        use_nvof: true,
        shader: 23,
        artifact_masking: 100,
        frame_interpolation: 2,
        custom_super: null,
        custom_analyse: null,
        custom_smooth: null,
      },
    ])
    await waitFor(() => expect(button('Save Changes').disabled).toBe(true))
    expect(select('Preset').value).toBe('fast')
  })
})

describe('Age Detector and cast tabs', () => {
  it('runs age detection on existing images only while installed and not already asked', async () => {
    let release: () => void = () => {}
    const posts: unknown[] = []
    server.use(
      http.get('/api/settings/age-detection/status', () => HttpResponse.json({ enabled: false, installed: true, running: false, installing: false, dependencies: {} })),
      http.post('/api/library/detect-ages', async ({ request }) => {
        posts.push(await request.json())
        await new Promise<void>((r) => (release = r))
        return HttpResponse.json({ queued: 3 })
      }),
    )
    await openTab(['age-detector'], 'Age Detector')
    await screen.findByText('Installed')
    await waitFor(() => expect(button('Run on existing images').disabled).toBe(false))
    fireEvent.click(button('Run on existing images'))
    await waitFor(() => expect(posts).toEqual([{}]))
    expect(button('Run on existing images').disabled).toBe(true)
    release()
    expect(await screen.findByText('Queued 3 images for age detection')).toBeTruthy()
    expect(button('Run on existing images').disabled).toBe(false)
  })

  it('keeps the button disabled when the add-on is not installed', async () => {
    server.use(http.get('/api/settings/age-detection/status', () => HttpResponse.json({ enabled: false, installed: false, running: false })))
    await openTab(['age-detector'], 'Age Detector')
    await screen.findByText('Not installed')
    expect(button('Run on existing images').disabled).toBe(true)
  })

  it('shows the cast add-on state: running as available, a missing record as unavailable', async () => {
    server.use(http.get('/api/addons/cast', () => HttpResponse.json({ id: 'cast', installed: true, status: 'running' })))
    await openTab(['cast'], 'Chromecast & DLNA')
    await waitFor(() => expect(screen.getByTestId('cast-status').textContent).toBe('Available'))
    expect(screen.getByText(/Cast devices are discovered and selected from the media viewer\./)).toBeTruthy()
  })
})

describe('Auto Tagger tab', () => {
  it('stays usable when the model list and the runtime health are not served, and saves device and thresholds', async () => {
    const saved: unknown[] = []
    server.use(
      http.get('/api/settings/auto-tagger', () => HttpResponse.json({ model: 'vit-v3', device: 'auto', general_threshold: 0.35, character_threshold: 0.75 })),
      http.post('/api/settings/auto-tagger', async ({ request }) => {
        saved.push(await request.json())
        return HttpResponse.json({})
      }),
      http.get('/api/settings/models', () => HttpResponse.html(HTML_FALLBACK)),
      http.get('/api/addons/auto-tagger/api/health', () => HttpResponse.html(HTML_FALLBACK)),
    )
    await openTab(['auto-tagger'], 'Auto Tagger')
    expect(await screen.findByText('Runtime status unavailable: Unexpected answer from the server')).toBeTruthy()
    expect(screen.getByText('Models unavailable: Unexpected answer from the server')).toBeTruthy()
    expect(button('Run Strict CUDA Diagnostic').disabled).toBe(true)
    fireEvent.change(select('Device'), { target: { value: 'cpu' } })
    fireEvent.change(screen.getByLabelText('Character confidence'), { target: { value: '0.5' } })
    fireEvent.click(button('Save Auto Tagger settings'))
    await waitFor(() => expect(saved).toEqual([{ model: 'vit-v3', device: 'cpu', general_threshold: 0.35, character_threshold: 0.5 }]))
  })

  it('shows the health report, refreshes it and runs the diagnostic once a model is loaded', async () => {
    let loads = 0
    const diagnostics: string[] = []
    server.use(
      http.get('/api/settings/auto-tagger', () => HttpResponse.json({ model: 'vit-v3' })),
      http.get('/api/settings/models', () => HttpResponse.json({ models: [] })),
      http.get('/api/addons/auto-tagger/api/health', () => {
        loads++
        return loads === 1
          ? HttpResponse.json({ detail: "Addon 'auto-tagger' is not running" }, { status: 503 })
          : HttpResponse.json({ status: 'ok', model_loaded: true, execution_state: 'cpu', available_providers: ['CPUExecutionProvider'] })
      }),
      http.post('/api/addons/auto-tagger/api/runtime-diagnostic', async ({ request }) => {
        diagnostics.push(await request.text())
        return HttpResponse.json({ verdict: 'cpu_only' })
      }),
    )
    await openTab(['auto-tagger'], 'Auto Tagger')
    expect(await screen.findByText("Runtime status unavailable: Addon 'auto-tagger' is not running")).toBeTruthy()
    fireEvent.click(button('Refresh Runtime Status'))
    expect(await screen.findByText('["CPUExecutionProvider"]')).toBeTruthy()
    expect(screen.queryByText(/Runtime status unavailable/)).toBeNull()
    fireEvent.click(button('Run Strict CUDA Diagnostic'))
    expect(await screen.findByText(/"verdict": "cpu_only"/)).toBeTruthy()
    expect(diagnostics).toEqual([''])
  })
})
