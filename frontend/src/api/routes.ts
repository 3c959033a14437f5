// One small function per server route the views use; views never build request addresses.
// Paths are relative to the API base. Arguments become query parameters or JSON body members under
// the server's snake_case names; optional values are sent only when given.
import type { AxiosRequestConfig } from 'axios'
import { noteFamilyLock } from '../lib/familyLock'
import { dropOnServerChange } from '../lib/serverCaches'
import { apiClient } from './client'
import { body, seg, withQuery, type QueryParams } from './query'

type Json = Record<string, unknown>

async function get<T = any>(path: string, params?: QueryParams, config?: AxiosRequestConfig): Promise<T> {
  return (await apiClient.get<T>(withQuery(path, params), config)).data
}
async function post<T = any>(path: string, data?: unknown, config?: AxiosRequestConfig): Promise<T> {
  return (await apiClient.post<T>(path, data, config)).data
}
async function patch<T = any>(path: string, data?: unknown, config?: AxiosRequestConfig): Promise<T> {
  return (await apiClient.patch<T>(path, data, config)).data
}
async function del<T = any>(path: string, config?: AxiosRequestConfig): Promise<T> {
  return (await apiClient.delete<T>(path, config)).data
}

/** Where an item lives: its directory database and library. */
export interface ItemLocator {
  id: number
  directory_id?: number | null
  library_id?: string | null
}

function locatorQuery(directoryId?: number | null, libraryId?: string | null): QueryParams {
  return { directory_id: directoryId, library_id: libraryId }
}

// ===== /images =====

export interface ImageFilters extends QueryParams {
  tags?: string
  exclude_tags?: string
  sort?: string
  page?: number
  per_page?: number
}

/** Splits "cat,-dog" into included and excluded tags; exclusions join `extraExcluded`, de-duplicated. */
export function splitTagFilter(tags: string | null | undefined, extraExcluded: string | string[] = []): {
  tags: string[]
  exclude: string[]
} {
  const include: string[] = []
  const exclude: string[] = []
  const add = (list: string[], value: string) => {
    if (value && !list.includes(value)) list.push(value)
  }
  const extra = Array.isArray(extraExcluded) ? extraExcluded : extraExcluded.split(',')
  for (const raw of extra) add(exclude, raw.trim())
  for (const raw of (tags ?? '').split(',')) {
    const term = raw.trim()
    if (term.startsWith('-')) add(exclude, term.slice(1).trim())
    else add(include, term)
  }
  return { tags: include, exclude }
}

export function fetchImages(filters: ImageFilters = {}, config?: AxiosRequestConfig) {
  const { tags, exclude_tags, ...rest } = filters
  const split = splitTagFilter(tags, exclude_tags ?? [])
  return get('/images', {
    ...rest,
    sort: rest.sort ?? 'newest',
    page: rest.page ?? 1,
    per_page: rest.per_page ?? 50,
    tags: split.tags.join(','),
    exclude_tags: split.exclude.join(','),
  }, config)
}

export function fetchFolders(params: QueryParams = {}, config?: AxiosRequestConfig) {
  return get('/images/folders', { ...params, page: params.page ?? 1, per_page: params.per_page ?? 100 }, config)
}

export function fetchImage(
  imageId: number,
  directoryId?: number | null,
  libraryId?: string | null,
  options: { optional?: boolean; suppressNotFoundToast?: boolean } = {},
) {
  return get(`/images/${imageId}`, locatorQuery(directoryId, libraryId), {
    suppressErrorToast: options.optional === true || options.suppressNotFoundToast === true,
  })
}

export function toggleFavorite(imageId: number, directoryId?: number | null, libraryId?: string | null) {
  return post(withQuery(`/images/${imageId}/favorite`, locatorQuery(directoryId, libraryId)))
}

export function setFavorite(item: ItemLocator, isFavorite: boolean) {
  return patch(`/images/${item.id}/favorite`, {
    is_favorite: isFavorite,
    directory_id: item.directory_id ?? null,
    library_id: item.library_id ?? null,
  })
}

export function updateRating(imageId: number, rating: string, directoryId?: number | null, libraryId?: string | null) {
  return patch(withQuery(`/images/${imageId}/rating`, { rating, ...locatorQuery(directoryId, libraryId) }))
}

