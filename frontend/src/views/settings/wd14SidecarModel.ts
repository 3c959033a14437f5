// The rules of the WD14 text sidecar tab that need no page: which directories are offered and in
// which order, the selection limit, the confirmation and status texts, and what needs attention.
import axios from 'axios'

export const MAX_SELECTED = 100

export type SidecarOperation = 'import' | 'absorb' | 'export'

export const OPERATION_NAMES: Record<SidecarOperation, string> = {
  import: 'Import',
  absorb: 'Absorb',
  export: 'Export',
}

export interface SidecarRow {
  key: string
  libraryId: string
  directoryId: number
  libraryName: string
  name: string
  path: string
  imageCount: number
  accessible: boolean
}

interface LibraryLike {
  uuid?: unknown
  name?: unknown
  mounted?: unknown
}

interface DirectoryLike {
  id?: unknown
  library_id?: unknown
  name?: unknown
  path?: unknown
  image_count?: unknown
  path_exists?: unknown
}

const text = (v: unknown) => (typeof v === 'string' ? v : '')

/** Directories of mounted libraries, by library name, then directory name, then id. */
export function buildRows(libraries: readonly LibraryLike[], directories: readonly DirectoryLike[]): SidecarRow[] {
  const mounted = new Map<string, string>()
  for (const l of libraries) if (typeof l.uuid === 'string' && l.mounted === true) mounted.set(l.uuid, text(l.name))
  const rows: SidecarRow[] = []
  for (const d of directories) {
    const libraryId = text(d.library_id)
    if (typeof d.id !== 'number' || !mounted.has(libraryId)) continue
    rows.push({
      key: `${libraryId}:${d.id}`,
      libraryId,
      directoryId: d.id,
      libraryName: mounted.get(libraryId)!,
      name: text(d.name),
      path: text(d.path),
      imageCount: typeof d.image_count === 'number' ? d.image_count : 0,
      accessible: d.path_exists !== false,
    })
  }
  return rows.sort(
    (a, b) =>
      a.libraryName.localeCompare(b.libraryName) ||
      a.name.localeCompare(b.name, undefined, { numeric: true }) ||
      a.directoryId - b.directoryId,
  )
}

/** "Select all": the first accessible rows, up to the limit, in list order. */
export function selectAll(rows: readonly SidecarRow[]): Set<string> {
  return new Set(rows.filter((r) => r.accessible).slice(0, MAX_SELECTED).map((r) => r.key))
}

const directories = (count: number) => `${count} selected director${count === 1 ? 'y' : 'ies'}?`

/** The question asked before an operation, or null when it runs without one. */
export function confirmationText(operation: SidecarOperation, overwrite: boolean, count: number): string | null {
  if (operation === 'absorb')
    return `Absorb WD14 sidecars from ${directories(count)}\n\nTags are imported first. Each sidecar is permanently deleted only after all matching media records are updated successfully.`
  if (operation === 'export' && overwrite)
    return `Export and replace existing WD14 sidecars in ${directories(count)}\n\nExisting same-stem .txt files will be atomically overwritten.`
  return null
}

/** The reply's message, error or detail, else the request error's own text. */
export function failureReason(error: unknown): string {
  const data = axios.isAxiosError(error) ? (error.response?.data as Record<string, unknown> | undefined) : undefined
  if (data && typeof data === 'object') {
    for (const key of ['message', 'error', 'detail']) if (typeof data[key] === 'string') return data[key] as string
  }
  if (error instanceof Error && error.message) return error.message
  return 'The operation failed'
}

export interface SidecarSummary {
  [key: string]: unknown
}

export const count = (summary: SidecarSummary | undefined, key: string) =>
  typeof summary?.[key] === 'number' ? (summary[key] as number) : 0

export function completedText(name: string, summary: SidecarSummary | undefined): string {
  return `${name} complete. ${count(summary, 'sidecars_succeeded')} succeeded, ${count(summary, 'sidecars_skipped')} skipped, and ${count(summary, 'sidecars_failed')} failed.`
}

export const SUMMARY_COUNTERS: ReadonlyArray<[string, string]> = [
  ['Directories', 'directories'],
  ['Media candidates', 'media_candidates'],
  ['Sidecars found', 'sidecars_found'],
  ['Succeeded', 'sidecars_succeeded'],
  ['Skipped', 'sidecars_skipped'],
  ['Failed', 'sidecars_failed'],
  ['Tags parsed', 'tags_parsed'],
  ['Tags added', 'tags_added'],
  ['Files written', 'sidecars_written'],
  ['Files removed', 'sidecars_removed'],
]

export interface SidecarResult {
  status?: unknown
  sidecar_path?: unknown
  error?: unknown
  [key: string]: unknown
}

const SETTLED = new Set(['imported', 'absorbed', 'exported', 'skipped_missing', 'skipped_exists'])

/** Results with an error or an unsettled status. */
export function needsAttention(results: readonly SidecarResult[]): SidecarResult[] {
  return results.filter((r) => Boolean(r.error) || typeof r.status !== 'string' || !SETTLED.has(r.status))
}

/** "failed_read" reads "Failed Read"; no status reads "Unknown". */
export function readableStatus(status: unknown): string {
  if (typeof status !== 'string' || status === '') return 'Unknown'
  return status
    .split('_')
    .map((w) => w.charAt(0).toUpperCase() + w.slice(1))
    .join(' ')
}
