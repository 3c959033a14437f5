// Shows a media file handed over by the desktop process outside any library: the start-up file,
// a file a later start names, or one picked with Ctrl+O or the title bar's open button. Mounted at
// the root so it works at every stage of start-up.
import { useCallback, useEffect, useRef, useState } from 'react'
import { ensureLocalPort } from '../api/client'
import { toast } from '../lib/toast'
import Lightbox from '../views/gallery/Lightbox'
import {
  pickDirectMediaFile,
  releaseDirectMediaFile,
  takeStartupMediaFile,
  toDirectFileItem,
  type DirectFileItem,
} from './directFiles'

export const OPEN_FILE_EVENT = 'tessara-open-file'
export const DIRECT_FILE_EVENT = 'direct-file-open-requested'

const noop = () => {}

/** Ctrl+O or Cmd+O anywhere in the page, and the title bar's open event, run `open`. */
function useOpenFileTriggers(open: () => void): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'o') {
        e.preventDefault()
        open()
      }
    }
    window.addEventListener('keydown', onKey)
    window.addEventListener(OPEN_FILE_EVENT, open)
    return () => {
      window.removeEventListener('keydown', onKey)
      window.removeEventListener(OPEN_FILE_EVENT, open)
    }
  }, [open])
}

/** A picker failure as the user sees it. */
function reportOpenFailure(error: unknown): void {
  console.error('Failed to open direct media file:', error)
  toast.error(`Could not open media: ${String(error)}`)
}

/**
 * The page in a browser: no shell can hand files over, so only the open-file key is taken, so that
 * the browser's own dialog stays shut and the user learns why nothing opens.
 */
export function BrowserOpenFileKey() {
  const open = useCallback(() => {
    pickDirectMediaFile().then(() => {}, reportOpenFailure)
  }, [])
  useOpenFileTriggers(open)
  return null
}

export default function DirectFileViewer() {
  const [item, setItem] = useState<DirectFileItem | null>(null)
  const mounted = useRef(true)

  // The media address names the server's port, which the page may not have learned yet this early.
  const show = useCallback((record: unknown) => {
    const next = toDirectFileItem(record)
    void ensureLocalPort().then(() => {
      if (mounted.current) setItem(next)
    })
  }, [])

  const openFile = useCallback(async () => {
    try {
      const record = await pickDirectMediaFile()
      if (mounted.current && record !== null && record !== undefined) show(record)
    } catch (error) {
      reportOpenFailure(error)
    }
  }, [show])
  const openNow = useCallback(() => void openFile(), [openFile])
  useOpenFileTriggers(openNow)

  useEffect(() => {
    mounted.current = true
    let unlisten: (() => void) | null = null

    takeStartupMediaFile()
      .then((record) => {
        if (mounted.current && record) show(record)
      })
      .catch((error) => console.error('Failed to read startup media file:', error))

    import('../desktop/shell/event')
      .then((events) =>
        events.listen(DIRECT_FILE_EVENT, (e) => {
          if (!mounted.current || e.payload === undefined || e.payload === null) return
          try {
            show(e.payload)
          } catch (error) {
            console.error(error)
          }
        }),
      )
      .then((stop) => {
        if (mounted.current) unlisten = stop
        else stop()
      })
      .catch((error) => console.error('Failed to listen for direct media files:', error))

    return () => {
      mounted.current = false
      unlisten?.()
    }
  }, [show])

  // Every token shown is released once, after it stops being shown.
  const token = item?.direct_file_token ?? null
  const shownToken = useRef<string | null>(null)
  useEffect(() => {
    const previous = shownToken.current
    shownToken.current = token
    if (previous && previous !== token) void releaseDirectMediaFile(previous).catch(() => {})
  }, [token])
  useEffect(
    () => () => {
      const last = shownToken.current
      shownToken.current = null
      if (last) void releaseDirectMediaFile(last).catch(() => {})
    },
    [],
  )

  if (!item) return null
  const close = () => setItem(null)
  return (
    <div className="direct-file-viewer">
      <Lightbox
        images={[item]}
        currentIndex={0}
        total={1}
        sidebarOpen={false}
        onClose={close}
        onDelete={close}
        onNav={noop}
        onTagClick={noop}
        onImageUpdate={noop}
        onSidebarHover={noop}
      />
    </div>
  )
}
