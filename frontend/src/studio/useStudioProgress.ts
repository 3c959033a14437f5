// Progress and previews of the running job: what the view shows, and the studio socket that reports
// them while a session exists and the backend is ready.
import { useCallback, useEffect, useState, type RefObject } from 'react'
import { studioSocketUrl } from '../api/creator'
import type { StudioSession } from './studioSession'
import { StudioSocket, type SocketLike } from './studioSocket'

export interface Progress {
  value: number
  max: number
}

export interface Preview {
  url: string
  promptId: string | null
}

export function useStudioProgress() {
  const [progress, setProgress] = useState<Progress | null>(null)
  const [preview, setPreview] = useState<Preview | null>(null)
  const clearProgress = useCallback(() => {
    setProgress(null)
    setPreview(null)
  }, [])
  return { progress, setProgress, preview, setPreview, clearProgress }
}

export function useProgressSocket(
  shown: ReturnType<typeof useStudioProgress>,
  sessionRef: RefObject<StudioSession | null>,
  sessionId: string | null,
  backendReady: boolean,
  createSocket?: (url: string) => SocketLike,
) {
  const { setProgress, setPreview } = shown
  useEffect(() => {
    if (!sessionId || !backendReady) return
    const socket = new StudioSocket(
      studioSocketUrl(sessionId),
      {
        onProgress: setProgress,
        onPreview: (next) =>
          setPreview(
            next && typeof URL.createObjectURL === 'function'
              ? { url: URL.createObjectURL(next.image), promptId: next.promptId }
              : null,
          ),
        runningPromptId: () => sessionRef.current?.jobs?.find((job) => job.status === 'running')?.id ?? null,
      },
      createSocket,
    )
    return () => socket.close()
  }, [sessionId, backendReady, createSocket, sessionRef, setProgress, setPreview])

  // Object URLs of replaced previews are released.
  const url = shown.preview?.url
  useEffect(
    () => () => {
      if (url && typeof URL.revokeObjectURL === 'function') URL.revokeObjectURL(url)
    },
    [url],
  )
}
