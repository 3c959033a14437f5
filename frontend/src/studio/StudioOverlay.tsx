// The creation studio: a full-window view over the app that opens a studio session of the creation
// add-on, shows its studio page in a frame, talks to the page over the message channel, follows
// progress and previews over the studio socket and saves finished images into a library folder.
// This file puts the parts together; each hook beside it keeps one of them.
import { useCallback, useEffect, useRef, useState } from 'react'
import StudioControls, { type FieldDescriptor, type StudioMode } from './StudioControls'
import { StudioFrame, StudioHeader, StudioNotices, StudioProgress, StudioTabs, type StudioEditor, type StudioPanel } from './StudioLayout'
import { StudioActions, StudioResults, StudioSaving } from './StudioPanels'
import StudioSetupTab from './StudioSetupTab'
import type { Snapshot } from './studioChannel'
import { ACTIVE_JOB, obj, STUDIO_TEXT } from './studioSession'
import type { SocketLike } from './studioSocket'
import { useLatest, useLiveState } from './useLiveState'
import { useModalView } from './useModalView'
import { useStudioChannel } from './useStudioChannel'
import { useShellDrops, useStudioLoads } from './useStudioLoads'
import { useStudioLoops } from './useStudioLoops'
import { useStudioNotices } from './useStudioNotices'
import { useStudioPageEvents } from './useStudioPageEvents'
import { useProgressSocket, useStudioProgress } from './useStudioProgress'
import { useStudioRun } from './useStudioRun'
import { useStudioSaving } from './useStudioSaving'
import { useStudioSession } from './useStudioSession'
import { useStudioStatus } from './useStudioStatus'
import '../styles/studio.css'

export interface StudioOverlayProps {
  /** Opens the studio socket; tests pass a fake. */
  createSocket?: (url: string) => SocketLike
}

