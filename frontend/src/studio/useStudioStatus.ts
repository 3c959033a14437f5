// Reading where the studio stands: the add-on's entry, the backend's status, then the session (made
// once the user asked for one and the backend is ready). One read runs at a time; an answer that
// arrives after a reset or after the view closed is dropped.
import { useRef } from 'react'
import { cancelStudioSession, createStudioSession, fetchCreatorStatus, fetchStudioSession } from '../api/creator'
import { getAddon } from '../api/routes'
import { ADDON_ID } from './StudioSetupTab'
import { cancelNotice } from './studioSaving'
import { asSession, httpStatus, isAbort, obj, STUDIO_TEXT, type Json, type StudioSession } from './studioSession'
import type { Note } from './useStudioNotices'
import type { StudioSessionState } from './useStudioSession'

export function useStudioStatus(options: {
  studio: StudioSessionState
  reset: (message: string | null) => void
  /** Called with every record taken, after the jobs queued here were added to it. */
  onRecord: (session: StudioSession) => void
  afterTick: () => void
  note: Note
  fail: (error: unknown) => void
}) {
  const { studio, reset, onRecord, afterTick, note, fail } = options
  const ticking = useRef(false)

  const adoptSession = (next: StudioSession) => onRecord(studio.takeRecord(next))

  const tick = async () => {
    if (ticking.current || !studio.openRef.current || studio.switchingRef.current) return
    ticking.current = true
    const epoch = studio.epochRef.current
    const stale = () => epoch !== studio.epochRef.current || !studio.openRef.current
    try {
      let entry: Json
      try {
        entry = obj(obj(await getAddon(ADDON_ID)).addon)
      } catch (error) {
        if (!stale()) fail(error)
        return
      }
      if (stale()) return
      const running = entry.installed === true && entry.status === 'running'
      studio.setAddonRunning(running)
      if (!running) {
        studio.setBackendReady(false)
        studio.setNeedsSetup(true)
        return
      }
      let status: Json
      try {
        status = obj(await fetchCreatorStatus())
      } catch (error) {
        if (stale() || isAbort(error)) return
        studio.setBackendReady(false)
        fail(error)
        return
      }
      if (stale()) return
      const ready = obj(status.backend).ready === true
      studio.setBackendReady(ready)
      const current = studio.sessionRef.current
      if (current && typeof status.backend_url === 'string' && current.backend_url && status.backend_url !== current.backend_url) {
        reset(STUDIO_TEXT.backendChanged)
        return
      }
      if (!current) {
        if (!studio.requestedRef.current) return
        studio.setNeedsSetup(!ready)
        if (!ready) return
        try {
          const created = asSession(await createStudioSession())
          if (stale() || !created) return
          adoptSession(created)
          note(STUDIO_TEXT.connected)
        } catch (error) {
          if (!stale()) fail(error)
        }
        return
      }
      studio.setNeedsSetup(false)
      try {
        const fresh = asSession(await fetchStudioSession(current.id))
        if (stale() || studio.sessionRef.current?.id !== current.id || !fresh) return
        adoptSession(fresh)
      } catch (error) {
        if (stale() || isAbort(error)) return
        const code = httpStatus(error)
        if (code === 404 || code === 410) {
          reset(STUDIO_TEXT.expired)
          return
        }
        studio.setBackendReady(false)
        fail(error)
      }
    } finally {
      ticking.current = false
      afterTick()
    }
  }

  const cancelJobs = async () => {
    const current = studio.sessionRef.current
    if (!current) return
    try {
      const reply = obj(await cancelStudioSession(current.id))
      const replaced = asSession(reply.session)
      if (replaced && studio.sessionRef.current?.id === current.id) adoptSession(replaced)
      const notice = cancelNotice(reply)
      note(notice.text, notice.error)
    } catch (error) {
      fail(error)
    }
  }

  return { tick, cancelJobs }
}
