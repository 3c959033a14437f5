// Settings, General tab: family mode, its PIN and whether it locks at start.
import axios from 'axios'
import { useEffect, useState } from 'react'
import '../../styles/settings.css'
import { configureFamilyMode, getFamilyModeStatus } from '../../api/routes'
import { toast } from '../../lib/toast'

export const MIN_PIN_LENGTH = 4

interface FamilyMode {
  enabled: boolean
  auto_lock_on_start: boolean
  has_pin: boolean
}

/** The shown state after an answer: the status route's members, or the stored section's. */
function merge(previous: FamilyMode | null, data: unknown): FamilyMode {
  const d = (typeof data === 'object' && data !== null ? data : {}) as Record<string, unknown>
  const base = previous ?? { enabled: false, auto_lock_on_start: true, has_pin: false }
  return {
    enabled: typeof d.enabled === 'boolean' ? d.enabled : base.enabled,
    auto_lock_on_start: typeof d.auto_lock_on_start === 'boolean' ? d.auto_lock_on_start : base.auto_lock_on_start,
    has_pin:
      typeof d.has_pin === 'boolean'
        ? d.has_pin
        : 'pin_hash' in d
          ? typeof d.pin_hash === 'string' && d.pin_hash.length > 0
          : base.has_pin,
  }
}

/** "Failed to save: " with the answer's detail, else the error's message. */
export function saveErrorText(error: unknown): string {
  const detail = axios.isAxiosError(error) ? (error.response?.data as { detail?: unknown } | undefined)?.detail : undefined
  if (typeof detail === 'string') return `Failed to save: ${detail}`
  return `Failed to save: ${error instanceof Error ? error.message : String(error)}`
}

export default function FamilyModeSection() {
  const [state, setState] = useState<FamilyMode | null>(null)
  const [busy, setBusy] = useState(false)
  const [pin, setPin] = useState('')

  useEffect(() => {
    let live = true
    getFamilyModeStatus()
      .then((data: unknown) => live && setState(merge(null, data)))
      .catch((error: unknown) => console.error('[Settings] Failed to load family mode:', error))
    return () => {
      live = false
    }
  }, [])

  if (!state) return null

  const save = async (patch: Record<string, unknown>) => {
    setBusy(true)
    try {
      const answer: unknown = await configureFamilyMode(patch)
      setState((current) => merge(current, answer))
      return true
    } catch (error) {
      toast.error(saveErrorText(error))
      return false
    } finally {
      setBusy(false)
    }
  }

  const submitPin = async () => {
    if (pin.length < MIN_PIN_LENGTH) {
      toast.warning('PIN must be at least 4 characters')
      return
    }
    if (await save({ pin })) setPin('')
  }

  return (
    <div className="settings-block family-mode-settings">
      <h3>Family Mode</h3>
      <p className="setting-description">Hide non-family-safe directories when locked. Auto-locks on app restart.</p>
      <label className="switch-row">
        <input
          type="checkbox"
          checked={state.enabled}
          disabled={busy}
          onChange={(e) => void save({ enabled: e.target.checked })}
        />
        Enable family mode
      </label>
      {state.enabled && (
        <>
          <label className="switch-row">
            <input
              type="checkbox"
              checked={state.auto_lock_on_start}
              disabled={busy}
              onChange={(e) => void save({ auto_lock_on_start: e.target.checked })}
            />
            Auto-lock on app start
          </label>
          <div className="setting-row pin-row">
            <label htmlFor="family-pin">{state.has_pin ? 'Change PIN' : 'Set PIN'}</label>
            <input
              id="family-pin"
              type="password"
              value={pin}
              placeholder={state.has_pin ? 'New PIN (min 4 chars)' : 'Set PIN (min 4 chars)'}
              disabled={busy}
              onChange={(e) => setPin(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') void submitPin()
              }}
            />
            <button disabled={busy || pin.length < MIN_PIN_LENGTH} onClick={() => void submitPin()}>
              {state.has_pin ? 'Update' : 'Set'}
            </button>
          </div>
        </>
      )}
    </div>
  )
}
