// Plays a bounded interpolation session through Media Source Extensions: polls the session's events,
// downloads each published fMP4 segment, appends it and only then acknowledges it (which frees the
// producer's bounded buffer). Every generation (open, seek) owns its poll loop; anything that arrives
// for an older generation, or after close, is dropped without being appended or acknowledged.
import {
  acknowledgeSVPInitSegment,
  acknowledgeSVPMediaSegment,
  fetchSVPProcessingSegment,
  getSVPProcessingEvents,
  openSVPProcessingSession,
  pauseSVPProcessingSession,
  resumeSVPProcessingSession,
  seekSVPProcessingSession,
  stopSVPProcessingSession,
} from '../../../../api/routes'
import { sleep } from '../../../../lib/sleep'
import { isCancellation } from '../playbackIntent'

export const SVP_POLL_DELAY_MS = 40
export const SVP_MAX_POLL_DELAY_MS = 500
export const SVP_APPEND_QUEUE_LIMIT = 32 * 1024 * 1024
export const SVP_KEEP_BEHIND_S = 30
const EVENT_BATCH = 128

export interface SessionMetadata {
  source_duration: number
  width: number
  height: number
  source_fps: number
  output_fps: number
  mime_type: string
  initial_source_position: number
  [key: string]: unknown
}

interface SegmentDescriptor {
  generation: number
  filename: string
  byte_length: number
  sequence?: number
}

export interface SessionEvent {
  event_sequence: number
  generation: number
  type: string
  metadata?: SessionMetadata | null
  init_segment?: SegmentDescriptor | null
  segment?: SegmentDescriptor | null
  buffered_bytes?: number | null
  buffered_duration?: number | null
  message?: string | null
  [key: string]: unknown
}

export interface OpenAnswer {
  session_id: string
  generation: number
  state: string
  [key: string]: unknown
}

/** The session calls the player makes; the relay routes by default. */
export interface SvpSessionApi {
  open(filePath: string, startPosition: number, generation: number): Promise<OpenAnswer>
  events(sessionId: string, after: number, limit: number, signal: AbortSignal): Promise<{ events?: SessionEvent[]; next_cursor?: number }>
  segment(sessionId: string, generation: number, filename: string, signal: AbortSignal): Promise<ArrayBuffer>
  ackInit(sessionId: string, generation: number): Promise<unknown>
  ackMedia(sessionId: string, generation: number, sequence: number): Promise<unknown>
  pause(sessionId: string, generation: number): Promise<unknown>
  resume(sessionId: string, generation: number): Promise<unknown>
  seek(sessionId: string, expectedGeneration: number, generation: number, position: number): Promise<unknown>
  stop(sessionId: string, expectedGeneration: number): Promise<unknown>
}

export const relaySessionApi: SvpSessionApi = {
  open: (filePath, startPosition, generation) => openSVPProcessingSession({ filePath, startPosition, generation }),
  events: (sessionId, after, limit, signal) => getSVPProcessingEvents(sessionId, after, limit, signal),
  segment: (sessionId, generation, filename, signal) => fetchSVPProcessingSegment(sessionId, generation, filename, signal),
  ackInit: acknowledgeSVPInitSegment,
  ackMedia: acknowledgeSVPMediaSegment,
  pause: pauseSVPProcessingSession,
  resume: resumeSVPProcessingSession,
  seek: seekSVPProcessingSession,
  stop: stopSVPProcessingSession,
}

export interface SvpSessionOptions {
  api?: SvpSessionApi
  pollDelayMs?: number
  appendQueueLimit?: number
  keepBehindSeconds?: number
  onError?(error: Error): void
  onBuffer?(bufferedDuration: number, bufferedBytes: number): void
  onMetadata?(metadata: SessionMetadata): void
}

interface Deferred {
  promise: Promise<void>
  resolve(): void
  reject(error: Error): void
}

