// The studio's progress socket: progress and start events as JSON text, previews as binary frames.
// A closed socket comes back after a doubling wait of at most 10 s, reset by a successful open.
import { decodeStudioPreview } from '../api/creator'

export const MAX_RECONNECT_MS = 10_000

export interface SocketLike {
  binaryType: string
  onopen: ((event: Event) => void) | null
  onclose: ((event: CloseEvent) => void) | null
  onmessage: ((event: MessageEvent) => void) | null
  close(): void
}

export interface StudioSocketHandlers {
  /** The bar's value and maximum, or null to clear it. */
  onProgress(progress: { value: number; max: number } | null): void
  /** A preview image tagged with the prompt it belongs to; null clears the preview. */
  onPreview(preview: { image: Blob; promptId: string | null } | null): void
  /** The id of the job the backend is running, used when no start was seen. */
  runningPromptId?: () => string | null
}

export const reconnectDelay = (failures: number) => Math.min(MAX_RECONNECT_MS, 1000 * 2 ** failures)

export class StudioSocket {
  private socket: SocketLike | null = null
  private failures = 0
  private timer: ReturnType<typeof setTimeout> | null = null
  private closed = false
  private startedPrompt: string | null = null

  constructor(
    private readonly url: string,
    private readonly handlers: StudioSocketHandlers,
    private readonly create: (url: string) => SocketLike = (u) => new WebSocket(u),
  ) {
    this.connect()
  }

  close(): void {
    this.closed = true
    if (this.timer !== null) clearTimeout(this.timer)
    this.timer = null
    const socket = this.socket
    this.socket = null
    if (socket) {
      socket.onclose = null
      socket.close()
    }
  }

  private connect(): void {
    if (this.closed) return
    const socket = this.create(this.url)
    socket.binaryType = 'arraybuffer'
    this.socket = socket
    socket.onopen = () => {
      this.failures = 0
    }
    socket.onclose = () => {
      if (this.closed || this.socket !== socket) return
      this.socket = null
      const wait = reconnectDelay(this.failures++)
      this.timer = setTimeout(() => {
        this.timer = null
        this.connect()
      }, wait)
    }
    socket.onmessage = (event) => void this.receive(event.data)
  }

  private async receive(data: unknown): Promise<void> {
    if (typeof data === 'string') return this.text(data)
    let bytes: ArrayBuffer | Uint8Array | null = null
    if (data instanceof ArrayBuffer || data instanceof Uint8Array) bytes = data
    else if (data instanceof Blob) bytes = await data.arrayBuffer()
    const image = decodeStudioPreview(bytes)
    if (!image || this.closed) return
    this.handlers.onPreview({ image, promptId: this.startedPrompt ?? this.handlers.runningPromptId?.() ?? null })
  }

  private text(raw: string): void {
    let message: { type?: unknown; data?: Record<string, unknown> }
    try {
      message = JSON.parse(raw)
    } catch {
      return
    }
    const data = message?.data ?? {}
    if (message?.type === 'progress') {
      const { value, max } = data
      if (typeof value !== 'number' || !Number.isFinite(value) || typeof max !== 'number' || !(max > 0)) return
      this.handlers.onProgress({ value: Math.min(max, Math.max(0, value)), max })
    } else if (message?.type === 'execution_start') {
      this.startedPrompt = typeof data.prompt_id === 'string' ? data.prompt_id : null
      this.handlers.onPreview(null)
      this.handlers.onProgress(null)
    } else if (message?.type === 'executing' && data.node === null) {
      this.handlers.onProgress(null)
    }
  }
}
