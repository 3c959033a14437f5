// The Tasks tab: the persistent task queue, grouped by type and directory, with live progress from the
// library event stream and the controls that steer the workers.
import '../../styles/settings.css'
import { Fragment, useCallback, useEffect, useMemo, useRef, useState } from 'react'
import { subscribeToLibraryEvents } from '../../api/client'
import { PauseButton } from '../../components/PauseButton'
import {
  cancelTask,
  clearCompletedTasks,
  getQueuePaused,
  getQueueStatus,
  getQueueTasks,
  pauseQueue,
  resetQueue,
  resumeQueue,
  retryFailedTasks,
} from '../../api/routes'
import {
  buildRows,
  directoryName,
  formatAge,
  formatDuration,
  groupDuration,
  formatUtc,
  isScheduledRetry,
  MAX_ATTEMPTS,
  progressKey,
  progressPercent,
  queueHasWork,
  statusCount,
  STATUS_OPTIONS,
  targetText,
  TASK_TYPE_LABELS,
  taskProgressKey,
  taskTypeLabel,
  type QueueSummary,
  type QueueTask,
  type TaskGroup,
  type TaskProgress,
} from './tasksModel'

export const TASK_REFRESH_MS = 5_000
export const RESET_CONFIRMATION = "Delete ALL tasks? The tag guardian will re-queue what's needed."

interface TaskListAnswer {
  tasks?: QueueTask[]
  total?: number
}

function ProgressDisplay({ progress }: { progress: TaskProgress }) {
  const percent = progressPercent(progress)
  return (
    <span className="task-progress">
      <span className="spinner" aria-hidden="true" />
      <span className="task-progress-text">
        {progress.processed}/{progress.total}
      </span>
      <span className="task-progress-bar" role="progressbar" aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100}>
        <span className="task-progress-fill" style={{ width: `${percent}%` }} />
      </span>
    </span>
  )
}

function groupBadgeText(group: TaskGroup): string {
  let text = ''
  if (group.processing > 0) text += `${group.processing} active`
  if (group.processing > 0 && group.pending > 0) text += ', '
  if (group.pending > 0) text += `${group.pending} queued`
  if (group.completed > 0 && group.processing === 0 && group.pending === 0) text += `${group.completed} done`
  return text
}

