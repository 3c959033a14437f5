// Stand-ins for media playback, which jsdom lacks: a controllable video element and an hls.js
// player class to hand to vi.mock('hls.js').
import { vi } from 'vitest'

export interface ControlledVideo {
  element: HTMLVideoElement
  play: ReturnType<typeof vi.fn>
  pause: ReturnType<typeof vi.fn>
  /** Every time written to `currentTime`, in order. */
  seeks: number[]
}

/** Makes a rendered video element's play state and time controllable; play and pause act on it. */
export function controlVideo(element: HTMLVideoElement, start = { paused: true, time: 0 }): ControlledVideo {
  let paused = start.paused
  let time = start.time
  const seeks: number[] = []
  const fire = (type: string) => element.dispatchEvent(new Event(type))
  const play = vi.fn(() => {
    paused = false
    fire('play')
    return Promise.resolve()
  })
  const pause = vi.fn(() => {
    paused = true
    fire('pause')
  })
  Object.defineProperty(element, 'paused', { configurable: true, get: () => paused })
  Object.defineProperty(element, 'currentTime', {
    configurable: true,
    get: () => time,
    set: (value: number) => {
      time = value
      seeks.push(value)
    },
  })
  Object.defineProperty(element, 'play', { configurable: true, value: play })
  Object.defineProperty(element, 'pause', { configurable: true, value: pause })
  Object.defineProperty(element, 'load', { configurable: true, value: vi.fn() })
  return { element, play, pause, seeks }
}

type Listener = (event: string, data: unknown) => void

/** What the page uses of hls.js, recording what it is asked to do. */
export class FakeHls {
  static instances: FakeHls[] = []
  static supported = true
  static Events = { ERROR: 'hlsError', LEVEL_LOADED: 'hlsLevelLoaded' } as const
  static ErrorTypes = { NETWORK_ERROR: 'networkError', MEDIA_ERROR: 'mediaError', OTHER_ERROR: 'otherError' } as const
  static isSupported(): boolean {
    return FakeHls.supported
  }

  source: string | null = null
  media: HTMLMediaElement | null = null
  destroyed = false
  startLoad = vi.fn()
  private listeners = new Map<string, Listener[]>()

  constructor(readonly config: Record<string, unknown> = {}) {
    FakeHls.instances.push(this)
  }
  on(event: string, listener: Listener): void {
    this.listeners.set(event, [...(this.listeners.get(event) ?? []), listener])
  }
  loadSource(url: string): void {
    this.source = url
  }
  attachMedia(media: HTMLMediaElement): void {
    this.media = media
  }
  destroy(): void {
    this.destroyed = true
  }
  private emit(event: string, data: unknown): void {
    for (const listener of this.listeners.get(event) ?? []) listener(event, data)
  }
  /** Raises an hls.js error event. */
  fail(type: string, fatal = true): void {
    this.emit(FakeHls.Events.ERROR, { type, fatal, details: 'test' })
  }
  /** The playlist arrived with segments at these addresses. */
  levelLoaded(urls: string[]): void {
    this.emit(FakeHls.Events.LEVEL_LOADED, { details: { fragments: urls.map((url) => ({ url })) } })
  }

  static reset(): void {
    FakeHls.instances = []
    FakeHls.supported = true
  }
}
