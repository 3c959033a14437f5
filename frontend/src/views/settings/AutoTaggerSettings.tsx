// The Auto Tagger tab: the tagger's settings and its models, loaded together, saved as one object.
import { useCallback, useEffect, useRef, useState } from 'react'
import { getAutoTaggerConfig, getModels, updateAutoTaggerConfig } from '../../api/routes'
import TaggerModelSection, { taggerModels, type TaggerModel } from './TaggerModelSection'
import { failureReason } from './wd14SidecarModel'

type Settings = Record<string, unknown>

export default function AutoTaggerSettings() {
  const [settings, setSettings] = useState<Settings | null>(null)
  const [models, setModels] = useState<TaggerModel[]>([])
  const [error, setError] = useState<string | null>(null)
  const [saving, setSaving] = useState(false)
  const alive = useRef(true)
  useEffect(
    () => () => {
      alive.current = false
    },
    [],
  )

  const load = useCallback(async () => {
    try {
      const [config, list] = await Promise.all([getAutoTaggerConfig(), getModels()])
      if (!alive.current) return
      setSettings(typeof config === 'object' && config !== null && !Array.isArray(config) ? (config as Settings) : {})
      setModels(taggerModels(list))
      setError(null)
    } catch (e) {
      if (alive.current) setError(`Failed to load Auto Tagger settings: ${failureReason(e)}`)
    }
  }, [])

  useEffect(() => {
    alive.current = true
    void load()
  }, [load])

  const save = async () => {
    if (!settings) return
    setSaving(true)
    try {
      await updateAutoTaggerConfig(settings)
      await load()
    } catch (e) {
      if (alive.current) setError(`Failed to save Auto Tagger settings: ${failureReason(e)}`)
    } finally {
      if (alive.current) setSaving(false)
    }
  }

  if (!settings) return <div className="settings-card">{error ? <p className="error-text">{error}</p> : <p>Loading Auto Tagger settings...</p>}</div>

  return (
    <div className="settings-card auto-tagger-settings">
      <h3>Auto Tagger</h3>
      <TaggerModelSection
        models={models}
        onModels={setModels}
        chosen={settings.model}
        onChoose={(model) => setSettings((s) => ({ ...(s ?? {}), model }))}
      />
      {error && <p className="error-text">{error}</p>}
      <button type="button" className="primary" disabled={saving} onClick={() => void save()}>
        Save Auto Tagger settings
      </button>
    </div>
  )
}
