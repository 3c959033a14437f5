// Preview frames of a video for its tile and its seek bar: frames still being made are asked for
// again every 3 s, at most 10 times; a newer video cancels the older one's request and timer.
import { useCallback, useEffect, useRef, useState } from 'react'
import { getMediaUrl } from '../../api/client'
import { fetchPreviewFrames } from '../../api/routes'
import { sleep } from '../../lib/sleep'
import { frameLocatorKey, type FrameLocator } from './itemActions'

export const PREVIEW_RETRY_MS = 3000
export const PREVIEW_MAX_RETRIES = 10

type FrameAnswer = { kind: 'frames'; frames: string[] } | { kind: 'none' } | { kind: 'exhausted' }

async function askFrames(locator: FrameLocator, signal: AbortSignal): Promise<FrameAnswer> {
  for (let repeat = 0; ; repeat++) {
    const reply = (await fetchPreviewFrames(locator, signal)) as { frames?: unknown; generating?: unknown } | null
    const frames = Array.isArray(reply?.frames) ? reply.frames.filter((f): f is string => typeof f === 'string') : []
    if (frames.length > 0) return { kind: 'frames', frames: frames.map((f) => getMediaUrl(f)) }
    if (reply?.generating !== true) return { kind: 'none' }
    if (repeat >= PREVIEW_MAX_RETRIES) return { kind: 'exhausted' }
    await sleep(PREVIEW_RETRY_MS, signal, 'Timeline preview request was cancelled')
  }
}

function preload(urls: string[]): Promise<string[]> {
  return Promise.all(
    urls.map(
      (url) =>
        new Promise<string | null>((resolve) => {
          const img = new Image()
          img.onload = () => resolve(url)
          img.onerror = () => resolve(null)
          img.src = url
        }),
    ),
  ).then((list) => list.filter((u): u is string => u !== null))
}

export interface FrameLoader {
  /** Frames that loaded, in order; empty until then. */
  frames: string[]
  /** A request (or its wait) runs. */
  pending: boolean
  /** The server said the video has no frames and makes none: the tile stops asking. */
  none: boolean
  ask(): void
}

/** Frames of one video; `onFailure` hears every failure but cancellation. */
export function useFrameLoader(locator: FrameLocator | null, onFailure?: (error: unknown) => void): FrameLoader {
  const key = frameLocatorKey(locator)
  const [state, setState] = useState({ key, frames: [] as string[], pending: false, none: false })
  const current = useRef<{ key: string | null; abort: AbortController | null }>({ key, abort: null })
  const live = useRef({ locator, onFailure, state })
  live.current = { locator, onFailure, state }

  useEffect(() => {
    current.current = { key, abort: null }
    // a tile that has just been drawn already holds this key's empty state: keeping the same object
    // spares every new tile a second render
    setState((s) => (s.key === key && s.frames.length === 0 && !s.pending && !s.none ? s : { key, frames: [], pending: false, none: false }))
    return () => current.current.abort?.abort()
  }, [key])

  const ask = useCallback(() => {
    const { locator: at } = live.current
    const owner = frameLocatorKey(at)
    if (!at || owner === null || current.current.key !== owner || current.current.abort) return
    const abort = new AbortController()
    current.current.abort = abort
    const mine = () => current.current.key === owner && current.current.abort === abort && !abort.signal.aborted
    setState((s) => (s.key === owner ? { ...s, pending: true } : s))
    void (async () => {
      let frames: string[] = []
      let none = false
      try {
        const answer = await askFrames(at, abort.signal)
        if (answer.kind === 'frames') frames = await preload(answer.frames)
        none = answer.kind === 'none'
      } catch (error) {
        if (!mine()) return
        live.current.onFailure?.(error)
      }
      if (!mine()) return
      current.current.abort = null
      setState((s) => (s.key === owner ? { key: owner, frames, pending: false, none } : s))
    })()
  }, [])

  const fresh = state.key === key
  return { frames: fresh ? state.frames : [], pending: fresh && state.pending, none: fresh && state.none, ask }
}
