// Generating: one add to the queue at a time, and Run Instant, which generates the accepted draft
// once changes have settled and the studio is quiet.
import { useCallback, useRef, useState, type RefObject } from 'react'
import type { Ask } from './useStudioChannel'
import { RUN_INSTANT_DELAY_MS, strings, STUDIO_TEXT, type Notice } from './studioSession'
import type { Note } from './useStudioNotices'
import { useLiveState } from './useLiveState'

export function useStudioRun(options: {
  ask: Ask
  /** A request to the studio page is sent or waiting. */
  channelBusy: () => boolean
  studioReadyNow: () => boolean
  jobActive: () => boolean
  addQueued: (ids: string[]) => void
  outputDestination: () => string
  simpleView: () => boolean
  latestNotices: RefObject<Notice[]>
  showResults: () => void
  note: Note
  fail: (error: unknown) => void
}) {
  const { ask, channelBusy, studioReadyNow, jobActive, addQueued, outputDestination, simpleView, latestNotices, showResults, note, fail } =
    options
  const [generating, setGenerating] = useState(false)
  const [runInstant, setRunInstant, runInstantRef] = useLiveState(false)
  const generatingRef = useRef(false)
  const instantTimer = useRef<ReturnType<typeof setTimeout> | null>(null)
  const instantDue = useRef(false)

  const setRunInstantNow = useCallback(
    (value: boolean) => {
      setRunInstant(value)
      if (!value) {
        instantDue.current = false
        if (instantTimer.current) clearTimeout(instantTimer.current)
        instantTimer.current = null
      }
    },
    [setRunInstant],
  )

  const generate = async () => {
    if (generatingRef.current) {
      note(STUDIO_TEXT.generateBusy)
      return
    }
    generatingRef.current = true
    setGenerating(true)
    try {
      const snap = await ask('generate', { outputDestination: outputDestination() })
      addQueued(strings(snap.lastQueuedPromptIds))
      note(STUDIO_TEXT.queued)
      showResults()
    } catch (error) {
      fail(error)
    } finally {
      generatingRef.current = false
      setGenerating(false)
    }
  }

  const tryRunInstant = () => {
    if (!instantDue.current || !runInstantRef.current) return
    const quiet =
      simpleView() && !channelBusy() && !generatingRef.current && !jobActive() && studioReadyNow() && !latestNotices.current[0]?.error
    if (!quiet) return
    instantDue.current = false
    void generate()
  }

  /** The studio accepted a change to the draft: Run Instant generates once changes pause. */
  const changeAccepted = () => {
    if (!runInstantRef.current) return
    instantDue.current = true
    if (instantTimer.current) clearTimeout(instantTimer.current)
    instantTimer.current = setTimeout(() => {
      instantTimer.current = null
      tryRunInstant()
    }, RUN_INSTANT_DELAY_MS)
  }

  const toggleRunInstant = (on: boolean) => {
    setRunInstantNow(on)
    if (on) note(STUDIO_TEXT.runInstant)
  }

  /** Stops a pending Run Instant, for when the view goes away. */
  const dispose = useCallback(() => {
    if (instantTimer.current) clearTimeout(instantTimer.current)
  }, [])

  return { generating, runInstant, setRunInstantNow, generate, tryRunInstant, changeAccepted, toggleRunInstant, dispose }
}