// Deleting, moving and pruning items change their folders' counts, which the server announces on
// no event: the cached directory list goes with them, so the next view of it asks again.
export function deleteImage(imageId: number, deleteFile: boolean, directoryId?: number | null, libraryId?: string | null) {
  return thenInvalidate(
    del(
      withQuery(`/images/${imageId}`, {
        delete_file: deleteFile ? 'true' : 'false',
        ...locatorQuery(directoryId, libraryId),
      }),
    ),
  )
}

export function uploadImage(file: Blob, directoryId?: number | null) {
  const form = new FormData()
  form.append('file', file)
  // The upload route reads the directory from the form, not from the query.
  if (directoryId !== undefined && directoryId !== null) form.append('directory_id', String(directoryId))
  return post('/images/upload', form)
}

export function discardForCuration(item: ItemLocator, dumpsterPath: string | null) {
  return post(`/images/${item.id}/curation-discard`, {
    directory_id: item.directory_id,
    library_id: item.library_id ?? null,
    dumpster_path: dumpsterPath,
  })
}

export function restoreCurationDiscard(item: ItemLocator) {
  return post(`/images/${item.id}/curation-restore`, {
    directory_id: item.directory_id,
    library_id: item.library_id ?? null,
  })
}

export function unfavoriteCurationItems(items: ItemLocator[]) {
  return post('/images/curation/unfavorite', {
    items: items.map((i) => ({ image_id: i.id, directory_id: i.directory_id, library_id: i.library_id ?? null })),
  })
}

// Batch bodies name each item by its full locator; only items without a directory go as bare ids,
// which the server looks up in the primary library.
function batchItems(items: ItemLocator[]) {
  const located = items.filter((i) => i.directory_id !== undefined && i.directory_id !== null)
  return {
    items: located.map((i) => ({ image_id: i.id, directory_id: i.directory_id, library_id: i.library_id ?? null })),
    image_ids: items.filter((i) => i.directory_id === undefined || i.directory_id === null).map((i) => i.id),
  }
}

export function batchDeleteImages(items: ItemLocator[], deleteFiles: boolean) {
  return thenInvalidate(post('/images/batch/delete', { ...batchItems(items), delete_files: deleteFiles }))
}

export function batchRetag(items: ItemLocator[]) {
  return post('/images/batch/retag', batchItems(items))
}

export function batchAgeDetect(items: ItemLocator[]) {
  return post('/images/batch/age-detect', batchItems(items))
}

export function batchMoveImages(items: ItemLocator[], targetDirectoryId: number) {
  return thenInvalidate(post('/images/batch/move', { ...batchItems(items), target_directory_id: targetDirectoryId }))
}

export interface AdjustmentValues {
  brightness: number
  contrast: number
  gamma: number
}

export interface AdjustmentLocator {
  imageId: number
  directoryId?: number | null
  libraryId?: string | null
}

export function previewImageAdjustments(locator: AdjustmentLocator, values: AdjustmentValues) {
  return post(
    withQuery(`/images/${locator.imageId}/preview-adjust`, {
      library_id: locator.libraryId,
      directory_id: locator.directoryId,
    }),
    { brightness: values.brightness, contrast: values.contrast, gamma: values.gamma },
  )
}

export function discardImagePreview(
  locator: AdjustmentLocator,
  preview: { adjustment_hash?: string | null; preview_key?: string | null; source_file_hash?: string | null } = {},
) {
  return del(
    withQuery(`/images/${locator.imageId}/preview`, {
      library_id: locator.libraryId,
      directory_id: locator.directoryId,
      adjustment_hash: preview.adjustment_hash,
      preview_key: preview.preview_key,
      source_file_hash: preview.source_file_hash,
    }),
  )
}

export function applyImageAdjustments(locator: AdjustmentLocator, values: AdjustmentValues, expectedFileHash: string | null) {
  return post(
    withQuery(`/images/${locator.imageId}/adjust`, {
      library_id: locator.libraryId,
      directory_id: locator.directoryId,
    }),
    { brightness: values.brightness, contrast: values.contrast, gamma: values.gamma, expected_file_hash: expectedFileHash },
  )
}

// Timeline previews: at most three requests at once, the rest first in, first out.
export const PREVIEW_FRAME_CONCURRENCY = 3
let previewFramesRunning = 0
const previewFrameWaiting: Array<() => void> = []

function abortError(message: string): DOMException {
  return new DOMException(message, 'AbortError')
}

