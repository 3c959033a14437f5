// The page's storage keys with their value forms. Every reader falls back to the defaults when a
// value is missing or does not parse; every writer writes the whole value.
import { dropOnServerChange } from './serverCaches'

export const LOCAL_KEY = {
  servers: 'tessara_servers',
  activeServer: 'tessara_active_server',
  /** The server whose library the page last showed ('' for none). */
  shownServer: 'tessara_shown_server',
  deviceName: 'tessara_device_name',
  continueWatching: 'tessara_continueWatching',
  dumpsterPath: 'tessara_dumpster_path',
  tileSize: 'tessara_tileSize',
  filters: 'tessara_filters',
  videoFilters: 'tessara_video_filters',
  filtersExpanded: 'filtersExpanded',
  videoQuality: 'video_quality_preference',
  videoAudio: 'video_audio_preference',
  vrViewSettings: 'tessara_vr_view_settings',
  curationGoal: 'tessara_curation_goal',
  curationProgress: 'tessara_curation_progress',
  createPanelSizes: 'brindle-create-panel-sizes',
} as const

export type MediaKind = 'image' | 'video'

export const SESSION_KEY = {
  musicBrowse: 'bhz_music_browse',
  galleryUrl: (kind: MediaKind) => `brindleHub_gallery_url_${kind}`,
  galleryScroll: (kind: MediaKind) => `brindleHub_gallery_scroll_${kind}`,
  collectionsScroll: (kind: MediaKind) => `brindleHub_collections_scroll_${kind}`,
  collectionPage: (kind: MediaKind, id: string | number) => `brindleHub_collection_${kind}_${id}_page`,
  collectionScroll: (kind: MediaKind, id: string | number) => `brindleHub_collection_${kind}_${id}_scroll`,
} as const

function safeGet(storage: Storage, key: string): string | null {
  try {
    return storage.getItem(key)
  } catch {
    return null
  }
}

function safeSet(storage: Storage, key: string, value: string | null): void {
  try {
    if (value === null) storage.removeItem(key)
    else storage.setItem(key, value)
  } catch (error) {
    console.warn(`[Storage] Failed to write ${key}:`, error)
  }
}

/** The parsed JSON value of a key, or undefined when missing or unparsable. */
export function readJson(key: string, storage: Storage = localStorage): unknown {
  const text = safeGet(storage, key)
  if (text === null) return undefined
  try {
    return JSON.parse(text) as unknown
  } catch {
    return undefined
  }
}

export function writeJson(key: string, value: unknown, storage: Storage = localStorage): void {
  safeSet(storage, key, JSON.stringify(value))
}

export function readText(key: string, storage: Storage = localStorage): string | null {
  return safeGet(storage, key)
}

export function writeText(key: string, value: string | null, storage: Storage = localStorage): void {
  safeSet(storage, key, value)
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function clamp(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, value))
}

function oneOf<T extends string>(value: unknown, allowed: readonly T[], fallback: T): T {
  return typeof value === 'string' && (allowed as readonly string[]).includes(value) ? (value as T) : fallback
}

// ---- gallery ----

export const DEFAULT_TILE_SIZE = 3

/** Tile size 1 to 5 (default 3); out-of-range numbers are pulled into range. */
export function readTileSize(): number {
  const text = safeGet(localStorage, LOCAL_KEY.tileSize)
  if (text === null || text.trim() === '') return DEFAULT_TILE_SIZE
  const n = Number(text)
  if (!Number.isFinite(n)) return DEFAULT_TILE_SIZE
  return clamp(Math.floor(n), 1, 5)
}

export function writeTileSize(size: number): void {
  safeSet(localStorage, LOCAL_KEY.tileSize, String(clamp(Math.floor(size), 1, 5)))
}

export function readFiltersExpanded(): boolean {
  return readJson(LOCAL_KEY.filtersExpanded) === true
}

export function readContinueWatching(): boolean {
  return safeGet(localStorage, LOCAL_KEY.continueWatching) !== 'false'
}

export function readDumpsterPath(): string | null {
  const path = safeGet(localStorage, LOCAL_KEY.dumpsterPath)
  return path ? path : null
}

