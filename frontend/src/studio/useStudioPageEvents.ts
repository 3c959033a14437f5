// The page's events for the studio: open it, open it with a saved workflow to load, and drop the
// session when the backend or the selected server changes.
import { useEffect } from 'react'
import { onPageEvent, PAGE_EVENT } from '../lib/pageEvents'
import { STUDIO_TEXT, type PendingWorkflow } from './studioSession'
import type { Note } from './useStudioNotices'
import type { StudioSessionState } from './useStudioSession'
import { useLatest } from './useLiveState'

export function useStudioPageEvents(options: {
  studio: StudioSessionState
  openView: () => void
  reset: (message: string | null) => void
  note: Note
  setPendingWorkflow: (workflow: PendingWorkflow) => void
  loadPendingWorkflow: () => Promise<void>
  clearDestinations: () => void
}) {
  const { openView, reset, note } = options
  // The listeners are set up once; they call the latest render's functions.
  const latest = useLatest(options)

  useEffect(() => onPageEvent(PAGE_EVENT.createOpen, () => openView()), [openView])
  useEffect(
    () =>
      onPageEvent<PendingWorkflow>(PAGE_EVENT.createLoadWorkflow, (detail) => {
        if (!detail || detail.workflow === undefined) return
        openView()
        latest.current.setPendingWorkflow(detail)
        note(STUDIO_TEXT.workflowOpening)
        void latest.current.loadPendingWorkflow()
      }),
    [openView, note, latest],
  )
  useEffect(() => {
    const offBackend = onPageEvent(PAGE_EVENT.createBackendChanged, () => {
      if (latest.current.studio.sessionRef.current) reset(STUDIO_TEXT.backendChanged)
    })
    const offChanging = onPageEvent(PAGE_EVENT.serverChanging, () => {
      latest.current.studio.setSwitching(true)
      latest.current.clearDestinations()
      if (latest.current.studio.openRef.current) reset(STUDIO_TEXT.serverChanged)
    })
    const offChanged = onPageEvent(PAGE_EVENT.serverChanged, () => {
      latest.current.studio.setSwitching(false)
    })
    return () => {
      offBackend()
      offChanging()
      offChanged()
    }
  }, [reset, latest])
}
