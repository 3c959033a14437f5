// The creation studio's texts, timings and session records, and the small helpers the view uses
// to read what the add-on and the studio page answer.
import type { StudioOutput } from './studioSaving'

export const STATUS_LOOP_MS = 2000
export const SNAPSHOT_LOOP_MS = 2000
export const READY_WAIT_MS = 300_000
export const RUN_INSTANT_DELAY_MS = 650

export const STUDIO_TEXT = {
  connected: 'Studio connected. Describe an image to begin, or choose Edit to upload a reference.',
  expired: 'The studio session expired or became unavailable. Open the studio again to reconnect.',
  backendChanged: 'The backend changed. Open a new studio session to continue.',
  serverChanged: 'The selected server changed. Open a new studio session to continue.',
  readyTimeout: 'ComfyUI did not finish starting within five minutes. Retry connection to keep waiting.',
  generateBusy: 'An image is already being added to the queue.',
  queued: 'Image added to your studio queue.',
  runInstant: 'Run Instant is on. The current acknowledged draft will run when the studio queue is empty.',
  workflowDropped: 'Workflow loaded. Review its saved settings before generating.',
  imageDropped: 'Image added as an editing reference.',
  autoSavePaused: 'Automatic saving paused. Check the error and try saving again.',
  folderUnavailable:
    'The output directory was created, but is not available for saving. Refresh the studio destinations to try again.',
  folderReady: ' is ready and selected for saving.',
  workflowOpening: 'Opening the saved workflow. It will load when the studio is ready.',
  workflowLoaded: 'Saved workflow loaded. Review it before generating an image.',
  workflowCancelled: 'Saved workflow loading was cancelled to keep your current edits.',
  workflowCancelledAdvanced: 'Saved workflow loading was cancelled to keep your Advanced editor draft.',
  latestLoaded: 'Loaded the latest run into your working draft.',
  presetLoaded: 'Updated v5 recipe loaded. Review its controls before generating.',
  destinationsFailed: 'Could not load save directories: ',
} as const

export const ACTIVE_JOB = new Set(['queued', 'running'])
export const MAX_NOTICES = 3

export type Json = Record<string, any>
export type SaveState = 'saving' | 'saved' | 'error'

export interface StudioJob {
  id: string
  status?: string
}

export interface StudioSession {
  id: string
  backend_url?: string
  jobs?: StudioJob[]
  outputs?: Array<StudioOutput & { filename?: string; prompt_id?: string }>
}

export interface Notice {
  id: number
  text: string
  error: boolean
}

export interface PendingWorkflow {
  workflow: unknown
  source?: { label?: string }
}

export const obj = (value: unknown): Json => (value && typeof value === 'object' && !Array.isArray(value) ? (value as Json) : {})
export const strings = (value: unknown): string[] => (Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [])
export const isAbort = (error: unknown) => (error as { name?: string } | null)?.name === 'AbortError'
export const httpStatus = (error: unknown) => (error as { response?: { status?: number } } | null)?.response?.status
export const saveKey = (sid: string, oid: string, destination: string) => `${sid}\n${oid}\n${destination}`
export const choiceKey = (sid: string, destination: string) => `${sid}\n${destination}`

export function originOf(url: string): string {
  return new URL(url, window.location.href).origin
}

export function asSession(value: unknown): StudioSession | null {
  const s = obj(value)
  if (typeof s.id !== 'string' || !s.id) return null
  return {
    ...s,
    id: s.id,
    jobs: Array.isArray(s.jobs) ? s.jobs.filter((j: unknown) => typeof obj(j).id === 'string') : [],
    outputs: Array.isArray(s.outputs) ? s.outputs.filter((o: unknown) => typeof obj(o).id === 'string') : [],
  }
}
