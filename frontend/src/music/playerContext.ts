// The music player's context: what the provider hands to the page, the dialog and the mini players.
import { createContext, useContext } from 'react'
import { initialBrowseState, type BrowseState } from './browseModel'
import type { MusicAlbum, MusicSession, MusicTrack } from './playerRules'

export type MusicViewer = { kind: 'none' } | { kind: 'session' } | { kind: 'album'; album: MusicAlbum; tracks: MusicTrack[] }

export interface MusicPlayerValue {
  /** The current playback session, or null while nothing has been played. */
  session: MusicSession | null
  playing: boolean
  volume: number
  viewer: MusicViewer
  /** True while the player dialog is open. */
  fullPlayerOpen: boolean
  startAlbum(album: MusicAlbum, tracks: MusicTrack[], start?: MusicTrack | null, openViewer?: boolean): void
  startSong(track: MusicTrack): void
  next(): void
  previous(): void
  togglePlay(): void
  setPlaying(playing: boolean): void
  seek(seconds: number): void
  setVolume(volume: number): void
  queue(track: MusicTrack): void
  removeFromQueue(position: number): void
  setRelatedShuffle(on: boolean): void
  openSessionViewer(): void
  openAlbumViewer(album: MusicAlbum, tracks: MusicTrack[]): void
  closeViewer(): void
  browse: BrowseState
  updateBrowse(change: (state: BrowseState) => BrowseState): void
}

export interface MusicTime {
  position: number
  duration: number
}

const noop = () => {}
export const MusicPlayerContext = createContext<MusicPlayerValue | null>(null)
// Time updates arrive several times a second: only the few places that show them re-render.
export const MusicTimeContext = createContext<MusicTime>({ position: 0, duration: 0 })

const idlePlayer: MusicPlayerValue = {
  session: null,
  playing: false,
  volume: 0.8,
  viewer: { kind: 'none' },
  fullPlayerOpen: false,
  startAlbum: noop,
  startSong: noop,
  next: noop,
  previous: noop,
  togglePlay: noop,
  setPlaying: noop,
  seek: noop,
  setVolume: noop,
  queue: noop,
  removeFromQueue: noop,
  setRelatedShuffle: noop,
  openSessionViewer: noop,
  openAlbumViewer: noop,
  closeViewer: noop,
  browse: initialBrowseState(),
  updateBrowse: noop,
}

export function useMusicPlayer(): MusicPlayerValue {
  return useContext(MusicPlayerContext) ?? idlePlayer
}

export function useMusicTime(): MusicTime {
  return useContext(MusicTimeContext)
}

