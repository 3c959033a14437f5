// Shell script module: window events sent by the desktop process.
import { listen as listenBridge, type ShellEventHandler } from '../bridge'

export type UnlistenFn = () => void

export async function listen<T>(name: string, handler: ShellEventHandler<T>): Promise<UnlistenFn> {
  return listenBridge<T>(name, handler)
}

export async function once<T>(name: string, handler: ShellEventHandler<T>): Promise<UnlistenFn> {
  const stop = listenBridge<T>(name, (e) => {
    stop()
    handler(e)
  })
  return stop
}
