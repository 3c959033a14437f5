// Choosing where studio outputs are saved, which outputs automatic saving takes, and the cancel notice.
import { writableImageDirectories, writableLibraries, type DirectoryChoice, type LibraryChoice } from '../api/creator'
import { fetchDirectories, fetchLibraries } from '../api/routes'

/** The destination that leaves outputs in ComfyUI's own output folder. */
export const COMFY_OUTPUT = '__comfy_output__'

export interface Destinations {
  libraries: LibraryChoice[]
  directories: DirectoryChoice[]
}

function listOf(data: unknown, key: string): Array<Record<string, unknown>> {
  const list = Array.isArray(data) ? data : (data as Record<string, unknown> | null)?.[key]
  return Array.isArray(list) ? list : []
}

/** The writable libraries and the image folders outputs can be saved into. */
export async function loadDestinations(): Promise<Destinations> {
  const [libraries, directories] = await Promise.all([fetchLibraries(), fetchDirectories(null, 'image')])
  const libs = listOf(libraries, 'libraries')
  return { libraries: writableLibraries(libs), directories: writableImageDirectories(listOf(directories, 'directories'), libs) }
}

/** Keeps `chosen` while it is still listed, else the primary library, else the first. */
export function chooseLibrary(libraries: readonly LibraryChoice[], chosen: string | null): string | null {
  if (chosen && libraries.some((lib) => lib.id === chosen)) return chosen
  return (libraries.find((lib) => lib.primary) ?? libraries[0])?.id ?? null
}

export interface StudioOutput {
  id: string
  kind?: string
  media_type?: string
  final?: boolean
  storage?: string
  type?: string
}

// The add-on marks an output by its MIME type ("image/png"); older records carry a bare kind.
function isImage(output: StudioOutput): boolean {
  const kind = output.kind ?? output.media_type ?? 'image'
  return kind === 'image' || kind.startsWith('image/')
}

/**
 * The outputs automatic saving takes: final images not kept in ComfyUI's own folder, new since the
 * destination was chosen and not yet saved (or being saved) there.
 */
export function autoSaveCandidates(
  outputs: readonly StudioOutput[],
  existedAtChoice: ReadonlySet<string>,
  hasSaveState: (outputId: string) => boolean,
): StudioOutput[] {
  return outputs.filter(
    (o) =>
      isImage(o) &&
      o.final === true &&
      o.storage !== 'comfy' &&
      o.type !== 'output' &&
      !existedAtChoice.has(o.id) &&
      !hasSaveState(o.id),
  )
}

export function cancelNotice(reply: { cancelled?: unknown; errors?: unknown }): { error: boolean; text: string } {
  const errors = Array.isArray(reply.errors) ? reply.errors.filter((e) => typeof e === 'string' && e) : []
  if (errors.length) return { error: true, text: errors.join(' ') }
  const count = Array.isArray(reply.cancelled) ? reply.cancelled.length : typeof reply.cancelled === 'number' ? reply.cancelled : 0
  if (count <= 0) return { error: false, text: 'No studio jobs were cancelled.' }
  return { error: false, text: `Cancelled ${count} studio job${count === 1 ? '' : 's'}.` }
}
