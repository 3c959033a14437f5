// The full-window screen on which the user chooses This Device or a saved remote server.
import { useCallback, useEffect, useRef, useState } from 'react'
import { connectToServer, updateServerConfig } from '../api/client'
import {
  addServer,
  getServers,
  LOCAL_SERVER,
  LOCAL_SERVER_ID,
  pingAllServers,
  removeServer,
  setActiveServerId,
  testServerConnection,
  updateServer,
  type AnyServer,
  type ConnectionTestResult,
  type ServerRecord,
} from '../api/serverManager'
import { PhoneIcon } from '../components/icons'
import { invoke } from '../desktop/bridge'
import { isShellApp } from '../lib/runtime'
import { scanQrCode, type DesktopPairingRequest } from '../pairing/pairing'
import { connectFailure, messageOf, pairFromQr, SCANNER_FAILED_TEXT } from './connectionQr'
import type { ServerFields } from './ServerDialog'
import { ErrorBlock, ServerListDialogs, ServerListFooter, StatusDot } from './serverListParts'
import type { ServerStatuses } from './startup'

export interface ServerSelectScreenProps {
  servers?: ServerRecord[]
  serverStatuses?: ServerStatuses
  error?: string | null
  onConnect(): void
}

async function testAddress(url: string): Promise<ConnectionTestResult> {
  if (isShellApp()) return invoke<ConnectionTestResult>('test_remote_server', { url })
  return testServerConnection(url)
}