async function previewFrameSlot(signal?: AbortSignal): Promise<void> {
  if (previewFramesRunning < PREVIEW_FRAME_CONCURRENCY) {
    previewFramesRunning++
  } else {
    // The slot is handed over by the request that settles.
    await new Promise<void>((resolve) => previewFrameWaiting.push(resolve))
  }
  if (signal?.aborted) {
    releasePreviewFrameSlot()
    throw abortError('Timeline preview request was cancelled')
  }
}

function releasePreviewFrameSlot(): void {
  const next = previewFrameWaiting.shift()
  if (next) next()
  else previewFramesRunning--
}

export interface VideoFrameLocator {
  imageId: number
  directoryId?: number | null
  libraryId?: string | null
  fileHash?: string | null
}

export async function fetchPreviewFrames(locator: VideoFrameLocator, signal?: AbortSignal) {
  await previewFrameSlot(signal)
  try {
    return await get(
      `/images/${locator.imageId}/preview-frames`,
      { directory_id: locator.directoryId, library_id: locator.libraryId, file_hash: locator.fileHash },
      { suppressErrorToast: true, ...(signal ? { signal } : {}) },
    )
  } finally {
    releasePreviewFrameSlot()
  }
}

// The server's only prune route is per watched directory; the folder view prunes through it.
export function pruneFolder(directoryId: number, dumpsterPath: string | null) {
  return thenInvalidate(post(`/directories/${directoryId}/prune`, { dumpster_path: dumpsterPath }))
}

// ===== /tags =====

export function fetchTags(params: QueryParams = {}) {
  return get('/tags', params)
}

export function searchTags(q: string, limit = 10, libraryId?: string | null) {
  return get('/tags/autocomplete', { q, limit, library_id: libraryId })
}

// ===== /directories =====

export const DIRECTORY_CACHE_MS = 5_000
let directoriesCache: { at: number; promise: Promise<any> } | null = null

export function invalidateDirectoriesCache(): void {
  directoriesCache = null
}
dropOnServerChange(invalidateDirectoriesCache)

/** The unfiltered list is cached for 5 s; a filtered or forced call always asks the server. */
export function fetchDirectories(libraryId?: string | null, mediaType?: string | null, force = false): Promise<any> {
  const filtered = Boolean(libraryId) || Boolean(mediaType)
  if (filtered) return get('/directories', { library_id: libraryId, media_type: mediaType })
  if (!force && directoriesCache && Date.now() - directoriesCache.at < DIRECTORY_CACHE_MS) {
    return directoriesCache.promise
  }
  const entry = { at: Date.now(), promise: get('/directories') }
  directoriesCache = entry
  entry.promise.catch(() => {
    if (directoriesCache === entry) directoriesCache = null
  })
  return entry.promise
}

async function thenInvalidate<T>(request: Promise<T>): Promise<T> {
  try {
    return await request
  } finally {
    invalidateDirectoriesCache()
  }
}

export interface DirectoryOptions {
  recursive?: boolean
  auto_tag?: boolean
  show_images?: boolean
  show_videos?: boolean
  show_music?: boolean
  [key: string]: unknown
}

const DIRECTORY_DEFAULTS = { recursive: true, auto_tag: true, show_images: true, show_videos: true, show_music: true }

export function addDirectory(path: string, options: DirectoryOptions = {}) {
  return thenInvalidate(post('/directories', { path, ...DIRECTORY_DEFAULTS, ...body(options) }))
}

export function addParentDirectory(path: string, options: DirectoryOptions = {}) {
  return thenInvalidate(post('/directories/add-parent', { path, ...DIRECTORY_DEFAULTS, ...body(options) }))
}

export function listParentDirectories() {
  return get('/directories/parents')
}

export function removeParentDirectory(path: string, removeChildren = false, libraryId?: string | null) {
  return thenInvalidate(
    del('/directories/parents', { data: body({ path, remove_children: removeChildren, library_id: libraryId ?? undefined }) }),
  )
}

/** The query of the single-directory routes: the library only when the directory names one. */
function libraryQuery(libraryId?: string | null): QueryParams {
  return { library_id: libraryId }
}

export function updateDirectory(directoryId: number, changes: Json, libraryId?: string | null) {
  return thenInvalidate(patch(withQuery(`/directories/${directoryId}`, libraryQuery(libraryId)), changes))
}

