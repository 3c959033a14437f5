// What the lightbox and the media tile do to one item: its address on the server, copy and paste
// through the clipboard, the check made when its picture fails to load, and the file-size text.
import { getMediaUrl } from '../../api/client'
import { uploadImage } from '../../api/routes'
import { getDesktopAPI } from '../../desktop/desktopApi'
import { isVideoItem, type MediaItem } from './galleryModel'

export interface ItemAddress {
  libraryId: string
  directoryId: number
  imageId: number
}

export const LOCATOR_ERROR = 'Image adjustments require library_id, directory_id, and image id'

function urlParam(url: unknown, key: string): string | null {
  if (typeof url !== 'string') return null
  const at = url.indexOf('?')
  if (at < 0) return null
  const value = new URLSearchParams(url.slice(at + 1)).get(key)
  return value === null || value === '' ? null : value
}

/** A query value of the item's own fields, else of its media URL, else of its thumbnail URL. */
function fromItemUrls(item: MediaItem, key: string): string | null {
  return urlParam(item.url, key) ?? urlParam(item.thumbnail_url, key)
}

export function toItemLocator(item: MediaItem): ItemAddress {
  const libraryId =
    item.library_id !== undefined && item.library_id !== null && item.library_id !== ''
      ? String(item.library_id)
      : (fromItemUrls(item, 'library_id') ?? 'primary')
  const rawDirectory = item.directory_id ?? fromItemUrls(item, 'directory_id')
  const directoryId = rawDirectory === null || rawDirectory === undefined ? Number.NaN : Number(rawDirectory)
  const imageId = typeof item.id === 'number' ? item.id : Number.NaN
  if (!Number.isFinite(directoryId) || !Number.isFinite(imageId)) throw new Error(LOCATOR_ERROR)
  return { libraryId, directoryId, imageId }
}

export function sameItem(a: ItemAddress, b: ItemAddress): boolean {
  return String(a.libraryId) === String(b.libraryId) && a.directoryId === b.directoryId && a.imageId === b.imageId
}

export function itemFileHash(item: MediaItem): string | null {
  if (typeof item.file_hash === 'string' && item.file_hash) return item.file_hash
  return fromItemUrls(item, 'file_hash')
}

export interface FrameLocator {
  libraryId: string
  directoryId: number
  imageId: number
  fileHash: string
}

/** Only videos with every member of their address get preview frames. */
export function videoFrameLocator(item: MediaItem): FrameLocator | null {
  if (!isVideoItem(item)) return null
  if (!item.library_id || item.directory_id === null || item.directory_id === undefined || !item.id || !item.file_hash) return null
  return { libraryId: String(item.library_id), directoryId: item.directory_id, imageId: item.id, fileHash: item.file_hash }
}

export function frameLocatorKey(locator: FrameLocator | null): string | null {
  return locator ? `${locator.libraryId}:${locator.directoryId}:${locator.imageId}:${locator.fileHash}` : null
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error)
}

// ---- clipboard ----

/** Copies the item's picture; false when it could not be copied. */
export async function copyItemImage(item: MediaItem): Promise<boolean> {
  const url = getMediaUrl(item.url)
  try {
    const desktop = getDesktopAPI()
    if (desktop) {
      const reply = await desktop.copyImageToClipboard(url)
      if (!reply.success) throw new Error(reply.error ?? 'copy failed')
      return true
    }
    const response = await fetch(url)
    if (!response.ok) throw new Error(`HTTP ${response.status}`)
    let blob = await response.blob()
    // browsers write only PNG pictures to the clipboard: other types are converted first
    if (blob.type !== 'image/png') blob = await toPng(blob)
    await navigator.clipboard.write([new ClipboardItem({ 'image/png': blob })])
    return true
  } catch (error) {
    console.warn('[MediaItem] Copy failed:', error)
    return false
  }
}

async function toPng(blob: Blob): Promise<Blob> {
  const bitmap = await createImageBitmap(blob)
  const canvas = document.createElement('canvas')
  canvas.width = bitmap.width
  canvas.height = bitmap.height
  canvas.getContext('2d')?.drawImage(bitmap, 0, 0)
  return new Promise((resolve, reject) =>
    canvas.toBlob((png) => (png ? resolve(png) : reject(new Error('not an image'))), 'image/png'),
  )
}

export type PasteOutcome = { ok: true } | { ok: false; message: string; warning?: boolean }

/** Uploads the clipboard's first picture into the item's watched directory. */
export async function pasteClipboardImage(directoryId: number | null | undefined): Promise<PasteOutcome> {
  try {
    const entries = await navigator.clipboard.read()
    for (const entry of entries) {
      const type = entry.types.find((t) => t.startsWith('image/'))
      if (!type) continue
      const blob = await entry.getType(type)
      const subtype = type.slice(type.indexOf('/') + 1) || 'png'
      await uploadImage(new File([blob], `pasted-image.${subtype}`, { type }), directoryId)
      return { ok: true }
    }
    return { ok: false, message: 'No image found in clipboard', warning: true }
  } catch (error) {
    return { ok: false, message: `Failed to paste image: ${messageOf(error)}` }
  }
}

