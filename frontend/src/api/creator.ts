// The page's connection to the image-generation studio: the studio add-on's control API (through the
// server's add-on proxy), the server's /create routes, preview-frame decoding and the saved-workflow hook.
import { useCallback, useEffect, useRef, useState } from 'react'
import { dispatchPageEvent, onPageEvent, PAGE_EVENT } from '../lib/pageEvents'
import { toast } from '../lib/toast'
import { apiClient, getApiUrl } from './client'
import { withQuery } from './query'
import { invalidateDirectoriesCache } from './routes'

export const CREATOR_BASE = '/addons/brindle-create/api/create'
export const SERVER_CHANGED_MESSAGE = 'The server connection changed.'
export const MAX_PREVIEW_BYTES = 33_554_432

// Raised by every counted control action; lets a reply describing an outdated state be recognised.
let actionCounter = 0

function abortError(message: string): DOMException {
  return new DOMException(message, 'AbortError')
}

function opts(signal?: AbortSignal) {
  return signal ? { signal } : {}
}

/** The setup's actions: their failures are toasted by the setup view, with the server's own text. */
function actionOpts(signal?: AbortSignal) {
  return { ...opts(signal), ownErrorToast: true }
}

async function counted<T>(send: () => Promise<T>, signal?: AbortSignal): Promise<T> {
  const mine = ++actionCounter
  try {
    const reply = await send()
    if (signal?.aborted) throw abortError(SERVER_CHANGED_MESSAGE)
    if (actionCounter !== mine) throw abortError('Backend action was superseded.')
    return reply
  } finally {
    if (actionCounter === mine) actionCounter++
  }
}

async function uncounted<T>(send: () => Promise<T>, signal?: AbortSignal): Promise<T> {
  const reply = await send()
  if (signal?.aborted) throw abortError(SERVER_CHANGED_MESSAGE)
  return reply
}

const control = (path: string) => `${CREATOR_BASE}${path}`

export async function fetchCreatorStatus(signal?: AbortSignal): Promise<any> {
  const seen = actionCounter
  const reply = (await apiClient.get(control('/status'), opts(signal))).data
  if (signal?.aborted) throw abortError(SERVER_CHANGED_MESSAGE)
  if (actionCounter !== seen) throw abortError('Backend status was superseded.')
  return reply
}

export async function saveCreatorConfig(config: unknown, signal?: AbortSignal): Promise<any> {
  const reply = await counted(async () => (await apiClient.post(control('/config'), config, actionOpts(signal))).data, signal)
  dispatchPageEvent(PAGE_EVENT.createBackendChanged)
  return reply
}

export const startCreatorSetup = (options: unknown, signal?: AbortSignal) =>
  uncounted(async () => (await apiClient.post(control('/setup'), options, actionOpts(signal))).data, signal)
export const cancelCreatorSetup = (signal?: AbortSignal) =>
  uncounted(async () => (await apiClient.post(control('/cancel-setup'), undefined, actionOpts(signal))).data, signal)
export const startCreatorBackend = (signal?: AbortSignal) =>
  counted(async () => (await apiClient.post(control('/backend/start'), undefined, actionOpts(signal))).data, signal)
export const stopCreatorBackend = (signal?: AbortSignal) =>
  counted(async () => (await apiClient.post(control('/backend/stop'), undefined, actionOpts(signal))).data, signal)
export const restartCreatorBackend = (signal?: AbortSignal) =>
  counted(async () => (await apiClient.post(control('/backend/restart'), undefined, actionOpts(signal))).data, signal)
export const createStudioSession = (signal?: AbortSignal) =>
  uncounted(async () => (await apiClient.post(control('/sessions'), { workspace: true }, opts(signal))).data, signal)
export const fetchStudioSession = (id: string, signal?: AbortSignal) =>
  uncounted(async () => (await apiClient.get(control(`/sessions/${encodeURIComponent(id)}`), opts(signal))).data, signal)