export function updateDirectoryPath(directoryId: number, newPath: string, libraryId?: string | null) {
  return thenInvalidate(
    patch(withQuery(`/directories/${directoryId}/path`, libraryQuery(libraryId)), { new_path: newPath }),
  )
}

export function removeDirectory(directoryId: number, keepImages = false, libraryId?: string | null) {
  // buildQuery leaves false out, so the flag goes as text to say it either way.
  const query = { keep_images: keepImages ? 'true' : 'false', ...libraryQuery(libraryId) }
  return thenInvalidate(del(withQuery(`/directories/${directoryId}`, query)))
}

export function bulkDeleteDirectories(directoryIds: number[], extra: Json = {}) {
  return thenInvalidate(post('/directories/bulk-delete', { directory_ids: directoryIds, ...extra }, { timeout: 600_000 }))
}

export function scanDirectory(directoryId: number, libraryId?: string | null) {
  return post(withQuery(`/directories/${directoryId}/scan`, libraryQuery(libraryId)))
}

export function pruneDirectory(directoryId: number, dumpsterPath: string | null, libraryId?: string | null) {
  return thenInvalidate(
    post(withQuery(`/directories/${directoryId}/prune`, libraryQuery(libraryId)), { dumpster_path: dumpsterPath }),
  )
}

export function repairDirectoryPaths(directoryId: number, libraryId?: string | null) {
  return post(withQuery(`/directories/${directoryId}/repair`, libraryQuery(libraryId)))
}

export function bulkRepairDirectories(directoryIds: number[], extra: Json = {}) {
  return post('/directories/bulk-repair', { directory_ids: directoryIds, ...extra })
}

export function getComfyuiNodes(directoryId: number, libraryId?: string | null) {
  return get(`/directories/${directoryId}/comfyui-nodes`, libraryQuery(libraryId))
}

export interface ComfyuiConfig {
  comfyui_prompt_node_ids?: string
  comfyui_negative_node_ids?: string
  metadata_format?: string
}

export function updateComfyuiConfig(directoryId: number, config: ComfyuiConfig, libraryId?: string | null) {
  return thenInvalidate(
    patch(withQuery(`/directories/${directoryId}/comfyui-config`, libraryQuery(libraryId)), body({ ...config })),
  )
}

// ===== /library =====

export const getLibraryStats = (params: QueryParams = {}) => get('/library/stats', params)
export const getQueueStatus = () => get('/library/queue')
export function getQueueTasks(params: QueryParams = {}) {
  return get('/library/queue/tasks', { ...params, limit: params.limit ?? 50, offset: params.offset ?? 0 })
}
export const getQueuePaused = () => get('/library/queue/paused')
export const pauseQueue = () => post('/library/queue/pause')
export const resumeQueue = () => post('/library/queue/resume')
export const retryFailedTasks = () => post('/library/queue/retry-failed')
export const cancelTask = (taskId: number | string) => post(`/library/queue/tasks/${seg(taskId)}/cancel`)
export function clearCompletedTasks(olderThanHours = 24) {
  return del(withQuery('/library/queue/completed', { older_than_hours: olderThanHours }))
}
export const clearDirectoryTagQueue = (directoryId: number) => del(`/library/queue/pending/directory/${directoryId}`)
export const resetQueue = () => post('/library/queue/reset')
// The route reads the directory from its query only; without one it queues every directory.
export const tagUntagged = (directoryId?: number | null) =>
  post(withQuery('/library/tag-untagged', { directory_id: directoryId ?? undefined }))
export const detectAgesRetrospective = (params: Json = {}) => post('/library/detect-ages', params)

// ===== /libraries =====

export const fetchLibraries = () => get('/libraries')
export const addLibrary = (data: Json) => post('/libraries', data)
export const getLibrary = (uuid: string) => get(`/libraries/${seg(uuid)}`)
export const mountLibrary = (uuid: string) => post(`/libraries/${seg(uuid)}/mount`)
export const unmountLibrary = (uuid: string) => post(`/libraries/${seg(uuid)}/unmount`)
export const updateLibrary = (uuid: string, changes: Json) => patch(`/libraries/${seg(uuid)}`, changes)
export const removeLibrary = (uuid: string, params: QueryParams = {}) => del(withQuery(`/libraries/${seg(uuid)}`, params))

