// Playback intents: every asynchronous playback step owns one, and a newer step, another item or
// the end of the player makes the older one stale so its late answers change nothing.

export interface PlaybackIntent {
  imageKey: string
  media: HTMLVideoElement | null
  position: number
  shouldPlay: boolean
  ended: boolean
}

export interface IntentToken {
  generation: number
  intent: PlaybackIntent
  signal: AbortSignal
}

export interface IntentItem {
  url?: string | null
  file_path?: string | null
  id?: number | null
}

/** What tells items apart for playback: the media URL, else the file path, else the id. */
export function imageKeyOf(item: IntentItem | null | undefined): string {
  if (!item) return ''
  if (item.url) return item.url
  if (item.file_path) return item.file_path
  return item.id === null || item.id === undefined ? '' : String(item.id)
}

export function makePlaybackIntent(media: HTMLVideoElement | null, position: number, item: IntentItem | null | undefined): PlaybackIntent {
  return {
    imageKey: imageKeyOf(item),
    media,
    position: Number.isFinite(position) ? position : 0,
    shouldPlay: media !== null && !media.paused && !media.ended,
    ended: media?.ended === true,
  }
}

// One page-wide counter, so generations of trackers made later never repeat earlier ones.
let lastGeneration = Math.floor((typeof performance !== 'undefined' ? performance.timeOrigin : Date.now()) * 1000)
function nextGeneration(): number {
  lastGeneration += 1
  return lastGeneration
}

export interface PlaybackIntentTracker {
  begin(intent: PlaybackIntent, reuseActiveIntent?: boolean): IntentToken
  /** Current when no newer step began and the item and element are still the shown ones. */
  isCurrent(token: IntentToken, shownKey: string, shownMedia: HTMLVideoElement | null): boolean
  finish(token: IntentToken, shownKey: string, shownMedia: HTMLVideoElement | null): boolean
  invalidate(): void
  active(): PlaybackIntent | null
}

export function createPlaybackIntentTracker(): PlaybackIntentTracker {
  let active: PlaybackIntent | null = null
  let controller: AbortController | null = null
  let generation = nextGeneration()
  const isCurrent = (token: IntentToken, shownKey: string, shownMedia: HTMLVideoElement | null) =>
    token.generation === generation && token.intent.imageKey === shownKey && token.intent.media === shownMedia
  return {
    begin(intent, reuseActiveIntent = true) {
      controller?.abort()
      controller = new AbortController()
      generation = nextGeneration()
      if (!(reuseActiveIntent && active && active.imageKey === intent.imageKey)) active = intent
      return { generation, intent: active, signal: controller.signal }
    },
    isCurrent,
    finish(token, shownKey, shownMedia) {
      if (!isCurrent(token, shownKey, shownMedia)) return false
      active = null
      controller = null
      return true
    },
    invalidate() {
      controller?.abort()
      controller = null
      active = null
      generation = nextGeneration()
    },
    active: () => active,
  }
}

/** A request given up because a newer step overtook it. */
export function isCancellation(error: unknown): boolean {
  const name = (error as { name?: unknown } | null)?.name
  return name === 'CanceledError' || name === 'AbortError'
}

/** The text shown for a failed request: the server's detail, else the error's message, else the fallback. */
export function playbackErrorText(error: unknown, fallback: string): string {
  const message = error instanceof Error ? error.message : typeof error === 'string' ? error : ''
  return detailText(error, message.trim() !== '' ? message : fallback)
}

/** The server's detail of a failed request, else `fallback`. */
export function detailText(error: unknown, fallback: string): string {
  const detail = (error as { response?: { data?: { detail?: unknown } } } | null)?.response?.data?.detail
  return typeof detail === 'string' && detail.trim() !== '' ? detail : fallback
}
