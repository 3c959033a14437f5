// The SVP tab: the frame-interpolation settings the server reads at every play, with the preset
// names from the server and the add-on's state.
import { useState } from 'react'
import { getSVPConfig, updateSVPConfig } from '../../api/routes'
import { errorText, statusOf, useLoadedSettings, useSettingsForm, withDefaults, type Settings } from './addonForms'

export const SVP_DEFAULTS = {
  enabled: false,
  target_fps: 60,
  preset: 'balanced',
  use_nvof: true,
  shader: 23,
  artifact_masking: 100,
  frame_interpolation: 2,
  custom_super: '',
  custom_analyse: '',
  custom_smooth: '',
}
type SvpForm = typeof SVP_DEFAULTS
const CUSTOM_KEYS = ['custom_super', 'custom_analyse', 'custom_smooth'] as const
export const SVP_SHADERS = [1, 2, 11, 13, 21, 23]

// Component facts a status answer may carry; only those it carries are shown.
const COMPONENTS: Array<[string, string]> = [
  ['vapoursynth_available', 'VapourSynth'],
  ['svp_plugins_available', 'SVP plugins'],
  ['vspipe_available', 'vspipe'],
  ['source_filter_available', 'Source filter'],
  ['bestsource_available', 'BestSource'],
  ['ffms2_available', 'FFMS2'],
  ['lsmas_available', 'L-SMASH'],
  ['nvenc_available', 'NVENC'],
  ['nvof_ready', 'NVIDIA Optical Flow'],
]

interface Preset {
  key: string
  name: string
  description: string
}
interface Loaded {
  form: SvpForm
  status: Settings
  presets: Preset[]
}

function presetsOf(value: unknown): Preset[] {
  if (typeof value !== 'object' || value === null) return []
  return Object.entries(value as Record<string, { name?: unknown; description?: unknown }>).map(([key, p]) => ({
    key,
    name: typeof p?.name === 'string' ? p.name : key,
    description: typeof p?.description === 'string' ? p.description : '',
  }))
}

function shapeLoaded(answer: Settings): Loaded {
  return { form: withDefaults(answer, SVP_DEFAULTS), status: statusOf(answer), presets: presetsOf(answer.presets) }
}

export default function SvpSettings() {
  const { loaded, error, setError, reload } = useLoadedSettings(getSVPConfig, shapeLoaded, 'SVP settings')
  if (!loaded) return <div className="settings-card">{error ? <p className="error-text">{error}</p> : <p>Loading SVP settings...</p>}</div>
  return <SvpFormView loaded={loaded} error={error} onSaved={reload} onError={setError} />
}

function SvpFormView({ loaded, error, onSaved, onError }: { loaded: Loaded; error: string | null; onSaved(): Promise<void>; onError(e: string): void }) {
  const form = useSettingsForm(loaded.form)
  const v = form.values
  const [saving, setSaving] = useState(false)
  const save = async () => {
    setSaving(true)
    try {
      const body: Settings = { ...v }
      for (const key of CUSTOM_KEYS) body[key] = v[key].trim() === '' ? null : v[key]
      await updateSVPConfig(body)
      await onSaved()
    } catch (e) {
      onError(`Failed to save SVP settings: ${errorText(e)}`)
    } finally {
      setSaving(false)
    }
  }
  const flag = (label: string, value: unknown) => (
    <span className={`badge${value === true ? ' success' : ''}`}>{`${label}: ${value === true ? 'Yes' : 'No'}`}</span>
  )
  const number = (label: string, key: 'target_fps' | 'artifact_masking' | 'frame_interpolation', min: number, max: number) => (
    <label>
      {label}
      <input type="number" min={min} max={max} value={v[key]} onChange={(e) => form.set(key, Number(e.target.value))} />
    </label>
  )
  const preset = loaded.presets.find((p) => p.key === v.preset)
  const components = COMPONENTS.filter(([key]) => key in loaded.status)
  return (
    <div className="settings-card svp-settings">
      <h3>SVP</h3>
      <div className="badge-row">
        {flag('Installed', loaded.status.installed)}
        {flag('Running', loaded.status.running)}
        {flag('Ready', loaded.status.ready)}
        {components.map(([key, label]) => (
          <span key={key}>{flag(label, loaded.status[key])}</span>
        ))}
      </div>
      <label className="checkbox-row">
        <input type="checkbox" checked={v.enabled === true} onChange={(e) => form.set('enabled', e.target.checked)} />
        Enable interpolated playback
      </label>
      <label>
        Preset
        <select value={v.preset} onChange={(e) => form.set('preset', e.target.value)}>
          {loaded.presets.map((p) => (
            <option key={p.key} value={p.key}>
              {p.name}
            </option>
          ))}
        </select>
      </label>
      {preset && <p className="hint-text">{preset.description}</p>}
      {number('Target frame rate', 'target_fps', 15, 144)}
      <label className="checkbox-row">
        <input type="checkbox" checked={v.use_nvof === true} onChange={(e) => form.set('use_nvof', e.target.checked)} />
        Use NVIDIA Optical Flow
      </label>
      <label>
        Shader
        <select value={String(v.shader)} onChange={(e) => form.set('shader', Number(e.target.value))}>
          {SVP_SHADERS.map((s) => (
            <option key={s} value={s}>
              {s}
            </option>
          ))}
        </select>
      </label>
      {number('Artifact masking', 'artifact_masking', 0, 200)}
      {number('Frame interpolation', 'frame_interpolation', 1, 10)}
      {CUSTOM_KEYS.map((key) => (
        <label key={key}>
          {key === 'custom_super' ? 'Custom Super parameters' : key === 'custom_analyse' ? 'Custom Analyse parameters' : 'Custom Smooth parameters'}
          <input type="text" value={v[key]} onChange={(e) => form.set(key, e.target.value)} />
        </label>
      ))}
      {error && <p className="error-text">{error}</p>}
      <div className="button-row">
        <button type="button" disabled={!form.changed || saving} onClick={form.reset}>
          Reset
        </button>
        <button type="button" className="primary" disabled={!form.changed || saving} onClick={() => void save()}>
          Save Changes
        </button>
      </div>
    </div>
  )
}