// ===== /collections =====

export type CollectionItemRef = number | ItemLocator

/** Located members when every entry knows its directory and library, else legacy ids; the server
 * refuses a located member without a library. */
export function collectionItemsBody(list: CollectionItemRef[]): Json {
  const located =
    list.length > 0 &&
    typeof list[0] === 'object' &&
    list.every(
      (entry) =>
        typeof entry === 'object' &&
        entry !== null &&
        entry.directory_id !== undefined &&
        entry.directory_id !== null &&
        typeof entry.library_id === 'string' &&
        entry.library_id !== '',
    )
  if (located) {
    return {
      items: (list as ItemLocator[]).map((i) => ({
        image_id: i.id,
        directory_id: i.directory_id,
        library_id: i.library_id,
      })),
    }
  }
  return { image_ids: list.map((entry) => (typeof entry === 'object' ? entry.id : entry)) }
}

export const fetchCollections = (kind?: string | null) => get('/collections', { media_type: kind })
export const createCollection = (name: string, description: string | null, kind?: string | null) =>
  post('/collections', { name, description, media_type: kind ?? null })
export const fetchCollection = (id: number | string, page = 1, perPage = 50, kind?: string | null) =>
  get(`/collections/${seg(id)}`, { page, per_page: perPage, media_type: kind })
export const updateCollection = (id: number | string, changes: Json) => patch(`/collections/${seg(id)}`, changes)
export const deleteCollection = (id: number | string) => del(`/collections/${seg(id)}`)
export const addToCollection = (id: number | string, list: CollectionItemRef[]) =>
  post(`/collections/${seg(id)}/items`, collectionItemsBody(list))
export const removeFromCollection = (id: number | string, list: CollectionItemRef[]) =>
  del(`/collections/${seg(id)}/items`, { data: collectionItemsBody(list) })
export const reorderCollection = (id: number | string, imageIds: number[]) =>
  patch(`/collections/${seg(id)}/items/reorder`, { image_ids: imageIds })

// ===== /online =====

export const getRemoteSources = () => get('/online/sources')
export const createRemoteSource = (data: Json) => post('/online/sources', data)
export const deleteRemoteSource = (sourceId: string) => del(`/online/sources/${seg(sourceId)}`)
export const probeRemoteSource = (sourceId: string, data: Json = {}) => post(`/online/sources/${seg(sourceId)}/probe`, data)
export const getRemoteConnections = (sourceId: string) => get(`/online/sources/${seg(sourceId)}/connections`)
export const createRemoteConnection = (sourceId: string, data: Json) =>
  post(`/online/sources/${seg(sourceId)}/connections`, data)
export const deleteRemoteConnection = (sourceId: string, connectionId: string) =>
  del(`/online/sources/${seg(sourceId)}/connections/${seg(connectionId)}`)
export const browseRemoteSource = (sourceId: string, params: QueryParams = {}) =>
  get(`/online/sources/${seg(sourceId)}/browse`, params)
export const importRemoteItem = (sourceId: string, postId: string, data: Json = {}) =>
  post(`/online/sources/${seg(sourceId)}/items/${seg(postId)}/import`, data)
export const createPublication = (data: Json) => post('/online/publications', data)
export const getPublications = (params: QueryParams = {}) => get('/online/publications', params)
export const deliverPublication = (publicationId: string, data: Json = {}) =>
  post(`/online/publications/${seg(publicationId)}/deliver`, data)

// ===== /network =====

export const getNetworkConfig = () => get('/network')
export const updateNetworkConfig = (data: Json) => post('/network', data)
export const getQRData = () => get('/network/qr-data')
export const testPort = (data: Json = {}) => post('/network/test-port', data)
export const discoverUPnP = () => post('/network/upnp/discover')
export function openUPnPPort(externalPort: number, internalPort?: number | null, description?: string | null) {
  return post('/network/upnp/open-port', {
    external_port: externalPort,
    internal_port: internalPort ?? externalPort,
    description: description || 'BrindleHub',
  })
}

/** Directly to the given server (not through the shared client: no decoration, no toasts). */
export async function verifyHandshake(serverUrl: string, nonce: string) {
  const { default: axios } = await import('axios')
  const base = serverUrl.replace(/\/+$/, '')
  return (await axios.post(`${base}/api/network/verify-handshake`, { nonce })).data
}

// ===== /settings (preferences) =====

