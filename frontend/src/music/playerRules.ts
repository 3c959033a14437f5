// The playback session's rules, kept free of React so they can be tested on their own: what plays
// next, what Previous does, which ids a related fetch excludes and how its answer is merged.

export interface MusicTrack {
  id: number
  title?: string | null
  artist?: string | null
  album?: string | null
  album_id?: number | null
  genre?: string | null
  year?: number | null
  disc_number?: number | null
  track_number?: number | null
  duration?: number | null
  is_favorite?: boolean
  directory_id?: number | null
  library_id?: string | null
  artwork_url?: string | null
  stream_url?: string | null
}

export interface MusicAlbum {
  id: number
  title?: string | null
  display_title?: string | null
  artist?: string | null
  genre?: string | null
  year?: number | null
  track_count?: number | null
  artwork_url?: string | null
  library_id?: string | null
}

export interface MusicSession {
  kind: 'album' | 'mix'
  album: MusicAlbum | null
  albumTracks: MusicTrack[]
  albumCursor: number
  playbackToken: number
  seed: MusicTrack
  current: MusicTrack
  relatedShuffle: boolean
  explicitQueue: MusicTrack[]
  recommendations: MusicTrack[]
  history: MusicTrack[]
  playedKeys: string[]
  relatedExhausted: boolean
  loadingRelated: boolean
  notice: string
  playbackError: string
}

export type NextSource = 'queued' | 'album' | 'related'

export const NO_MORE_RELATED = 'No further related songs in this library.'
export const RELATED_UNAVAILABLE = 'Related songs are unavailable.'
export const PLAYBACK_BLOCKED = 'Playback was blocked. Press Play to try again.'
/** Previous within this many seconds of a track's start steps back instead of restarting. */
export const RESTART_THRESHOLD_S = 3
export const RELATED_LOW_WATER = 5
export const RELATED_LIMIT = 20

/** A track or album as the page tells them apart: its library, a colon and its id. */
export function itemKey(item: { id: number; library_id?: string | null }): string {
  return `${item.library_id ?? ''}:${item.id}`
}

/** Disc (missing counts as 1), then track number (missing counts as 0), then id. */
export function sortAlbumTracks(tracks: readonly MusicTrack[]): MusicTrack[] {
  const disc = (t: MusicTrack) => (typeof t.disc_number === 'number' ? t.disc_number : 1)
  const number = (t: MusicTrack) => (typeof t.track_number === 'number' ? t.track_number : 0)
  return [...tracks].sort((a, b) => disc(a) - disc(b) || number(a) - number(b) || a.id - b.id)
}

export function trackDuration(track: MusicTrack | null | undefined): number {
  const d = track?.duration
  return typeof d === 'number' && Number.isFinite(d) ? d : 0
}

function freshSession(token: number, track: MusicTrack): Omit<MusicSession, 'kind' | 'album' | 'albumTracks' | 'albumCursor' | 'relatedShuffle'> {
  return {
    playbackToken: token,
    seed: track,
    current: track,
    explicitQueue: [],
    recommendations: [],
    history: [],
    playedKeys: [itemKey(track)],
    relatedExhausted: false,
    loadingRelated: false,
    notice: '',
    playbackError: '',
  }
}

/** An album session from the given (or first) track; null when the album has no tracks. */
export function startAlbumSession(
  previousToken: number,
  album: MusicAlbum,
  tracks: readonly MusicTrack[],
  start?: MusicTrack | null,
): MusicSession | null {
  const sorted = sortAlbumTracks(tracks)
  const first = start ?? sorted[0]
  if (!first) return null
  const cursor = sorted.findIndex((t) => itemKey(t) === itemKey(first))
  return {
    ...freshSession(previousToken + 1, first),
    kind: 'album',
    album,
    albumTracks: sorted,
    albumCursor: cursor,
    relatedShuffle: false,
  }
}

