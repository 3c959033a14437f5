// The Servers settings: This Device and the saved remote servers with their state; add, edit, remove
// and make one active; pairing from a server's connection QR; and the desktops this server has
// authorised. Created while shown; the saved list is read again when learned addresses change it.
import { useCallback, useEffect, useRef, useState } from 'react'
import { connectToServer, updateServerConfig } from '../../api/client'
import {
  addServer,
  getActiveServerId,
  getServers,
  LOCAL_SERVER,
  LOCAL_SERVER_ID,
  pingAllServers,
  removeServer,
  setActiveServerId,
  testServerConnection,
  updateServer,
  type AnyServer,
  type ServerRecord,
} from '../../api/serverManager'
import { PhoneIcon } from '../../components/icons'
import { onPageEvent, PAGE_EVENT } from '../../lib/pageEvents'
import { isShellApp } from '../../lib/runtime'
import AuthorizedDesktops from '../../pairing/AuthorizedDesktops'
import { scanQrCode, type DesktopPairingRequest } from '../../pairing/pairing'
import { connectFailure, messageOf, pairFromQr, SCANNER_FAILED_TEXT } from '../../shell/connectionQr'
import type { ServerFields } from '../../shell/ServerDialog'
import { ErrorBlock, ServerListDialogs, ServerListFooter, StatusDot } from '../../shell/serverListParts'
import type { ServerStatuses } from '../../shell/startup'

export const NO_ADDRESS_TEXT = 'Could not connect to server. Check your LAN or Tailscale connection.'

export interface ServersSectionProps {
  /** Called after another server became active, so the views load their data from it. */
  onServerChange(): void
}

