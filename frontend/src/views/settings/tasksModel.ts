// What the Tasks view shows, worked out from the server's task records: rows and groups, progress
// keys, directory names, and the time texts. Kept apart from the view so each rule is checked alone.

export interface TaskPayload {
  library_id?: string | null
  directory_id?: number | null
  directory_path?: string | null
  image_id?: number | null
  image_path?: string | null
  [key: string]: unknown
}

export interface QueueTask {
  id: number
  task_type: string
  status: string
  payload?: TaskPayload | null
  attempts?: number | null
  error_message?: string | null
  next_attempt_at?: string | null
  created_at?: string | null
  started_at?: string | null
  completed_at?: string | null
}

export interface QueueSummary {
  by_status?: Record<string, number>
}

export function statusCount(summary: QueueSummary | null, status: string): number {
  return summary?.by_status?.[status] ?? 0
}

/** True while the queue still has work: the refreshes run only then. */
export function queueHasWork(summary: QueueSummary | null): boolean {
  return statusCount(summary, 'pending') > 0 || statusCount(summary, 'processing') > 0
}

export interface TaskProgress {
  processed: number
  total: number
}

export const MAX_ATTEMPTS = 3

export const TASK_TYPE_LABELS: ReadonlyArray<readonly [string, string]> = [
  ['scan_directory', 'Scan Directory'],
  ['complete_directory_imports', 'Generate Thumbnails'],
  ['tag', 'Auto-Tag'],
  ['age_detect', 'Age Detection'],
  ['extract_metadata', 'Extract Metadata'],
  ['verify_files', 'Verify Files'],
  ['upload', 'Upload'],
]

export const STATUS_OPTIONS: ReadonlyArray<readonly [string, string]> = [
  ['pending', 'Pending'],
  ['processing', 'Processing'],
  ['completed', 'Completed'],
  ['failed', 'Failed'],
  ['cancelled', 'Cancelled'],
]

export function taskTypeLabel(type: string): string {
  return TASK_TYPE_LABELS.find(([t]) => t === type)?.[1] ?? type
}

/** The key under which progress events and tasks of one library, type and directory meet. */
export function progressKey(libraryId: unknown, taskType: string, directoryId: unknown): string {
  const lib = libraryId === undefined || libraryId === null ? 'primary' : String(libraryId)
  const dir = directoryId === undefined || directoryId === null ? 'none' : String(directoryId)
  return `${lib}::${taskType}::${dir}`
}

export function taskProgressKey(task: QueueTask): string {
  return progressKey(task.payload?.library_id, task.task_type, task.payload?.directory_id)
}

/** The last part of the directory path ("/" only), the whole path when that part is empty. */
export function directoryName(payload: TaskPayload | null | undefined): string | null {
  const path = payload?.directory_path
  if (typeof path === 'string') {
    const last = path.slice(path.lastIndexOf('/') + 1)
    return last === '' ? path : last
  }
  const id = payload?.directory_id
  if (id !== undefined && id !== null && id !== 0) return `Directory #${id}`
  return null
}

export function isScheduledRetry(task: QueueTask): boolean {
  return task.status === 'pending' && !!task.next_attempt_at
}

/** Tasks that need a look of their own are never folded into a group. */
function standsAlone(task: QueueTask): boolean {
  return task.status === 'failed' || task.status === 'cancelled' || !!task.error_message || !!task.next_attempt_at
}

export interface TaskGroup {
  kind: 'group'
  key: string
  taskType: string
  directoryName: string | null
  count: number
  processing: number
  pending: number
  completed: number
  earliestStart: string | null
  /** The latest `completed_at`; the group's time ends there once none of its tasks is left to run. */
  latestFinish: string | null
  ids: number[]
  /** The ids a cancel of the group sends: finished tasks cannot be cancelled. */
  activeIds: number[]
}

export interface SingleRow {
  kind: 'single'
  key: string
  task: QueueTask
}

export type TaskRow = TaskGroup | SingleRow