export function startMixSession(previousToken: number, track: MusicTrack): MusicSession {
  return { ...freshSession(previousToken + 1, track), kind: 'mix', album: null, albumTracks: [], albumCursor: -1, relatedShuffle: true }
}

/** The rest of the album still to come: after the cursor, neither played nor queued. */
export function albumContinuation(session: MusicSession): MusicTrack[] {
  if (session.kind !== 'album' || session.relatedShuffle) return []
  const skip = new Set([...session.playedKeys, ...session.explicitQueue.map(itemKey)])
  return session.albumTracks.slice(session.albumCursor + 1).filter((t) => !skip.has(itemKey(t)))
}

export function chooseNext(session: MusicSession): { track: MusicTrack; source: NextSource } | null {
  const queued = session.explicitQueue[0]
  if (queued) return { track: queued, source: 'queued' }
  const album = albumContinuation(session)[0]
  if (album) return { track: album, source: 'album' }
  const related = session.recommendations[0]
  if (related) return { track: related, source: 'related' }
  return null
}

export type AdvanceResult =
  | { kind: 'moved'; session: MusicSession }
  /** Nothing to play yet, but a related fetch may still bring something. */
  | { kind: 'pending' }
  | { kind: 'stopped'; session: MusicSession }

export function advance(session: MusicSession): AdvanceResult {
  const next = chooseNext(session)
  if (!next) {
    if (!session.relatedExhausted) return { kind: 'pending' }
    return { kind: 'stopped', session: { ...session, notice: session.notice || NO_MORE_RELATED } }
  }
  const key = itemKey(next.track)
  const moved: MusicSession = {
    ...session,
    current: next.track,
    history: [...session.history, session.current],
    playedKeys: [...session.playedKeys, key],
    notice: '',
    playbackError: '',
  }
  if (next.source === 'queued') moved.explicitQueue = session.explicitQueue.slice(1)
  else if (next.source === 'related') moved.recommendations = session.recommendations.slice(1)
  else moved.albumCursor = session.albumTracks.findIndex((t) => itemKey(t) === key)
  return { kind: 'moved', session: moved }
}

/** Previous: restart the track, or step back and put the skipped track at the head of the queue. */
export function previous(session: MusicSession, currentTime: number): { kind: 'restart' } | { kind: 'back'; session: MusicSession } {
  const last = session.history[session.history.length - 1]
  if (currentTime > RESTART_THRESHOLD_S || !last) return { kind: 'restart' }
  return {
    kind: 'back',
    session: {
      ...session,
      current: last,
      history: session.history.slice(0, -1),
      explicitQueue: [session.current, ...session.explicitQueue],
    },
  }
}

export function queueTrack(session: MusicSession, track: MusicTrack): MusicSession {
  return { ...session, explicitQueue: [...session.explicitQueue, track], notice: '' }
}

export function removeQueued(session: MusicSession, position: number): MusicSession {
  return { ...session, explicitQueue: session.explicitQueue.filter((_, i) => i !== position) }
}

export interface UpNextEntry {
  track: MusicTrack
  source: NextSource
  /** Position in the queue, for queued entries. */
  position: number
}

export function upNext(session: MusicSession): UpNextEntry[] {
  return [
    ...session.explicitQueue.map((track, position) => ({ track, source: 'queued' as const, position })),
    ...albumContinuation(session).map((track, position) => ({ track, source: 'album' as const, position })),
    ...session.recommendations.map((track, position) => ({ track, source: 'related' as const, position })),
  ]
}

/** Every id the session already knows, of the seed's library only, each once. */
export function relatedExcludeIds(session: MusicSession): number[] {
  const library = session.seed.library_id ?? ''
  const ids: number[] = []
  const known = [...session.albumTracks, ...session.explicitQueue, ...session.recommendations, session.current, ...session.history]
  for (const track of known) {
    if ((track.library_id ?? '') !== library || ids.includes(track.id)) continue
    ids.push(track.id)
  }
  return ids
}

