// Saving the watch position of the open item: every 10 s once it moved 5 s since the last save, at
// once on a pause, and a last check whenever the item or its known duration changes or the player goes.
import { useCallback, useLayoutEffect, useRef } from 'react'
import { savePlaybackPosition } from '../../../api/routes'

export const SAVE_INTERVAL_MS = 10_000
export const SAVE_MIN_MOVE_S = 5

export interface PositionSavingInput {
  /** Absent for a local file opened directly: nothing is saved then. */
  itemId: number | null | undefined
  directoryId: number | null | undefined
  libraryId: string | null | undefined
  knownDuration: number
  getPosition(): number
  hasMedia(): boolean
}

export function usePositionSaving(input: PositionSavingInput): { onPause(): void } {
  const live = useRef(input)
  live.current = input
  // one value per player: moving to the next item does not start it again at 0
  const lastSaved = useRef(0)
  const { itemId, directoryId, libraryId, knownDuration } = input

  const save = (id: number, position: number, duration: number, dir: number | null | undefined, lib: string | null | undefined) => {
    lastSaved.current = position
    void savePlaybackPosition(id, position, duration, dir ?? null, lib ?? null).catch(() => {})
  }

  // A layout effect: its clean-up runs while the video element is still attached. A plain effect's
  // runs after the closing player let go of the element, and would read a position of 0.
  useLayoutEffect(() => {
    if (itemId === null || itemId === undefined) return
    const check = () => {
      const position = live.current.getPosition()
      if (knownDuration <= 0 || position <= 0 || Math.abs(position - lastSaved.current) < SAVE_MIN_MOVE_S) return
      save(itemId, position, knownDuration, directoryId, libraryId)
    }
    const timer = setInterval(check, SAVE_INTERVAL_MS)
    return () => {
      clearInterval(timer)
      check()
    }
  }, [itemId, directoryId, libraryId, knownDuration])

  const onPause = useCallback(() => {
    const now = live.current
    if (now.itemId === null || now.itemId === undefined || !now.hasMedia() || now.knownDuration <= 0) return
    const position = now.getPosition()
    if (position > 0) save(now.itemId, position, now.knownDuration, now.directoryId, now.libraryId)
  }, [])

  return { onPause }
}
