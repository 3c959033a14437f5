// Shell script module: opening an address or a path with the system's default handler.
import { invoke } from '../bridge'
import { SHELL_OP } from './protocol'

export async function openWithSystem(target: string): Promise<void> {
  await invoke<void>(SHELL_OP.openerOpen, { target })
}