// Every answer that tells the lock is noted, so caches that may hold items it hides are dropped
// whichever view asked.
export async function getFamilyModeStatus() {
  const answer = await get('/settings/family-mode')
  if (typeof answer?.is_locked === 'boolean') noteFamilyLock(answer.is_locked, false)
  return answer
}
export const configureFamilyMode = (data: Json) => post('/settings/family-mode', data)
export async function unlockFamilyMode(pin: string) {
  const answer = await thenInvalidate(post('/settings/family-mode/unlock', { pin }))
  noteFamilyLock(false, true)
  return answer
}
export async function lockFamilyMode() {
  const answer = await thenInvalidate(post('/settings/family-mode/lock'))
  noteFamilyLock(true, true)
  return answer
}
export const getSavedSearches = () => get('/settings/saved-searches')
export const createSavedSearch = (data: Json) => post('/settings/saved-searches', data)
export const deleteSavedSearch = (searchId: string) => del(`/settings/saved-searches/${seg(searchId)}`)
export const getVideoPlaybackConfig = () => get('/settings/video-playback')
export const updateVideoPlaybackConfig = (data: Json) => post('/settings/video-playback', data)
export const getAgeDetectionStatus = () => get('/settings/age-detection/status')

// ===== /settings (add-on control) =====

let clientSessionId: string | null = null
/**
 * One id per page load for the SVP transition order. Pages served over plain http on the LAN have
 * no `crypto.randomUUID`, so they fall back to the time and a random text.
 */
export function pageSessionId(): string {
  if (clientSessionId === null) {
    const uuid = typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function' ? crypto.randomUUID() : null
    clientSessionId = uuid ?? `${Date.now()}-${Math.random().toString(36).slice(2)}`
  }
  return clientSessionId
}

/** The server refuses any transition id other than a positive integer, so nothing else is sent. */
function svpClientIds(clientTransitionId?: number | null): Json {
  const ids: Json = { client_session_id: pageSessionId() }
  if (typeof clientTransitionId === 'number' && Number.isSafeInteger(clientTransitionId) && clientTransitionId >= 1) {
    ids.client_transition_id = clientTransitionId
  }
  return ids
}

export const updateOpticalFlowConfig = (data: Json) => post('/settings/optical-flow', data)
export const playVideoInterpolated = (data: Json, signal?: AbortSignal) =>
  post('/settings/optical-flow/play', data, { timeout: 60_000, ...(signal ? { signal } : {}) })
export async function stopInterpolatedStream(): Promise<{ success: true }> {
  return { success: true }
}
export const getSVPConfig = () => get('/settings/svp')
export const updateSVPConfig = (data: Json) => post('/settings/svp', data)
export const playVideoSVP = (data: Json, clientTransitionId?: number | null, signal?: AbortSignal) =>
  post('/settings/svp/play', { ...data, ...svpClientIds(clientTransitionId) }, { timeout: 60_000, ...(signal ? { signal } : {}) })
export const stopSVPStream = (clientTransitionId?: number | null) => post('/settings/svp/stop', svpClientIds(clientTransitionId))

export interface OpenSessionOptions {
  generation: number
  filePath: string
  startPosition?: number
  maxBufferBytes?: number
  maxBufferDuration?: number
}

export const openSVPProcessingSession = (options: OpenSessionOptions, signal?: AbortSignal) =>
  post(
    '/settings/svp/sessions',
    {
      protocol_version: 1,
      generation: options.generation,
      file_path: options.filePath,
      start_position: options.startPosition ?? 0,
      max_buffer_bytes: options.maxBufferBytes ?? 134_217_728,
      max_buffer_duration: options.maxBufferDuration ?? 30,
    },
    { timeout: 60_000, ...(signal ? { signal } : {}) },
  )
const svpSession = (sessionId: string) => `/settings/svp/sessions/${seg(sessionId)}`
export const getSVPProcessingEvents = (sessionId: string, after = -1, limit = 128, signal?: AbortSignal) =>
  get(`${svpSession(sessionId)}/events`, { after, limit }, signal ? { signal } : undefined)
