// The General tab's small view of the queue: overall progress and the pause control while work remains.
// It polls only while the queue has work; once the queue is empty it stays quiet until the settings
// page is opened again.
import { useCallback, useEffect, useRef, useState } from 'react'
import { getQueuePaused, getQueueStatus, pauseQueue, resumeQueue } from '../../api/routes'
import { PauseButton } from '../../components/PauseButton'
import { queueHasWork, statusCount, type QueueSummary } from './tasksModel'

export const PROGRESS_REFRESH_MS = 2_000

export default function TaggingProgressBox() {
  const [summary, setSummary] = useState<QueueSummary | null>(null)
  const [paused, setPaused] = useState(false)
  // Cleared for good by the first summary without work.
  const [polling, setPolling] = useState(true)
  const done = useRef(false)
  const alive = useRef(true)

  const poll = useCallback(async () => {
    try {
      const next: QueueSummary = await getQueueStatus()
      if (!alive.current) return
      setSummary(next)
      if (!queueHasWork(next)) {
        // Set at once: a tick due before the next render must not ask again.
        done.current = true
        setPolling(false)
      }
    } catch (error) {
      console.error('Failed to load queue stats:', error)
    }
    try {
      const answer = await getQueuePaused()
      if (alive.current) setPaused(!!answer?.paused)
    } catch (error) {
      console.error('Failed to load pause status:', error)
    }
  }, [])

  useEffect(() => {
    alive.current = true
    void poll()
    return () => {
      alive.current = false
    }
  }, [poll])

  useEffect(() => {
    if (!polling) return
    const timer = setInterval(() => {
      if (!done.current) void poll()
    }, PROGRESS_REFRESH_MS)
    return () => clearInterval(timer)
  }, [polling, poll])
  if (!queueHasWork(summary)) return null

  const pending = statusCount(summary, 'pending')
  const processing = statusCount(summary, 'processing')
  const completed = statusCount(summary, 'completed')
  const percent = Math.round((completed / (completed + pending + processing)) * 100)

  const toggle = async () => {
    if (paused) await resumeQueue()
    else await pauseQueue()
    if (alive.current) setPaused(!paused)
  }

  return (
    <section className="settings-section tagging-progress">
      <h3>Tagging Progress</h3>
      <div className="tagging-progress-bar" role="progressbar" aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100}>
        <div className="tagging-progress-fill" style={{ width: `${percent}%` }} />
      </div>
      <p className="tagging-progress-text">
        {paused ? 'Paused' : processing > 0 ? 'Processing...' : ''}
        {paused || processing > 0 ? ' ' : ''}
        {pending.toLocaleString()} remaining
      </p>
      <PauseButton
        paused={paused}
        title={paused ? 'Resume processing' : 'Pause processing'}
        onClick={() => void toggle()}
      />
    </section>
  )
}
