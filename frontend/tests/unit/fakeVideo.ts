// A video element whose state the test sets (jsdom plays nothing), and a stand-in for hls.js that
// records its players and lets the test fire their events.
import { fireEvent } from '@testing-library/react'
import { vi } from 'vitest'

export interface MediaFacts {
  paused: boolean
  ended: boolean
  currentTime: number
  duration: number
  readyState: number
  videoWidth: number
  videoHeight: number
}

const facts = new WeakMap<HTMLMediaElement, MediaFacts>()

export function mediaFacts(el: HTMLMediaElement): MediaFacts {
  let f = facts.get(el)
  if (!f) {
    f = { paused: true, ended: false, currentTime: 0, duration: Number.NaN, readyState: 0, videoWidth: 0, videoHeight: 0 }
    facts.set(el, f)
  }
  return f
}

const originals = new Map<string, PropertyDescriptor | undefined>()

/** Installs the fake media properties; undone by `restoreFakeMedia`. */
export function installFakeMedia(): void {
  const define = (proto: object, name: keyof MediaFacts, writable: boolean) => {
    originals.set(`${proto === HTMLVideoElement.prototype ? 'v' : 'm'}:${name}`, Object.getOwnPropertyDescriptor(proto, name))
    Object.defineProperty(proto, name, {
      configurable: true,
      get(this: HTMLMediaElement) {
        return mediaFacts(this)[name]
      },
      ...(writable
        ? {
            set(this: HTMLMediaElement, value: number) {
              mediaFacts(this)[name] = value as never
            },
          }
        : {}),
    })
  }
  for (const name of ['paused', 'ended', 'duration', 'readyState'] as const) define(HTMLMediaElement.prototype, name, false)
  define(HTMLMediaElement.prototype, 'currentTime', true)
  for (const name of ['videoWidth', 'videoHeight'] as const) define(HTMLVideoElement.prototype, name, false)
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(function (this: HTMLMediaElement) {
    const f = mediaFacts(this)
    if (f.paused) {
      f.paused = false
      fireEvent(this, new Event('play'))
    }
    return Promise.resolve()
  })
  vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(function (this: HTMLMediaElement) {
    const f = mediaFacts(this)
    if (!f.paused) {
      f.paused = true
      queueMicrotask(() => fireEvent(this, new Event('pause')))
    }
  })
  vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(function (this: HTMLMediaElement) {
    const f = mediaFacts(this)
    f.currentTime = 0
    f.readyState = 0
  })
  vi.spyOn(HTMLMediaElement.prototype, 'canPlayType').mockReturnValue('')
}

export function restoreFakeMedia(): void {
  for (const [key, descriptor] of originals) {
    const [kind, name] = key.split(':') as [string, string]
    const proto = kind === 'v' ? HTMLVideoElement.prototype : HTMLMediaElement.prototype
    if (descriptor) Object.defineProperty(proto, name, descriptor)
    else delete (proto as unknown as Record<string, unknown>)[name]
  }
  originals.clear()
}

/** The element has metadata: a duration, a frame size and data for the current position. */
export function loadMetadata(el: HTMLVideoElement, duration: number, size: { width: number; height: number } = { width: 1920, height: 1080 }): void {
  const f = mediaFacts(el)
  f.duration = duration
  f.videoWidth = size.width
  f.videoHeight = size.height
  f.readyState = 4
  fireEvent(el, new Event('loadedmetadata'))
  fireEvent(el, new Event('durationchange'))
}

/** Moves the playhead and tells the page. */
export function playTo(el: HTMLVideoElement, seconds: number): void {
  mediaFacts(el).currentTime = seconds
  fireEvent(el, new Event('timeupdate'))
}

type Listener = (event: string, data: unknown) => void

export class FakeHls {
  static instances: FakeHls[] = []
  static supported = true
  static isSupported(): boolean {
    return FakeHls.supported
  }
  static Events = { MANIFEST_PARSED: 'hlsManifestParsed', LEVEL_UPDATED: 'hlsLevelUpdated', ERROR: 'hlsError' }
  static ErrorTypes = { NETWORK_ERROR: 'networkError', MEDIA_ERROR: 'mediaError' }
  static ErrorDetails = { MANIFEST_LOAD_ERROR: 'manifestLoadError' }

  readonly listeners = new Map<string, Listener[]>()
  readonly loads: string[] = []
  media: HTMLMediaElement | null = null
  destroyed = false

  constructor(readonly config: Record<string, unknown>) {
    FakeHls.instances.push(this)
  }
  on(event: string, listener: Listener): void {
    this.listeners.set(event, [...(this.listeners.get(event) ?? []), listener])
  }
  loadSource(url: string): void {
    this.loads.push(url)
  }
  attachMedia(media: HTMLMediaElement): void {
    this.media = media
  }
  destroy(): void {
    this.destroyed = true
  }
  emit(event: string, data: unknown = {}): void {
    for (const l of this.listeners.get(event) ?? []) l(event, data)
  }
  static latest(): FakeHls | undefined {
    return FakeHls.instances.at(-1)
  }
  static reset(): void {
    FakeHls.instances = []
    FakeHls.supported = true
  }
}

export const PLAYLIST_404 = { fatal: true, type: 'networkError', details: 'manifestLoadError', response: { code: 404 } }
