// A page built only for the end-to-end test (never part of the shipped bundle): one video element
// driven by SvpSessionPlayer, which the shipped page uses only in desktop windows of other systems.
// The test calls window.svpSession from Chromium.
import { SvpSessionPlayer, type SessionMetadata } from '../../../src/views/gallery/player/svpSession/SvpSessionPlayer'

interface PageState {
  errors: string[]
  metadata: SessionMetadata | null
  buffered: Array<[number, number]>
}

const video = document.createElement('video')
video.muted = true
video.width = 640
document.body.appendChild(video)
const state: PageState = { errors: [], metadata: null, buffered: [] }
const player = new SvpSessionPlayer(video, {
  onError: (e) => state.errors.push(e.message),
  onMetadata: (m) => (state.metadata = m),
  onBuffer: (duration, bytes) => state.buffered.push([duration, bytes]),
})

const ranges = () => Array.from({ length: video.buffered.length }, (_, i) => [video.buffered.start(i), video.buffered.end(i)])

Object.assign(window, {
  svpSession: {
    state,
    open: async (filePath: string, start = 0) => {
      await player.open(filePath, start, 1)
      video.currentTime = start
      await video.play()
      return player.currentSessionId
    },
    seek: async (position: number) => {
      video.pause()
      await player.seek(position)
      video.currentTime = position
      await video.play()
      return player.currentGeneration
    },
    close: () => player.close(),
    time: () => video.currentTime,
    ranges,
  },
})
