// Pieces of interpolated (SVP) playback that do not depend on the player: whether it is switched
// on, the transition ids the server orders plays and stops by, and the restart queue of seeks.
import { getSVPConfig } from '../../../api/routes'

/** The `svp` settings' switch; an answer that is not the settings object counts as off. */
export async function loadSvpEnabled(): Promise<boolean> {
  try {
    const answer = (await getSVPConfig()) as unknown
    return typeof answer === 'object' && answer !== null && !Array.isArray(answer) && (answer as { enabled?: unknown }).enabled === true
  } catch (error) {
    console.warn('[SVP] Settings unavailable:', error)
    return false
  }
}

/** One counter per view, seeded from the time in microseconds; every play or stop takes the next value. */
export function createTransitionCounter(now: () => number = Date.now): () => number {
  let last = Math.floor(now() * 1000)
  return () => {
    last += 1
    return last
  }
}

export const SVP_RESTART_TOLERANCE_S = 0.25

/**
 * Seeks while a restart runs: only the newest position waits, and an answer for a position that
 * is no longer the one asked for is dropped. `start` answers whether it produced a result.
 */
export function createRestartQueue<R>(start: (position: number) => Promise<R | null>, take: (result: R, position: number) => void) {
  let queued: number | null = null
  let running = false
  const request = async (position: number): Promise<void> => {
    queued = position
    if (running) return
    running = true
    try {
      while (queued !== null) {
        const position = queued
        const result = await start(position)
        const newest: number | null = queued
        if (newest === null) return // cleared: the view moved on
        if (newest !== position && Math.abs(newest - position) > SVP_RESTART_TOLERANCE_S) continue
        queued = null
        if (result !== null) take(result, position)
      }
    } finally {
      running = false
    }
  }
  return {
    request,
    clear() {
      queued = null
    },
    get pending() {
      return queued
    },
  }
}