export async function fetchSVPProcessingSegment(sessionId: string, generation: number, filename: string, signal?: AbortSignal) {
  const response = await apiClient.get<ArrayBuffer>(
    `${svpSession(sessionId)}/segments/${generation}/${seg(filename)}`,
    { responseType: 'arraybuffer', ...(signal ? { signal } : {}) },
  )
  return response.data
}
export const acknowledgeSVPInitSegment = (sessionId: string, generation: number) =>
  del(`${svpSession(sessionId)}/segments/init`, { data: { protocol_version: 1, generation } })
export const acknowledgeSVPMediaSegment = (sessionId: string, generation: number, sequence: number) =>
  del(`${svpSession(sessionId)}/segments`, { data: { protocol_version: 1, generation, sequence } })
export const pauseSVPProcessingSession = (sessionId: string, generation: number) =>
  post(`${svpSession(sessionId)}/pause`, { protocol_version: 1, generation })
export const resumeSVPProcessingSession = (sessionId: string, generation: number) =>
  post(`${svpSession(sessionId)}/resume`, { protocol_version: 1, generation })
export const seekSVPProcessingSession = (sessionId: string, expectedGeneration: number, generation: number, position: number) =>
  post(`${svpSession(sessionId)}/seek`, { protocol_version: 1, expected_generation: expectedGeneration, generation, position })
export const stopSVPProcessingSession = (sessionId: string, expectedGeneration: number) =>
  del(withQuery(svpSession(sessionId), { expected_generation: expectedGeneration, protocol_version: 1 }))
export const playVideoTranscode = (
  filePath: string,
  startPosition = 0,
  qualityPreset: string | null = null,
  signal?: AbortSignal,
) =>
  post(
    '/settings/transcode/play',
    { file_path: filePath, start_position: startPosition, quality_preset: qualityPreset },
    { timeout: 60_000, ...(signal ? { signal } : {}) },
  )
export const stopTranscodeStream = () => post('/settings/transcode/stop')
export const getVideoInfo = (filePath: string) => post('/settings/video-info', { file_path: filePath })
export const getAudioGain = (filePath: string) => post('/settings/audio-gain', { file_path: filePath })
export const getWhisperConfig = () => get('/settings/whisper')
export const updateWhisperConfig = (data: Json) => post('/settings/whisper', data)
export const installWhisper = () => post('/settings/whisper/install')
export const generateSubtitles = (data: Json) => post('/settings/whisper/generate', data)
export const stopSubtitles = () => post('/settings/whisper/stop')
export const getCastConfig = () => get('/settings/cast')
export const getAutoTaggerConfig = () => get('/settings/auto-tagger')
export const updateAutoTaggerConfig = (data: Json) => post('/settings/auto-tagger', data)
export const getModels = () => get('/settings/models')
export const downloadModel = (data: Json) => post('/settings/models/download', data)
export const importWd14Sidecars = (data: Json = {}) => post('/settings/wd14-sidecar/import', data, { timeout: 0 })
export const absorbWd14Sidecars = (data: Json = {}) => post('/settings/wd14-sidecar/absorb', data, { timeout: 0 })
export const exportWd14Sidecars = (data: Json = {}) => post('/settings/wd14-sidecar/export', data, { timeout: 0 })
export const getFileDimensions = (filePath: string) => get('/settings/util/dimensions', { file_path: filePath })

// ===== /settings/migration =====

export const getMigrationInfo = () => get('/settings/migration')
export const getMigrationDirectories = () => get('/settings/migration/directories')
export const validateMigration = (data: Json) => post('/settings/migration/validate', data)
export const startMigration = (data: Json) => post('/settings/migration/start', data)
export const getMigrationStatus = () => get('/settings/migration/status')
export const cleanupMigration = (data: Json = {}) => post('/settings/migration/cleanup', data)
export const deleteSourceData = (data: Json = {}) => post('/settings/migration/delete-source', data)
export const validateImport = (data: Json) => post('/settings/migration/import/validate', data)
export const startImport = (data: Json) => post('/settings/migration/import/start', data)

// ===== /watch-history =====

export function savePlaybackPosition(
  imageId: number,
  position: number,
  duration: number,
  directoryId: number | null = null,
  libraryId: string | null = null,
) {
  return post(withQuery(`/watch-history/${imageId}`, locatorQuery(directoryId, libraryId)), {
    position,
    duration,
    directory_id: directoryId,
    library_id: libraryId,
  })
}
export const getContinueWatching = () => get('/watch-history/continue-watching')
export const getPlaybackPosition = (imageId: number, directoryId: number | null = null, libraryId: string | null = null) =>
  get(`/watch-history/${imageId}`, locatorQuery(directoryId, libraryId), { suppressErrorToast: true })