/** An empty path removes the key. */
export function writeDumpsterPath(path: string): void {
  safeSet(localStorage, LOCAL_KEY.dumpsterPath, path.trim() === '' ? null : path)
}

// ---- video ----

export const VIDEO_QUALITIES = ['original', '1440p', '1080p_enhanced', '1080p', '720p', '480p'] as const
export type VideoQuality = (typeof VIDEO_QUALITIES)[number]

export function readVideoQuality(): VideoQuality {
  return oneOf(safeGet(localStorage, LOCAL_KEY.videoQuality), VIDEO_QUALITIES, 'original')
}

export interface AudioPreference {
  volume: number
  muted: boolean
}

export function readAudioPreference(): AudioPreference {
  const raw = readJson(LOCAL_KEY.videoAudio)
  const v = isRecord(raw) ? raw : {}
  const volume =
    typeof v.volume === 'number' && Number.isFinite(v.volume) && v.volume >= 0 && v.volume <= 1 ? v.volume : 1
  const muted = typeof v.muted === 'boolean' ? v.muted : false
  return { volume, muted }
}

export interface VrViewSettings {
  inputProjection: 'equirectangular' | 'fisheye'
  projection: '180' | '360'
  stereo: 'mono' | 'sbs' | 'tb'
  eye: 'left' | 'right'
  fov: number
}

export function readVrViewSettings(): VrViewSettings {
  const raw = readJson(LOCAL_KEY.vrViewSettings)
  const v = isRecord(raw) ? raw : {}
  const projection = typeof v.projection === 'number' ? String(v.projection) : v.projection
  return {
    inputProjection: oneOf(v.inputProjection, ['equirectangular', 'fisheye'] as const, 'fisheye'),
    projection: oneOf(projection, ['180', '360'] as const, '180'),
    stereo: oneOf(v.stereo, ['mono', 'sbs', 'tb'] as const, 'sbs'),
    eye: oneOf(v.eye, ['left', 'right'] as const, 'left'),
    fov: typeof v.fov === 'number' && Number.isFinite(v.fov) ? clamp(v.fov, 30, 120) : 100,
  }
}

// ---- curation ----

export interface CurationGoal {
  enabled: boolean
  cadence: 'daily' | 'weekly'
  target: number
}

/** Any stored or entered goal in its normal form. */
export function normalizeCurationGoal(raw: unknown): CurationGoal {
  if (!isRecord(raw)) return { enabled: false, cadence: 'daily', target: 50 }
  // only a target of exactly 0 (or none) takes the default: 0.5 has the whole part 0 and becomes 1
  let target = typeof raw.target === 'number' && raw.target !== 0 ? Math.trunc(raw.target) : Number.NaN
  if (!Number.isFinite(target)) target = 50
  return {
    enabled: raw.enabled === true,
    cadence: raw.cadence === 'weekly' ? 'weekly' : 'daily',
    target: Math.max(1, target),
  }
}

export function readCurationGoal(): CurationGoal {
  return normalizeCurationGoal(readJson(LOCAL_KEY.curationGoal))
}

export function writeCurationGoal(goal: unknown): CurationGoal {
  const normal = normalizeCurationGoal(goal)
  writeJson(LOCAL_KEY.curationGoal, normal)
  return normal
}

export type CurationProgress = Record<string, number>

/** The local date as YYYY-MM-DD. */
export function localDateKey(date: Date): string {
  const y = String(date.getFullYear()).padStart(4, '0')
  const m = String(date.getMonth() + 1).padStart(2, '0')
  const d = String(date.getDate()).padStart(2, '0')
  return `${y}-${m}-${d}`
}

export function readCurationProgress(): CurationProgress {
  const raw = readJson(LOCAL_KEY.curationProgress)
  const out: CurationProgress = {}
  if (!isRecord(raw)) return out
  for (const [key, value] of Object.entries(raw)) {
    if (typeof value === 'number' && Number.isFinite(value) && value > 0) out[key] = value
  }
  return out
}

/** Unlike the other writers this one throws: a decision must say when it could not be counted. */
export function writeCurationProgress(progress: CurationProgress): void {
  localStorage.setItem(LOCAL_KEY.curationProgress, JSON.stringify(progress))
}

