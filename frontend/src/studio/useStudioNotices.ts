// The view's notices: newest first, a few at most, and a repeat of the newest shown once.
import { useCallback, useRef, useState } from 'react'
import { creatorErrorText } from '../api/creator'
import { isAbort, MAX_NOTICES, type Notice } from './studioSession'
import { useLatest } from './useLiveState'

export type Note = (text: string, error?: boolean) => void

export function useStudioNotices() {
  const [notices, setNotices] = useState<Notice[]>([])
  const latestNotices = useLatest(notices)
  const noticeId = useRef(0)

  const note = useCallback<Note>(
    (text, error = false) => {
      setNotices((list) => {
        if (list[0]?.text === text && list[0].error === error) return list
        const next = [{ id: ++noticeId.current, text, error }, ...list].slice(0, MAX_NOTICES)
        latestNotices.current = next
        return next
      })
    },
    [latestNotices],
  )
  const fail = useCallback(
    (error: unknown) => {
      if (!isAbort(error)) note(creatorErrorText(error), true)
    },
    [note],
  )
  const clearNotices = useCallback(() => setNotices([]), [])

  return { notices, latestNotices, note, fail, clearNotices }
}
