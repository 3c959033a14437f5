// Media Source Extensions for jsdom: a MediaSource that opens by itself, and a SourceBuffer that
// records appends and removals and finishes each one in a later microtask with "updateend".
import { vi } from 'vitest'

export class FakeSourceBuffer extends EventTarget {
  updating = false
  mode = ''
  timestampOffset = 0
  readonly appended: Array<{ bytes: number[]; offset: number }> = []
  readonly removed: Array<[number, number]> = []
  /** The buffered ranges the test says the element holds. */
  ranges: Array<[number, number]> = []

  get buffered(): TimeRanges {
    const ranges = this.ranges
    return { length: ranges.length, start: (i: number) => ranges[i]![0], end: (i: number) => ranges[i]![1] } as TimeRanges
  }
  appendBuffer(data: ArrayBuffer): void {
    if (this.updating) throw new Error('InvalidStateError: still updating')
    this.updating = true
    this.appended.push({ bytes: Array.from(new Uint8Array(data)), offset: this.timestampOffset })
    this.finish()
  }
  remove(start: number, end: number): void {
    if (this.updating) throw new Error('InvalidStateError: still updating')
    this.updating = true
    this.removed.push([start, end])
    this.ranges = this.ranges.flatMap(([s, e]): Array<[number, number]> => (e <= start || s >= end ? [[s, e]] : s < start ? [[s, start]] : e > end ? [[end, e]] : []))
    this.finish()
  }
  private finish(): void {
    queueMicrotask(() => {
      this.updating = false
      this.dispatchEvent(new Event('updateend'))
    })
  }
}

export class FakeMediaSource extends EventTarget {
  static instances: FakeMediaSource[] = []
  static supported = (mime: string) => mime.startsWith('video/mp4')
  static isTypeSupported(mime: string): boolean {
    return FakeMediaSource.supported(mime)
  }
  readyState = 'closed'
  duration = Number.NaN
  readonly buffers: FakeSourceBuffer[] = []
  readonly mimeTypes: string[] = []

  constructor() {
    super()
    FakeMediaSource.instances.push(this)
    queueMicrotask(() => {
      this.readyState = 'open'
      this.dispatchEvent(new Event('sourceopen'))
    })
  }
  addSourceBuffer(mime: string): FakeSourceBuffer {
    const buffer = new FakeSourceBuffer()
    this.buffers.push(buffer)
    this.mimeTypes.push(mime)
    return buffer
  }
  endOfStream(): void {
    this.readyState = 'ended'
  }
}

/** Installs the fakes with object URLs for them; `restore` undoes it. */
export function installFakeMediaSource(): { revoked: string[]; restore(): void } {
  FakeMediaSource.instances = []
  FakeMediaSource.supported = (mime) => mime.startsWith('video/mp4')
  vi.stubGlobal('MediaSource', FakeMediaSource)
  let n = 0
  const revoked: string[] = []
  const urls = URL as unknown as Record<string, unknown>
  const saved = { create: urls.createObjectURL, revoke: urls.revokeObjectURL }
  urls.createObjectURL = () => `blob:svp-${++n}`
  urls.revokeObjectURL = (url: string) => void revoked.push(url)
  return {
    revoked,
    restore() {
      urls.createObjectURL = saved.create
      urls.revokeObjectURL = saved.revoke
      vi.unstubAllGlobals()
    },
  }
}
