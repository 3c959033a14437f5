// Everything that replaces the draft from outside: the latest run or the preset loaded, a saved
// workflow waiting for the studio to be ready, and files picked or dropped on the frame or on the
// desktop window. Each stops Run Instant, and a waiting saved workflow gives way to it.
import { useEffect, type RefObject } from 'react'
import { readCreateDropFile } from '../desktop/createDrops'
import { SHELL_EVENT_NAME } from '../lib/pageEvents'
import { checkDrop, desktopDropPoint, DROP_TEXT, dropTargetAt } from './studioDrops'
import { obj, strings, STUDIO_TEXT, type PendingWorkflow } from './studioSession'
import type { Ask } from './useStudioChannel'
import type { Note } from './useStudioNotices'
import { useLatest, useLiveState } from './useLiveState'

export function useStudioLoads(options: {
  ask: Ask
  /** A channel to the studio page exists and nothing is waiting on it. */
  channelIdle: () => boolean
  studioReadyNow: () => boolean
  stopRunInstant: () => void
  showAdvanced: () => void
  rootRef: RefObject<HTMLElement | null>
  note: Note
  fail: (error: unknown) => void
}) {
  const { ask, channelIdle, studioReadyNow, stopRunInstant, showAdvanced, rootRef, note, fail } = options
  const [, setPendingWorkflow, pendingRef] = useLiveState<PendingWorkflow | null>(null)

  const beforeLoad = () => {
    stopRunInstant()
    if (pendingRef.current) {
      setPendingWorkflow(null)
      note(STUDIO_TEXT.workflowCancelled)
    }
  }

  const runLoad = async (action: 'load-latest' | 'load-preset') => {
    beforeLoad()
    try {
      await ask(action)
      note(action === 'load-latest' ? STUDIO_TEXT.latestLoaded : STUDIO_TEXT.presetLoaded)
    } catch (error) {
      fail(error)
    }
  }

  const loadPendingWorkflow = async () => {
    const pending = pendingRef.current
    if (!pending || !studioReadyNow() || !channelIdle()) return
    setPendingWorkflow(null)
    stopRunInstant()
    try {
      await ask('load-workflow', { workflow: pending.workflow })
      note(STUDIO_TEXT.workflowLoaded)
    } catch (error) {
      fail(error)
    }
  }

  const sendDrop = async (file: File, kind: 'workflow' | 'image', target: string | null) => {
    beforeLoad()
    try {
      const snap = await ask('drop-file', target ? { file, target } : { file })
      const imported = typeof snap.fileImport === 'string' ? snap.fileImport : kind === 'workflow' ? 'workflow' : 'reference'
      if (imported === 'workflow') {
        note(STUDIO_TEXT.workflowDropped)
        const fields = obj(snap.fields)
        if (obj(fields.prompt).available !== true && obj(fields.editPrompt).available !== true) showAdvanced()
      } else {
        note(STUDIO_TEXT.imageDropped)
      }
    } catch (error) {
      fail(error)
    }
  }

  /** Files dropped on the studio page in the frame. */
  const frameDrop = (files: unknown) => {
    const list = Array.isArray(files) ? files.filter((f): f is File => f instanceof Blob && typeof (f as File).name === 'string') : []
    const check = checkDrop(list, studioReadyNow())
    if (!check.ok) return note(check.message, true)
    void sendDrop(list[0]!, check.kind, null)
  }

  /** A file dropped on the desktop window: taken only inside the view, read through the shell. */
  const shellDrop = async (payload: unknown) => {
    const { paths, position } = obj(payload)
    const view = rootRef.current
    const pos = obj(position)
    if (!view || typeof pos.x !== 'number' || typeof pos.y !== 'number') return
    const point = desktopDropPoint({ x: pos.x, y: pos.y }, window.devicePixelRatio, view.getBoundingClientRect())
    if (!point) return
    const list = strings(paths)
    if (list.length !== 1) return note(DROP_TEXT.oneAtATime, true)
    if (!studioReadyNow()) return note(DROP_TEXT.notReady, true)
    const target = typeof document.elementFromPoint === 'function' ? dropTargetAt(point) : null
    let read
    try {
      read = await readCreateDropFile(list[0]!)
    } catch (error) {
      return note(error instanceof Error ? error.message : String(error), true)
    }
    const check = checkDrop([{ name: read.name, size: read.bytes.length }], studioReadyNow())
    if (!check.ok) return note(check.message, true)
    const type = read.mime || (check.kind === 'workflow' ? 'application/json' : '')
    await sendDrop(new File([read.bytes as BlobPart], read.name, { type }), check.kind, target)
  }

  /** An image picked for a reference control. */
  const uploadReference = async (target: string, file: File) => {
    const check = checkDrop([file], studioReadyNow())
    if (!check.ok) return note(check.message, true)
    try {
      await ask('upload-reference', { file, target })
      note(STUDIO_TEXT.imageDropped)
    } catch (error) {
      fail(error)
    }
  }

  return { pendingRef, setPendingWorkflow, runLoad, loadPendingWorkflow, frameDrop, shellDrop, uploadReference }
}

/** Listens for files dropped on the desktop window while the view is open. */
export function useShellDrops(open: boolean, onDrop: (payload: unknown) => Promise<void>) {
  const latest = useLatest(onDrop)
  useEffect(() => {
    if (!open) return
    let active = true
    let stop: (() => void) | null = null
    import('../desktop/shell/event')
      .then((events) => events.listen(SHELL_EVENT_NAME.createFileDrop, (e) => void latest.current(e.payload)))
      .then((unlisten) => {
        if (active) stop = unlisten
        else unlisten()
      })
      .catch((error) => console.error('Failed to listen for dropped files:', error))
    return () => {
      active = false
      stop?.()
    }
  }, [open, latest])
}