export const cancelStudioSession = (id: string, signal?: AbortSignal) =>
  uncounted(
    async () => (await apiClient.post(control(`/sessions/${encodeURIComponent(id)}/cancel`), undefined, opts(signal))).data,
    signal,
  )

// ---- server routes and addresses ----

export function studioUrl(sessionId: string): string {
  return `${getApiUrl()}/create/studio/${encodeURIComponent(sessionId)}/`
}

export function studioSocketUrl(sessionId: string): string {
  const url = new URL(`${studioUrl(sessionId)}ws`, window.location.href)
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:'
  url.searchParams.set('clientId', `brindle-create-${sessionId}`)
  return url.toString()
}

export function studioViewUrl(sessionId: string, image: { filename: string; subfolder?: string | null }): string {
  const url = new URL(`${studioUrl(sessionId)}view`, window.location.href)
  url.searchParams.set('filename', image.filename)
  url.searchParams.set('subfolder', image.subfolder ?? '')
  url.searchParams.set('type', 'temp')
  return url.toString()
}

export function studioOutputUrl(sessionId: string, outputId: string): string {
  return `${getApiUrl()}/create/output/${encodeURIComponent(sessionId)}/${encodeURIComponent(outputId)}`
}

export async function importStudioOutput(
  sessionId: string,
  outputId: string,
  target: { libraryId: string; directoryId: number },
  signal?: AbortSignal,
): Promise<any> {
  const reply = await uncounted(
    async () =>
      (
        await apiClient.post(
          '/create/import',
          { session_id: sessionId, output_id: outputId, library_id: target.libraryId, directory_id: target.directoryId },
          opts(signal),
        )
      ).data,
    signal,
  )
  dispatchPageEvent(PAGE_EVENT.createImported, reply)
  return reply
}

export async function createStudioOutputDirectory(libraryId?: string | null, signal?: AbortSignal): Promise<any> {
  const reply = await uncounted(
    async () =>
      (await apiClient.post('/create/output-directory', libraryId ? { library_id: libraryId } : {}, opts(signal))).data,
    signal,
  )
  invalidateDirectoriesCache()
  dispatchPageEvent(PAGE_EVENT.createDirectoryCreated, reply)
  return reply
}

export interface WorkflowLocator {
  libraryId: string
  directoryId: number
  imageId: number
  fileHash?: string | null
}

export async function fetchSavedWorkflow(locator: WorkflowLocator, summary = false, signal?: AbortSignal): Promise<any> {
  const path = withQuery('/create/workflow', {
    library_id: locator.libraryId,
    directory_id: locator.directoryId,
    image_id: locator.imageId,
    file_hash: locator.fileHash,
    summary: summary ? true : undefined,
  })
  return uncounted(async () => (await apiClient.get(path, opts(signal))).data, signal)
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false
  const proto = Object.getPrototypeOf(value) as unknown
  return proto === Object.prototype || proto === null
}

export function openSavedWorkflow(workflow: unknown, source: WorkflowLocator, label: string): void {
  if (!isPlainObject(workflow)) throw new Error('This image does not contain a saved workflow.')
  dispatchPageEvent(PAGE_EVENT.createLoadWorkflow, { workflow, source: { ...source, label } })
}

/** The image of one binary preview frame of the studio, or null when the frame is not one. */
export function decodeStudioPreview(data: ArrayBuffer | Uint8Array | null | undefined): Blob | null {
  if (!data) return null
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data)
  if (bytes.byteLength <= 8 || bytes.byteLength > MAX_PREVIEW_BYTES) return null
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength)
  const event = view.getUint32(0, false)
  let type: string | null = null
  let start = 8
  if (event === 1) {
    const format = view.getUint32(4, false)
    type = format === 1 ? 'image/jpeg' : format === 2 ? 'image/png' : null
  } else if (event === 4) {
    const length = view.getUint32(4, false)
    if (length < 2 || length > 65_536 || 8 + length >= bytes.byteLength) return null
    try {
      const meta = JSON.parse(new TextDecoder().decode(bytes.subarray(8, 8 + length))) as { image_type?: unknown }
      type = typeof meta?.image_type === 'string' ? meta.image_type : null
    } catch {
      return null
    }
    start = 8 + length
  }
  if (type !== 'image/jpeg' && type !== 'image/png' && type !== 'image/webp') return null
  return new Blob([bytes.slice(start)], { type })
}

