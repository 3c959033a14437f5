// The creation add-on's setup: activate the add-on, choose how it reaches ComfyUI, install the managed
// runtime with a model profile and drive a backend the add-on owns. The same component is the settings
// tab and, compact, the studio view's backend pop-over.
import { useCallback, useEffect, useRef, useState } from 'react'
import {
  cancelCreatorSetup,
  creatorErrorText,
  fetchCreatorStatus,
  formatStorageSize,
  restartCreatorBackend,
  saveCreatorConfig,
  SERVER_CHANGED_MESSAGE,
  startCreatorBackend,
  startCreatorSetup,
  stopCreatorBackend,
} from '../api/creator'
import { getAddon, installAddon, startAddon } from '../api/routes'
import { dispatchPageEvent, onPageEvent, PAGE_EVENT } from '../lib/pageEvents'
import { toast } from '../lib/toast'

export const ADDON_ID = 'brindle-create'
export const REFRESH_MS = 2500
export const DEFAULT_BACKEND_URL = 'http://127.0.0.1:8188'

type Mode = 'managed' | 'local' | 'existing'
type Json = Record<string, any>

export interface Profile {
  id: string
  label: string
  description: string
  downloadBytes?: number
  requiredBytes?: number
}

export const DEFAULT_PROFILES: Profile[] = [
  { id: 'base', label: 'Neutral starter', description: 'Workflow v5 with Krea2 and no aesthetic LoRA.' },
  { id: 'workflow', label: 'Original workflow v5', description: 'The original v5 model and LoRA selections.' },
  { id: 'all', label: 'Complete catalog', description: 'All bundled workflow model choices.' },
]

const DEFAULT_RUNTIMES = ['cuda', 'cpu', 'mps']

const obj = (value: unknown): Json => (value && typeof value === 'object' && !Array.isArray(value) ? (value as Json) : {})
const num = (value: unknown): number | undefined => (typeof value === 'number' && Number.isFinite(value) ? value : undefined)
const names = (value: unknown): string[] => (Array.isArray(value) ? value.filter((v) => typeof v === 'string') : [])

export function profilesOf(status: Json | null): Profile[] {
  const setup = obj(status?.setup)
  const listed = obj(status?.catalog).profiles ?? obj(setup.catalog).profiles
  if (!Array.isArray(listed) || listed.length === 0) return DEFAULT_PROFILES
  const disk = obj(setup.disk ?? status?.disk)
  return listed
    .map(obj)
    .filter((p) => typeof p.id === 'string')
    .map((p) => ({
      id: p.id,
      label: String(p.label ?? p.name ?? p.id),
      description: String(p.description ?? ''),
      downloadBytes: num(p.download_bytes) ?? num(p.total_bytes),
      requiredBytes: num(p.required_bytes) ?? (disk.profile === p.id ? num(disk.required_bytes) : undefined),
    }))
}

export function runtimesOf(status: Json | null): string[] {
  const listed = names(obj(status?.setup).supported_runtimes ?? status?.supported_runtimes)
  return listed.length ? listed : DEFAULT_RUNTIMES
}

export function setupProgress(setup: Json): number | null {
  const progress = num(setup.progress)
  if (progress !== undefined) return Math.min(100, progress * 100)
  const done = num(setup.downloaded_bytes) ?? num(setup.completed_bytes)
  const total = num(setup.total_bytes)
  if (done !== undefined && total !== undefined && total > 0) return Math.min(100, (done / total) * 100)
  return null
}

const setupRunning = (setup: Json) => setup.running === true || setup.state === 'installing' || setup.state === 'cancelling'

export function backendStateText(backend: Json): string {
  if (backend.ready === true) return 'Ready for image creation'
  if (backend.owned === true && backend.running !== true) return 'ComfyUI is starting… This can take several minutes.'
  if (backend.running === true) return 'Checking workflow nodes and models…'
  return 'Backend is stopped or unavailable'
}

function backendDetails(status: Json): string[] {
  const backend = obj(status.backend)
  const setup = obj(status.setup)
  const out: string[] = []
  if (typeof backend.error === 'string' && backend.error) out.push(backend.error)
  const nodes = names(backend.missing_nodes).length ? names(backend.missing_nodes) : names(setup.missing_nodes)
  const models = names(backend.missing_models).length ? names(backend.missing_models) : names(setup.missing_models)
  if (nodes.length) out.push(`Missing node packs or nodes: ${nodes.join(', ')}`)
  if (models.length) out.push(`Missing models: ${models.join(', ')}`)
  return out
}

