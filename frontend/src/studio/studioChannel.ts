// The message channel between the page and the studio page inside its frame. Requests run one after
// another; a reply counts only when it comes from the frame's window and origin, on this channel, for
// this session and a request still waiting.

export const CHANNEL = 'brindle-create-basic-v1'

export type StudioAction =
  | 'snapshot'
  | 'patch'
  | 'generate'
  | 'load-workflow'
  | 'load-latest'
  | 'load-preset'
  | 'upload-reference'
  | 'upload-mask'
  | 'drop-file'

export const ACTION_TIMEOUT_MS: Record<StudioAction, number> = {
  snapshot: 7_000,
  patch: 15_000,
  generate: 60_000,
  'load-workflow': 60_000,
  'load-latest': 15_000,
  'load-preset': 15_000,
  'upload-reference': 120_000,
  'upload-mask': 120_000,
  'drop-file': 120_000,
}

export const CHANNEL_TEXT = {
  snapshotTimeout: 'The studio is taking longer to connect. Retry, or open the Advanced editor.',
  actionTimeout: 'The studio did not respond in time. Check the queue before trying again.',
  failed: 'The studio could not complete this action.',
  incomplete: 'The studio returned an incomplete response. Retry the connection.',
  noFrame: 'The studio is still opening. Try again in a moment.',
  changed: 'The studio session changed. Reconnect to continue.',
} as const

export type Snapshot = Record<string, unknown>

/** The frame-side events that are not replies, such as files dropped on the studio page. */
export interface ChannelEvent {
  event: string
  files?: unknown
}

interface Pending {
  resolve(snapshot: Snapshot): void
  reject(error: Error): void
  timer: ReturnType<typeof setTimeout>
}

export interface StudioChannelOptions {
  sessionId: string
  /** The frame's window, read when each request is sent (it appears once the frame has loaded). */
  frameWindow: () => Window | null | undefined
  /** The origin of the frame's document; requests are addressed to it and replies accepted only from it. */
  frameOrigin: string
  onEvent?: (event: ChannelEvent) => void
  /** The view's random prefix of request ids. */
  idPrefix?: string
  host?: Window
}

export const abortError = (message: string) => new DOMException(message, 'AbortError')

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

export function randomIdPrefix(): string {
  const bytes = new Uint8Array(8)
  crypto.getRandomValues(bytes)
  return [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('')
}

export class StudioChannel {
  private readonly pending = new Map<string, Pending>()
  private chain: Promise<unknown> = Promise.resolve()
  private counter = 0
  private closed = false
  private readonly prefix: string
  private readonly host: Window
  private readonly listener = (event: MessageEvent) => this.receive(event)

  constructor(private readonly options: StudioChannelOptions) {
    this.prefix = options.idPrefix ?? randomIdPrefix()
    this.host = options.host ?? window
    this.host.addEventListener('message', this.listener)
  }

  get sessionId(): string {
    return this.options.sessionId
  }

  /** Whether a request is sent or waiting in the chain. */
  get busy(): boolean {
    return this.pending.size > 0 || this.queued > 0
  }

  private queued = 0

  /** Queues one action behind the others; resolves with the studio's snapshot. */
  request(action: StudioAction, payload?: unknown): Promise<Snapshot> {
    if (this.closed) return Promise.reject(abortError(CHANNEL_TEXT.changed))
    this.queued++
    const go = () => {
      this.queued--
      return this.send(action, payload)
    }
    // The chain itself never rejects, so each request waits only for the one before it to settle.
    const run = this.chain.then(go)
    this.chain = run.catch(() => undefined)
    return run
  }

  /** Rejects everything waiting as aborted and stops listening. */
  close(): void {
    if (this.closed) return
    this.closed = true
    this.host.removeEventListener('message', this.listener)
    const waiting = [...this.pending.values()]
    this.pending.clear()
    for (const p of waiting) {
      clearTimeout(p.timer)
      p.reject(abortError(CHANNEL_TEXT.changed))
    }
  }

  private send(action: StudioAction, payload: unknown): Promise<Snapshot> {
    if (this.closed) return Promise.reject(abortError(CHANNEL_TEXT.changed))
    const target = this.options.frameWindow()
    if (!target) return Promise.reject(new Error(CHANNEL_TEXT.noFrame))
    const requestId = `${this.prefix}:${++this.counter}`
    return new Promise<Snapshot>((resolve, reject) => {
      const timer = setTimeout(() => {
        if (!this.pending.delete(requestId)) return
        reject(new Error(action === 'snapshot' ? CHANNEL_TEXT.snapshotTimeout : CHANNEL_TEXT.actionTimeout))
      }, ACTION_TIMEOUT_MS[action])
      this.pending.set(requestId, { resolve, reject, timer })
      try {
        target.postMessage(
          { channel: CHANNEL, sessionId: this.options.sessionId, requestId, action, payload },
          this.options.frameOrigin,
        )
      } catch (error) {
        this.pending.delete(requestId)
        clearTimeout(timer)
        reject(error instanceof Error ? error : new Error(CHANNEL_TEXT.failed))
      }
    })
  }

  private receive(event: MessageEvent): void {
    const frame = this.options.frameWindow()
    if (!frame || event.source !== frame || event.origin !== this.options.frameOrigin) return
    const data = event.data as unknown
    if (!isObject(data) || data.channel !== CHANNEL || data.sessionId !== this.options.sessionId) return
    if (typeof data.event === 'string' && data.requestId === undefined) {
      this.options.onEvent?.({ event: data.event, files: data.files })
      return
    }
    if (typeof data.requestId !== 'string') return
    const waiting = this.pending.get(data.requestId)
    if (!waiting) return
    this.pending.delete(data.requestId)
    clearTimeout(waiting.timer)
    if (data.ok === false) {
      waiting.reject(new Error(typeof data.error === 'string' && data.error ? data.error : CHANNEL_TEXT.failed))
    } else if (data.ok === true && isObject(data.snapshot)) {
      waiting.resolve(data.snapshot)
    } else {
      waiting.reject(new Error(CHANNEL_TEXT.incomplete))
    }
  }
}
