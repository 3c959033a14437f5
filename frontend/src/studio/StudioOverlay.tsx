// The creation studio: a full-window view over the app that opens a studio session of the creation
// add-on, shows its studio page in a frame, talks to the page over the message channel, follows
// progress and previews over the studio socket and saves finished images into a library folder.
import { useCallback, useEffect, useRef, useState } from 'react'
import {
  cancelStudioSession,
  createStudioOutputDirectory,
  createStudioSession,
  creatorErrorText,
  fetchCreatorStatus,
  fetchStudioSession,
  importStudioOutput,
  studioSocketUrl,
  studioUrl,
  type DirectoryChoice,
  type LibraryChoice,
} from '../api/creator'
import { getAddon } from '../api/routes'
import { readCreateDropFile } from '../desktop/createDrops'
import { onPageEvent, PAGE_EVENT, SHELL_EVENT_NAME } from '../lib/pageEvents'
import StudioControls, { type FieldDescriptor, type StudioMode } from './StudioControls'
import StudioSetupTab, { ADDON_ID } from './StudioSetupTab'
import { CHANNEL_TEXT, StudioChannel, type ChannelEvent, type Snapshot, type StudioAction } from './studioChannel'
import { checkDrop, desktopDropPoint, DROP_TEXT, dropTargetAt } from './studioDrops'
import { autoSaveCandidates, cancelNotice, chooseLibrary, COMFY_OUTPUT, loadDestinations } from './studioSaving'
import { StudioActions, StudioResults, StudioSaving } from './StudioPanels'
import {
  ACTIVE_JOB,
  asSession,
  choiceKey,
  httpStatus,
  isAbort,
  makeSiblingsInert,
  MAX_NOTICES,
  obj,
  originOf,
  READY_WAIT_MS,
  RUN_INSTANT_DELAY_MS,
  saveKey,
  SNAPSHOT_LOOP_MS,
  STATUS_LOOP_MS,
  strings,
  STUDIO_TEXT,
  type Json,
  type Notice,
  type PendingWorkflow,
  type SaveState,
  type StudioSession,
} from './studioSession'
import { StudioSocket, type SocketLike } from './studioSocket'
import '../styles/studio.css'

export interface StudioOverlayProps {
  /** Opens the studio socket; tests pass a fake. */
  createSocket?: (url: string) => SocketLike
}

