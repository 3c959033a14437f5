/**
 * The page's side of the desktop bridge (Linux shell: GTK 3 + WebKitGTK).
 *
 * Contract with the shell (the shell's side must match it):
 *
 * 1. Presence and secret. At document start the shell injects, into the top frame only and only for
 *    pages of the app origin bhapp://localhost, a user script that defines
 *        window.__BRINDLEHUB_SHELL__ = { secret: "<per-run secret>" }
 *    Its presence is what the page calls "the desktop shell is present". The secret is made fresh for
 *    every run of the program.
 *
 * 2. Invoke. The shell registers the script-message handler "brindlehub" with reply
 *    (webkit_user_content_manager_register_script_message_handler_with_reply). A call is
 *        window.webkit.messageHandlers.brindlehub.postMessage({ secret, cmd, args })
 *    - secret: the injected secret; the shell drops any message whose secret differs, or that comes
 *      from another frame or origin;
 *    - cmd: an IPC command name ("backend_get_port", ...) or a shell operation named "shell:<module>.<op>"
 *      (see shell/protocol.ts);
 *    - args: a JSON object with camelCase keys; arguments the caller leaves out are not sent.
 *    postMessage returns a promise: it resolves with the command's reply as its JSON text wrapped in
 *    an object { __json: "<reply as JSON text>" } (webkit_script_message_reply_return_value; WebKit's
 *    conversion of objects between its processes does not keep member order, the text does), or
 *    rejects with the command's error text (webkit_script_message_reply_return_error_message).
 *    invoke() resolves with the parsed reply and rejects with the error text (a string).
 *
 * 3. Events. The shell delivers a window event by evaluating, in the top frame,
 *        window.dispatchEvent(new CustomEvent("brindlehub-shell-event",
 *                                             { detail: { event: "<name>", payload: <JSON> } }))
 *    listen() subscribes to one event name.
 */

export const SHELL_GLOBAL = '__BRINDLEHUB_SHELL__'
export const MESSAGE_HANDLER = 'brindlehub'
export const SHELL_EVENT = 'brindlehub-shell-event'

export interface ShellGlobal {
  secret: string
}

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>
}

interface WebKitWindow {
  __BRINDLEHUB_SHELL__?: ShellGlobal
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> }
}

function shellWindow(): WebKitWindow | undefined {
  return typeof window === 'undefined' ? undefined : (window as unknown as WebKitWindow)
}

/** Whether the desktop shell's script object is defined on this page (evaluated on every call). */
export function shellPresent(): boolean {
  const g = shellWindow()?.[SHELL_GLOBAL]
  return typeof g === 'object' && g !== null
}

function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason
  if (reason instanceof Error) return reason.message
  return String(reason)
}

function unwrapReply(reply: unknown): unknown {
  if (typeof reply === 'object' && reply !== null && typeof (reply as { __json?: unknown }).__json === 'string') {
    return JSON.parse((reply as { __json: string }).__json)
  }
  return reply
}

/** Calls a command of the desktop process. Rejects with the command's error text. */
export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const w = shellWindow()
  const shell = w?.[SHELL_GLOBAL]
  const handler = w?.webkit?.messageHandlers?.[MESSAGE_HANDLER]
  // not a command's answer but a thrown error: callers show it as one ("Error: ...")
  if (!shell || !handler) throw new Error('The desktop shell is not available')
  const sent: Record<string, unknown> = {}
  for (const [key, value] of Object.entries(args ?? {})) {
    if (value !== undefined) sent[key] = value
  }
  let reply: unknown
  try {
    reply = await handler.postMessage({ secret: shell.secret, cmd, args: sent })
  } catch (reason) {
    throw errorText(reason)
  }
  return unwrapReply(reply) as T
}

export type ShellEventHandler<T = unknown> = (event: { event: string; payload: T }) => void

/** Listens to one window event sent by the shell; returns the function that stops listening. */
export function listen<T = unknown>(name: string, handler: ShellEventHandler<T>): () => void {
  const onEvent = (e: Event) => {
    const detail = (e as CustomEvent<{ event?: unknown; payload?: unknown }>).detail
    if (!detail || detail.event !== name) return
    handler({ event: name, payload: detail.payload as T })
  }
  window.addEventListener(SHELL_EVENT, onEvent)
  return () => window.removeEventListener(SHELL_EVENT, onEvent)
}
