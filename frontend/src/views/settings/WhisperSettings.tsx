// The Whisper Subtitles tab: how subtitles are generated and how they look in the viewer.
import { useState } from 'react'
import { getWhisperConfig, updateWhisperConfig } from '../../api/routes'
import {
  MODEL_SIZES,
  SUBTITLE_DEFAULTS,
  SUBTITLE_FONTS,
  SUBTITLE_LANGUAGES,
  SUBTITLE_STYLES,
  SUBTITLE_TASKS,
  hasBackground,
  subtitleDeclarations,
  type SubtitleSettings,
} from '../../lib/subtitleSettings'
import { errorText, statusOf, useLoadedSettings, useSettingsForm, withDefaults, type Settings } from './addonForms'

export const NOT_INSTALLED_HINT =
  'The CC button is always available in the video player. Clicking it will automatically install faster-whisper if needed. Press C or click the CC button during video playback to generate subtitles.'

interface Loaded {
  form: SubtitleSettings
  status: Settings
}

function shapeLoaded(answer: Settings): Loaded {
  return { form: withDefaults(answer, SUBTITLE_DEFAULTS), status: statusOf(answer) }
}

export default function WhisperSettings() {
  const { loaded, error, setError, reload } = useLoadedSettings(getWhisperConfig, shapeLoaded, 'Subtitle settings')
  if (!loaded) return <div className="settings-card">{error ? <p className="error-text">{error}</p> : <p>Loading subtitle settings...</p>}</div>
  return <WhisperForm loaded={loaded} error={error} onSaved={reload} onError={setError} />
}

function WhisperForm({ loaded, error, onSaved, onError }: { loaded: Loaded; error: string | null; onSaved(): Promise<void>; onError(e: string): void }) {
  const form = useSettingsForm(loaded.form)
  const v = form.values
  const [saving, setSaving] = useState(false)
  const installed = loaded.status.faster_whisper_installed === true
  const cuda = loaded.status.cuda_available === true

  const save = async () => {
    setSaving(true)
    try {
      await updateWhisperConfig({ ...v })
      await onSaved()
    } catch (e) {
      onError(`Failed to save subtitle settings: ${errorText(e)}`)
    } finally {
      setSaving(false)
    }
  }

  const select = (label: string, key: keyof SubtitleSettings, options: Array<{ value: string; label: string }>) => (
    <label>
      {label}
      <select value={String(v[key])} onChange={(e) => form.set(key, e.target.value as never)}>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </label>
  )
  const slider = (label: string, key: keyof SubtitleSettings, min: number, max: number, step: number, unit = '') => (
    <label>
      {`${label}: ${v[key]}${unit}`}
      <input type="range" aria-label={label} min={min} max={max} step={step} value={Number(v[key])} onChange={(e) => form.set(key, Number(e.target.value) as never)} />
    </label>
  )
  const check = (label: string, key: keyof SubtitleSettings) => (
    <label className="checkbox-row">
      <input type="checkbox" checked={v[key] === true} onChange={(e) => form.set(key, e.target.checked as never)} />
      {label}
    </label>
  )
  const plain = (values: string[]) => values.map((x) => ({ value: x, label: x }))

  return (
    <div className="settings-card whisper-settings">
      <h3>Whisper Subtitles</h3>
      <div className="badge-row">
        <span className={`badge${installed ? ' success' : ''}`}>{`faster-whisper: ${installed ? 'Installed' : 'Not installed'}`}</span>
        <span className={`badge${cuda ? ' success' : ''}`}>{`CUDA: ${cuda ? 'Available' : 'CPU only'}`}</span>
      </div>
      {!installed && <p className="hint-text">{NOT_INSTALLED_HINT}</p>}
      {check('Auto-Generate', 'auto_generate')}
      {select('Model size', 'model_size', plain(MODEL_SIZES))}
      {select('Source language', 'language', SUBTITLE_LANGUAGES)}
      {select('Task', 'task', SUBTITLE_TASKS)}
      {select('Subtitle style', 'subtitle_style', plain(SUBTITLE_STYLES))}
      {select('Font', 'subtitle_font', plain(SUBTITLE_FONTS))}
      {slider('Font size', 'subtitle_font_size', 0.6, 3.0, 0.1, 'rem')}
      <label>
        Text colour
        <input type="color" aria-label="Text colour" value={v.subtitle_color} onChange={(e) => form.set('subtitle_color', e.target.value)} />
      </label>
      <label>
        Outline colour
        <input type="color" aria-label="Outline colour" value={v.subtitle_outline_color} onChange={(e) => form.set('subtitle_outline_color', e.target.value)} />
      </label>
      {hasBackground(v.subtitle_style) && slider('Background opacity', 'subtitle_bg_opacity', 0.1, 1.0, 0.05)}
      <div className="subtitle-preview" data-testid="subtitle-preview">
        <span style={cssOf(subtitleDeclarations(v))}>Sample subtitle text</span>
      </div>
      {check('Cache Subtitles', 'cache_subtitles')}
      <details>
        <summary>Advanced Settings</summary>
        {slider('Chunk duration', 'chunk_duration', 10, 120, 5, ' s')}
        {slider('Beam size', 'beam_size', 1, 20, 1)}
        {select('Device', 'device', plain(['auto', 'cuda', 'cpu']))}
        {select('Compute type', 'compute_type', plain(['auto', 'float16', 'int8_float16', 'int8']))}
        {check('VAD filter', 'vad_filter')}
        {check('Suppress non-speech tokens', 'suppress_nst')}
      </details>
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

/** CSS declarations as React style properties. */
function cssOf(decls: Record<string, string>): Record<string, string> {
  const out: Record<string, string> = {}
  for (const [k, value] of Object.entries(decls)) out[k.replace(/-([a-z])/g, (_m, c: string) => c.toUpperCase())] = value
  return out
}
