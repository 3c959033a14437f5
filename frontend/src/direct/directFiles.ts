// Direct media files: single local files the desktop process serves outside any library, and the
// commands that hand them over, release them and log their playback.
import type { MediaItem } from '../views/gallery/galleryModel'

export interface DirectMediaFileRecord {
  id: number
  filename: string
  original_filename?: string | null
  file_path: string
  url: string
  direct_file_token: string
  direct_file: boolean
  svp?: boolean
  muted?: boolean
  video_fps?: number | null
  video_width?: number | null
  video_height?: number | null
}

export interface DirectFileItem extends MediaItem {
  is_local_direct_file: true
  direct_file_token: string
  file_path: string
}

export const INVALID_DIRECT_FILE = 'Invalid direct media file request'

function present(value: unknown): boolean {
  return value !== undefined && value !== null && value !== '' && value !== 0
}

/** The media viewer's item for a record; throws "Invalid direct media file request" for a bad one. */
export function toDirectFileItem(record: unknown): DirectFileItem {
  const r = (record ?? {}) as Partial<DirectMediaFileRecord>
  if (r.direct_file !== true || !['id', 'file_path', 'filename', 'url', 'direct_file_token'].every((k) => present(r[k as keyof DirectMediaFileRecord])))
    throw new Error(INVALID_DIRECT_FILE)
  return {
    ...(r as DirectMediaFileRecord),
    original_filename: r.original_filename || r.filename,
    directory_id: null,
    library_id: null,
    is_local_direct_file: true,
    tags: [],
  } as DirectFileItem
}

async function invokeCore<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const core = await import('../desktop/shell/core')
  return core.invoke<T>(cmd, args)
}

let startup: Promise<DirectMediaFileRecord | null> | null = null

/** The file named on the command line; asked of the process once per page load. */
export function takeStartupMediaFile(): Promise<DirectMediaFileRecord | null> {
  if (!startup) startup = invokeCore<DirectMediaFileRecord | null>('take_startup_media_file')
  return startup
}

export function pickDirectMediaFile(): Promise<DirectMediaFileRecord | null> {
  return invokeCore<DirectMediaFileRecord | null>('pick_direct_media_file')
}

export function releaseDirectMediaFile(token: string): Promise<void> {
  return invokeCore<void>('release_direct_media_file', { token })
}

/** Fire and forget: a report that fails is of no interest to the viewer. */
export function reportDirectFileStage(stage: string): void {
  void invokeCore('report_direct_file_stage', { stage }).catch(() => {})
}

/** For tests: forget the start-up answer, as a reload would. */
export function resetStartupMediaFileForTests(): void {
  startup = null
}
