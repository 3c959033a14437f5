// The Chromecast & DLNA tab: only the add-on's state; devices are chosen in the media viewer.
import { useEffect, useState } from 'react'
import { getAddon } from '../../api/routes'
import { settingsObject } from './addonForms'

export const CAST_NOTE =
  'Cast devices are discovered and selected from the media viewer. Install and start this add-on from Addons before casting.'

export default function CastSettings() {
  const [status, setStatus] = useState<string | null | undefined>(undefined)
  useEffect(() => {
    let alive = true
    getAddon('cast')
      .then((answer) => {
        const record = settingsObject(answer)
        const value = typeof record.status === 'string' && record.status ? record.status : null
        if (alive) setStatus(value)
      })
      .catch(() => {
        if (alive) setStatus(null)
      })
    return () => {
      alive = false
    }
  }, [])
  const text = status === undefined ? 'Checking...' : status === null ? 'Unavailable' : status === 'running' ? 'Available' : status
  return (
    <div className="settings-card cast-settings">
      <h3>Chromecast & DLNA</h3>
      <span className={`badge${status === 'running' ? ' success' : ''}`} data-testid="cast-status">
        {text}
      </span>
      <p>{CAST_NOTE}</p>
    </div>
  )
}