export default function ServersSection({ onServerChange }: ServersSectionProps) {
  const [list, setList] = useState<ServerRecord[]>([])
  // undefined until the saved choice is read; null when none was ever made
  const [activeId, setActiveId] = useState<string | null | undefined>(undefined)
  const [statuses, setStatuses] = useState<ServerStatuses>({})
  const [checking, setChecking] = useState(false)
  const [connectingId, setConnectingId] = useState<string | null>(null)
  const [error, setError] = useState<string | null>(null)
  const [scanning, setScanning] = useState(false)
  const [scanError, setScanError] = useState<string | null>(null)
  const [addOpen, setAddOpen] = useState(false)
  const [editing, setEditing] = useState<ServerRecord | null>(null)
  const [desktopRequest, setDesktopRequest] = useState<DesktopPairingRequest | null>(null)
  const connecting = useRef<string | null>(null)
  const mounted = useRef(true)
  const onServerChangeRef = useRef(onServerChange)
  onServerChangeRef.current = onServerChange

  /** Reads the saved list and the choice again; with `ping` also asks every server. */
  const load = useCallback(async (ping: boolean) => {
    const saved = await getServers()
    const active = await getActiveServerId()
    if (!mounted.current) return
    setList(saved)
    setActiveId(active)
    if (!ping || saved.length === 0) return
    setChecking(true)
    try {
      const pinged = await pingAllServers(saved)
      if (mounted.current) setStatuses(pinged)
    } finally {
      if (mounted.current) setChecking(false)
    }
  }, [])

  useEffect(() => {
    mounted.current = true
    void load(true)
    const stop = onPageEvent(PAGE_EVENT.serverAddressesUpdated, () => void load(false))
    return () => {
      mounted.current = false
      stop()
    }
  }, [load])

  /** Applies whatever is active now and rebuilds the views on it. */
  const applyActive = async () => {
    await updateServerConfig()
    onServerChangeRef.current()
  }

  const makeActive = async (target: AnyServer) => {
    if (connecting.current !== null) return
    connecting.current = target.id
    setConnectingId(target.id)
    setError(null)
    try {
      await connectToServer(target)
      await load(false)
      onServerChangeRef.current()
    } catch (e) {
      const failure = connectFailure(target, e)
      const status = failure.status
      if (status) setStatuses((s) => ({ ...s, [target.id]: status }))
      setError(failure.message)
    } finally {
      connecting.current = null
      if (mounted.current) setConnectingId(null)
    }
  }

  const run = async (change: () => Promise<void>) => {
    setError(null)
    try {
      await change()
    } catch (e) {
      console.error('[Servers] Change failed:', e)
      if (mounted.current) setError(messageOf(e) || 'The change could not be saved')
    }
  }

  const saveNew = (fields: ServerFields) =>
    run(async () => {
      const record = await addServer({ ...fields })
      setAddOpen(false)
      await setActiveServerId(record.id)
      await load(false)
      await applyActive()
    })

  const saveEdit = (server: ServerRecord, fields: ServerFields) =>
    run(async () => {
      await updateServer(server.id, { ...fields })
      setEditing(null)
      await load(false)
      // the active server's new addresses or credentials take effect at once
      if ((await getActiveServerId()) === server.id) await applyActive()
      else void load(true)
    })

  const remove = (server: ServerRecord) => {
    if (!window.confirm(`Remove "${server.name}"?`)) return
    void run(async () => {
      const before = await getActiveServerId()
      await removeServer(server.id)
      if (before === server.id) {
        // the page must keep a library: without another server it falls back to this device
        if ((await getActiveServerId()) === null) await setActiveServerId(LOCAL_SERVER_ID)
        await load(false)
        await applyActive()
      } else await load(false)
    })
  }

  const scan = async () => {
    setScanError(null)
    setScanning(true)
    try {
      const text = await scanQrCode('qr-scanner-settings')
      const before = await getActiveServerId()
      const record = await pairFromQr(text, {
        testAddress: (url) => testServerConnection(url),
        noAddressText: () => NO_ADDRESS_TEXT,
        onDesktopRequest: setDesktopRequest,
      })
      if (record) {
        const after = await getActiveServerId()
        await load(false)
        // a new credential of the active server, or a first server that became active, is applied
        if (after !== before || after === record.id) await applyActive()
        else void load(true)
      }
    } catch (e) {
      console.error('Scan error:', e)
      if (mounted.current) setScanError(messageOf(e) || SCANNER_FAILED_TEXT)
    } finally {
      if (mounted.current) setScanning(false)
    }
  }

  // Until a server is chosen the page shows this device's library: This Device is the active one.
  const localActive = activeId === LOCAL_SERVER_ID || activeId === null
  const activeBadge = <span className="active-badge">Active</span>
  const makeActiveButton = (target: AnyServer) =>
    connectingId === target.id ? (
      <span className="connecting-text">Connecting...</span>
    ) : (
      <button className="connect-btn" disabled={connectingId !== null} onClick={() => void makeActive(target)}>
        Make Active
      </button>
    )

  return (
    <div className="servers-settings">
      <div className="settings-card">
        {!isShellApp() && (
          <p className="section-intro">
            This page always uses the server it was loaded from; the servers saved here are the ones the BrindleHub apps switch
            between.
          </p>
        )}
        {error && <ErrorBlock text={error} onDismiss={() => setError(null)} />}
        {scanError && <ErrorBlock text={scanError} onDismiss={() => setScanError(null)} />}
        <ul className="server-select-list servers-list">
          <li className="server-select-card local-server" data-server-id={LOCAL_SERVER_ID}>
            <span className="status-dot connected" title="Online" />
            <div className="server-select-info">
              <div className="server-select-name">
                <PhoneIcon size={14} /> This Device <span className="local-badge">Local</span>
                {localActive && activeBadge}
              </div>
              <div className="server-select-url">Images, videos and music on this device</div>
            </div>
            <div className="server-select-actions">
              {activeId !== undefined && !localActive && makeActiveButton(LOCAL_SERVER)}
            </div>
          </li>
          {list.map((server) => {
            const status = statuses[server.id]
            const authFailed = status === 'auth_failed'
            const active = activeId === server.id
            return (
              <li
                key={server.id}
                className={`server-select-card${authFailed ? ' auth-failed' : ''}${active ? ' active' : ''}`}
                data-server-id={server.id}
              >
                <StatusDot status={status} checking={checking} />
                <div className="server-select-info">
                  <div className="server-select-name">
                    {server.name}
                    {active && activeBadge}
                  </div>
                  <div className="server-select-url">{server.url}</div>
                  {server.fallbackUrl && <div className="server-select-url">Fallback: {server.fallbackUrl}</div>}
                  {authFailed && (
                    <div className="server-select-auth-error">Authentication failed — re-scan QR to re-pair</div>
                  )}
                </div>
                <div className="server-select-actions">
                  {!active && makeActiveButton(server)}
                  <button className="edit-server-btn" title="Edit server" onClick={() => setEditing(server)}>
                    ✎
                  </button>
                  <button className="delete-server-btn" title="Remove server" onClick={() => remove(server)}>
                    ✕
                  </button>
                </div>
              </li>
            )
          })}
        </ul>
        <ServerListFooter
          checking={checking}
          scanning={scanning}
          scanLabel="Scan QR Code"
          onRefresh={() => void load(true)}
          onScan={() => void scan()}
          onAdd={() => setAddOpen(true)}
        />
      </div>
      <ServerListDialogs
        addOpen={addOpen}
        editing={editing}
        desktopRequest={desktopRequest}
        servers={list}
        onAdd={saveNew}
        onEdit={saveEdit}
        onCloseAdd={() => setAddOpen(false)}
        onCloseEdit={() => setEditing(null)}
        onCloseDesktop={() => setDesktopRequest(null)}
      />
      <AuthorizedDesktops />
    </div>
  )
}
