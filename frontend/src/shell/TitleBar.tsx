// The page's window chrome inside the desktop shell (not on a Mac, which keeps its own), a slim bar
// with a server switch in the mobile app, and nothing in a browser.
import { useEffect, useRef, useState, type MouseEvent } from 'react'
import { createPortal } from 'react-dom'
import { getServers, type ServerRecord } from '../api/serverManager'
import { SwitchIcon } from '../components/icons'
import UpdateBanner from '../components/UpdateBanner'
import { getDesktopAPI } from '../desktop/desktopApi'
import { DRAG_REGION_ATTRIBUTE, type ResizeDirection } from '../desktop/shell/protocol'
import { isMobileApp, isShellApp } from '../lib/runtime'

export const MAXIMIZED_QUERY_DEBOUNCE_MS = 80

export const RESIZE_EDGES: Array<{ direction: ResizeDirection; edge: string }> = [
  { direction: 'North', edge: 'north' },
  { direction: 'South', edge: 'south' },
  { direction: 'East', edge: 'east' },
  { direction: 'West', edge: 'west' },
  { direction: 'NorthEast', edge: 'north-east' },
  { direction: 'NorthWest', edge: 'north-west' },
  { direction: 'SouthEast', edge: 'south-east' },
  { direction: 'SouthWest', edge: 'south-west' },
]

interface UpdaterStatus {
  status?: string
  version?: string
  progress?: number
}

function AppIcon() {
  return (
    <svg className="title-bar-icon" width="18" height="18" viewBox="0 0 64 64" aria-hidden="true">
      <circle cx="32" cy="32" r="25" fill="currentColor" />
      <circle cx="32" cy="32" r="11" fill="var(--bg-tertiary)" />
      <path d="M29 27 L37 32 L29 37 Z" fill="currentColor" />
    </svg>
  )
}

function Title({ version, drag }: { version: string | null; drag: boolean }) {
  const api = getDesktopAPI()
  const dragProps = drag
    ? {
        [DRAG_REGION_ATTRIBUTE]: '',
        onMouseDown: (e: MouseEvent) => {
          if (e.button === 0 && e.target === e.currentTarget) void api?.startDragging()
        },
      }
    : {}
  return (
    <div className="title-bar-drag" {...dragProps}>
      <AppIcon />
      <span className="title-bar-title">BrindleHub</span>
      {version && <span className="title-bar-version">v{version}</span>}
    </div>
  )
}

function MaximizeIcon({ maximized }: { maximized: boolean }) {
  return maximized ? (
    <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
      <rect x="2.5" y="0.5" width="7" height="7" fill="none" stroke="currentColor" />
      <rect x="0.5" y="2.5" width="7" height="7" fill="var(--bg-secondary)" stroke="currentColor" />
    </svg>
  ) : (
    <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
      <rect x="0.5" y="0.5" width="9" height="9" fill="none" stroke="currentColor" />
    </svg>
  )
}

function UpdateIndicator({ status }: { status: UpdaterStatus | null }) {
  const api = getDesktopAPI()
  switch (status?.status) {
    case 'available':
      return (
        <button className="title-bar-update" title={`Update to v${status.version}`} onClick={() => void api?.downloadUpdate()}>
          Update
        </button>
      )
    case 'downloading':
      return <span className="title-bar-update busy">{Math.round(status.progress ?? 0)}%</span>
    case 'extracting':
      return <span className="title-bar-update busy">Extracting…</span>
    case 'downloaded':
      return (
        <button className="title-bar-update ready" title="Restart and install update" onClick={() => void api?.installUpdate()}>
          Restart
        </button>
      )
    default:
      return null
  }
}

export interface TitleBarProps {
  /** Without it (the start-up and server selection screens) the bar offers no server switch. */
  onSwitchServer?(): void
  onOpenFile(): void
}