export default function StudioOverlay({ createSocket }: StudioOverlayProps) {
  const rootRef = useRef<HTMLDivElement | null>(null)
  const [view, setView, viewRef] = useLiveState<StudioEditor>('simple')
  const [mode, setMode, modeRef] = useLiveState<StudioMode>('create')
  const [panel, setPanel] = useState<StudioPanel>('controls')
  const [popover, setPopover] = useState(false)
  const [setupOpen, setSetupOpen] = useState(false)

  const { notices, latestNotices, note, fail, clearNotices } = useStudioNotices()
  const studio = useStudioSession()
  const { open, requested, session, sessionRef, backendReady, backendReadyRef } = studio

  // A ready studio page says whether it is editing; the simple view's mode follows it outside Finalize.
  const followEditing = (snap: Snapshot) => {
    const editing = obj(obj(snap.fields).editing)
    if (editing.available === true && modeRef.current !== 'finalize') setMode(editing.value === true ? 'edit' : 'create')
  }
  const channel = useStudioChannel(note, followEditing)
  const { ask, snapshot, snapshotRef } = channel
  const studioReadyNow = () => snapshotRef.current?.ready === true && backendReadyRef.current

  const progress = useStudioProgress()
  const saving = useStudioSaving({ sessionRef, epochRef: studio.epochRef, note, fail })
  const run = useStudioRun({
    ask,
    channelBusy: channel.busy,
    studioReadyNow,
    jobActive: studio.jobActive,
    addQueued: studio.addQueued,
    outputDestination: saving.outputDestination,
    simpleView: () => viewRef.current === 'simple',
    latestNotices,
    showResults: () => setPanel('results'),
    note,
    fail,
  })
  const loads = useStudioLoads({
    ask,
    channelIdle: channel.idle,
    studioReadyNow,
    stopRunInstant: () => run.setRunInstantNow(false),
    showAdvanced: () => setView('advanced'),
    rootRef,
    note,
    fail,
  })

  // Stable functions only: the callbacks below keep their identity across renders.
  const { forget, setOpen, setRequested, setNeedsSetup } = studio
  const { close: closeChannel } = channel
  const { forgetSession: forgetSaves } = saving
  const { setRunInstantNow } = run
  const { clearProgress } = progress
  const { setPendingWorkflow } = loads

  /** Drops the session and everything tied to it; `message` says why. */
  const reset = useCallback(
    (message: string | null) => {
      forget()
      closeChannel()
      forgetSaves()
      setRunInstantNow(false)
      clearProgress()
      setPopover(false)
      if (message) note(message, true)
    },
    [forget, closeChannel, forgetSaves, setRunInstantNow, clearProgress, note],
  )

  const openView = useCallback(() => {
    setOpen(true)
    setRequested(true)
  }, [setOpen, setRequested])

  const closeView = useCallback(() => {
    setPendingWorkflow(null)
    reset(null)
    setOpen(false)
    clearNotices()
    setNeedsSetup(false)
    setSetupOpen(false)
  }, [setPendingWorkflow, reset, setOpen, clearNotices, setNeedsSetup])

  const status = useStudioStatus({
    studio,
    reset,
    onRecord: (record) => {
      saving.autoSaveNew(record)
      run.tryRunInstant()
    },
    afterTick: () => void loads.loadPendingWorkflow(),
    note,
    fail,
  })

  // The effects below run in this order when the view opens or closes (the status read goes out before
  // the destinations are listed, and focus returns before the socket closes): keep it.
  useStudioPageEvents({
    studio,
    openView,
    reset,
    note,
    setPendingWorkflow,
    loadPendingWorkflow: loads.loadPendingWorkflow,
    clearDestinations: saving.clearDestinations,
  })
  useModalView(rootRef, open, closeView)
  useStudioLoops({
    open,
    switching: studio.switching,
    requested,
    polling: channel.channelOpen && !channel.readyExpired,
    tick: status.tick,
    refreshDestinations: saving.refreshDestinations,
    pollSnapshot: () => {
      if (!channel.idle()) return
      ask('snapshot', { outputDestination: saving.outputDestination() })
        .then(() => loads.loadPendingWorkflow())
        .catch((error) => fail(error))
    },
  })
  useProgressSocket(progress, sessionRef, session?.id ?? null, backendReady, createSocket)
  useShellDrops(open, loads.shellDrop)
  const { dispose: disposeChannel } = channel
  const { dispose: disposeRun } = run
  // Unmounting stops what is still waiting.
  useEffect(
    () => () => {
      disposeChannel()
      disposeRun()
    },
    [disposeChannel, disposeRun],
  )

  // The frame's channel outlives this render: its drops go to the latest render's handler.
  const frameDrop = useLatest(loads.frameDrop)
  const onFrameLoad = () => channel.connect(sessionRef.current, (files) => frameDrop.current(files))

  // ---- user actions ----

  const patchField = async (name: string, value: unknown) => {
    const fields = obj(snapshotRef.current?.fields)
    if (name === 'outputCanvas' && obj(fields.outputCanvas).available === false) return
    const sent = name === 'editMask' && value !== null && typeof value === 'object' ? JSON.stringify(value) : value
    try {
      await ask('patch', { [name]: sent })
      run.changeAccepted()
    } catch (error) {
      fail(error)
    }
  }

  const chooseMode = (next: StudioMode) => {
    setMode(next)
    const editing = obj(obj(snapshotRef.current?.fields).editing)
    if (next !== 'finalize' && editing.available === true && editing.value !== (next === 'edit')) void patchField('editing', next === 'edit')
  }

  const chooseView = (next: StudioEditor) => {
    if (next === 'advanced' && loads.pendingRef.current) {
      setPendingWorkflow(null)
      note(STUDIO_TEXT.workflowCancelledAdvanced)
    }
    setView(next)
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
  const folder = saving.directories.find((d) => d.key === saving.destination) ?? null
  const showSetup = setupOpen || studio.addonRunning === false || (studio.needsSetup && !session)

  return (
    <div
      ref={rootRef}
      className={`studio-overlay studio-${view}`}
      role="dialog"
      aria-modal="true"
      aria-label="Create"
      tabIndex={-1}
    >
      <StudioHeader
        hasSession={session !== null}
        view={view}
        onView={chooseView}
        popover={popover}
        onTogglePopover={() => setPopover((v) => !v)}
        onOpenSetup={() => {
          setPopover(false)
          setSetupOpen(true)
        }}
        onClose={closeView}
      />

      <StudioNotices notices={notices} />

      {showSetup && (
        <section className="studio-setup-view" aria-label="Studio setup">
          {setupOpen && <button onClick={() => setSetupOpen(false)}>Back to the studio</button>}
          <StudioSetupTab />
        </section>
      )}

      {!session && !showSetup && !requested && (
        <div className="studio-reconnect">
          <button onClick={() => setRequested(true)}>Open studio session</button>
        </div>
      )}
      {!session && !showSetup && requested && <p className="studio-connecting">Connecting to the studio…</p>}

      {session && sid && (
        <div className="studio-body">
          <StudioFrame sid={sid} advanced={view === 'advanced'} frameRef={channel.frameRef} onLoad={onFrameLoad} />

          {channel.readyExpired && (
            <div className="studio-retry">
              <button onClick={channel.startReadyWait}>Retry connection</button>
            </div>
          )}

          <div className="studio-workspace">
            <StudioTabs view={view} mode={mode} onMode={chooseMode} panel={panel} onPanel={setPanel} />
            <StudioProgress progress={progress.progress} preview={progress.preview} />

            {panel === 'controls' && view === 'simple' && (
              <StudioControls
                mode={mode}
                fields={fields}
                disabled={!studioReady}
                onChange={(name, value) => void patchField(name, value)}
                onUpload={(name, file) => void loads.uploadReference(name, file)}
              />
            )}

            {panel === 'results' && (
              <StudioResults
                sid={sid}
                images={images}
                destination={saving.destination}
                saveStates={saving.saveStates}
                folderChosen={folder !== null}
                onSave={(id) => void saving.saveOutput(id)}
              />
            )}

            <StudioActions
              studioReady={studioReady}
              generating={run.generating}
              runInstant={run.runInstant}
              canCancel={active > 0 || studio.localQueued.current.size > 0}
              latestAvailable={snapshot?.latestAvailable === true}
              onGenerate={() => void run.generate()}
              onRunInstant={run.toggleRunInstant}
              onCancelJobs={() => void status.cancelJobs()}
              onLoad={(action) => void loads.runLoad(action)}
            />

            <StudioSaving
              libraries={saving.libraries}
              library={saving.library}
              onLibrary={saving.setLibrary}
              directories={saving.directories}
              destination={saving.destination}
              onDestination={saving.chooseDestination}
              autoSave={saving.autoSave}
              onAutoSave={saving.toggleAutoSave}
              creatingFolder={saving.creatingFolder}
              onCreateFolder={() => void saving.createFolder()}
            />
          </div>
        </div>
      )}
    </div>
  )
}