/** A decision adds one to its day. */
export function addCurationDecision(progress: CurationProgress, day: string): CurationProgress {
  return { ...progress, [day]: (progress[day] ?? 0) + 1 }
}

/** An undo takes one from the decision's day, never below zero. */
export function undoCurationDecision(progress: CurationProgress, day: string): CurationProgress {
  return { ...progress, [day]: Math.max(0, (progress[day] ?? 0) - 1) }
}

/** Decisions from Monday to Sunday of the week that holds `now`. */
export function weeklyCurationTotal(progress: CurationProgress, now: Date): number {
  const monday = new Date(now.getFullYear(), now.getMonth(), now.getDate())
  monday.setDate(monday.getDate() - ((monday.getDay() + 6) % 7))
  let total = 0
  for (let i = 0; i < 7; i++) {
    const day = new Date(monday.getFullYear(), monday.getMonth(), monday.getDate() + i)
    total += progress[localDateKey(day)] ?? 0
  }
  return total
}

// ---- collections (session storage) ----

/** Pages of a collection to restore: a positive whole number, anything else 1. */
export function readCollectionPageCount(kind: MediaKind, id: string | number): number {
  const text = safeGet(sessionStorage, SESSION_KEY.collectionPage(kind, id))
  if (text === null || !/^\s*\+?\d+\s*$/.test(text)) return 1
  const n = Number(text)
  return Number.isSafeInteger(n) && n > 0 ? n : 1
}

/** A stored scroll offset: anything not finite counts as 0, negatives as 0. */
function readScrollOffset(key: string): number {
  const text = safeGet(sessionStorage, key)
  const n = text === null || text.trim() === '' ? Number.NaN : Number(text)
  return Number.isFinite(n) && n > 0 ? n : 0
}

export function readCollectionScroll(kind: MediaKind, id: string | number): number {
  return readScrollOffset(SESSION_KEY.collectionScroll(kind, id))
}

export function readCollectionsScroll(kind: MediaKind): number {
  return readScrollOffset(SESSION_KEY.collectionsScroll(kind))
}

// ---- one server's view positions (session storage) ----

const SERVER_VIEW_PREFIXES = [
  SESSION_KEY.musicBrowse,
  SESSION_KEY.galleryScroll('image').replace(/image$/, ''),
  SESSION_KEY.collectionsScroll('image').replace(/image$/, ''),
  SESSION_KEY.collectionPage('image', 0).replace(/image_0_page$/, ''),
]

/**
 * Forgets the scroll offsets, loaded page counts and music browse choices: they name places in one
 * server's lists (its folders, collections and pages) and mean nothing on another.
 */
export function dropServerViewState(storage: Storage = sessionStorage): void {
  try {
    const keys = Array.from({ length: storage.length }, (_, i) => storage.key(i)).filter((k): k is string => k !== null)
    for (const key of keys) if (SERVER_VIEW_PREFIXES.some((p) => key.startsWith(p))) storage.removeItem(key)
  } catch (error) {
    console.warn('[Storage] Failed to drop the view positions:', error)
  }
}
dropOnServerChange(() => dropServerViewState())

// ---- studio panel sizes ----

export interface PanelSizes {
  left?: number
  right?: number
  lower?: number
}

export function readPanelSizes(): PanelSizes {
  const raw = readJson(LOCAL_KEY.createPanelSizes)
  const out: PanelSizes = {}
  if (!isRecord(raw)) return out
  for (const key of ['left', 'right', 'lower'] as const) {
    const value = raw[key]
    if (typeof value === 'number' && Number.isFinite(value)) out[key] = value
  }
  return out
}

// ---- music browse state (session storage) ----

/** The stored browse state, or the defaults when either mode is missing. */
export function readMusicBrowseState<T extends { byMode: { albums: unknown; songs: unknown } }>(
  defaults: T,
  storage: Storage = sessionStorage,
): T {
  const raw = readJson(SESSION_KEY.musicBrowse, storage)
  if (!isRecord(raw) || !isRecord(raw.byMode)) return defaults
  if (!isRecord(raw.byMode.albums) || !isRecord(raw.byMode.songs)) return defaults
  return raw as T
}