function compactText(running: boolean, status: Json | null, action: string | null): string {
  if (!running) return 'Open Setup to activate the creator add-on.'
  if (action) return action
  if (!status) return 'Checking…'
  const backend = obj(status.backend)
  if (backend.ready === true) return 'Ready'
  if (backend.owned === true && backend.running !== true) return 'Starting…'
  if (backend.running === true) return 'Running'
  return 'Stopped'
}

interface Form {
  mode: Mode
  backendUrl: string
  comfyDirectory: string
  pythonExecutable: string
  runtime: string
  profile: string
}

function formFrom(status: Json): Form {
  const mode: Mode = status.mode === 'local' || status.mode === 'existing' ? status.mode : 'managed'
  const setup = obj(status.setup)
  return {
    mode,
    backendUrl: mode === 'existing' && typeof status.backend_url === 'string' ? status.backend_url : DEFAULT_BACKEND_URL,
    comfyDirectory: typeof status.comfy_directory === 'string' ? status.comfy_directory : '',
    pythonExecutable: typeof status.python_executable === 'string' ? status.python_executable : '',
    runtime: typeof setup.default_runtime === 'string' ? setup.default_runtime : 'cuda',
    profile: typeof setup.default_profile === 'string' ? setup.default_profile : 'base',
  }
}

const isAbort = (error: unknown) => (error as { name?: string } | null)?.name === 'AbortError' || (error as { name?: string } | null)?.name === 'CanceledError'

export interface StudioSetupTabProps {
  compact?: boolean
  /** Shown by the compact form to reach the full tab. */
  onOpenSetup?: () => void
}