export default function TasksView() {
  const [tasks, setTasks] = useState<QueueTask[]>([])
  const [total, setTotal] = useState(0)
  const [summary, setSummary] = useState<QueueSummary | null>(null)
  const [paused, setPaused] = useState(false)
  const [statusFilter, setStatusFilter] = useState('')
  const [typeFilter, setTypeFilter] = useState('')
  const [loading, setLoading] = useState(true)
  const [cancelling, setCancelling] = useState<Record<number, boolean>>({})
  const [openDetails, setOpenDetails] = useState<Set<number>>(new Set())
  const [progress, setProgress] = useState<Record<string, TaskProgress>>({})
  const [now, setNow] = useState(() => Date.now())
  const alive = useRef(true)

  useEffect(() => {
    alive.current = true
    return () => {
      alive.current = false
    }
  }, [])

  const loadTasks = useCallback(async () => {
    try {
      const answer: TaskListAnswer = await getQueueTasks({
        status: statusFilter || undefined,
        task_type: typeFilter || undefined,
        limit: 200,
        offset: 0,
      })
      if (!alive.current) return
      setTasks(answer.tasks ?? [])
      setTotal(answer.total ?? 0)
      setNow(Date.now())
    } catch (error) {
      console.error('Failed to load tasks:', error)
    }
  }, [statusFilter, typeFilter])

  const loadSummary = useCallback(async () => {
    try {
      const answer: QueueSummary = await getQueueStatus()
      if (alive.current) setSummary(answer)
    } catch (error) {
      console.error('Failed to load queue stats:', error)
    }
  }, [])

  const loadPaused = useCallback(async () => {
    try {
      const answer = await getQueuePaused()
      if (alive.current) setPaused(!!answer?.paused)
    } catch (error) {
      console.error('Failed to load pause status:', error)
    }
  }, [])

  const reload = useCallback(async () => {
    await loadTasks()
    await loadSummary()
  }, [loadTasks, loadSummary])

  // Opening and every filter change: all three calls at once, and a fresh event stream.
  useEffect(() => {
    setLoading(true)
    void Promise.allSettled([loadTasks(), loadSummary(), loadPaused()]).then(() => {
      if (alive.current) setLoading(false)
    })
    const stop = subscribeToLibraryEvents((envelope) => {
      if (!alive.current || typeof envelope !== 'object' || envelope === null) return
      const { type, data } = envelope as { type?: string; data?: Record<string, unknown> }
      if (type === 'task_started' || type === 'task_updated' || type === 'task_completed') {
        if (type !== 'task_started' && data && data.status !== 'pending') {
          const key = progressKey(data.library_id, String(data.task_type), data.directory_id)
          setProgress((current) => {
            if (!(key in current)) return current
            const next = { ...current }
            delete next[key]
            return next
          })
        }
        void loadTasks()
        void loadSummary()
      } else if (type === 'task_progress' && data) {
        const key = progressKey(data.library_id, String(data.task_type), data.directory_id)
        setProgress((current) => ({ ...current, [key]: { processed: Number(data.processed), total: Number(data.total) } }))
      }
    })
    return stop
  }, [loadTasks, loadSummary, loadPaused])

  const hasWork = queueHasWork(summary)
  useEffect(() => {
    if (!hasWork) return
    const timer = setInterval(() => void reload(), TASK_REFRESH_MS)
    return () => clearInterval(timer)
  }, [hasWork, reload])

  const rows = useMemo(() => buildRows(tasks), [tasks])

  const togglePause = async () => {
    if (paused) await resumeQueue()
    else await pauseQueue()
    if (alive.current) setPaused(!paused)
  }

  const cancelOne = async (id: number) => {
    setCancelling((c) => ({ ...c, [id]: true }))
    try {
      await cancelTask(id)
      await reload()
    } catch (error) {
      console.error('Failed to cancel task:', error)
    } finally {
      if (alive.current) setCancelling((c) => ({ ...c, [id]: false }))
    }
  }

  const cancelGroup = async (group: TaskGroup) => {
    try {
      await Promise.all(group.activeIds.map((id) => cancelTask(id)))
      await reload()
    } catch (error) {
      console.error('Failed to cancel tasks:', error)
    }
  }

  const clearCompleted = async () => {
    try {
      await clearCompletedTasks(0)
      await reload()
    } catch (error) {
      console.error('Failed to clear completed:', error)
    }
  }

  const retryFailed = async () => {
    try {
      await retryFailedTasks()
      await reload()
    } catch (error) {
      console.error('Failed to retry:', error)
    }
  }

  const reset = async () => {
    if (!window.confirm(RESET_CONFIRMATION)) return
    await resetQueue()
    await reload()
  }

  const toggleDetails = (id: number) =>
    setOpenDetails((open) => {
      const next = new Set(open)
      if (next.has(id)) next.delete(id)
      else next.add(id)
      return next
    })

  const failed = statusCount(summary, 'failed')
  const cancelled = statusCount(summary, 'cancelled')

  const statusCell = (key: string, badge: React.ReactNode, allowProgress: boolean) => {
    const entry = progress[key]
    return allowProgress && entry && entry.total > 0 ? <ProgressDisplay progress={entry} /> : badge
  }

  const singleRow = (task: QueueTask) => {
    const retry = isScheduledRetry(task)
    const hasDetails = !!task.error_message || retry || task.status === 'failed'
    const open = openDetails.has(task.id)
    const detailsLabel = open ? 'Hide details' : 'Details'
    const timed = task.status === 'processing' || task.status === 'completed' || task.status === 'failed'
    const badge = (
      <span className={`status-badge status-${task.status}`}>
        {task.status === 'processing' && <span className="spinner" aria-hidden="true" />}
        {retry ? 'Retry scheduled' : task.status}
      </span>
    )
    const details: Array<[string, string]> = [['Target', targetText(task.payload)]]
    details.push(['Attempts', `${task.attempts ?? 0} of ${MAX_ATTEMPTS}`])
    if (task.created_at) details.push(['Created', formatUtc(task.created_at)])
    if (task.started_at) details.push(['Started', formatUtc(task.started_at)])
    if (task.completed_at) details.push(['Completed', formatUtc(task.completed_at)])
    if (task.next_attempt_at) details.push(['Next retry', formatUtc(task.next_attempt_at)])
    return (
      <Fragment key={`task-${task.id}`}>
        <tr className={`task-row ${task.status}`} data-task-id={task.id}>
          <td title={task.task_type}>{taskTypeLabel(task.task_type)}</td>
          <td title={task.payload?.directory_path ?? undefined}>{directoryName(task.payload) ?? '-'}</td>
          <td>{statusCell(taskProgressKey(task), badge, task.status === 'processing')}</td>
          <td>{timed ? formatDuration(task.started_at, task.completed_at, now) : formatAge(task.created_at, now)}</td>
          <td className="task-actions">
            {hasDetails && (
              <button
                className="task-details-btn"
                aria-label={`${detailsLabel} for ${task.task_type || 'task'} ${task.id}`}
                aria-expanded={open}
                aria-controls={`task-details-${task.id}`}
                onClick={() => toggleDetails(task.id)}
              >
                {detailsLabel}
              </button>
            )}
            {(task.status === 'pending' || task.status === 'processing') && (
              <button className="task-cancel-btn" title="Cancel task" disabled={!!cancelling[task.id]} onClick={() => void cancelOne(task.id)}>
                ✕
              </button>
            )}
          </td>
        </tr>
        {open && (
          <tr className="task-details-row">
            <td colSpan={5} id={`task-details-${task.id}`}>
              <dl className="task-details">
                {details.map(([term, value]) => (
                  <Fragment key={term}>
                    <dt>{term}</dt>
                    <dd>{value}</dd>
                  </Fragment>
                ))}
              </dl>
              {task.error_message && (
                <>
                  <strong>Latest error</strong>
                  <pre>{task.error_message}</pre>
                </>
              )}
            </td>
          </tr>
        )}
      </Fragment>
    )
  }

  const groupRow = (group: TaskGroup) => {
    const rowClass = group.processing > 0 ? 'processing' : group.pending > 0 ? '' : 'completed'
    const badge = (
      <>
        <span className={`status-badge ${group.processing > 0 ? 'status-processing' : 'status-pending'}`}>
          {group.processing > 0 && <span className="spinner" aria-hidden="true" />}
          {groupBadgeText(group)}
        </span>
        <span className="task-group-total">{group.count} total</span>
      </>
    )
    const entry = progress[group.key]
    return (
      <tr key={`group-${group.key}`} className={`task-row task-group ${rowClass}`.trim()} data-group-key={group.key}>
        <td title={group.taskType}>{taskTypeLabel(group.taskType)}</td>
        <td>{group.directoryName ?? '-'}</td>
        <td>{entry && entry.total > 0 ? <ProgressDisplay progress={entry} /> : badge}</td>
        <td>{groupDuration(group, now)}</td>
        <td className="task-actions">
          {(group.pending > 0 || group.processing > 0) && (
            <button className="task-cancel-btn" title={`Cancel all ${group.count} tasks`} onClick={() => void cancelGroup(group)}>
              ✕
            </button>
          )}
        </td>
      </tr>
    )
  }

  return (
    <div className="tasks-view">
      <h2>Task Queue</h2>
      <div className="tasks-stats">
        {(['pending', 'processing', 'completed'] as const).map((s) => (
          <span key={s} className={`tasks-stat stat-${s}`}>
            <span className={`dot status-${s}`} /> {statusCount(summary, s)} {s}
          </span>
        ))}
        {failed > 0 && (
          <span className="tasks-stat stat-failed">
            <span className="dot status-failed" /> {failed} failed
          </span>
        )}
        {cancelled > 0 && (
          <span className="tasks-stat stat-cancelled">
            <span className="dot status-cancelled" /> {cancelled} cancelled
          </span>
        )}
      </div>
      <div className="tasks-actions">
        <PauseButton paused={paused} onClick={() => void togglePause()} />
        <button onClick={() => void clearCompleted()}>Clear Completed</button>
        {failed > 0 && <button onClick={() => void retryFailed()}>Retry Failed</button>}
        <button className="danger" onClick={() => void reset()}>
          Reset Queue
        </button>
      </div>
      <div className="tasks-filters">
        <select aria-label="Status filter" value={statusFilter} onChange={(e) => setStatusFilter(e.target.value)}>
          <option value="">All Statuses</option>
          {STATUS_OPTIONS.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
        <select aria-label="Type filter" value={typeFilter} onChange={(e) => setTypeFilter(e.target.value)}>
          <option value="">All Types</option>
          {TASK_TYPE_LABELS.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
      </div>
      {loading ? (
        <p className="tasks-loading">Loading tasks...</p>
      ) : rows.length === 0 ? (
        <p className="tasks-empty">No tasks found</p>
      ) : (
        <table className="tasks-table">
          <thead>
            <tr>
              <th>Type</th>
              <th>Directory</th>
              <th>Status</th>
              <th>Time</th>
              <th>Actions</th>
            </tr>
          </thead>
          <tbody>{rows.map((row) => (row.kind === 'group' ? groupRow(row) : singleRow(row.task)))}</tbody>
        </table>
      )}
      {total > tasks.length && (
        <p className="tasks-footer">
          Showing {rows.length} groups from {total} tasks
        </p>
      )}
    </div>
  )
}
