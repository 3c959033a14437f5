// Waits for the local back end inside the desktop shell, restores the chosen server, and then shows
// either the server selection screen or the application layout.
import '../styles/shell.css'
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react'
import { healthCheck } from '../api/client'
import { getServers, pingAllServers, type ServerRecord } from '../api/serverManager'
import { dispatchPageEvent, PAGE_EVENT } from '../lib/pageEvents'
import { isMobileApp, isShellApp } from '../lib/runtime'
import AppLayout from './AppLayout'
import ServerSelectScreen from './ServerSelectScreen'
import TitleBar from './TitleBar'
import {
  appendStartupLog,
  errorMessage,
  HEALTH_RETRY_MS,
  initClientServers,
  type ServerStatuses,
} from './startup'

function LoadingScreen({ line, log }: { line: string; log: string[] }) {
  return (
    <div className="app loading-screen">
      <div className="loading-content">
        <h1>BrindleHub</h1>
        <p>{line}</p>
        {log.length > 0 && <pre className="startup-log">{log.join('\n')}</pre>}
      </div>
    </div>
  )
}

// The desktop window has no frame of its own: every screen before the application keeps the bar
// that moves, minimises and closes it. The phone's bar only switches servers, which these screens
// already are about, so it has none here.
function WindowChrome({ children }: { children: ReactNode }) {
  const [desktop] = useState(() => isShellApp() && !isMobileApp())
  return (
    <>
      {desktop && <TitleBar onOpenFile={() => dispatchPageEvent(PAGE_EVENT.openFile)} />}
      {children}
    </>
  )
}

export default function StartupGate() {
  // Decided once: the shell object is injected before any script runs.
  const [shell] = useState(() => isShellApp())
  const [backendReady, setBackendReady] = useState(() => !shell)
  const [clientInitDone, setClientInitDone] = useState(false)
  const [selectorVisible, setSelectorVisible] = useState(false)
  const [servers, setServers] = useState<ServerRecord[]>([])
  const [serverStatuses, setServerStatuses] = useState<ServerStatuses>({})
  const [connectionError, setConnectionError] = useState<string | null>(null)
  const [startupLog, setStartupLog] = useState<string[]>([])
  const [serverChangeKey, setServerChangeKey] = useState(0)
  const initStarted = useRef(false)

  const log = useCallback((message: string) => {
    console.log(`[Startup] ${message}`)
    setStartupLog((previous) => appendStartupLog(previous, message))
  }, [])

  // Health loop: no limit and no back-off; cancelled when the gate unmounts.
  useEffect(() => {
    if (!shell || backendReady) return
    let cancelled = false
    let wake: (() => void) | null = null
    let timer: ReturnType<typeof setTimeout> | null = null
    log('Waiting for backend...')
    void (async () => {
      for (let attempt = 1; !cancelled; attempt++) {
        log(`Health check attempt #${attempt}...`)
        try {
          await healthCheck()
          log('Backend ready!')
          if (!cancelled) setBackendReady(true)
          return
        } catch (error) {
          log(`Attempt #${attempt} failed: ${errorMessage(error)}`)
        }
        await new Promise<void>((resolve) => {
          wake = resolve
          timer = setTimeout(resolve, HEALTH_RETRY_MS)
        })
      }
    })()
    return () => {
      cancelled = true
      if (timer !== null) clearTimeout(timer)
      ;(wake as (() => void) | null)?.()
    }
  }, [shell, backendReady, log])

  // Focus re-check: a window that regains focus asks the back end again.
  useEffect(() => {
    if (!shell || !backendReady) return
    let active = true
    let stop: (() => void) | null = null
    import('../desktop/shell/window')
      .then((m) =>
        m.getCurrentWindow().onFocusChanged((focused) => {
          if (!focused) return
          healthCheck().catch(() => {
            if (active) setBackendReady(false)
          })
        }),
      )
      .then((unlisten) => {
        if (active) stop = unlisten
        else unlisten()
      })
      .catch(() => {
        // without focus notifications the page simply does not re-check
      })
    return () => {
      active = false
      stop?.()
    }
  }, [shell, backendReady])

  // Client server initialisation: once per mount, beside the health loop.
  useEffect(() => {
    if (initStarted.current) return
    initStarted.current = true
    void initClientServers(log).then((outcome) => {
      if (outcome.servers) setServers(outcome.servers)
      if (outcome.serverStatuses) setServerStatuses(outcome.serverStatuses)
      if (outcome.connectionError !== undefined) setConnectionError(outcome.connectionError)
      if (outcome.selectorVisible) setSelectorVisible(true)
      setClientInitDone(true)
    })
  }, [log])

  const switchServer = useCallback(async () => {
    setSelectorVisible(true)
    try {
      const list = await getServers()
      setServers(list)
      if (list.length > 0) setServerStatuses(await pingAllServers(list))
    } catch (error) {
      console.error('[Startup] Failed to read servers:', error)
    }
  }, [])

  const serverChanged = useCallback(() => setServerChangeKey((k) => k + 1), [])

  const connected = useCallback(() => {
    setSelectorVisible(false)
    setConnectionError(null)
  }, [])

  if (!backendReady || !clientInitDone || selectorVisible) {
    return (
      <WindowChrome>
        {!backendReady ? (
          <LoadingScreen line="Starting backend..." log={startupLog} />
        ) : !clientInitDone ? (
          <LoadingScreen line="Loading..." log={startupLog} />
        ) : (
          <ServerSelectScreen
            servers={servers}
            serverStatuses={serverStatuses}
            error={connectionError}
            onConnect={connected}
          />
        )}
      </WindowChrome>
    )
  }
  return <AppLayout serverChangeKey={serverChangeKey} onSwitchServer={switchServer} onServerChange={serverChanged} />
}