// ---- media failure diagnosis ----

export const DIAGNOSIS_TIMEOUT_MS = 8_000

const DETAIL_TEXT: Record<string, string> = {
  'Media target is ambiguous because multiple existing file paths share this image':
    'Several copies share this image ID; the server cannot choose a source file.',
  'No file matches the current image version': 'The source files no longer match the imported image.',
  'Media version is no longer current': 'This image changed since the gallery loaded. Refresh the library.',
  'File not found on disk': 'The original image file is missing from disk.',
  'File not found': 'The original image file is missing from disk.',
  'Image file not found': 'No available source file is recorded for this image.',
  'Drive is offline': 'The drive containing the original image is offline.',
  'Directory not found': 'The image directory is no longer available.',
  'Image not found': 'The image is no longer in this directory.',
  'directory_id is required': 'The media request is missing its directory identity.',
  'library_id is required': 'The media request is missing its library identity.',
}

export interface MediaDiagnosis {
  reason: string
  status: number | null
  mimeType: string | null
  length: string | null
}

export const CHECKING_REASON = 'Checking the media request…'

function reasonForStatus(status: number): string {
  if (status === 401 || status === 403) return 'The media request was denied. Reconnect to the server and retry.'
  if (status === 404) return 'The media server could not find the original image.'
  if (status === 429) return 'The media server is busy. Retry shortly.'
  if (status >= 500) return 'The media server failed to serve this image. Check its log for the matching image ID.'
  return 'The media server rejected this image request. Check its log for the matching image ID.'
}

/** Asks for the failed source once more, uncached and bounded, and says what went wrong. */
export async function diagnoseMediaFailure(src: string, timeoutMs = DIAGNOSIS_TIMEOUT_MS): Promise<MediaDiagnosis> {
  const abort = new AbortController()
  let timedOut = false
  const timer = setTimeout(() => {
    timedOut = true
    abort.abort()
  }, timeoutMs)
  try {
    const response = await fetch(src, { cache: 'no-store', signal: abort.signal })
    const rawType = (response.headers.get('content-type') ?? '').split(';')[0]!.trim().toLowerCase()
    const mimeType = /^[^/\s]+\/[^/\s]+$/.test(rawType) ? rawType : null
    const rawLength = response.headers.get('content-length') ?? ''
    const length = /^\d{1,20}$/.test(rawLength) ? rawLength : null
    if (response.ok) {
      void response.body?.cancel().catch(() => {})
      const nonImage = mimeType !== null && !mimeType.startsWith('image/') && mimeType !== 'application/octet-stream'
      return {
        reason: nonImage
          ? 'A repeat request returned non-image content. Check the media route and server log.'
          : 'A repeat request returned the image. The original failure may have been transient, or the viewer may not be able to decode or render it.',
        status: response.status,
        mimeType,
        length,
      }
    }
    let reason = reasonForStatus(response.status)
    if (mimeType === 'application/json') {
      try {
        const body = (await response.json()) as { detail?: unknown }
        const known = typeof body?.detail === 'string' ? DETAIL_TEXT[body.detail] : undefined
        if (known) reason = known
      } catch {
        // an unreadable body leaves the status's reason
      }
    }
    return { reason, status: response.status, mimeType, length }
  } catch {
    return {
      reason: timedOut
        ? 'The diagnostic request timed out. Check the media server and retry.'
        : 'The diagnostic request failed (connection or browser policy). Check the media server log.',
      status: null,
      mimeType: null,
      length: null,
    }
  } finally {
    clearTimeout(timer)
  }
}

export function diagnosisContext(
  diagnosis: MediaDiagnosis | null,
  preview: boolean,
  item: Pick<MediaItem, 'id' | 'directory_id' | 'library_id'>,
): string {
  const known = (v: unknown) => (v === null || v === undefined || v === '' ? 'unknown' : String(v))
  let line = diagnosis === null ? 'Rechecking… · ' : diagnosis.status !== null ? `Recheck HTTP ${diagnosis.status} · ` : 'Recheck unavailable · '
  line += preview ? 'Preview' : 'Original'
  line += ` · image ${known(item.id)} · directory ${known(item.directory_id)} · library ${known(item.library_id)}`
  if (diagnosis?.mimeType) line += ` · ${diagnosis.mimeType}`
  if (diagnosis?.length) line += ` · ${diagnosis.length} bytes`
  return line
}

// ---- file size ----

export function formatFileSize(size: unknown): string {
  if (typeof size !== 'number' || !Number.isFinite(size)) return 'Unknown'
  const units = ['B', 'KB', 'MB', 'GB']
  let value = size
  let unit = 0
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024
    unit++
  }
  return `${value.toFixed(2)} ${units[unit]}`
}
