// The message channel to the studio page in the frame: made when the frame has loaded a session's
// page, it keeps the snapshot of every answer and gives the page five minutes to report ready.
import { useCallback, useRef, useState } from 'react'
import { studioUrl } from '../api/creator'
import { CHANNEL_TEXT, StudioChannel, type ChannelEvent, type Snapshot, type StudioAction } from './studioChannel'
import { originOf, READY_WAIT_MS, STUDIO_TEXT, type StudioSession } from './studioSession'
import type { Note } from './useStudioNotices'
import { useLiveState } from './useLiveState'

export type Ask = (action: StudioAction, payload?: unknown) => Promise<Snapshot>

/** `onReady` sees each snapshot in which the page reports ready. */
export function useStudioChannel(note: Note, onReady: (snap: Snapshot) => void) {
  const frameRef = useRef<HTMLIFrameElement | null>(null)
  const channelRef = useRef<StudioChannel | null>(null)
  const readyTimer = useRef<ReturnType<typeof setTimeout> | null>(null)
  const [channelOpen, setChannelOpen] = useState(false)
  const [readyExpired, setReadyExpired] = useState(false)
  const [snapshot, setSnapshot, snapshotRef] = useLiveState<Snapshot | null>(null)

  const clearReadyTimer = useCallback(() => {
    if (readyTimer.current) clearTimeout(readyTimer.current)
    readyTimer.current = null
  }, [])

  const acceptSnapshot = (snap: Snapshot) => {
    setSnapshot(snap)
    if (snap.ready !== true) return
    clearReadyTimer()
    setReadyExpired(false)
    onReady(snap)
  }

  const ask: Ask = async (action, payload) => {
    const channel = channelRef.current
    if (!channel) throw new Error(CHANNEL_TEXT.noFrame)
    const snap = await channel.request(action, payload)
    if (channelRef.current !== channel) throw new DOMException(CHANNEL_TEXT.changed, 'AbortError')
    acceptSnapshot(snap)
    return snap
  }

  /** A request to the page is sent or waiting. */
  const busy = () => channelRef.current?.busy === true
  /** A channel exists and nothing is waiting on it. */
  const idle = () => channelRef.current !== null && !channelRef.current.busy

  const startReadyWait = () => {
    clearReadyTimer()
    setReadyExpired(false)
    readyTimer.current = setTimeout(() => {
      readyTimer.current = null
      if (snapshotRef.current?.ready === true) return
      setReadyExpired(true)
      note(STUDIO_TEXT.readyTimeout, true)
    }, READY_WAIT_MS)
  }

  /** Opens the channel to the page the frame has loaded, unless it is open already. */
  const connect = (current: StudioSession | null, onFileDrop: (files: unknown) => void) => {
    if (!current || channelRef.current?.sessionId === current.id) return
    channelRef.current?.close()
    channelRef.current = new StudioChannel({
      sessionId: current.id,
      frameWindow: () => frameRef.current?.contentWindow,
      frameOrigin: originOf(studioUrl(current.id)),
      onEvent: (event: ChannelEvent) => {
        if (event.event === 'file-drop') onFileDrop(event.files)
      },
    })
    setChannelOpen(true)
    startReadyWait()
  }

  /** Closes the channel and forgets what the page reported. */
  const close = useCallback(() => {
    channelRef.current?.close()
    channelRef.current = null
    clearReadyTimer()
    setChannelOpen(false)
    setReadyExpired(false)
    setSnapshot(null)
  }, [clearReadyTimer, setSnapshot])

  /** Stops listening and waiting, for when the view goes away. */
  const dispose = useCallback(() => {
    channelRef.current?.close()
    clearReadyTimer()
  }, [clearReadyTimer])

  return { frameRef, channelOpen, readyExpired, snapshot, snapshotRef, ask, busy, idle, startReadyWait, connect, close, dispose }
}
