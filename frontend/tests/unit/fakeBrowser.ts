// Stand-ins for the browser facilities jsdom lacks: intersection observers and event sources.
import { vi } from 'vitest'

export class FakeIntersectionObserver {
  static instances: FakeIntersectionObserver[] = []
  /** While true, every observed element reports itself intersecting as soon as it is observed. */
  static intersecting = false
  readonly elements: Element[] = []
  disconnected = false

  constructor(
    readonly callback: IntersectionObserverCallback,
    readonly options: IntersectionObserverInit = {},
  ) {
    FakeIntersectionObserver.instances.push(this)
  }

  observe(element: Element): void {
    this.elements.push(element)
    if (FakeIntersectionObserver.intersecting) queueMicrotask(() => this.fire(true))
  }

  fire(isIntersecting: boolean): void {
    if (this.disconnected) return
    const entries = this.elements.map((target) => ({ target, isIntersecting }) as IntersectionObserverEntry)
    this.callback(entries, this as unknown as IntersectionObserver)
  }

  unobserve(): void {}
  disconnect(): void {
    this.disconnected = true
  }
  takeRecords(): IntersectionObserverEntry[] {
    return []
  }

  static latest(): FakeIntersectionObserver | undefined {
    return FakeIntersectionObserver.instances.filter((o) => !o.disconnected).at(-1)
  }

  static install(): void {
    FakeIntersectionObserver.instances = []
    FakeIntersectionObserver.intersecting = false
    vi.stubGlobal('IntersectionObserver', FakeIntersectionObserver)
  }
}

export class FakeEventSource {
  static readonly CONNECTING = 0
  static readonly OPEN = 1
  static readonly CLOSED = 2
  static instances: FakeEventSource[] = []
  onmessage: ((event: MessageEvent<string>) => void) | null = null
  onerror: ((event: Event) => void) | null = null
  onopen: ((event: Event) => void) | null = null
  /** Closed by the page. */
  closed = false
  readyState = FakeEventSource.CONNECTING

  constructor(readonly url: string) {
    FakeEventSource.instances.push(this)
  }

  /** Delivers one event envelope as the server would write it. */
  emit(envelope: unknown): void {
    this.onmessage?.(new MessageEvent('message', { data: JSON.stringify(envelope) }))
  }

  close(): void {
    this.closed = true
    this.readyState = FakeEventSource.CLOSED
  }

  /** The server answers the stream's request with 200: the stream is open. */
  accept(): void {
    this.readyState = FakeEventSource.OPEN
    this.onopen?.(new Event('open'))
  }

  /** The connection drops, then (as a browser does by itself) opens again. */
  dropAndReconnect(): void {
    this.readyState = FakeEventSource.CONNECTING
    this.onerror?.(new Event('error'))
    this.accept()
  }

  /** The server answers with a status other than 200: the browser closes the stream for good. */
  refuse(): void {
    this.readyState = FakeEventSource.CLOSED
    this.onerror?.(new Event('error'))
  }

  /** Streams neither the page nor the browser has closed. */
  static open(): FakeEventSource[] {
    return FakeEventSource.instances.filter((s) => s.readyState !== FakeEventSource.CLOSED)
  }

  static install(): void {
    FakeEventSource.instances = []
    vi.stubGlobal('EventSource', FakeEventSource)
  }
}

/**
 * Holds back the page's repeating timers of `delayMs` (a view's slow re-read) so that they run only
 * when the test calls `tick()`; every other timer, the test library's own polling among them, runs
 * as usual. Undone with the test's mocks.
 */
export function holdIntervals(delayMs: number): { tick(): void } {
  const held = new Map<number, () => void>()
  let next = 0
  const realSet = globalThis.setInterval
  const realClear = globalThis.clearInterval
  vi.spyOn(globalThis, 'setInterval').mockImplementation(((callback: () => void, ms?: number, ...args: unknown[]) => {
    if (ms !== delayMs) return realSet(callback, ms, ...args)
    const id = --next
    held.set(id, callback)
    return id
  }) as typeof setInterval)
  vi.spyOn(globalThis, 'clearInterval').mockImplementation(((id?: unknown) => {
    if (typeof id === 'number' && held.delete(id)) return
    realClear(id as Parameters<typeof clearInterval>[0])
  }) as typeof clearInterval)
  return {
    tick() {
      for (const callback of [...held.values()]) callback()
    },
  }
}