export default function TitleBar({ onSwitchServer, onOpenFile }: TitleBarProps) {
  const [desktop] = useState(() => isShellApp())
  const [mobile] = useState(() => isMobileApp())
  const [mac] = useState(() => desktop && /mac/i.test(navigator.platform ?? ''))
  const [isMaximized, setMaximized] = useState<boolean | undefined>(undefined)
  const [savedServers, setSavedServers] = useState<ServerRecord[]>([])
  const [version, setVersion] = useState<string | null>(null)
  const [updaterStatus, setUpdaterStatus] = useState<UpdaterStatus | null>(null)
  const desktopBar = desktop && !mobile && !mac

  // The bar's height and the transparent, rounded window.
  useEffect(() => {
    const root = document.documentElement
    if (mobile) {
      root.style.setProperty('--title-bar-height', 'calc(44px + var(--safe-top))')
    } else if (desktop && !mac) {
      root.style.setProperty('--title-bar-height', '32px')
      root.classList.add('desktop-app')
    } else {
      root.style.setProperty('--title-bar-height', '0px')
      root.classList.remove('desktop-app')
    }
  }, [desktop, mobile, mac])

  // Maximised state: one query at once, then the last of each burst of resize notifications.
  const queryGeneration = useRef(0)
  useEffect(() => {
    const api = getDesktopAPI()
    if (!desktopBar || !api) return
    let mounted = true
    let timer: ReturnType<typeof setTimeout> | null = null
    let unlisten: (() => void) | null = null
    const query = async () => {
      const gen = ++queryGeneration.current
      const answer = await api.isMaximized()
      if (mounted && gen === queryGeneration.current) setMaximized(Boolean(answer))
    }
    void api
      .onWindowResized(() => {
        if (timer !== null) clearTimeout(timer)
        timer = setTimeout(() => {
          timer = null
          void query()
        }, MAXIMIZED_QUERY_DEBOUNCE_MS)
      })
      .then((stop) => {
        if (!mounted) {
          stop()
          return
        }
        unlisten = stop
        void query()
      })
    return () => {
      mounted = false
      if (timer !== null) clearTimeout(timer)
      unlisten?.()
    }
  }, [desktopBar])

  // Saved servers (desktop only) and the version, read once per mount.
  useEffect(() => {
    let mounted = true
    if (desktop && !mobile) {
      getServers()
        .then((list) => mounted && setSavedServers(list))
        .catch(() => {})
    }
    const api = getDesktopAPI()
    let stopStatus: (() => void) | null = null
    if (api) {
      api
        .getVersion()
        .then((v) => mounted && setVersion(v))
        .catch((error: unknown) => console.error('[TitleBar] Failed to read the version:', error))
      stopStatus = api.onUpdaterStatus((status) => {
        if (mounted) setUpdaterStatus(status as UpdaterStatus)
      })
    }
    return () => {
      mounted = false
      stopStatus?.()
    }
  }, [desktop, mobile])

  if (mobile) {
    return (
      <>
        <div className="title-bar mobile">
          <Title version={version} drag={false} />
          <div className="title-bar-controls">
            <button className="title-bar-btn switch-server" title="Switch Server" onClick={onSwitchServer}>
              <SwitchIcon size={16} />
            </button>
          </div>
        </div>
        <UpdateBanner />
      </>
    )
  }
  if (!desktopBar) return null

  const api = getDesktopAPI()
  const onEdgeDown = (direction: ResizeDirection) => (e: MouseEvent) => {
    if (e.button !== 0 || !desktopBar || isMaximized !== false) return
    e.preventDefault()
    e.stopPropagation()
    void api?.startResizeDragging(direction)
  }

  return (
    <>
      {isMaximized === false &&
        createPortal(
          <>
            {RESIZE_EDGES.map(({ direction, edge }) => (
              <div
                key={edge}
                className={`window-resize-handle ${edge}`}
                aria-hidden="true"
                onMouseDown={onEdgeDown(direction)}
              />
            ))}
          </>,
          document.body,
        )}
      <div className="title-bar">
        <Title version={version} drag />
        <UpdateIndicator status={updaterStatus} />
        <div className="title-bar-controls">
          {onSwitchServer && savedServers.length > 0 && (
            <button className="title-bar-btn switch-server" title="Switch paired server" onClick={onSwitchServer}>
              <SwitchIcon size={14} />
            </button>
          )}
          <button className="title-bar-btn" title="Open video file (Ctrl+O)" onClick={onOpenFile}>
            <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
              <path d="M1 3h4l1 1h5v6H1z" fill="none" stroke="currentColor" />
            </svg>
          </button>
          <button className="title-bar-btn quit" title="Quit (fully exit app)" onClick={() => void api?.quitApp()}>
            <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
              <path d="M6 1v5M3.2 3a4 4 0 1 0 5.6 0" fill="none" stroke="currentColor" />
            </svg>
          </button>
          <button className="title-bar-btn minimize" title="Minimize to tray" onClick={() => void api?.minimizeWindow()}>
            <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
              <path d="M0 5.5h10" stroke="currentColor" />
            </svg>
          </button>
          <button
            className="title-bar-btn maximize"
            title={isMaximized === true ? 'Restore' : 'Maximize'}
            onClick={async () => {
              if (!api) return
              queryGeneration.current++
              setMaximized(Boolean(await api.maximizeWindow()))
            }}
          >
            <MaximizeIcon maximized={isMaximized === true} />
          </button>
          <button className="title-bar-btn close" title="Close" onClick={() => void api?.closeWindow()}>
            <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
              <path d="M0 0l10 10M10 0L0 10" stroke="currentColor" />
            </svg>
          </button>
        </div>
      </div>
    </>
  )
}
