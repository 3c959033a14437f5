// The parts of the studio view around its panels: the header with the editor tabs, the backend
// pop-over and Close; the notices; the frame with the studio page; the mode and panel tabs; and
// the progress bar with the latest preview. They draw what the view hands them.
import type { RefObject } from 'react'
import { studioUrl } from '../api/creator'
import type { StudioMode } from './StudioControls'
import StudioSetupTab from './StudioSetupTab'
import type { Notice } from './studioSession'
import type { Preview, Progress } from './useStudioProgress'

export type StudioEditor = 'simple' | 'advanced'
export type StudioPanel = 'controls' | 'results'

export function StudioHeader(props: {
  hasSession: boolean
  view: StudioEditor
  onView: (view: StudioEditor) => void
  popover: boolean
  onTogglePopover: () => void
  onOpenSetup: () => void
  onClose: () => void
}) {
  const { hasSession, view, onView, popover } = props
  return (
    <header className="studio-header">
      <h2>Create</h2>
      {hasSession && (
        <div className="studio-tabs" role="group" aria-label="Editor">
          <button aria-pressed={view === 'simple'} onClick={() => onView('simple')}>
            Simple
          </button>
          <button aria-pressed={view === 'advanced'} onClick={() => onView('advanced')}>
            Advanced editor
          </button>
        </div>
      )}
      <div className="studio-header-actions">
        <button className="studio-backend-btn" aria-expanded={popover} onClick={props.onTogglePopover}>
          Backend
        </button>
        <button className="cancel-btn" onClick={props.onClose}>
          Close
        </button>
      </div>
      {popover && (
        <div className="studio-popover">
          <StudioSetupTab compact onOpenSetup={props.onOpenSetup} />
        </div>
      )}
    </header>
  )
}

export function StudioNotices({ notices }: { notices: Notice[] }) {
  return (
    <div className="studio-notices" role="status" aria-live="polite">
      {notices.map((n) => (
        <p key={n.id} className={n.error ? 'studio-notice error' : 'studio-notice'}>
          {n.text}
        </p>
      ))}
    </div>
  )
}

/** The studio page, kept loaded in the simple view too, where it is hidden. */
export function StudioFrame(props: { sid: string; advanced: boolean; frameRef: RefObject<HTMLIFrameElement | null>; onLoad: () => void }) {
  const { sid, advanced } = props
  return (
    <div className={advanced ? 'studio-frame-wrap' : 'studio-frame-wrap studio-frame-hidden'}>
      <iframe
        key={sid}
        ref={props.frameRef}
        title="Studio editor"
        src={studioUrl(sid)}
        onLoad={props.onLoad}
        aria-hidden={!advanced}
        tabIndex={advanced ? 0 : -1}
      />
    </div>
  )
}

export function StudioTabs(props: {
  view: StudioEditor
  mode: StudioMode
  onMode: (mode: StudioMode) => void
  panel: StudioPanel
  onPanel: (panel: StudioPanel) => void
}) {
  const { view, mode, panel, onMode, onPanel } = props
  return (
    <>
      {view === 'simple' && (
        <nav className="studio-tabs" aria-label="Mode">
          {(['create', 'edit', 'finalize'] as const).map((m) => (
            <button key={m} aria-pressed={mode === m} onClick={() => onMode(m)}>
              {m === 'create' ? 'Create' : m === 'edit' ? 'Edit' : 'Finalize'}
            </button>
          ))}
        </nav>
      )}
      <nav className="studio-tabs" aria-label="Panel">
        <button aria-pressed={panel === 'controls'} onClick={() => onPanel('controls')}>
          Controls
        </button>
        <button aria-pressed={panel === 'results'} onClick={() => onPanel('results')}>
          Results
        </button>
      </nav>
    </>
  )
}

export function StudioProgress({ progress, preview }: { progress: Progress | null; preview: Preview | null }) {
  return (
    <>
      {progress && <progress className="studio-progress" aria-label="Generation progress" value={progress.value} max={progress.max} />}
      {preview && <img className="studio-preview" alt="Generation preview" src={preview.url} data-prompt-id={preview.promptId ?? ''} />}
    </>
  )
}