export function buildRows(tasks: QueueTask[]): TaskRow[] {
  const rows: TaskRow[] = []
  const groups = new Map<string, TaskGroup>()
  for (const task of tasks) {
    if (standsAlone(task)) {
      rows.push({ kind: 'single', key: taskProgressKey(task), task })
      continue
    }
    const key = taskProgressKey(task)
    let group = groups.get(key)
    if (!group) {
      group = {
        kind: 'group',
        key,
        taskType: task.task_type,
        directoryName: directoryName(task.payload),
        count: 0,
        processing: 0,
        pending: 0,
        completed: 0,
        earliestStart: null,
        latestFinish: null,
        ids: [],
        activeIds: [],
      }
      groups.set(key, group)
      rows.push(group)
    }
    group.count++
    if (task.status === 'processing') group.processing++
    else if (task.status === 'pending') group.pending++
    else if (task.status === 'completed') group.completed++
    if (task.started_at && (group.earliestStart === null || task.started_at < group.earliestStart)) {
      group.earliestStart = task.started_at
    }
    if (task.completed_at && (group.latestFinish === null || task.completed_at > group.latestFinish)) {
      group.latestFinish = task.completed_at
    }
    group.ids.push(task.id)
    if (task.status === 'pending' || task.status === 'processing') group.activeIds.push(task.id)
  }
  return rows
}

/** The server writes UTC without a zone; read it as UTC. NaN when it is not a time. */
function utcMillis(text: string): number {
  return new Date(text.endsWith('Z') ? text : `${text}Z`).getTime()
}

export function formatDuration(start: string | null | undefined, end: string | null | undefined, now: number): string {
  if (!start) return '-'
  const d = (end ? utcMillis(end) : now) - utcMillis(start)
  if (d < 1_000) return '<1s'
  // rounded before the split, so 59.6s reads "1m 0s" and 5m 59.6s "6m 0s", never "60s" or "5m 60s"
  const seconds = Math.round(d / 1_000)
  if (seconds < 60) return `${seconds}s`
  if (seconds < 3_600) return `${Math.floor(seconds / 60)}m ${seconds % 60}s`
  const minutes = Math.round(d / 60_000)
  return `${Math.floor(minutes / 60)}h ${minutes % 60}m`
}

/** A running group counts up to now; a finished one stands from its first start to its last finish. */
export function groupDuration(group: TaskGroup, now: number): string {
  if (!group.earliestStart) return '-'
  const finished = group.pending === 0 && group.processing === 0
  return formatDuration(group.earliestStart, finished ? group.latestFinish : null, now)
}

export function formatAge(time: string | null | undefined, now: number): string {
  if (!time) return '-'
  const d = now - utcMillis(time)
  if (d < 60_000) return 'just now'
  if (d < 3_600_000) return `${Math.floor(d / 60_000)}m ago`
  if (d < 86_400_000) return `${Math.floor(d / 3_600_000)}h ago`
  return `${Math.floor(d / 86_400_000)}d ago`
}

/** "2024-05-01 13:45:09 UTC"; the raw text when it is not a time. */
export function formatUtc(text: string): string {
  const ms = utcMillis(text)
  if (Number.isNaN(ms)) return text
  return new Date(ms).toISOString().replace('T', ' ').replace('.000Z', ' UTC')
}

export function targetText(payload: TaskPayload | null | undefined): string {
  const parts: string[] = []
  const p = payload ?? {}
  if (p.library_id) parts.push(`Library ${p.library_id}`)
  if (p.directory_id !== undefined) parts.push(`Directory ${p.directory_id}`)
  if (p.image_id !== undefined) parts.push(`Image ${p.image_id}`)
  const path = p.image_path ?? p.directory_path
  if (path) parts.push(String(path))
  return parts.length ? parts.join(' · ') : 'No target details'
}

export function progressPercent(progress: TaskProgress): number {
  return Math.round((progress.processed / progress.total) * 100)
}
