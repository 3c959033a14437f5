// How the Addons tab reads the server's add-on status records: status key and reason, the
// restoration add-on's readiness, installation progress and byte counts.
import { scaleBytes } from '../../lib/bytes'

export type AddonAction = 'install' | 'uninstall' | 'start' | 'stop' | 'repair' | 'probe' | 'cancelling'

export interface InstallationProgress {
  stage?: string
  completed_bytes?: unknown
  total_bytes?: unknown
  package?: string | null
}

export interface AddonReadiness {
  status?: string
  reason?: string | null
  configured_backend?: string
  active_backend?: string | null
}

export interface AddonStatusRecord {
  id: string
  name?: string
  description?: string
  installation?: string
  port?: number | null
  requires_start?: boolean
  installed?: boolean
  status?: unknown
  readiness?: AddonReadiness
  installation_progress?: InstallationProgress
  license?: string
  source_url?: string
}

export const UNKNOWN_STATUS_REASON = 'The add-on returned an unknown status'

/** A string is the key itself; {"error": text} is "error" with that reason; anything else is an error too. */
export function statusOf(record: Pick<AddonStatusRecord, 'status'>): { key: string; reason: string | null } {
  const status = record.status
  if (typeof status === 'string') return { key: status, reason: null }
  if (typeof status === 'object' && status !== null && typeof (status as { error?: unknown }).error === 'string') {
    return { key: 'error', reason: (status as { error: string }).error }
  }
  return { key: 'error', reason: UNKNOWN_STATUS_REASON }
}

const STATUS_VIEW: Record<string, [label: string, badge: string]> = {
  not_installed: ['Not Installed', 'not-installed'],
  installed: ['Installed', 'installed'],
  starting: ['Starting...', 'starting'],
  repairing: ['Changing...', 'not-installed'],
  running: ['Running', 'running'],
  stopped: ['Stopped', 'installed'],
  error: ['Error', 'error'],
}

/** The badge of a status key: its label and its class. */
export function statusBadge(key: string): { label: string; className: string } {
  const [label, badge] = STATUS_VIEW[key] ?? [key, 'not-installed']
  return { label, className: `addon-status ${badge}` }
}

const READINESS_LABELS: Record<string, string> = {
  unsupported_platform: 'Unsupported platform',
  not_installed: 'Not installed',
  accelerator_unavailable: 'Accelerator unavailable',
  incompatible_driver: 'Incompatible driver',
  downloading: 'Downloading',
  installing: 'Installing',
  probing: 'Verifying accelerator',
  repair_required: 'Repair required',
  update_available: 'Update available',
  ready: 'Ready',
  runtime_failure: 'Runtime failure',
}

const TRANSITIONAL = new Set(['downloading', 'installing', 'probing'])

export function backendLabel(backend: string | null | undefined): string {
  if (backend === 'cuda') return 'CUDA'
  if (backend === 'xpu') return 'Intel XPU'
  return 'Automatic'
}

export interface ReadinessView {
  status: string
  label: string
  reason: string | null
  configured: string
  active: string | null
  transitional: boolean
  badge: string
}

export function readinessOf(record: Pick<AddonStatusRecord, 'readiness'>): ReadinessView | null {
  const r = record.readiness
  if (!r || typeof r !== 'object') return null
  const status = typeof r.status === 'string' ? r.status : ''
  const active = status === 'ready' && r.active_backend ? r.active_backend : null
  const transitional = TRANSITIONAL.has(status)
  return {
    status,
    label: READINESS_LABELS[status] ?? 'Unknown status',
    reason: r.reason ?? null,
    configured: r.configured_backend ?? 'auto',
    active,
    transitional,
    badge: active ? 'running' : transitional ? 'starting' : status === 'not_installed' ? 'not-installed' : 'error',
  }
}

const finiteNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value)

/** 0..100, or null when the total is not a count above 0. */
export function progressPercent(progress: InstallationProgress): number | null {
  const total = progress.total_bytes
  if (!finiteNumber(total) || total <= 0) return null
  const done = finiteNumber(progress.completed_bytes) ? progress.completed_bytes : 0
  return Math.min(100, Math.max(0, (done / total) * 100))
}

/** One decimal for MB and GB, none for B and KB. */
export function formatAddonBytes(bytes: unknown): string {
  if (!finiteNumber(bytes) || bytes <= 0) return 'Preparing packages'
  const { value, unit } = scaleBytes(bytes)
  return `${unit === 'MB' || unit === 'GB' ? value.toFixed(1) : Math.round(value)} ${unit}`
}

/** Something on the server is still moving, so the tab keeps polling. */
export function isTransitional(record: AddonStatusRecord): boolean {
  const { key } = statusOf(record)
  return key === 'starting' || key === 'stopping' || key === 'repairing' || readinessOf(record)?.transitional === true
}

/** The answer's `detail`, else the error's own message, else `fallback`. */
export function actionErrorText(error: unknown, fallback: string): string {
  const detail = (error as { response?: { data?: { detail?: unknown } } } | null)?.response?.data?.detail
  if (typeof detail === 'string' && detail) return detail
  if (error instanceof Error && error.message) return error.message
  return fallback
}

const LEAD_LIMIT = 300
// pip writes one line per message, each with its level in front
const PIP_LEVEL = /\b(?:ERROR|WARNING|DEPRECATION|NOTICE):/

/**
 * The part of a reason or an error a card leads with. A failed pip run brings pip's whole output,
 * which with the default retries is a kilobyte of warnings before the line that says what failed:
 * the lead is the text before pip's own output and pip's `ERROR:` lines; without them the first
 * line. Either is cut to a few hundred characters. A short one-line text is its own lead.
 */
export function messageLead(text: string): string {
  const lines = text.split(/\r?\n/).filter((line) => line.trim() !== '')
  const first = lines[0] ?? ''
  const level = PIP_LEVEL.exec(first)
  const context = level ? first.slice(0, level.index).trim() : ''
  const errors = lines.flatMap((line) => {
    const at = line.indexOf('ERROR:')
    return at < 0 ? [] : [line.slice(at).trim()]
  })
  const lead = errors.length > 0 ? [context, ...errors].filter(Boolean).join('\n') : first.trim()
  return lead.length > LEAD_LIMIT ? `${lead.slice(0, LEAD_LIMIT - 1).trimEnd()}…` : lead
}
