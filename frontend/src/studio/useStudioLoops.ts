// What the open view keeps reading: the studio's status, the save destinations (on opening and again
// once a server switch has finished) and the studio page's snapshots until it reports ready.
import { useEffect } from 'react'
import { SNAPSHOT_LOOP_MS, STATUS_LOOP_MS } from './studioSession'
import { useLatest } from './useLiveState'

export function useStudioLoops(options: {
  open: boolean
  switching: boolean
  requested: boolean
  /** The channel to the studio page is open and its ready wait has not run out. */
  polling: boolean
  tick: () => Promise<void>
  refreshDestinations: () => Promise<unknown>
  pollSnapshot: () => void
}) {
  const { open, switching, requested, polling, refreshDestinations } = options
  // The loops call the latest render's functions.
  const latest = useLatest(options)

  // The status loop: one read at a time, the next 2 s after the last one finished.
  useEffect(() => {
    if (!open || switching) return
    let stopped = false
    let timer: ReturnType<typeof setTimeout> | null = null
    const loop = async () => {
      await latest.current.tick()
      if (!stopped) timer = setTimeout(loop, STATUS_LOOP_MS)
    }
    void loop()
    return () => {
      stopped = true
      if (timer) clearTimeout(timer)
    }
  }, [open, switching, latest])

  // A user's request for a session is answered at once rather than at the next turn of the loop.
  useEffect(() => {
    if (open && requested) void latest.current.tick()
  }, [open, requested, latest])

  useEffect(() => {
    if (open && !switching) void refreshDestinations()
  }, [open, switching, refreshDestinations])

  // Snapshots while nothing else is waiting, until the studio is ready or the wait runs out.
  useEffect(() => {
    if (!polling) return
    const poll = () => latest.current.pollSnapshot()
    poll()
    const timer = setInterval(poll, SNAPSHOT_LOOP_MS)
    return () => clearInterval(timer)
  }, [polling, latest])
}
