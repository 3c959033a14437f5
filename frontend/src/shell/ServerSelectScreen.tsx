// The full-window screen on which the user chooses This Device or a saved remote server.
import { useCallback, useEffect, useRef, useState } from 'react'
import { connectToServer, updateServerConfig } from '../api/client'
import { verifyHandshake } from '../api/routes'
import {
  addOrUpdateServer,
  addServer,
  getServers,
  LOCAL_SERVER,
  LOCAL_SERVER_ID,
  pairingUrls,
  pingAllServers,
  removeServer,
  serverFromQrHandshake,
  setActiveServerId,
  testServerConnection,
  updateServer,
  type AnyServer,
  type ConnectionQrPayload,
  type ConnectionTestResult,
  type HandshakeReply,
  type ServerRecord,
} from '../api/serverManager'
import { PhoneIcon, RefreshIcon } from '../components/icons'
import { invoke } from '../desktop/bridge'
import { isShellApp } from '../lib/runtime'
import DesktopAuthorizationDialog from '../pairing/DesktopAuthorizationDialog'
import {
  DESKTOP_PAIRING_QR_TYPE,
  scanQrCode,
  validateDesktopPairingQr,
  type DesktopPairingRequest,
} from '../pairing/pairing'
import ServerDialog, { type ServerFields } from './ServerDialog'
import { errorMessage, type ServerStatuses } from './startup'

export interface ServerSelectScreenProps {
  servers?: ServerRecord[]
  serverStatuses?: ServerStatuses
  error?: string | null
  onConnect(): void
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message
  if (typeof error === 'string') return error
  return ''
}

async function testAddress(url: string): Promise<ConnectionTestResult> {
  if (isShellApp()) return invoke<ConnectionTestResult>('test_remote_server', { url })
  return testServerConnection(url)
}

async function handshake(url: string, nonce: string): Promise<HandshakeReply> {
  if (isShellApp()) return invoke<HandshakeReply>('verify_remote_handshake', { url, nonce })
  return (await verifyHandshake(url, nonce)) as HandshakeReply
}

/** Reads a connection QR and pairs with its server; answers the saved record or throws the message to show. */
async function pairFromQr(text: string, onDesktopRequest: (request: DesktopPairingRequest) => void): Promise<ServerRecord | null> {
  let payload: ConnectionQrPayload
  try {
    payload = JSON.parse(text) as ConnectionQrPayload
  } catch {
    throw new Error('Invalid QR code format')
  }
  if (payload && payload.type === DESKTOP_PAIRING_QR_TYPE) {
    if (!(await validateDesktopPairingQr(payload))) throw new Error('This desktop authorization QR is invalid or expired')
    onDesktopRequest(payload as DesktopPairingRequest)
    return null
  }
  if (!payload || payload.type !== 'tessara') throw new Error('Not a BrindleHub QR code')
  const attempts: string[] = []
  let chosen: string | null = null
  for (const url of pairingUrls(payload)) {
    let result: ConnectionTestResult
    try {
      result = await testAddress(url)
    } catch (error) {
      result = { success: false, error: messageOf(error) || 'Connection failed' }
    }
    if (result.success || (result.error === 'Authentication required' && payload.nonce)) {
      chosen = url
      break
    }
    attempts.push(`${url}: ${result.error ?? 'Connection failed'}`)
  }
  if (chosen === null) throw new Error(`Could not connect. Tried: ${attempts.join('; ')}`)
  if (!payload.nonce) {
    throw new Error('This server QR cannot issue a revocable device credential. Create a new QR on the server.')
  }
  let record: ServerRecord
  try {
    record = serverFromQrHandshake(payload, chosen, await handshake(chosen, payload.nonce))
  } catch (error) {
    throw new Error(`Pairing authorization failed: ${errorMessage(error)}`)
  }
  return addOrUpdateServer(record)
}

function StatusDot({ status, checking }: { status: string | undefined; checking: boolean }) {
  if (checking) return <span className="status-dot testing" title="Checking..." />
  if (status === 'online') return <span className="status-dot connected" title="Online" />
  if (status === 'auth_failed') return <span className="status-dot error" title="Auth Failed" />
  return <span className="status-dot error" title="Offline" />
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
      const message = errorMessage(e)
      if (target.id === LOCAL_SERVER_ID) {
        setError(`Could not open this device's library: ${message}`)
      } else {
        const failed = message.includes('Authentication') || message.includes('401')
        setStatuses((s) => ({ ...s, [target.id]: failed ? 'auth_failed' : 'offline' }))
        setError(`Could not open ${target.name}: ${message}`)
      }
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
      const record = await pairFromQr(text, setDesktopRequest)
      if (record) {
        await setActiveServerId(record.id)
        await updateServerConfig()
        onConnect()
      }
    } catch (e) {
      console.error('Scan error:', e)
      setScanError(messageOf(e) || 'Failed to start QR scanner. Check camera permissions.')
    } finally {
      setScanning(false)
    }
  }

  return (
    <div className="server-select-screen">
      <div className="server-select-header">
        <h1>BrindleHub</h1>
        <p>Select a server to connect</p>
      </div>
      {error && (
        <div className="scan-error">
          <span>{error}</span>
          <button className="dismiss-btn" onClick={() => setError(null)}>
            Dismiss
          </button>
        </div>
      )}
      {scanError && (
        <div className="scan-error">
          <span>{scanError}</span>
          <button className="dismiss-btn" onClick={() => setScanError(null)}>
            Dismiss
          </button>
        </div>
      )}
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
      <div className="server-select-footer">
        <button className="refresh-btn" title="Refresh server status" disabled={checking} onClick={() => void loadStatuses(true)}>
          <span className={checking ? 'spin' : undefined} aria-hidden="true">
            <RefreshIcon size={14} />
          </span>
        </button>
        <button className="scan-qr-btn" disabled={scanning} onClick={() => void scan()}>
          {scanning ? 'Scanning...' : 'Scan QR'}
        </button>
        <button className="add-server-btn" onClick={() => setAddOpen(true)}>
          + Add Server
        </button>
      </div>
      {addOpen && <ServerDialog onSave={saveNew} onClose={() => setAddOpen(false)} />}
      {editing && (
        <ServerDialog server={editing} onSave={(fields) => saveEdit(editing, fields)} onClose={() => setEditing(null)} />
      )}
      {desktopRequest && (
        <DesktopAuthorizationDialog request={desktopRequest} servers={list} onClose={() => setDesktopRequest(null)} />
      )}
    </div>
  )
}
