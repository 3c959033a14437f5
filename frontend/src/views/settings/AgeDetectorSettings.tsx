// The Age Detector tab: whether the add-on is installed, and a run over the images already in the library.
import { useEffect, useRef, useState } from 'react'
import { detectAgesRetrospective, getAgeDetectionStatus } from '../../api/routes'
import { errorText, settingsObject } from './addonForms'

export default function AgeDetectorSettings() {
  const [installed, setInstalled] = useState<boolean | null>(null)
  const [running, setRunning] = useState(false)
  const [message, setMessage] = useState<string | null>(null)
  const [error, setError] = useState<string | null>(null)
  const alive = useRef(true)
  useEffect(() => {
    alive.current = true
    getAgeDetectionStatus()
      .then((answer) => {
        if (alive.current) setInstalled(settingsObject(answer).installed === true)
      })
      .catch((e) => {
        if (!alive.current) return
        setInstalled(false)
        setError(`Age detection status unavailable: ${errorText(e)}`)
      })
    return () => {
      alive.current = false
    }
  }, [])

  const run = async () => {
    setRunning(true)
    setMessage(null)
    setError(null)
    try {
      const answer = settingsObject(await detectAgesRetrospective())
      if (!alive.current) return
      const queued = typeof answer.queued === 'number' ? answer.queued : 0
      setMessage(typeof answer.message === 'string' ? answer.message : `Queued ${queued} images for age detection`)
    } catch (e) {
      if (alive.current) setError(`Failed to start age detection: ${errorText(e)}`)
    } finally {
      if (alive.current) setRunning(false)
    }
  }

  return (
    <div className="settings-card age-detector-settings">
      <h3>Age Detector</h3>
      <span className={`badge${installed ? ' success' : ''}`}>{installed === null ? 'Checking...' : installed ? 'Installed' : 'Not installed'}</span>
      <button type="button" className="primary" disabled={running || installed !== true} onClick={() => void run()}>
        Run on existing images
      </button>
      {message && <p>{message}</p>}
      {error && <p className="error-text">{error}</p>}
    </div>
  )
}
