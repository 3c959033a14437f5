// The rules of the Watch Directories section that need no page: keys, the media choice after the
// picker, the texts of entries and confirmations, how a selection splits into bulk requests, and
// which library events change what an entry shows.
import { counted } from '../../lib/counted'

export interface WatchedDirectory {
  id: number
  name?: string | null
  path: string
  library_id?: string | null
  enabled?: boolean
  path_exists?: boolean
  image_count?: number
  music_count?: number | null
  favorited_count?: number
  tagged_pct?: number
  auto_age_detect?: boolean
  public_access?: boolean
  show_images?: boolean
  show_videos?: boolean
  show_music?: boolean
  family_safe?: boolean
  lan_visible?: boolean
  metadata_format?: string | null
}

export interface LibraryEntry {
  uuid: string
  name: string
  path?: string
  is_primary?: boolean
  mounted?: boolean
  accessible?: boolean
}

export interface ParentFolder {
  path: string
  child_count: number
  library_id?: string | null
  library_name?: string | null
}

export const PRIMARY = 'primary'

export function directoryKey(dir: Pick<WatchedDirectory, 'id' | 'library_id'>): string {
  return `${dir.library_id || PRIMARY}:${dir.id}`
}

export interface MediaChoice {
  images: boolean
  videos: boolean
  music: boolean
}

/** What the picker answered, made ready for the media choice. */
export interface PickedFolder {
  path: string
  name?: string
  /** The types the system allowed; null when the picker gave a plain path (every type allowed). */
  allowed: MediaChoice | null
  choice: MediaChoice
}

/** A plain path presets Music only; an answer with allowed types presets exactly those. */
export function readPickedFolder(picked: unknown): PickedFolder | null {
  if (typeof picked === 'string') {
    return picked ? { path: picked, allowed: null, choice: { images: false, videos: false, music: true } } : null
  }
  if (typeof picked !== 'object' || picked === null) return null
  const answer = picked as Record<string, unknown>
  if (typeof answer.path !== 'string' || answer.path === '') return null
  const allowed = {
    images: answer.show_images === true,
    videos: answer.show_videos === true,
    music: answer.show_music === true,
  }
  return {
    path: answer.path,
    name: typeof answer.name === 'string' && answer.name !== '' ? answer.name : undefined,
    allowed,
    choice: { ...allowed },
  }
}

/** Automatic tagging only for a plain path with pictures chosen; allowed types mean a phone picker. */
export function autoTagFor(folder: PickedFolder, choice: MediaChoice): boolean {
  return folder.allowed === null && (choice.images || choice.videos)
}

export function showsPictures(dir: WatchedDirectory): boolean {
  return dir.show_images !== false || dir.show_videos !== false
}

export function countsText(dir: WatchedDirectory): string {
  const parts: string[] = []
  if (showsPictures(dir)) parts.push(counted(dir.image_count ?? 0, 'gallery item', 'gallery items'))
  if (dir.show_music) parts.push(counted(dir.music_count ?? 0, 'song', 'songs'))
  return parts.join(' · ')
}

/**
 * Library events after which a directory's counts may read differently: an item imported into it,
 * and the end of one of its tasks (its scan, which also indexes its songs, the completion of its
 * imports, tagging). Task events name their directory; events of other work carry none.
 */
export function changesDirectoryCounts(event: unknown): boolean {
  if (typeof event !== 'object' || event === null) return false
  const { type, data } = event as { type?: unknown; data?: unknown }
  if (type !== 'image_added' && type !== 'task_completed' && type !== 'task_updated') return false
  return typeof data === 'object' && data !== null && typeof (data as Record<string, unknown>).directory_id === 'number'
}

export function lastPathComponent(path: string): string {
  const parts = path.split(/[\\/]+/).filter(Boolean)
  return parts[parts.length - 1] ?? path
}

export function displayName(dir: WatchedDirectory): string {
  return dir.name || dir.path
}

/** The uuid of the primary library, when the library list says which one it is. */
export function primaryUuid(libraries: readonly LibraryEntry[] | null): string | null {
  return libraries?.find((l) => l.is_primary === true)?.uuid ?? null
}

export interface LibraryGroup {
  /** Left out for the primary library when the library list names it. */
  libraryId?: string
  ids: number[]
}

/**
 * One bulk request per library, in the order the libraries first occur. The primary library goes
 * without `library_id` when we know which uuid is primary; otherwise every group names its uuid and
 * the server maps the primary's own uuid to it.
 */
export function groupByLibrary(dirs: readonly WatchedDirectory[], primary: string | null): LibraryGroup[] {
  const groups = new Map<string, LibraryGroup>()
  for (const dir of dirs) {
    const raw = dir.library_id || PRIMARY
    const isPrimary = raw === PRIMARY || (primary !== null && raw === primary)
    const key = isPrimary && primary !== null ? PRIMARY : raw
    let group = groups.get(key)
    if (!group) {
      group = key === PRIMARY ? { ids: [] } : { libraryId: raw, ids: [] }
      groups.set(key, group)
    }
    group.ids.push(dir.id)
  }
  return [...groups.values()]
}