export function clearWatchHistory(imageId: number | null = null, directoryId: number | null = null, libraryId: string | null = null) {
  if (imageId === null) return del('/watch-history')
  return del(withQuery(`/watch-history/${imageId}`, locatorQuery(directoryId, libraryId)))
}

// ===== /share =====

export const createShareSession = (data: Json) => post('/share/create', data)
export const stopShareSession = (token: string) => del(`/share/${seg(token)}`)
export const syncShareState = (token: string, state: { is_playing: boolean; current_time: number }) =>
  post(`/share/${seg(token)}/sync`, state)
export const getShareInfo = (token: string, config?: AxiosRequestConfig) =>
  get(`/share/${seg(token)}/info`, undefined, config)
export const getShareNetworkInfo = () => get('/share/network-info')

// ===== /cast =====

export const getCastDevices = () => get('/cast/devices')
export const refreshCastDevices = () => post('/cast/devices/refresh')
export const castPlay = (data: Json) => post('/cast/play', data)
export const castControl = (data: Json) => post('/cast/control', data)
export const castStop = (data: Json = {}) => post('/cast/stop', data)

// ===== /addons =====

export const getAddons = () => get('/addons')
export const getAddon = (addonId: string) => get(`/addons/${seg(addonId)}`)
export const installAddon = (addonId: string, data?: Json, config?: AxiosRequestConfig) =>
  post(`/addons/${seg(addonId)}/install`, data, { ...config, timeout: 0 })
export const cancelAddonInstall = (addonId: string, config?: AxiosRequestConfig) =>
  post(`/addons/${seg(addonId)}/install/cancel`, undefined, config)
export const uninstallAddon = (addonId: string, data: Json = {}, config?: AxiosRequestConfig) =>
  post(`/addons/${seg(addonId)}/uninstall`, data, config)
export const startAddon = (addonId: string, config?: AxiosRequestConfig) => post(`/addons/${seg(addonId)}/start`, undefined, config)
export const stopAddon = (addonId: string, config?: AxiosRequestConfig) => post(`/addons/${seg(addonId)}/stop`, undefined, config)
export const updateAddon = (addonId: string, data?: Json, config?: AxiosRequestConfig) =>
  post(`/addons/${seg(addonId)}/update`, data, { ...config, timeout: 0 })
export const probeAddon = (addonId: string, config?: AxiosRequestConfig) =>
  post(`/addons/${seg(addonId)}/probe`, undefined, { ...config, timeout: 135_000 })
export const getAddonHealth = (addonId: string) => get(`/addons/${seg(addonId)}/api/health`)
export const runAutoTaggerRuntimeDiagnostic = () =>
  post('/addons/auto-tagger/api/runtime-diagnostic', undefined, { timeout: 310_000 })

// ===== /music =====

export const fetchMusicAlbums = (params: QueryParams = {}) => get('/music/albums', params)
export const fetchMusicTracks = (params: QueryParams = {}) => get('/music/tracks', params)
export const fetchMusicAlbum = (albumId: number, params: QueryParams = {}) => get(`/music/albums/${albumId}`, params)
export const fetchRelatedMusic = (trackId: number, params: QueryParams = {}) => get(`/music/tracks/${trackId}/related`, params)
export const setMusicFavorite = (trackId: number, isFavorite: boolean, params: QueryParams = {}) =>
  patch(withQuery(`/music/tracks/${trackId}/favorite`, params), { is_favorite: isFavorite })
export const fetchMusicFacets = (params: QueryParams = {}) => get('/music/facets', params)
export const fetchMusicCollections = (params: QueryParams = {}) => get('/music/collections', params)
export const createMusicCollection = (data: Json, params: QueryParams = {}) => post(withQuery('/music/collections', params), data)
export const fetchMusicCollection = (id: number, params: QueryParams = {}) => get(`/music/collections/${id}`, params)
export const addMusicCollectionItem = (id: number, item: Json, params: QueryParams = {}) =>
  post(withQuery(`/music/collections/${id}/items`, params), item)
export const removeMusicCollectionItem = (id: number, item: Json, params: QueryParams = {}) =>
  del(withQuery(`/music/collections/${id}/items`, params), { data: item })