function deferred(): Deferred {
  let resolve!: () => void
  let reject!: (error: Error) => void
  const promise = new Promise<void>((res, rej) => {
    resolve = res
    reject = rej
  })
  // a wait nobody is listening to any more must not surface as an unhandled rejection
  promise.catch(() => {})
  return { promise, resolve, reject }
}

/**
 * Resolves on `name`; fails on the target's "error" event ("<name> failed") and on abort
 * ("<name> aborted", an AbortError).
 */
export function waitForEvent(target: EventTarget, name: string, signal?: AbortSignal): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    if (signal?.aborted) {
      reject(new DOMException(`${name} aborted`, 'AbortError'))
      return
    }
    const done = () => {
      target.removeEventListener(name, onEvent)
      target.removeEventListener('error', onError)
      signal?.removeEventListener('abort', onAbort)
    }
    const onEvent = () => {
      done()
      resolve()
    }
    const onError = () => {
      done()
      reject(new Error(`${name} failed`))
    }
    const onAbort = () => {
      done()
      reject(new DOMException(`${name} aborted`, 'AbortError'))
    }
    target.addEventListener(name, onEvent)
    target.addEventListener('error', onError)
    signal?.addEventListener('abort', onAbort)
  })
}

const asError = (error: unknown) => (error instanceof Error ? error : new Error(String(error)))

export class SvpSessionPlayer {
  private readonly api: SvpSessionApi
  private readonly pollDelay: number
  private readonly queueLimit: number
  private readonly keepBehind: number
  private generation = 0
  private serverGeneration = 0
  private cursor = -1
  private sessionId: string | null = null
  private mediaSource: MediaSource | null = null
  private sourceBuffer: SourceBuffer | null = null
  private objectUrl: string | null = null
  private closed = true
  private queuedBytes = 0
  private abort = new AbortController()
  private timestampOffset = 0
  private ready: Deferred | null = null
  private commands: Promise<unknown> = Promise.resolve()
  private commandVersion = 0

  constructor(
    private readonly video: HTMLVideoElement,
    private readonly options: SvpSessionOptions = {},
  ) {
    this.api = options.api ?? relaySessionApi
    this.pollDelay = options.pollDelayMs ?? SVP_POLL_DELAY_MS
    this.queueLimit = options.appendQueueLimit ?? SVP_APPEND_QUEUE_LIMIT
    this.keepBehind = options.keepBehindSeconds ?? SVP_KEEP_BEHIND_S
  }

  get currentSessionId(): string | null {
    return this.sessionId
  }

  get currentGeneration(): number {
    return this.generation
  }

  async open(filePath: string, startPosition = 0, generation = 1): Promise<OpenAnswer> {
    void this.close()
    this.closed = false
    this.generation = generation
    this.cursor = -1
    this.timestampOffset = startPosition
    const abort = new AbortController()
    this.abort = abort
    const ready = deferred()
    this.ready = ready
    const mediaSource = new MediaSource()
    this.mediaSource = mediaSource
    const url = URL.createObjectURL(mediaSource)
    this.objectUrl = url
    this.video.src = url
    const sourceOpen = waitForEvent(mediaSource, 'sourceopen', abort.signal)
    sourceOpen.catch(() => {})

    const answer = await this.api.open(filePath, startPosition, generation)
    // a newer open or a close took the element meanwhile
    if (this.closed || this.generation !== generation || this.abort !== abort) {
      void this.api.stop(answer.session_id, generation).catch(() => {})
      throw new Error('SVP session was superseded')
    }
    this.sessionId = answer.session_id
    this.serverGeneration = generation
    await sourceOpen
    void this.poll(generation, abort.signal)
    await ready.promise
    return answer
  }

  pause(): Promise<unknown> {
    return this.command((sessionId, generation) => this.api.pause(sessionId, generation))
  }

  resume(): Promise<unknown> {
    return this.command((sessionId, generation) => this.api.resume(sessionId, generation))
  }

