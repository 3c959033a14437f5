// The cast view's rules as plain functions: reading status frames, relative seeks and volume steps,
// the time display and the keys that go to the cast device while a cast runs.

export interface CastStatus {
  state: string
  current_time: number
  duration: number
  volume: number
  title: string | null
}

export interface CastDevice {
  id: string
  name?: string
  type?: string
  model?: string | null
  [key: string]: unknown
}

type Obj = Record<string, unknown>

function objectOr(value: unknown): Obj {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Obj) : {}
}

/** The first value that is present and not null (0 counts). */
function firstGiven(...values: unknown[]): unknown {
  return values.find((v) => v !== undefined && v !== null)
}

function numberOr(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback
}

export type CastFrame = { kind: 'update'; status: CastStatus } | { kind: 'disconnect'; status: CastStatus }

/** One status-stream message: a new status, or the end of the cast when the device went idle or stopped. */
export function readCastFrame(frame: unknown): CastFrame {
  const f = objectOr(frame)
  const live = objectOr(f.live)
  const media = objectOr(f.current_media)
  let state = String(firstGiven(live.status, f.status, 'idle'))
  if (state === 'casting') state = 'playing'
  const title = live.title
  const status: CastStatus = {
    state,
    current_time: numberOr(firstGiven(live.current_time, live.position, media.position), 0),
    duration: numberOr(firstGiven(live.duration, media.duration), 0),
    volume: numberOr(firstGiven(live.volume), 1),
    title: typeof title === 'string' && title !== '' ? title : null,
  }
  return { kind: state === 'idle' || state === 'stopped' ? 'disconnect' : 'update', status }
}

/** Where a relative seek lands: within 0 and the duration when it is known, else only not below 0. */
export function castSeekTarget(status: CastStatus | null, delta: number): number {
  const duration = status?.duration ?? 0
  const target = (status?.current_time ?? 0) + delta
  if (duration > 0) return Math.min(duration, Math.max(0, target))
  return Math.max(0, target)
}

export function castVolumeTarget(status: CastStatus | null, delta: number): number {
  const next = (status?.volume ?? 1) + delta
  // Steps of 0.05 add up binary fractions: round to what the slider can show.
  return Math.min(1, Math.max(0, Math.round(next * 1000) / 1000))
}

/** Minutes and two-digit seconds. */
export function formatCastTime(seconds: number | null | undefined, placeholder = '0:00'): string {
  if (!seconds || !Number.isFinite(seconds) || seconds <= 0) return placeholder
  const whole = Math.floor(seconds)
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`
}

export type CastKeyAction =
  | { kind: 'toggle' }
  | { kind: 'seek'; delta: number }
  | { kind: 'volume'; delta: number }
  | { kind: 'ignore' }

export interface KeyLike {
  key: string
  ctrlKey?: boolean
  metaKey?: boolean
  shiftKey?: boolean
}

/** What a key does while casting; null leaves it to the viewer's ordinary handling. */
export function castKeyAction(event: KeyLike): CastKeyAction | null {
  const step = event.ctrlKey || event.metaKey ? 30 : event.shiftKey ? 1 : 5
  switch (event.key) {
    case ' ':
    case 'Spacebar':
      return { kind: 'toggle' }
    case 'ArrowLeft':
      return { kind: 'seek', delta: -step }
    case 'ArrowRight':
      return { kind: 'seek', delta: step }
    case 'ArrowUp':
      return { kind: 'volume', delta: 0.05 }
    case 'ArrowDown':
      return { kind: 'volume', delta: -0.05 }
    // No mute, speed change, frame step or VR view on a cast device.
    case 'm':
    case 'M':
    case '+':
    case '=':
    case ']':
    case '-':
    case '[':
    case 'Backspace':
    case 'e':
    case 'E':
    case 'v':
    case 'V':
      return { kind: 'ignore' }
    default:
      return null
  }
}
