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
  static instances: FakeEventSource[] = []
  onmessage: ((event: MessageEvent<string>) => void) | null = null
  onerror: ((event: Event) => void) | null = null
  onopen: ((event: Event) => void) | null = null
  closed = false

  constructor(readonly url: string) {
    FakeEventSource.instances.push(this)
  }

  /** Delivers one event envelope as the server would write it. */
  emit(envelope: unknown): void {
    this.onmessage?.(new MessageEvent('message', { data: JSON.stringify(envelope) }))
  }

  close(): void {
    this.closed = true
  }

  /** The connection drops, then (as a browser does by itself) opens again. */
  dropAndReconnect(): void {
    this.onerror?.(new Event('error'))
    this.onopen?.(new Event('open'))
  }

  static open(): FakeEventSource[] {
    return FakeEventSource.instances.filter((s) => !s.closed)
  }

  static install(): void {
    FakeEventSource.instances = []
    vi.stubGlobal('EventSource', FakeEventSource)
  }
}