  async seek(position: number): Promise<void> {
    const sessionId = this.sessionId
    if (!sessionId || this.closed) return
    this.ready?.reject(new Error('SVP seek was superseded'))
    const next = this.generation + 1
    this.generation = next
    this.timestampOffset = position
    this.abort.abort()
    const abort = new AbortController()
    this.abort = abort
    const ready = deferred()
    this.ready = ready
    const superseded = () => this.closed || this.generation !== next
    const buffer = this.sourceBuffer
    if (buffer) {
      await this.idle(buffer, abort.signal)
      if (!superseded() && buffer.buffered.length > 0) {
        buffer.remove(0, Infinity)
        await waitForEvent(buffer, 'updateend', abort.signal)
      }
    }
    if (superseded()) throw new Error('SVP seek was superseded')
    // the server's generation, not the local one: an earlier seek that lost its turn never reached it
    await this.api.seek(sessionId, this.serverGeneration, next, position)
    this.serverGeneration = next
    if (superseded()) {
      // after a close nobody else stops this generation; a newer seek carries on with the session
      if (this.closed) void this.api.stop(sessionId, next).catch(() => {})
      throw new Error('SVP seek was superseded')
    }
    void this.poll(next, abort.signal)
    await ready.promise
  }

  async close(): Promise<void> {
    const sessionId = this.sessionId
    const serverGeneration = this.serverGeneration
    const localGeneration = this.generation
    this.closed = true
    this.commandVersion += 1
    this.generation += 1
    this.ready?.reject(new Error('SVP session closed'))
    this.ready = null
    this.abort.abort()
    this.sessionId = null
    this.sourceBuffer = null
    this.mediaSource = null
    this.queuedBytes = 0
    if (this.objectUrl) {
      URL.revokeObjectURL(this.objectUrl)
      if (this.video.getAttribute('src') === this.objectUrl) {
        this.video.removeAttribute('src')
        this.video.load()
      }
      this.objectUrl = null
    }
    if (!sessionId) return
    try {
      await this.api.stop(sessionId, serverGeneration)
    } catch {
      if (localGeneration !== serverGeneration) await this.api.stop(sessionId, localGeneration).catch(() => {})
    }
  }

  // ---- internals ----

  private alive(generation: number, signal: AbortSignal): boolean {
    return !this.closed && this.generation === generation && !signal.aborted
  }

  private command(send: (sessionId: string, generation: number) => Promise<unknown>): Promise<unknown> {
    const version = this.commandVersion
    const sessionId = this.sessionId
    const generation = this.generation
    const run = this.commands
      .catch(() => {})
      .then(() => {
        if (this.closed || this.commandVersion !== version || !sessionId || this.sessionId !== sessionId || this.generation !== generation) return undefined
        return send(sessionId, this.generation)
      })
    this.commands = run
    return run
  }

  private async poll(generation: number, signal: AbortSignal): Promise<void> {
    const sessionId = this.sessionId
    let delay = this.pollDelay
    try {
      while (sessionId && this.alive(generation, signal)) {
        const batch = await this.api.events(sessionId, this.cursor, EVENT_BATCH, signal)
        if (!this.alive(generation, signal)) return
        const events = Array.isArray(batch?.events) ? batch.events : []
        for (const event of events) {
          this.cursor = Math.max(this.cursor, event.event_sequence)
          if (event.generation !== generation) continue
          if (await this.handle(event, generation, signal)) return
          if (!this.alive(generation, signal)) return
        }
        if (events.length > 0) {
          delay = this.pollDelay
        } else {
          await sleep(delay, signal, 'poll aborted')
          delay = Math.min(delay * 2, SVP_MAX_POLL_DELAY_MS)
        }
      }
    } catch (error) {
      const err = asError(error)
      if (this.ready && this.generation === generation) this.ready.reject(err)
      if (!isCancellation(error) && this.alive(generation, signal)) this.options.onError?.(err)
    }
  }

