// The Auto Tagger tab: the tagger's model, device and thresholds saved as one object, and the
// running tagger's own report of how it executes.
import { useCallback, useEffect, useRef, useState } from 'react'
import { getAddonHealth, getAutoTaggerConfig, getModels, runAutoTaggerRuntimeDiagnostic, updateAutoTaggerConfig } from '../../api/routes'
import { errorText, settingsObject, type Settings } from './addonForms'
import TaggerModelSection, { taggerModels, type TaggerModel } from './TaggerModelSection'

const TAGGER_DEVICES = ['auto', 'cuda', 'cpu']

// The health fields shown, in this order, under these labels.
const HEALTH_FIELDS: Array<[string, string]> = [
  ['requested_device', 'Requested device'],
  ['available_providers', 'Available providers'],
  ['registered_providers', 'Registered providers'],
  ['active_provider', 'Active provider'],
  ['execution_state', 'Execution state'],
  ['execution_verified', 'Execution verified'],
  ['provider_node_counts', 'Provider node counts'],
  ['provider_duration_ms', 'Provider time (ms)'],
  ['last_timings_ms', 'Last timings (ms)'],
  ['runtime_diagnostics', 'Deployment and packages'],
  ['model_identity', 'Model identity'],
  ['provider_warning', 'Provider warning'],
  ['profile_warning', 'Profile warning'],
  ['cuda_failure', 'CUDA failure'],
]

function shown(value: unknown): string {
  if (value === null || value === undefined) return '-'
  if (typeof value === 'string') return value
  if (typeof value === 'boolean') return value ? 'Yes' : 'No'
  return JSON.stringify(value)
}

export default function AutoTaggerSettings() {
  const [settings, setSettings] = useState<Settings | null>(null)
  const [models, setModels] = useState<TaggerModel[]>([])
  const [modelsError, setModelsError] = useState<string | null>(null)
  const [health, setHealth] = useState<Settings | null>(null)
  const [healthError, setHealthError] = useState<string | null>(null)
  const [diagnostic, setDiagnostic] = useState<{ running: boolean; report: unknown; error: string | null }>({ running: false, report: null, error: null })
  const [error, setError] = useState<string | null>(null)
  const [saving, setSaving] = useState(false)
  const alive = useRef(true)
  useEffect(() => {
    alive.current = true
    return () => {
      alive.current = false
    }
  }, [])

  const loadHealth = useCallback(async () => {
    try {
      const answer = settingsObject(await getAddonHealth('auto-tagger'))
      if (!alive.current) return
      setHealth(answer)
      setHealthError(null)
    } catch (e) {
      if (!alive.current) return
      setHealth(null)
      setHealthError(`Runtime status unavailable: ${errorText(e)}`)
    }
  }, [])

  const load = useCallback(async () => {
    const [config, list] = await Promise.allSettled([getAutoTaggerConfig().then(settingsObject), getModels().then(settingsObject)])
    if (!alive.current) return
    if (config.status === 'fulfilled') {
      setSettings(config.value)
      setError(null)
    } else {
      setError(`Failed to load Auto Tagger settings: ${errorText(config.reason)}`)
    }
    if (list.status === 'fulfilled') {
      setModels(taggerModels(list.value))
      setModelsError(null)
    } else {
      setModels([])
      setModelsError(`Models unavailable: ${errorText(list.reason)}`)
    }
    await loadHealth()
  }, [loadHealth])

  useEffect(() => {
    void load()
  }, [load])

  const save = async () => {
    if (!settings) return
    setSaving(true)
    try {
      await updateAutoTaggerConfig(settings)
      await load()
    } catch (e) {
      if (alive.current) setError(`Failed to save Auto Tagger settings: ${errorText(e)}`)
    } finally {
      if (alive.current) setSaving(false)
    }
  }

  const runDiagnostic = async () => {
    setDiagnostic({ running: true, report: null, error: null })
    try {
      const report = await runAutoTaggerRuntimeDiagnostic()
      if (alive.current) setDiagnostic({ running: false, report, error: null })
    } catch (e) {
      if (alive.current) setDiagnostic({ running: false, report: null, error: `CUDA diagnostic failed: ${errorText(e)}` })
    }
  }

  if (!settings) return <div className="settings-card">{error ? <p className="error-text">{error}</p> : <p>Loading Auto Tagger settings...</p>}</div>

  const set = (key: string, value: unknown) => setSettings((s) => ({ ...(s ?? {}), [key]: value }))
  const threshold = (label: string, key: string, fallback: number) => (
    <label>
      {label}
      <input
        type="number"
        aria-label={label}
        min={0}
        max={1}
        step={0.01}
        value={typeof settings[key] === 'number' ? (settings[key] as number) : fallback}
        onChange={(e) => set(key, Number(e.target.value))}
      />
    </label>
  )

  return (
    <div className="settings-card auto-tagger-settings">
      <h3>Auto Tagger</h3>
      {modelsError ? <p className="error-text">{modelsError}</p> : null}
      <TaggerModelSection models={models} onModels={setModels} chosen={settings.model} onChoose={(model) => set('model', model)} />
      <label>
        Device
        <select value={typeof settings.device === 'string' ? settings.device : 'auto'} onChange={(e) => set('device', e.target.value)}>
          {TAGGER_DEVICES.map((d) => (
            <option key={d} value={d}>
              {d}
            </option>
          ))}
        </select>
      </label>
      {threshold('General confidence', 'general_threshold', 0.35)}
      {threshold('Character confidence', 'character_threshold', 0.75)}
      <section className="tagger-runtime">
        <h4>Runtime</h4>
        {healthError && <p className="error-text">{healthError}</p>}
        {health && (
          <dl>
            {HEALTH_FIELDS.filter(([key]) => key in health).map(([key, label]) => (
              <div key={key}>
                <dt>{label}</dt>
                <dd>{shown(health[key])}</dd>
              </div>
            ))}
          </dl>
        )}
        <div className="button-row">
          <button type="button" onClick={() => void loadHealth()}>
            Refresh Runtime Status
          </button>
          <button type="button" disabled={health?.model_loaded !== true || diagnostic.running} onClick={() => void runDiagnostic()}>
            Run Strict CUDA Diagnostic
          </button>
        </div>
        {diagnostic.error && <p className="error-text">{diagnostic.error}</p>}
        {diagnostic.report !== null && <pre className="tagger-diagnostic">{JSON.stringify(diagnostic.report, null, 2)}</pre>}
      </section>
      {error && <p className="error-text">{error}</p>}
      <button type="button" className="primary" disabled={saving} onClick={() => void save()}>
        Save Auto Tagger settings
      </button>
    </div>
  )
}