export function creatorErrorText(error: unknown): string {
  const data = (error as { response?: { data?: unknown } } | null)?.response?.data
  if (data && typeof data === 'object') {
    const d = data as Record<string, unknown>
    for (const key of ['error', 'detail', 'message']) {
      if (typeof d[key] === 'string') return d[key] as string
    }
  }
  if (error instanceof Error && error.message) return error.message
  return 'The creator could not complete this action.'
}

export function formatStorageSize(bytes: unknown): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return 'Unknown'
  if (bytes < 1_000_000_000) return `${Math.round(bytes / 1_000_000)} MB`
  return `${(bytes / 1_000_000_000).toFixed(1)} GB`
}

const natural = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' })

export interface LibraryChoice {
  id: string
  label: string
  primary: boolean
}

function isWritableLibrary(lib: Record<string, unknown>): boolean {
  return (
    lib.mounted !== false &&
    lib.accessible !== false &&
    lib.inaccessible !== true &&
    lib.read_only !== true &&
    lib.is_read_only !== true &&
    lib.remote !== true &&
    lib.is_remote !== true
  )
}

export function writableLibraries(libraries: Array<Record<string, unknown>>): LibraryChoice[] {
  return libraries
    .filter(isWritableLibrary)
    .map((lib) => ({ id: String(lib.uuid), label: String(lib.name ?? lib.uuid), primary: lib.is_primary === true }))
    .sort((a, b) => natural.compare(a.label, b.label))
}

export interface DirectoryChoice {
  key: string
  libraryId: string
  directoryId: number
  label: string
}

export function writableImageDirectories(
  directories: Array<Record<string, unknown>>,
  libraries: Array<Record<string, unknown>>,
): DirectoryChoice[] {
  const libs = new Map(writableLibraries(libraries).map((lib) => [lib.id, lib]))
  const primary = [...libs.values()].find((lib) => lib.primary)
  const out: DirectoryChoice[] = []
  for (const dir of directories) {
    const libraryId = typeof dir.library_id === 'string' && dir.library_id !== 'primary' ? dir.library_id : primary?.id
    const lib = libraryId ? libs.get(libraryId) : undefined
    if (!lib) continue
    if (dir.show_images !== true || dir.enabled === false || dir.disabled === true) continue
    if (dir.path_exists === false || dir.missing === true || dir.read_only === true) continue
    const directoryId = Number(dir.id)
    const name = String(dir.name ?? dir.path ?? directoryId)
    out.push({ key: `${lib.id}:${directoryId}`, libraryId: lib.id, directoryId, label: `${lib.label} · ${name}` })
  }
  return out.sort((a, b) => natural.compare(a.label, b.label))
}

// ---- saved-workflow hook ----

export interface WorkflowItem {
  id?: number
  directory_id?: number | null
  library_id?: string | null
  file_hash?: string | null
  url?: string | null
  thumbnail_url?: string | null
  original_filename?: string | null
  filename?: string | null
  is_local_direct_file?: boolean
}

function positiveInt(value: unknown): number | null {
  const n = typeof value === 'string' ? Number(value) : value
  return typeof n === 'number' && Number.isInteger(n) && n > 0 ? n : null
}

function hashFromUrl(url: string | null | undefined): string | null {
  if (!url) return null
  try {
    return new URL(url, 'http://localhost').searchParams.get('file_hash')
  } catch {
    return null
  }
}

