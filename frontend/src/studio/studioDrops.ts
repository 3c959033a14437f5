// Which dropped files the studio takes, and where a desktop drop lands in the page.

export const DROP_TEXT = {
  oneAtATime: 'Drop one image or workflow JSON at a time.',
  notReady: 'Wait for the studio connection, then drop the file again.',
  refused: 'Drop one workflow JSON up to 4 MiB or an image up to 32 MiB.',
} as const

export const MAX_WORKFLOW_BYTES = 4 * 1024 * 1024
export const MAX_IMAGE_BYTES = 32 * 1024 * 1024
const IMAGE_EXTENSIONS = new Set(['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp', 'tif', 'tiff'])

/** The attribute naming the reference input an element stands for. */
export const DROP_REFERENCE_ATTRIBUTE = 'data-drop-reference'

export interface DroppedFile {
  name: string
  size: number
}

export type DropCheck = { ok: true; kind: 'workflow' | 'image' } | { ok: false; message: string }

export function checkDrop(files: readonly DroppedFile[], studioReady: boolean): DropCheck {
  if (files.length !== 1) return { ok: false, message: DROP_TEXT.oneAtATime }
  if (!studioReady) return { ok: false, message: DROP_TEXT.notReady }
  const file = files[0]!
  const dot = file.name.lastIndexOf('.')
  const extension = dot >= 0 ? file.name.slice(dot + 1).toLowerCase() : ''
  if (file.size > 0 && extension === 'json' && file.size <= MAX_WORKFLOW_BYTES) return { ok: true, kind: 'workflow' }
  if (file.size > 0 && IMAGE_EXTENSIONS.has(extension) && file.size <= MAX_IMAGE_BYTES) return { ok: true, kind: 'image' }
  return { ok: false, message: DROP_TEXT.refused }
}

/**
 * The page point of a desktop drop at `position` (device pixels), or null when it lies outside `view`.
 */
export function desktopDropPoint(
  position: { x: number; y: number },
  ratio: number,
  view: { left: number; top: number; right: number; bottom: number },
): { x: number; y: number } | null {
  const scale = Number.isFinite(ratio) && ratio > 0 ? ratio : 1
  const x = position.x / scale
  const y = position.y / scale
  if (x < view.left || x >= view.right || y < view.top || y >= view.bottom) return null
  return { x, y }
}

/** The reference input named by the element under the point, if any. */
export function dropTargetAt(point: { x: number; y: number }, doc: Document = document): string | null {
  const element = doc.elementFromPoint(point.x, point.y)
  return element?.closest(`[${DROP_REFERENCE_ATTRIBUTE}]`)?.getAttribute(DROP_REFERENCE_ATTRIBUTE) ?? null
}