export default function StudioOverlay({ createSocket }: StudioOverlayProps) {
  const [open, setOpen] = useState(false)
  const [addonRunning, setAddonRunning] = useState<boolean | null>(null)
  const [backendReady, setBackendReady] = useState(false)
  const [needsSetup, setNeedsSetup] = useState(false)
  const [requested, setRequested] = useState(false)
  const [session, setSession] = useState<StudioSession | null>(null)
  const [channelOpen, setChannelOpen] = useState(false)
  const [snapshot, setSnapshot] = useState<Snapshot | null>(null)
  const [readyExpired, setReadyExpired] = useState(false)
  const [notices, setNotices] = useState<Notice[]>([])
  const [progress, setProgress] = useState<{ value: number; max: number } | null>(null)
  const [preview, setPreview] = useState<{ url: string; promptId: string | null } | null>(null)
  const [view, setView] = useState<'simple' | 'advanced'>('simple')
  const [mode, setMode] = useState<StudioMode>('create')
  const [panel, setPanel] = useState<'controls' | 'results'>('controls')
  const [popover, setPopover] = useState(false)
  const [setupOpen, setSetupOpen] = useState(false)
  const [generating, setGenerating] = useState(false)
  const [runInstant, setRunInstant] = useState(false)
  const [pendingWorkflow, setPendingWorkflow] = useState<PendingWorkflow | null>(null)
  const [switching, setSwitching] = useState(false)
  const [libraries, setLibraries] = useState<LibraryChoice[]>([])
  const [directories, setDirectories] = useState<DirectoryChoice[]>([])
  const [library, setLibrary] = useState<string | null>(null)
  const [destination, setDestination] = useState('')
  const [autoSave, setAutoSave] = useState(false)
  const [saveStates, setSaveStates] = useState<Record<string, SaveState>>({})
  const [creatingFolder, setCreatingFolder] = useState(false)

  const rootRef = useRef<HTMLDivElement | null>(null)
  const frameRef = useRef<HTMLIFrameElement | null>(null)
  const channelRef = useRef<StudioChannel | null>(null)
  // Raised by every reset; an answer that started before it belongs to a session that is gone.
  const epochRef = useRef(0)
  const ticking = useRef(false)
  const generatingRef = useRef(false)
  const localQueued = useRef(new Set<string>())
  const existedAtChoice = useRef(new Map<string, Set<string>>())
  const readyTimer = useRef<ReturnType<typeof setTimeout> | null>(null)
  const instantTimer = useRef<ReturnType<typeof setTimeout> | null>(null)
  const instantDue = useRef(false)
  const noticeId = useRef(0)

  // The latest render's values, for callbacks that outlive it.
  const current = {
    open,
    requested,
    session,
    snapshot,
    backendReady,
    view,
    mode,
    runInstant,
    pendingWorkflow,
    switching,
    destination,
    directories,
    autoSave,
    saveStates,
    notices,
  }
  const live = useRef(current)
  live.current = current
  const update = <K extends keyof typeof live.current>(key: K, value: (typeof live.current)[K]) => {
    live.current[key] = value
  }

  const note = useCallback((text: string, error = false) => {
    setNotices((list) => {
      if (list[0]?.text === text && list[0].error === error) return list
      const next = [{ id: ++noticeId.current, text, error }, ...list].slice(0, MAX_NOTICES)
      live.current.notices = next
      return next
    })
  }, [])
  const fail = useCallback((error: unknown) => {
    if (!isAbort(error)) note(creatorErrorText(error), true)
  }, [note])

  const setSessionNow = (value: StudioSession | null) => {
    update('session', value)
    setSession(value)
  }
  const setSnapshotNow = (value: Snapshot | null) => {
    update('snapshot', value)
    setSnapshot(value)
  }
  const setRunInstantNow = (value: boolean) => {
    update('runInstant', value)
    setRunInstant(value)
    if (!value) {
      instantDue.current = false
      if (instantTimer.current) clearTimeout(instantTimer.current)
      instantTimer.current = null
    }
  }
  const setPendingNow = (value: PendingWorkflow | null) => {
    update('pendingWorkflow', value)
    setPendingWorkflow(value)
  }
  const setSaveState = (key: string, state: SaveState) => {
    const next = { ...live.current.saveStates, [key]: state }
    update('saveStates', next)
    setSaveStates(next)
  }

  const clearReadyTimer = () => {
    if (readyTimer.current) clearTimeout(readyTimer.current)
    readyTimer.current = null
  }

  /** Drops the session and everything tied to it; `message` says why. */
  const reset = useCallback(
    (message: string | null) => {
      epochRef.current++
      channelRef.current?.close()
      channelRef.current = null
      clearReadyTimer()
      setChannelOpen(false)
      setReadyExpired(false)
      setSessionNow(null)
      setSnapshotNow(null)
      update('requested', false)
      setRequested(false)
      localQueued.current.clear()
      existedAtChoice.current.clear()
      update('saveStates', {})
      setSaveStates({})
      setRunInstantNow(false)
      setProgress(null)
      setPreview(null)
      setPopover(false)
      if (message) note(message, true)
    },
    // The setters above only touch refs and state setters.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [note],
  )

  const studioReadyNow = () => live.current.snapshot?.ready === true && live.current.backendReady
  const jobActive = () =>
    localQueued.current.size > 0 || (live.current.session?.jobs ?? []).some((job) => ACTIVE_JOB.has(job.status ?? ''))
  const outputDestination = () => (live.current.destination === COMFY_OUTPUT ? 'comfy' : 'preview')

  // ---- the channel to the studio page ----

  const acceptSnapshot = (snap: Snapshot) => {
    setSnapshotNow(snap)
    if (snap.ready !== true) return
    clearReadyTimer()
    setReadyExpired(false)
    const editing = obj(obj(snap.fields).editing)
    if (editing.available === true && live.current.mode !== 'finalize') {
      const next: StudioMode = editing.value === true ? 'edit' : 'create'
      update('mode', next)
      setMode(next)
    }
  }

  const ask = async (action: StudioAction, payload?: unknown): Promise<Snapshot> => {
    const channel = channelRef.current
    if (!channel) throw new Error(CHANNEL_TEXT.noFrame)
    const snap = await channel.request(action, payload)
    if (channelRef.current !== channel) throw new DOMException(CHANNEL_TEXT.changed, 'AbortError')
    acceptSnapshot(snap)
    return snap
  }

  const startReadyWait = () => {
    clearReadyTimer()
    setReadyExpired(false)
    readyTimer.current = setTimeout(() => {
      readyTimer.current = null
      if (live.current.snapshot?.ready === true) return
      setReadyExpired(true)
      note(STUDIO_TEXT.readyTimeout, true)
    }, READY_WAIT_MS)
  }

  // ---- generating and Run Instant ----

  const addQueued = (ids: string[]) => {
    const current = live.current.session
    if (!current) return
    const known = new Set((current.jobs ?? []).map((job) => job.id))
    const added = ids.filter((id) => !known.has(id))
    for (const id of added) localQueued.current.add(id)
    if (added.length) setSessionNow({ ...current, jobs: [...(current.jobs ?? []), ...added.map((id) => ({ id, status: 'queued' }))] })
  }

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
      setPanel('results')
    } catch (error) {
      fail(error)
    } finally {
      generatingRef.current = false
      setGenerating(false)
    }
  }

  const tryRunInstant = () => {
    if (!instantDue.current || !live.current.runInstant) return
    const quiet =
      live.current.view === 'simple' &&
      !channelRef.current?.busy &&
      !generatingRef.current &&
      !jobActive() &&
      studioReadyNow() &&
      !live.current.notices[0]?.error
    if (!quiet) return
    instantDue.current = false
    void generate()
  }

  const changeAccepted = () => {
    if (!live.current.runInstant) return
    instantDue.current = true
    if (instantTimer.current) clearTimeout(instantTimer.current)
    instantTimer.current = setTimeout(() => {
      instantTimer.current = null
      tryRunInstant()
    }, RUN_INSTANT_DELAY_MS)
  }

  // ---- loads and drops ----

  /** Every load or drop replaces the draft: Run Instant stops and a waiting saved workflow gives way. */
  const beforeLoad = () => {
    setRunInstantNow(false)
    if (live.current.pendingWorkflow) {
      setPendingNow(null)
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
    const pending = live.current.pendingWorkflow
    if (!pending || !studioReadyNow() || !channelRef.current || channelRef.current.busy) return
    setPendingNow(null)
    setRunInstantNow(false)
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
        if (obj(fields.prompt).available !== true && obj(fields.editPrompt).available !== true) {
          update('view', 'advanced')
          setView('advanced')
        }
      } else {
        note(STUDIO_TEXT.imageDropped)
      }
    } catch (error) {
      fail(error)
    }
  }

  const frameDrop = (files: unknown) => {
    const list = Array.isArray(files) ? files.filter((f): f is File => f instanceof Blob && typeof (f as File).name === 'string') : []
    const check = checkDrop(list, studioReadyNow())
    if (!check.ok) return note(check.message, true)
    void sendDrop(list[0]!, check.kind, null)
  }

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

  // ---- saving ----

  const destinationChoice = (key: string) => live.current.directories.find((d) => d.key === key) ?? null

  const chooseDestination = (key: string) => {
    update('destination', key)
    setDestination(key)
    const current = live.current.session
    if (current && key) existedAtChoice.current.set(choiceKey(current.id, key), new Set((current.outputs ?? []).map((o) => o.id)))
  }

  const saveOutput = async (outputId: string, automatic = false): Promise<boolean> => {
    const current = live.current.session
    const key = live.current.destination
    const target = destinationChoice(key)
    if (!current || !target) return false
    const state = saveKey(current.id, outputId, key)
    setSaveState(state, 'saving')
    const epoch = epochRef.current
    try {
      await importStudioOutput(current.id, outputId, { libraryId: target.libraryId, directoryId: target.directoryId })
      if (epoch !== epochRef.current) return false
      setSaveState(state, 'saved')
      note(`Image saved to ${target.label}.`)
      return true
    } catch (error) {
      if (epoch !== epochRef.current) return false
      setSaveState(state, 'error')
      if (!automatic) fail(error)
      else note(creatorErrorText(error), true)
      return false
    }
  }

  const autoSaveNew = (current: StudioSession) => {
    const key = live.current.destination
    if (!live.current.autoSave || !destinationChoice(key)) return
    const existed = existedAtChoice.current.get(choiceKey(current.id, key)) ?? new Set<string>()
    const candidates = autoSaveCandidates(current.outputs ?? [], existed, (oid) => saveKey(current.id, oid, key) in live.current.saveStates)
    for (const output of candidates) {
      void saveOutput(output.id, true).then((saved) => {
        if (saved || !live.current.autoSave) return
        update('autoSave', false)
        setAutoSave(false)
        note(STUDIO_TEXT.autoSavePaused, true)
      })
    }
  }

  const refreshDestinations = useCallback(async () => {
    try {
      const found = await loadDestinations()
      update('directories', found.directories)
      setLibraries(found.libraries)
      setDirectories(found.directories)
      setLibrary((chosen) => chooseLibrary(found.libraries, chosen))
      return found
    } catch (error) {
      note(`${STUDIO_TEXT.destinationsFailed}${creatorErrorText(error)}`, true)
      return null
    }
  }, [note])

  const createFolder = async () => {
    setCreatingFolder(true)
    try {
      const reply = obj(await createStudioOutputDirectory(library))
      const found = await refreshDestinations()
      const key = `${reply.library_id ?? library}:${reply.directory_id}`
      if (!found?.directories.some((d) => d.key === key)) {
        note(STUDIO_TEXT.folderUnavailable, true)
        return
      }
      chooseDestination(key)
      const name = typeof reply.name === 'string' && reply.name ? reply.name : 'Created Images'
      note(`${name}${STUDIO_TEXT.folderReady}`)
    } catch (error) {
      fail(error)
    } finally {
      setCreatingFolder(false)
    }
  }

  const cancelJobs = async () => {
    const current = live.current.session
    if (!current) return
    try {
      const reply = obj(await cancelStudioSession(current.id))
      const replaced = asSession(reply.session)
      if (replaced && live.current.session?.id === current.id) adoptSession(replaced)
      const notice = cancelNotice(reply)
      note(notice.text, notice.error)
    } catch (error) {
      fail(error)
    }
  }

  // ---- the session and the status loop ----

  const adoptSession = (next: StudioSession) => {
    for (const job of next.jobs ?? []) localQueued.current.delete(job.id)
    const queuedHere = [...localQueued.current].map((id) => ({ id, status: 'queued' }))
    const merged = { ...next, jobs: [...(next.jobs ?? []), ...queuedHere] }
    setSessionNow(merged)
    autoSaveNew(merged)
    tryRunInstant()
  }

  const tick = async () => {
    if (ticking.current || !live.current.open || live.current.switching) return
    ticking.current = true
    const epoch = epochRef.current
    const stale = () => epoch !== epochRef.current || !live.current.open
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
      setAddonRunning(running)
      if (!running) {
        update('backendReady', false)
        setBackendReady(false)
        setNeedsSetup(true)
        return
      }
      let status: Json
      try {
        status = obj(await fetchCreatorStatus())
      } catch (error) {
        if (stale() || isAbort(error)) return
        update('backendReady', false)
        setBackendReady(false)
        fail(error)
        return
      }
      if (stale()) return
      const ready = obj(status.backend).ready === true
      update('backendReady', ready)
      setBackendReady(ready)
      const current = live.current.session
      if (current && typeof status.backend_url === 'string' && current.backend_url && status.backend_url !== current.backend_url) {
        reset(STUDIO_TEXT.backendChanged)
        return
      }
      if (!current) {
        if (!live.current.requested) return
        setNeedsSetup(!ready)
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
      setNeedsSetup(false)
      try {
        const fresh = asSession(await fetchStudioSession(current.id))
        if (stale() || live.current.session?.id !== current.id || !fresh) return
        adoptSession(fresh)
      } catch (error) {
        if (stale() || isAbort(error)) return
        const code = httpStatus(error)
        if (code === 404 || code === 410) {
          reset(STUDIO_TEXT.expired)
          return
        }
        update('backendReady', false)
        setBackendReady(false)
        fail(error)
      }
    } finally {
      ticking.current = false
      void loadPendingWorkflow()
    }
  }
  const tickRef = useRef(tick)
  tickRef.current = tick

  // The handlers below run from listeners set up once; they call the latest render's functions.
  const handlers = useRef({ frameDrop, shellDrop, loadPendingWorkflow, ask, fail })
  handlers.current = { frameDrop, shellDrop, loadPendingWorkflow, ask, fail }

  const openView = useCallback(() => {
    update('open', true)
    update('requested', true)
    setOpen(true)
    setRequested(true)
  }, [])

  const closeView = useCallback(() => {
    setPendingNow(null)
    reset(null)
    update('open', false)
    setOpen(false)
    setNotices([])
    setNeedsSetup(false)
    setSetupOpen(false)
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [reset])

  // ---- effects ----

  useEffect(() => onPageEvent(PAGE_EVENT.createOpen, () => openView()), [openView])
  useEffect(
    () =>
      onPageEvent<PendingWorkflow>(PAGE_EVENT.createLoadWorkflow, (detail) => {
        if (!detail || detail.workflow === undefined) return
        openView()
        setPendingNow(detail)
        note(STUDIO_TEXT.workflowOpening)
        void handlers.current.loadPendingWorkflow()
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [openView, note],
  )
  useEffect(() => {
    const offBackend = onPageEvent(PAGE_EVENT.createBackendChanged, () => {
      if (live.current.session) reset(STUDIO_TEXT.backendChanged)
    })
    const offChanging = onPageEvent(PAGE_EVENT.serverChanging, () => {
      update('switching', true)
      setSwitching(true)
      update('directories', [])
      setDirectories([])
      setLibraries([])
      update('destination', '')
      setDestination('')
      if (live.current.open) reset(STUDIO_TEXT.serverChanged)
    })
    const offChanged = onPageEvent(PAGE_EVENT.serverChanged, () => {
      update('switching', false)
      setSwitching(false)
    })
    return () => {
      offBackend()
      offChanging()
      offChanged()
    }
  }, [reset])

  // Inert siblings, focus and Escape while open.
  useEffect(() => {
    const view = rootRef.current
    if (!open || !view) return
    const previous = document.activeElement as HTMLElement | null
    const restore = makeSiblingsInert(view)
    view.focus()
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') closeView()
    }
    window.addEventListener('keydown', onKey)
    return () => {
      window.removeEventListener('keydown', onKey)
      restore()
      previous?.focus?.()
    }
  }, [open, closeView])

  // The status loop: one read at a time, the next 2 s after the last one finished.
  useEffect(() => {
    if (!open || switching) return
    let stopped = false
    let timer: ReturnType<typeof setTimeout> | null = null
    const loop = async () => {
      await tickRef.current()
      if (!stopped) timer = setTimeout(loop, STATUS_LOOP_MS)
    }
    void loop()
    return () => {
      stopped = true
      if (timer) clearTimeout(timer)
    }
  }, [open, switching])

  // A user's request for a session is answered at once rather than at the next turn of the loop.
  useEffect(() => {
    if (open && requested) void tickRef.current()
  }, [open, requested])

  // Destinations load with the view, and again once a server switch has finished.
  useEffect(() => {
    if (open && !switching) void refreshDestinations()
  }, [open, switching, refreshDestinations])

  // Snapshots while nothing else is waiting, until the studio is ready or the wait runs out.
  useEffect(() => {
    if (!channelOpen || readyExpired) return
    const poll = () => {
      const channel = channelRef.current
      if (!channel || channel.busy) return
      handlers.current
        .ask('snapshot', { outputDestination: outputDestination() })
        .then(() => handlers.current.loadPendingWorkflow())
        .catch((error) => handlers.current.fail(error))
    }
    poll()
    const timer = setInterval(poll, SNAPSHOT_LOOP_MS)
    return () => clearInterval(timer)
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [channelOpen, readyExpired])

  // Progress and previews while a session exists and the backend is ready.
  const sessionId = session?.id ?? null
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
        runningPromptId: () => live.current.session?.jobs?.find((job) => job.status === 'running')?.id ?? null,
      },
      createSocket,
    )
    return () => socket.close()
  }, [sessionId, backendReady, createSocket])

  // Object URLs of replaced previews are released.
  useEffect(() => {
    const url = preview?.url
    return () => {
      if (url && typeof URL.revokeObjectURL === 'function') URL.revokeObjectURL(url)
    }
  }, [preview?.url])

  // Files dropped on the desktop window.
  useEffect(() => {
    if (!open) return
    let active = true
    let stop: (() => void) | null = null
    import('../desktop/shell/event')
      .then((events) => events.listen(SHELL_EVENT_NAME.createFileDrop, (e) => void handlers.current.shellDrop(e.payload)))
      .then((unlisten) => {
        if (active) stop = unlisten
        else unlisten()
      })
      .catch((error) => console.error('Failed to listen for dropped files:', error))
    return () => {
      active = false
      stop?.()
    }
  }, [open])

  useEffect(
    () => () => {
      channelRef.current?.close()
      clearReadyTimer()
      if (instantTimer.current) clearTimeout(instantTimer.current)
    },
    [],
  )

  const onFrameLoad = () => {
    const current = live.current.session
    if (!current || channelRef.current?.sessionId === current.id) return
    channelRef.current?.close()
    channelRef.current = new StudioChannel({
      sessionId: current.id,
      frameWindow: () => frameRef.current?.contentWindow,
      frameOrigin: originOf(studioUrl(current.id)),
      onEvent: (event: ChannelEvent) => {
        if (event.event === 'file-drop') handlers.current.frameDrop(event.files)
      },
    })
    setChannelOpen(true)
    startReadyWait()
  }

  // ---- user actions ----

  const patchField = async (name: string, value: unknown) => {
    const fields = obj(live.current.snapshot?.fields)
    if (name === 'outputCanvas' && obj(fields.outputCanvas).available === false) return
    const sent = name === 'editMask' && value !== null && typeof value === 'object' ? JSON.stringify(value) : value
    try {
      await ask('patch', { [name]: sent })
      changeAccepted()
    } catch (error) {
      fail(error)
    }
  }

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

  const chooseMode = (next: StudioMode) => {
    update('mode', next)
    setMode(next)
    const editing = obj(obj(live.current.snapshot?.fields).editing)
    if (next !== 'finalize' && editing.available === true && editing.value !== (next === 'edit')) void patchField('editing', next === 'edit')
  }

  const chooseView = (next: 'simple' | 'advanced') => {
    if (next === 'advanced' && live.current.pendingWorkflow) {
      setPendingNow(null)
      note(STUDIO_TEXT.workflowCancelledAdvanced)
    }
    update('view', next)
    setView(next)
  }

  const toggleRunInstant = (on: boolean) => {
    setRunInstantNow(on)
    if (on) note(STUDIO_TEXT.runInstant)
  }

  const toggleAutoSave = (on: boolean) => {
    update('autoSave', on)
    setAutoSave(on)
    if (on && live.current.session) autoSaveNew(live.current.session)
  }

  const retryConnection = () => {
    startReadyWait()
  }

  const askForSession = () => {
    update('requested', true)
    setRequested(true)
  }

  if (!open) return null

  const fields = obj(snapshot?.fields) as Record<string, FieldDescriptor>
  const studioReady = snapshot?.ready === true && backendReady
  const sid = session?.id ?? null
  const images = (session?.outputs ?? []).filter((o) => {
    const kind = o.kind ?? o.media_type ?? 'image'
    return kind === 'image' || kind.startsWith('image/')
  })
  const jobs = session?.jobs ?? []
  const active = jobs.filter((job) => ACTIVE_JOB.has(job.status ?? '')).length
  const folder = directories.find((d) => d.key === destination) ?? null
  const showSetup = setupOpen || addonRunning === false || (needsSetup && !session)

  return (
    <div
      ref={rootRef}
      className={`studio-overlay studio-${view}`}
      role="dialog"
      aria-modal="true"
      aria-label="Create"
      tabIndex={-1}
    >
      <header className="studio-header">
        <h2>Create</h2>
        {session && (
          <div className="studio-tabs" role="group" aria-label="Editor">
            <button aria-pressed={view === 'simple'} onClick={() => chooseView('simple')}>
              Simple
            </button>
            <button aria-pressed={view === 'advanced'} onClick={() => chooseView('advanced')}>
              Advanced editor
            </button>
          </div>
        )}
        <div className="studio-header-actions">
          <button className="studio-backend-btn" aria-expanded={popover} onClick={() => setPopover((v) => !v)}>
            Backend
          </button>
          <button className="cancel-btn" onClick={closeView}>
            Close
          </button>
        </div>
        {popover && (
          <div className="studio-popover">
            <StudioSetupTab
              compact
              onOpenSetup={() => {
                setPopover(false)
                setSetupOpen(true)
              }}
            />
          </div>
        )}
      </header>

      <div className="studio-notices" role="status" aria-live="polite">
        {notices.map((n) => (
          <p key={n.id} className={n.error ? 'studio-notice error' : 'studio-notice'}>
            {n.text}
          </p>
        ))}
      </div>

      {showSetup && (
        <section className="studio-setup-view" aria-label="Studio setup">
          {setupOpen && <button onClick={() => setSetupOpen(false)}>Back to the studio</button>}
          <StudioSetupTab />
        </section>
      )}

      {!session && !showSetup && !requested && (
        <div className="studio-reconnect">
          <button onClick={askForSession}>Open studio session</button>
        </div>
      )}
      {!session && !showSetup && requested && <p className="studio-connecting">Connecting to the studio…</p>}

      {session && sid && (
        <div className="studio-body">
          <div className={view === 'advanced' ? 'studio-frame-wrap' : 'studio-frame-wrap studio-frame-hidden'}>
            <iframe
              key={sid}
              ref={frameRef}
              title="Studio editor"
              src={studioUrl(sid)}
              onLoad={onFrameLoad}
              aria-hidden={view !== 'advanced'}
              tabIndex={view === 'advanced' ? 0 : -1}
            />
          </div>

          {readyExpired && (
            <div className="studio-retry">
              <button onClick={retryConnection}>Retry connection</button>
            </div>
          )}

          <div className="studio-workspace">
            {view === 'simple' && (
              <nav className="studio-tabs" aria-label="Mode">
                {(['create', 'edit', 'finalize'] as const).map((m) => (
                  <button key={m} aria-pressed={mode === m} onClick={() => chooseMode(m)}>
                    {m === 'create' ? 'Create' : m === 'edit' ? 'Edit' : 'Finalize'}
                  </button>
                ))}
              </nav>
            )}
            <nav className="studio-tabs" aria-label="Panel">
              <button aria-pressed={panel === 'controls'} onClick={() => setPanel('controls')}>
                Controls
              </button>
              <button aria-pressed={panel === 'results'} onClick={() => setPanel('results')}>
                Results
              </button>
            </nav>

            {progress && (
              <progress className="studio-progress" aria-label="Generation progress" value={progress.value} max={progress.max} />
            )}
            {preview && <img className="studio-preview" alt="Generation preview" src={preview.url} data-prompt-id={preview.promptId ?? ''} />}

            {panel === 'controls' && view === 'simple' && (
              <StudioControls
                mode={mode}
                fields={fields}
                disabled={!studioReady}
                onChange={(name, value) => void patchField(name, value)}
                onUpload={(name, file) => void uploadReference(name, file)}
              />
            )}

            {panel === 'results' && (
              <StudioResults
                sid={sid}
                images={images}
                destination={destination}
                saveStates={saveStates}
                folderChosen={folder !== null}
                onSave={(id) => void saveOutput(id)}
              />
            )}

            <StudioActions
              studioReady={studioReady}
              generating={generating}
              runInstant={runInstant}
              canCancel={active > 0 || localQueued.current.size > 0}
              latestAvailable={snapshot?.latestAvailable === true}
              onGenerate={() => void generate()}
              onRunInstant={toggleRunInstant}
              onCancelJobs={() => void cancelJobs()}
              onLoad={(action) => void runLoad(action)}
            />

            <StudioSaving
              libraries={libraries}
              library={library}
              onLibrary={setLibrary}
              directories={directories}
              destination={destination}
              onDestination={chooseDestination}
              autoSave={autoSave}
              onAutoSave={toggleAutoSave}
              creatingFolder={creatingFolder}
              onCreateFolder={() => void createFolder()}
            />
          </div>
        </div>
      )}
    </div>
  )
}