/** What a related fetch was made for; a fetch is repeated only when this changes. */
export function relatedFetchKey(session: MusicSession): string {
  return [session.playbackToken, session.playedKeys.join(','), session.recommendations.map(itemKey).join(',')].join('|')
}

export function needsRelated(session: MusicSession | null, lastFetchKey: string | null): session is MusicSession {
  if (!session || session.loadingRelated || session.relatedExhausted) return false
  if (session.recommendations.length >= RELATED_LOW_WATER) return false
  return relatedFetchKey(session) !== lastFetchKey
}

export function relatedQuery(session: MusicSession): { library_id: string | null; limit: number; exclude_ids: string } {
  return { library_id: session.seed.library_id ?? null, limit: RELATED_LIMIT, exclude_ids: relatedExcludeIds(session).join(',') }
}

/** Adds the answer's new tracks; an answer that adds nothing runs the source dry. */
export function mergeRelated(session: MusicSession, answer: { tracks?: MusicTrack[] | null; reason?: string | null }): MusicSession {
  const taken = new Set([
    ...session.playedKeys,
    ...session.explicitQueue.map(itemKey),
    ...session.recommendations.map(itemKey),
    ...session.albumTracks.map(itemKey),
  ])
  const added: MusicTrack[] = []
  for (const track of answer.tracks ?? []) {
    const key = itemKey(track)
    if (taken.has(key)) continue
    taken.add(key)
    added.push(track)
  }
  const recommendations = [...session.recommendations, ...added]
  const merged: MusicSession = { ...session, recommendations, loadingRelated: false }
  if (added.length === 0) {
    merged.relatedExhausted = true
    if (recommendations.length === 0) merged.notice = answer.reason || NO_MORE_RELATED
  }
  return merged
}

export function relatedFailed(session: MusicSession): MusicSession {
  return { ...session, loadingRelated: false, relatedExhausted: true, notice: RELATED_UNAVAILABLE }
}

/** Minutes and two-digit seconds; "0:00" for anything that is not a number. */
export function formatTime(value: unknown): string {
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) return '0:00'
  const whole = Math.floor(value)
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`
}

export function couldNotPlayText(track: MusicTrack | null | undefined): string {
  return `Could not play “${track?.title || 'this song'}”. The file may be missing or unsupported.`
}

export interface PlaybackFailure {
  /** A DOMException name from play(), such as NotAllowedError or AbortError. */
  name?: string
  /** A MediaError code from the element's error event (1 = aborted). */
  code?: number
  /** The key of the track the failure belongs to. */
  trackKey?: string | null
}

const MEDIA_ERR_ABORTED = 1

/** The text to show for a playback failure, or null when it is to be ignored. */
export function playbackErrorText(failure: PlaybackFailure, current: MusicTrack | null | undefined): string | null {
  if (!current || !failure.trackKey) return null
  if (failure.trackKey !== itemKey(current)) return null
  if (failure.name === 'AbortError' || failure.code === MEDIA_ERR_ABORTED) return null
  if (failure.name === 'NotAllowedError') return PLAYBACK_BLOCKED
  return couldNotPlayText(current)
}

/** A seek target within the track: not below 0, not past a known duration. */
export function clampSeek(seconds: number, duration: number): number {
  const floor = Math.max(0, Number.isFinite(seconds) ? seconds : 0)
  return duration > 0 ? Math.min(floor, duration) : floor
}

const NON_TEXT_INPUTS = new Set(['checkbox', 'radio', 'range', 'button', 'submit', 'reset', 'color', 'file', 'image'])

/** Keys typed into these elements belong to the element, not to the player. */
export function isTextEntry(target: EventTarget | null): boolean {
  if (!target || typeof (target as Element).tagName !== 'string') return false
  const tag = (target as Element).tagName.toLowerCase()
  if (tag === 'textarea' || tag === 'select') return true
  if (tag !== 'input') return false
  return !NON_TEXT_INPUTS.has(((target as HTMLInputElement).type || 'text').toLowerCase())
}
