// The studio session as the view holds it: whether the view is open and a session was asked for,
// what the last status read said of the add-on and its backend, and the session record with the
// jobs queued from here that the add-on does not list yet.
import { useCallback, useRef, useState } from 'react'
import { ACTIVE_JOB, type StudioSession } from './studioSession'
import { useLiveState } from './useLiveState'

export function useStudioSession() {
  const [open, setOpen, openRef] = useLiveState(false)
  const [requested, setRequested, requestedRef] = useLiveState(false)
  const [switching, setSwitching, switchingRef] = useLiveState(false)
  const [backendReady, setBackendReady, backendReadyRef] = useLiveState(false)
  const [session, setSession, sessionRef] = useLiveState<StudioSession | null>(null)
  const [addonRunning, setAddonRunning] = useState<boolean | null>(null)
  const [needsSetup, setNeedsSetup] = useState(false)
  // Raised by every reset; an answer that started before it belongs to a session that is gone.
  const epochRef = useRef(0)
  const localQueued = useRef(new Set<string>())

  /** Lists the jobs the studio page just queued until the add-on's record has them. */
  const addQueued = (ids: string[]) => {
    const current = sessionRef.current
    if (!current) return
    const known = new Set((current.jobs ?? []).map((job) => job.id))
    const added = ids.filter((id) => !known.has(id))
    for (const id of added) localQueued.current.add(id)
    if (added.length) setSession({ ...current, jobs: [...(current.jobs ?? []), ...added.map((id) => ({ id, status: 'queued' }))] })
  }

  /** Takes the add-on's record, with the jobs queued here that it does not list yet; returns what was kept. */
  const takeRecord = (next: StudioSession): StudioSession => {
    for (const job of next.jobs ?? []) localQueued.current.delete(job.id)
    const queuedHere = [...localQueued.current].map((id) => ({ id, status: 'queued' }))
    const merged = { ...next, jobs: [...(next.jobs ?? []), ...queuedHere] }
    setSession(merged)
    return merged
  }

  const jobActive = () =>
    localQueued.current.size > 0 || (sessionRef.current?.jobs ?? []).some((job) => ACTIVE_JOB.has(job.status ?? ''))

  /** Leaves the session behind: answers still on their way are ignored once they arrive. */
  const forget = useCallback(() => {
    epochRef.current++
    setSession(null)
    setRequested(false)
    localQueued.current.clear()
  }, [setSession, setRequested])

  return {
    open,
    setOpen,
    openRef,
    requested,
    setRequested,
    requestedRef,
    switching,
    setSwitching,
    switchingRef,
    backendReady,
    setBackendReady,
    backendReadyRef,
    session,
    sessionRef,
    addonRunning,
    setAddonRunning,
    needsSetup,
    setNeedsSetup,
    epochRef,
    localQueued,
    addQueued,
    takeRecord,
    jobActive,
    forget,
  }
}

export type StudioSessionState = ReturnType<typeof useStudioSession>