  /** One event of the loop's generation; true when the loop is over. */
  private async handle(event: SessionEvent, generation: number, signal: AbortSignal): Promise<boolean> {
    switch (event.type) {
      case 'metadata':
        if (event.metadata) {
          this.options.onMetadata?.(event.metadata)
          this.createBuffer(event.metadata.mime_type)
          // The element's timeline is the source's: without the duration it stays at the init
          // segment's 0 until media arrives, and a position set in between falls back to 0.
          const source = this.mediaSource
          if (source?.readyState === 'open' && event.metadata.source_duration > 0 && !(source.duration >= event.metadata.source_duration)) {
            source.duration = event.metadata.source_duration
          }
        }
        return false
      case 'init_ready':
        if (event.init_segment && (await this.append(event.init_segment, generation, signal, null))) {
          if (this.generation === generation) this.ready?.resolve()
        }
        return false
      case 'segment_ready':
        if (event.segment && (await this.append(event.segment, generation, signal, event.segment.sequence ?? 0))) await this.trim(signal)
        return false
      case 'buffer_state':
        this.options.onBuffer?.(event.buffered_duration ?? 0, event.buffered_bytes ?? 0)
        return false
      case 'terminal_error':
        throw new Error(typeof event.message === 'string' && event.message ? event.message : 'SVP processing failed')
      case 'ended': {
        const buffer = this.sourceBuffer
        if (buffer) await this.idle(buffer, signal)
        if (this.mediaSource?.readyState === 'open') this.mediaSource.endOfStream()
        return true
      }
      default:
        return false
    }
  }

  private createBuffer(mimeType: string): void {
    if (this.sourceBuffer || !this.mediaSource) return
    if (!MediaSource.isTypeSupported(mimeType)) throw new Error(`MSE codec is not supported: ${mimeType}`)
    const buffer = this.mediaSource.addSourceBuffer(mimeType)
    buffer.mode = 'segments'
    this.sourceBuffer = buffer
  }

  private idle(buffer: SourceBuffer, signal: AbortSignal): Promise<void> {
    return buffer.updating ? waitForEvent(buffer, 'updateend', signal) : Promise.resolve()
  }

  /** Downloads, appends and acknowledges one segment (`sequence` null: the initialization segment). */
  private async append(descriptor: SegmentDescriptor, generation: number, signal: AbortSignal, sequence: number | null): Promise<boolean> {
    const sessionId = this.sessionId
    const buffer = this.sourceBuffer
    if (!buffer || !sessionId) throw new Error('SVP metadata was not received before media')
    const bytes = await this.api.segment(sessionId, generation, descriptor.filename, signal)
    if (!this.alive(generation, signal)) return false
    const size = bytes.byteLength
    if (size > this.queueLimit || this.queuedBytes + size > this.queueLimit) throw new Error('SVP append queue exceeded its byte limit')
    this.queuedBytes += size
    try {
      await this.idle(buffer, signal)
      if (!this.alive(generation, signal)) return false
      buffer.timestampOffset = this.timestampOffset
      buffer.appendBuffer(bytes)
      await waitForEvent(buffer, 'updateend', signal)
    } finally {
      this.queuedBytes -= size
    }
    if (!this.alive(generation, signal)) return false
    if (sequence === null) await this.api.ackInit(sessionId, generation)
    else await this.api.ackMedia(sessionId, generation, sequence)
    return true
  }

  private async trim(signal: AbortSignal): Promise<void> {
    const buffer = this.sourceBuffer
    if (!buffer || buffer.buffered.length === 0) return
    const cut = this.video.currentTime - this.keepBehind
    if (!(cut > 0) || cut <= buffer.buffered.start(0)) return
    await this.idle(buffer, signal)
    buffer.remove(buffer.buffered.start(0), cut)
    await waitForEvent(buffer, 'updateend', signal)
  }
}