export function workflowLocator(item: WorkflowItem | null | undefined): WorkflowLocator | null {
  if (!item || item.is_local_direct_file) return null
  const directoryId = positiveInt(item.directory_id)
  const imageId = positiveInt(item.id)
  if (!item.library_id || directoryId === null || imageId === null) return null
  const fileHash = item.file_hash || hashFromUrl(item.url) || hashFromUrl(item.thumbnail_url) || null
  return { libraryId: item.library_id, directoryId, imageId, fileHash }
}

function identityOf(locator: WorkflowLocator | null): string | null {
  if (!locator) return null
  return `${encodeURIComponent(locator.libraryId)}:${locator.directoryId}:${locator.imageId}:${locator.fileHash ?? ''}`
}

export function useSavedWorkflow(item: WorkflowItem | null | undefined, enabled: boolean) {
  const locator = workflowLocator(item)
  const identity = identityOf(locator)
  const [record, setRecord] = useState<{ identity: string; available: boolean } | null>(null)
  const [loadingIdentity, setLoadingIdentity] = useState<string | null>(null)
  const [switching, setSwitching] = useState(false)
  const [retry, setRetry] = useState(0)
  const current = useRef(identity)
  current.current = identity
  const switchingRef = useRef(false)
  const loadAbort = useRef<AbortController | null>(null)
  const probeAbort = useRef<AbortController | null>(null)
  const locatorRef = useRef(locator)
  locatorRef.current = locator
  const itemRef = useRef(item)
  itemRef.current = item

  useEffect(() => {
    const offChanging = onPageEvent(PAGE_EVENT.serverChanging, () => {
      switchingRef.current = true
      probeAbort.current?.abort()
      loadAbort.current?.abort()
      setRecord(null)
      setLoadingIdentity(null)
      setSwitching(true)
    })
    const offChanged = onPageEvent(PAGE_EVENT.serverChanged, () => {
      switchingRef.current = false
      setSwitching(false)
      setRetry((n) => n + 1)
    })
    return () => {
      offChanging()
      offChanged()
      probeAbort.current?.abort()
      loadAbort.current?.abort()
    }
  }, [])

  useEffect(() => {
    if (!enabled || switching || !locator || !identity) return
    const abort = new AbortController()
    probeAbort.current = abort
    fetchSavedWorkflow(locator, true, abort.signal)
      .then((reply: { available?: unknown }) => {
        if (abort.signal.aborted || current.current !== identity || switchingRef.current) return
        setRecord({ identity, available: reply?.available === true })
      })
      .catch(() => {})
    return () => abort.abort()
    // The identity covers every field of the locator.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [enabled, switching, identity, retry])

  useEffect(() => () => loadAbort.current?.abort(), [identity])

  const loadWorkflow = useCallback(async (): Promise<boolean> => {
    const loc = locatorRef.current
    const id = identityOf(loc)
    if (!loc || !id || loadAbort.current || switchingRef.current) return false
    const abort = new AbortController()
    loadAbort.current = abort
    setLoadingIdentity(id)
    try {
      const reply = (await fetchSavedWorkflow(loc, false, abort.signal)) as { available?: unknown; workflow?: unknown }
      if (current.current !== id || abort.signal.aborted) return false
      if (reply?.available !== true) throw new Error('This image no longer has a saved workflow.')
      const it = itemRef.current
      openSavedWorkflow(reply.workflow, loc, it?.original_filename || it?.filename || 'Saved image')
      return true
    } catch (error) {
      if (current.current === id && !abort.signal.aborted && !switchingRef.current) {
        toast.error(`Could not load saved workflow: ${creatorErrorText(error)}`)
      }
      return false
    } finally {
      if (loadAbort.current === abort) loadAbort.current = null
      setLoadingIdentity((value) => (value === id ? null : value))
    }
  }, [])

  return {
    available: enabled && record !== null && record.identity === identity && record.available,
    loading: loadingIdentity !== null && loadingIdentity === identity,
    loadWorkflow,
  }
}

/** Test hook. */
export function resetCreatorForTests(): void {
  actionCounter = 0
}
