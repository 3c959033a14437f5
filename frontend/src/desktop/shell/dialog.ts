// Shell script module: the native file dialogs.
import { invoke } from '../bridge'
import { SHELL_OP } from './protocol'

export interface OpenDialogOptions {
  directory?: boolean
  multiple?: boolean
  title?: string
}

/** A chosen path, a list of paths (multiple), or null when the user cancelled. */
export async function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  const reply = await invoke<string | string[] | null>(SHELL_OP.dialogOpen, {
    directory: options.directory ?? false,
    multiple: options.multiple ?? false,
    title: options.title,
  })
  return reply ?? null
}
