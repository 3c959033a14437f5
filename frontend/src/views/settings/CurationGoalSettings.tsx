// The Curation Game's goal: an optional daily or weekly number of decisions, kept on this device.
import { useEffect, useState } from 'react'
import { readCurationGoal, writeCurationGoal } from '../../lib/storage'
import { shownProgress } from '../gallery/useCurationGame'

export const SAVED_NOTICE_MS = 1500

export default function CurationGoalSettings() {
  const [initial] = useState(readCurationGoal)
  const [enabled, setEnabled] = useState(initial.enabled)
  const [cadence, setCadence] = useState(initial.cadence)
  const [target, setTarget] = useState(String(initial.target))
  const [saved, setSaved] = useState(false)
  const [stored, setStored] = useState(initial)
  useEffect(() => {
    if (!saved) return
    const t = setTimeout(() => setSaved(false), SAVED_NOTICE_MS)
    return () => clearTimeout(t)
  }, [saved])

  const save = () => {
    const entered = target.trim() === '' ? Number.NaN : Number(target)
    const goal = writeCurationGoal({ enabled, cadence, target: entered })
    setStored(goal)
    setTarget(String(goal.target))
    window.dispatchEvent(new Event('tessara-curation-goal-changed'))
    setSaved(true)
  }

  return (
    <div className="settings-card">
      <h3>Curation Game</h3>
      <p>Set an optional target for the number of items you want to review.</p>
      <label className="checkbox-row">
        <input type="checkbox" checked={enabled} onChange={(e) => setEnabled(e.target.checked)} />
        Track a curation goal
      </label>
      <label>
        Period
        <select value={cadence} disabled={!enabled} onChange={(e) => setCadence(e.target.value === 'weekly' ? 'weekly' : 'daily')}>
          <option value="daily">Daily</option>
          <option value="weekly">Weekly</option>
        </select>
      </label>
      <label>
        Target items
        <input type="number" min={1} value={target} disabled={!enabled} onChange={(e) => setTarget(e.target.value)} />
      </label>
      {enabled && <p>{`Current progress: ${shownProgress(stored, new Date())} / ${stored.target}`}</p>}
      <button className="primary" onClick={save}>
        {saved ? 'Saved' : 'Save'}
      </button>
    </div>
  )
}
