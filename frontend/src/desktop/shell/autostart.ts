// Shell script module: starting the program with the desktop session.
import { invoke } from '../bridge'
import { SHELL_OP } from './protocol'

export async function isEnabled(): Promise<boolean> {
  return (await invoke<boolean>(SHELL_OP.autostartIsEnabled)) === true
}

export async function enable(): Promise<void> {
  await invoke<void>(SHELL_OP.autostartEnable)
}

export async function disable(): Promise<void> {
  await invoke<void>(SHELL_OP.autostartDisable)
}
