// A page built only for the end-to-end test (never part of the shipped bundle): one video element
// driven by SvpSessionPlayer, which the shipped page uses only in desktop windows of other systems.
// The test calls window.svpSession from Chromium.
import { SvpSessionPlayer, type SessionMetadata } from '../../../src/views/gallery/player/svpSession/SvpSessionPlayer'

interface PageState {
  steps: string[]
  errors: string[]
  metadata: SessionMetadata | null
  buffered: Array<[number, number]>
}

const video = document.createElement('video')
video.muted = true
video.width = 640
document.body.appendChild(video)
const state: PageState = { steps: [], errors: [], metadata: null, buffered: [] }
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
      state.steps.push(`opened at readyState ${video.readyState}`)
      // a position set before the element has metadata is not kept
      if (video.readyState < HTMLMediaElement.HAVE_METADATA) await new Promise((r) => video.addEventListener('loadedmetadata', r, { once: true }))
      video.currentTime = start
      state.steps.push(`positioned at ${video.currentTime}`)
      await video.play()
      state.steps.push('playing')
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
    element: () => ({
      readyState: video.readyState,
      paused: video.paused,
      seeking: video.seeking,
      currentTime: video.currentTime,
      duration: video.duration,
      error: video.error?.message ?? null,
    }),
    ranges,
  },
})