const NAMES_SHOWN = 5

export function removeAllConfirmText(dirs: readonly WatchedDirectory[]): string {
  const images = dirs.reduce((sum, d) => sum + (d.image_count ?? 0), 0)
  const names = dirs.slice(0, NAMES_SHOWN).map((d) => `• ${displayName(d)}`)
  if (dirs.length > NAMES_SHOWN) names.push(`... and ${dirs.length - NAMES_SHOWN} more`)
  return (
    `Remove ${counted(dirs.length, 'directory', 'directories')} (${counted(images, 'item', 'items')}) from the library?\n\n${names.join('\n')}\n\n` +
    'This may take a while for large libraries.'
  )
}

export function removeOneConfirmText(dir: WatchedDirectory): string {
  return (
    `Remove "${displayName(dir)}"?\n\nImages will be removed from library.\n` +
    'Actual files on disk will NOT be deleted.'
  )
}

function pruneCounts(dirs: readonly WatchedDirectory[]): { moving: number; kept: number } {
  let moving = 0
  let kept = 0
  for (const d of dirs) {
    const favourites = d.favorited_count ?? 0
    moving += Math.max(0, (d.image_count ?? 0) - favourites)
    kept += favourites
  }
  return { moving, kept }
}

export function pruneConfirmText(dirs: readonly WatchedDirectory[], dumpster: string | null): string {
  const { moving, kept } = pruneCounts(dirs)
  const where = dumpster ? `\n\nDumpster: ${dumpster}` : ''
  return `Move ${moving} non-favorited items to the dumpster?\n${kept} favorites will be kept.${where}`
}

export function repairLines(reply: { valid?: unknown; repaired?: unknown; removed?: unknown }): string {
  return `${reply.valid ?? 0} files OK\n${reply.repaired ?? 0} paths fixed\n${reply.removed ?? 0} missing removed`
}

/** The reply's `detail`, else the error's own message. */
export function errorText(error: unknown): string {
  const data = (error as { response?: { data?: unknown } } | null)?.response?.data
  if (typeof data === 'object' && data !== null) {
    const detail = (data as Record<string, unknown>).detail
    if (typeof detail === 'string') return detail
    if (detail !== undefined) return JSON.stringify(detail)
  }
  if (error instanceof Error) return error.message
  return String(error)
}

/** The reply's `detail` or `message`, else the error's own message, else `fallback`. */
export function errorTextWithMessage(error: unknown, fallback = 'Unknown error'): string {
  const data = (error as { response?: { data?: unknown } } | null)?.response?.data
  if (typeof data === 'object' && data !== null) {
    const record = data as Record<string, unknown>
    if (typeof record.detail === 'string') return record.detail
    if (typeof record.message === 'string') return record.message
  }
  if (error instanceof Error && error.message) return error.message
  return fallback
}

/** The flags a switch flips, by the switch's label. */
export const FLAG_SWITCHES = [
  { label: 'Age Detect', field: 'auto_age_detect', addon: 'age-detector' },
  { label: 'Public', field: 'public_access' },
  { label: 'Images', field: 'show_images' },
  { label: 'Videos', field: 'show_videos' },
  { label: 'Music', field: 'show_music' },
  { label: 'Family Safe', field: 'family_safe' },
  { label: 'LAN', field: 'lan_visible' },
] as const

export type FlagField = (typeof FLAG_SWITCHES)[number]['field']

// ---- library controls ----

/** "primary" for the primary library, else its uuid: what the destination and the filter hold. */
export function libraryIdOf(library: Pick<LibraryEntry, 'uuid' | 'is_primary'>): string {
  return library.is_primary === true ? PRIMARY : library.uuid
}

export function libraryLabel(library: Pick<LibraryEntry, 'name' | 'mounted'>): string {
  return library.mounted === false ? `${library.name} (offline)` : library.name
}

/** The destination library when it is listed and mounted; null otherwise. */
export function mountedLibrary(libraries: readonly LibraryEntry[] | null, id: string): LibraryEntry | null {
  return libraries?.find((l) => libraryIdOf(l) === id && l.mounted !== false) ?? null
}

/**
 * The name a new library gets when none is typed: the last "/"-separated part of the path. Trailing
 * slashes are passed over so "/data/photos/" is "photos", not empty; a path without "/" (such as one
 * written with backslashes only) is its own name.
 */
export function libraryNameFromPath(path: string): string {
  const trimmed = path.replace(/\/+$/, '')
  const cut = trimmed.lastIndexOf('/')
  const name = cut < 0 ? trimmed : trimmed.slice(cut + 1)
  return name || path
}
