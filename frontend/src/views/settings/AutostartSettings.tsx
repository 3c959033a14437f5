// The General tab's "Start on system login" switch, on the desktop shell's autostart entry. Only the
// desktop window offers it: a browser or the phone app has no session to start with.
import { useEffect, useState } from 'react'
import { isMobileApp, isShellApp } from '../../lib/runtime'
import { errorMessage } from '../../shell/startup'

const loadAutostart = () => import('../../desktop/shell/autostart')

export default function AutostartSettings() {
  const [offered] = useState(() => isShellApp() && !isMobileApp())
  const [enabled, setEnabled] = useState<boolean | null>(null)
  const [busy, setBusy] = useState(false)
  const [error, setError] = useState<string | null>(null)

  useEffect(() => {
    if (!offered) return
    let current = true
    loadAutostart()
      .then((m) => m.isEnabled())
      .then((on) => current && setEnabled(on))
      .catch((e: unknown) => {
        console.error('[Settings] Could not read the autostart state:', e)
        if (current) setError(errorMessage(e))
      })
    return () => {
      current = false
    }
  }, [offered])

  if (!offered) return null

  const toggle = async (on: boolean) => {
    setBusy(true)
    setError(null)
    try {
      const m = await loadAutostart()
      if (on) await m.enable()
      else await m.disable()
      setEnabled(await m.isEnabled())
    } catch (e) {
      console.error('[Settings] Could not change the autostart entry:', e)
      setError(errorMessage(e))
    } finally {
      setBusy(false)
    }
  }

  return (
    <div className="settings-card autostart-settings">
      <h3>Startup</h3>
      <label className="checkbox-row">
        <input
          type="checkbox"
          checked={enabled === true}
          disabled={enabled === null || busy}
          onChange={(e) => void toggle(e.target.checked)}
        />
        Start on system login
      </label>
      {error && <p className="error-text">{error}</p>}
    </div>
  )
}