export default function ServerSelectScreen({ servers, serverStatuses, error: givenError, onConnect }: ServerSelectScreenProps) {
  const [list, setList] = useState<ServerRecord[]>(servers ?? [])
  const [statuses, setStatuses] = useState<ServerStatuses>(serverStatuses ?? {})
  const [connectingId, setConnectingId] = useState<string | null>(null)
  const [checking, setChecking] = useState(false)
  const [scanning, setScanning] = useState(false)
  const [scanError, setScanError] = useState<string | null>(null)
  const [error, setError] = useState<string | null>(givenError ?? null)
  const [addOpen, setAddOpen] = useState(false)
  const [editing, setEditing] = useState<ServerRecord | null>(null)
  const [desktopRequest, setDesktopRequest] = useState<DesktopPairingRequest | null>(null)
  const connecting = useRef<string | null>(null)

  useEffect(() => {
    if (servers) setList(servers)
  }, [servers])
  useEffect(() => {
    if (serverStatuses) setStatuses(serverStatuses)
  }, [serverStatuses])
  useEffect(() => {
    if (givenError) setError(givenError)
  }, [givenError])

  const loadStatuses = useCallback(async (refresh: boolean) => {
    if (refresh) setChecking(true)
    try {
      const saved = await getServers()
      setList(saved)
      if (saved.length > 0) {
        setChecking(true)
        const pinged = await pingAllServers(saved)
        setStatuses(pinged)
      }
    } catch (e) {
      console.error('[Servers] Failed to load servers:', e)
    } finally {
      setChecking(false)
    }
  }, [])

  // Without a list from the gate the screen reads the saved servers once itself.
  const handedList = useRef(servers !== undefined)
  useEffect(() => {
    if (!handedList.current) void loadStatuses(false)
  }, [loadStatuses])

  const connect = async (target: AnyServer) => {
    if (connecting.current !== null) return
    connecting.current = target.id
    setConnectingId(target.id)
    setError(null)
    try {
      await connectToServer(target)
      onConnect()
    } catch (e) {
      const failure = connectFailure(target, e)
      const status = failure.status
      if (status) setStatuses((s) => ({ ...s, [target.id]: status }))
      setError(failure.message)
    } finally {
      connecting.current = null
      setConnectingId(null)
    }
  }

  const remove = async (server: ServerRecord) => {
    if (!window.confirm(`Remove "${server.name}"?`)) return
    await removeServer(server.id)
    await loadStatuses(false)
  }

  const saveEdit = async (server: ServerRecord, fields: ServerFields) => {
    await updateServer(server.id, { ...fields })
    setEditing(null)
    await loadStatuses(false)
  }

  const saveNew = async (fields: ServerFields) => {
    const record = await addServer({ ...fields })
    await loadStatuses(false)
    setAddOpen(false)
    await setActiveServerId(record.id)
    await updateServerConfig()
    onConnect()
  }

  const scan = async () => {
    setScanError(null)
    setScanning(true)
    try {
      const text = await scanQrCode('qr-scanner-select')
      const record = await pairFromQr(text, {
        testAddress,
        noAddressText: (attempts) => `Could not connect. Tried: ${attempts.join('; ')}`,
        onDesktopRequest: setDesktopRequest,
      })
      if (record) {
        await setActiveServerId(record.id)
        await updateServerConfig()
        onConnect()
      }
    } catch (e) {
      console.error('Scan error:', e)
      setScanError(messageOf(e) || SCANNER_FAILED_TEXT)
    } finally {
      setScanning(false)
    }
  }

  return (
    <div className="server-select-screen" data-page-scroll>
      <div className="server-select-header">
        <h1>BrindleHub</h1>
        <p>Select a server to connect</p>
      </div>
      {error && <ErrorBlock text={error} onDismiss={() => setError(null)} />}
      {scanError && <ErrorBlock text={scanError} onDismiss={() => setScanError(null)} />}
      <div className="server-select-list">
        <div
          className={`server-select-card local-server${connectingId === LOCAL_SERVER_ID ? ' connecting' : ''}`}
          onClick={() => void connect(LOCAL_SERVER)}
        >
          <span className="status-dot connected" title="Online" />
          <div className="server-select-info">
            <div className="server-select-name">
              <PhoneIcon size={14} /> This Device <span className="local-badge">Local</span>
            </div>
            <div className="server-select-url">Images, videos and music on this device</div>
          </div>
          <div className="server-select-actions">
            {connectingId === LOCAL_SERVER_ID ? (
              <span className="connecting-text">Connecting...</span>
            ) : (
              <button
                className="connect-btn"
                onClick={(e) => {
                  e.stopPropagation()
                  void connect(LOCAL_SERVER)
                }}
              >
                Connect
              </button>
            )}
          </div>
        </div>
        {list.map((server) => {
          const status = statuses[server.id]
          const authFailed = status === 'auth_failed'
          const isConnecting = connectingId === server.id
          return (
            <div
              key={server.id}
              className={`server-select-card${isConnecting ? ' connecting' : ''}${authFailed ? ' auth-failed' : ''}`}
              onClick={() => void connect(server)}
            >
              <StatusDot status={status} checking={checking} />
              <div className="server-select-info">
                <div className="server-select-name">{server.name}</div>
                <div className="server-select-url">{server.url}</div>
                {authFailed && (
                  <div className="server-select-auth-error">Authentication failed — re-scan QR to re-pair</div>
                )}
              </div>
              <div className="server-select-actions" onClick={(e) => e.stopPropagation()}>
                {isConnecting ? (
                  <span className="connecting-text">Connecting...</span>
                ) : authFailed ? (
                  <button className="connect-btn re-pair-btn" onClick={() => void scan()}>
                    Re-pair
                  </button>
                ) : (
                  <button className="connect-btn" onClick={() => void connect(server)}>
                    Connect
                  </button>
                )}
                <button className="edit-server-btn" title="Edit server" onClick={() => setEditing(server)}>
                  ✎
                </button>
                <button className="delete-server-btn" title="Remove server" onClick={() => void remove(server)}>
                  ✕
                </button>
              </div>
            </div>
          )
        })}
      </div>
      <ServerListFooter
        checking={checking}
        scanning={scanning}
        scanLabel="Scan QR"
        onRefresh={() => void loadStatuses(true)}
        onScan={() => void scan()}
        onAdd={() => setAddOpen(true)}
      />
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
    </div>
  )
}