export default function StudioSetupTab({ compact = false, onOpenSetup }: StudioSetupTabProps) {
  const [entry, setEntry] = useState<Json | null>(null)
  const [status, setStatus] = useState<Json | null>(null)
  const [form, setForm] = useState<Form | null>(null)
  const [hfToken, setHfToken] = useState('')
  const [civitaiKey, setCivitaiKey] = useState('')
  const [action, setAction] = useState<string | null>(null)
  const [switching, setSwitching] = useState(false)
  const filled = useRef(false)
  const refreshing = useRef(false)
  const actionRef = useRef<{ label: string; abort: AbortController } | null>(null)
  const server = useRef(new AbortController())
  const switchingRef = useRef(false)

  const refresh = useCallback(async () => {
    if (refreshing.current || switchingRef.current) return
    refreshing.current = true
    const signal = server.current.signal
    try {
      const reply = obj(obj(await getAddon(ADDON_ID)).addon)
      if (signal.aborted) return
      setEntry(reply)
      if (reply.installed !== true || reply.status !== 'running') return
      const next = obj(await fetchCreatorStatus(signal))
      if (signal.aborted) return
      setStatus(next)
      if (!filled.current) {
        filled.current = true
        setForm(formFrom(next))
      }
    } catch {
      // A failed read keeps what was shown; the next refresh tries again.
    } finally {
      refreshing.current = false
    }
  }, [])

  useEffect(() => {
    void refresh()
    const timer = window.setInterval(() => void refresh(), REFRESH_MS)
    const offAddons = onPageEvent(PAGE_EVENT.addonsChanged, () => void refresh())
    const offChanging = onPageEvent(PAGE_EVENT.serverChanging, () => {
      switchingRef.current = true
      server.current.abort()
      actionRef.current?.abort.abort()
      actionRef.current = null
      filled.current = false
      setEntry(null)
      setStatus(null)
      setForm(null)
      setAction(null)
      setSwitching(true)
    })
    const offChanged = onPageEvent(PAGE_EVENT.serverChanged, () => {
      switchingRef.current = false
      server.current = new AbortController()
      setSwitching(false)
      void refresh()
    })
    return () => {
      window.clearInterval(timer)
      offAddons()
      offChanging()
      offChanged()
      server.current.abort()
      actionRef.current?.abort.abort()
    }
  }, [refresh])

  const run = async (label: string, work: (signal: AbortSignal) => Promise<unknown>, interrupt = false) => {
    if (actionRef.current && !interrupt) return
    actionRef.current?.abort.abort()
    const abort = new AbortController()
    const serverSignal = server.current.signal
    const mine = { label, abort }
    actionRef.current = mine
    setAction(label)
    // Either a newer action that interrupts this one or a change of server drops its reply.
    serverSignal.addEventListener('abort', () => abort.abort(), { once: true })
    const signal = abort.signal
    try {
      await work(signal)
      if (signal.aborted || serverSignal.aborted) throw new DOMException(SERVER_CHANGED_MESSAGE, 'AbortError')
    } catch (error) {
      if (!isAbort(error) && !signal.aborted && !serverSignal.aborted) toast.error(creatorErrorText(error))
    } finally {
      if (actionRef.current === mine) {
        actionRef.current = null
        setAction(null)
      }
    }
    void refresh()
  }

  const installed = entry?.installed === true
  const addonRunning = installed && entry?.status === 'running'

  const activate = () =>
    run('Activating', async () => {
      if (!installed) await installAddon(ADDON_ID, undefined, { ownErrorToast: true })
      await startAddon(ADDON_ID, { ownErrorToast: true })
      dispatchPageEvent(PAGE_EVENT.addonsChanged)
    })

  const installRuntime = () => {
    if (!form) return
    const hf = hfToken.trim()
    const civitai = civitaiKey.trim()
    // The credentials are sent once and never kept in the page.
    setHfToken('')
    setCivitaiKey('')
    const currentMode = typeof status?.mode === 'string' ? status.mode : 'managed'
    return run('Installing', async (signal) => {
      if (currentMode !== 'managed') await saveCreatorConfig({ mode: 'managed' }, signal)
      const body: Json = { runtime: form.runtime, profile: form.profile }
      if (hf) body.hf_token = hf
      if (civitai) body.civitai_api_key = civitai
      await startCreatorSetup(body, signal)
    })
  }

  const connect = () => {
    if (!form) return
    const body: Json = { mode: form.mode }
    if (form.mode === 'existing') body.backend_url = form.backendUrl.trim()
    if (form.mode === 'local') {
      body.comfy_directory = form.comfyDirectory.trim()
      if (form.pythonExecutable.trim()) body.python_executable = form.pythonExecutable.trim()
    }
    return run('Connecting', async (signal) => {
      const reply = obj(await saveCreatorConfig(body, signal))
      const saved = obj(reply.config ?? reply)
      setForm((f) =>
        f && {
          ...f,
          comfyDirectory: typeof saved.comfy_directory === 'string' ? saved.comfy_directory : f.comfyDirectory,
          pythonExecutable: typeof saved.python_executable === 'string' ? saved.python_executable : f.pythonExecutable,
        },
      )
    })
  }

  if (switching) return <p className="studio-setup-note">Connecting to the selected server…</p>

  const setup = obj(status?.setup)
  const backend = obj(status?.backend)
  const modeNow: Mode = form?.mode ?? 'managed'
  const statusMode = typeof status?.mode === 'string' ? status.mode : 'managed'
  const owns = statusMode === 'managed' || statusMode === 'local'
  const runningSetup = setupRunning(setup)
  const progress = setupProgress(setup)
  const activateLabel = action === 'Activating' || entry?.status === 'starting' ? 'Starting creator…' : installed ? 'Start creator add-on' : 'Install creator add-on'

  const backendButtons = owns && !runningSetup && status && (
    <div className="studio-setup-actions">
      {backend.running !== true && backend.owned !== true && (
        <button disabled={!!action} onClick={() => void run('Starting backend', (s) => startCreatorBackend(s))}>
          Start ComfyUI
        </button>
      )}
      {backend.owned === true && (
        <>
          <button onClick={() => void run('Stopping backend', (s) => stopCreatorBackend(s), true)}>Stop ComfyUI</button>
          <button disabled={!!action} onClick={() => void run('Restarting backend', (s) => restartCreatorBackend(s))}>
            Restart ComfyUI
          </button>
        </>
      )}
    </div>
  )

  if (compact) {
    return (
      <div className="studio-setup compact">
        <p className="studio-setup-state">{compactText(addonRunning, status, action)}</p>
        {addonRunning && status && backendDetails(status).map((line) => <p key={line}>{line}</p>)}
        {addonRunning && backendButtons}
        {onOpenSetup && <button onClick={onOpenSetup}>Open Setup</button>}
      </div>
    )
  }

  const set = (change: Partial<Form>) => setForm((f) => (f ? { ...f, ...change } : f))
  const profiles = profilesOf(status)

  return (
    <div className="studio-setup">
      <h3>Brindle Create</h3>
      <p>Create images with the BrindleUI studio and BrindleNodes workflow v5.</p>
      <section className="settings-card">
        <h4>Creator add-on</h4>
        <p>The optional add-on controls the studio and an isolated ComfyUI installation.</p>
        <p>
          The neutral starter requires about 32 GB of models, the original workflow v5 selections about 46 GB, and the
          complete catalog about 63 GB, plus ComfyUI and its dependencies.
        </p>
        {entry &&
          (addonRunning ? (
            <p className="studio-setup-state">Creator add-on is running</p>
          ) : (
            <button className="primary" disabled={!!action} onClick={() => void activate()}>
              {activateLabel}
            </button>
          ))}
        {action && <p className="studio-setup-action">{action}…</p>}
      </section>
      {addonRunning && form && status && (
        <section className="settings-card">
          <fieldset className="studio-setup-modes">
            {(
              [
                ['managed', 'Managed ComfyUI'],
                ['local', 'Manage existing local installation'],
                ['existing', 'Connect existing ComfyUI'],
              ] as const
            ).map(([value, label]) => (
              <label key={value}>
                <input type="radio" name="studio-mode" checked={modeNow === value} onChange={() => set({ mode: value })} />
                {label}
              </label>
            ))}
          </fieldset>
          {modeNow === 'managed' && (
            <div className="studio-setup-install">
              <label>
                Runtime
                <select value={form.runtime} onChange={(e) => set({ runtime: e.target.value })}>
                  {runtimesOf(status).map((r) => (
                    <option key={r} value={r}>
                      {r}
                    </option>
                  ))}
                </select>
              </label>
              <div role="radiogroup" aria-label="Model profile">
                {profiles.map((p) => (
                  <label key={p.id} className="studio-profile">
                    <input type="radio" name="studio-profile" checked={form.profile === p.id} onChange={() => set({ profile: p.id })} />
                    <strong>{p.label}</strong> <span>{p.description}</span>
                    {p.downloadBytes !== undefined && <span> Download {formatStorageSize(p.downloadBytes)}</span>}
                    {p.requiredBytes !== undefined && <span> Disk {formatStorageSize(p.requiredBytes)}</span>}
                  </label>
                ))}
              </div>
              <label>
                Hugging Face access token (optional)
                <input type="password" autoComplete="off" value={hfToken} onChange={(e) => setHfToken(e.target.value)} />
              </label>
              <label>
                Civitai API key (optional)
                <input type="password" autoComplete="off" value={civitaiKey} onChange={(e) => setCivitaiKey(e.target.value)} />
              </label>
              {runningSetup ? (
                <button onClick={() => void run('Cancelling setup', (s) => cancelCreatorSetup(s), true)}>Cancel setup</button>
              ) : (
                <button className="primary" disabled={!!action} onClick={() => void installRuntime()}>
                  Install runtime
                </button>
              )}
              {progress !== null && <progress max={100} value={progress} aria-label="Setup progress" />}
              {typeof setup.error === 'string' && setup.error && <p className="studio-setup-error">{setup.error}</p>}
            </div>
          )}
          {modeNow === 'local' && (
            <>
              <label>
                ComfyUI folder on this server
                <input value={form.comfyDirectory} onChange={(e) => set({ comfyDirectory: e.target.value })} />
              </label>
              <label>
                Python executable (optional)
                <input value={form.pythonExecutable} onChange={(e) => set({ pythonExecutable: e.target.value })} />
              </label>
            </>
          )}
          {modeNow === 'existing' && (
            <label>
              Backend URL
              <input value={form.backendUrl} onChange={(e) => set({ backendUrl: e.target.value })} />
            </label>
          )}
          {modeNow !== 'managed' && (
            <button className="primary" disabled={!!action} onClick={() => void connect()}>
              Connect
            </button>
          )}
          <p className="studio-setup-state">{backendStateText(backend)}</p>
          {backendDetails(status).map((line) => (
            <p key={line}>{line}</p>
          ))}
          {owns ? (
            backendButtons
          ) : (
            <p>
              To start, stop and restart from BHZ, select Manage existing local installation on the computer hosting
              ComfyUI.
            </p>
          )}
        </section>
      )}
    </div>
  )
}
