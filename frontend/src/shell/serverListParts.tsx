// Pieces of a server list that the server selection screen and the Servers settings both show.
import type { ServerRecord } from '../api/serverManager'
import { RefreshIcon } from '../components/icons'
import DesktopAuthorizationDialog from '../pairing/DesktopAuthorizationDialog'
import type { DesktopPairingRequest } from '../pairing/pairing'
import ServerDialog, { type ServerFields } from './ServerDialog'

export function StatusDot({ status, checking }: { status: string | undefined; checking: boolean }) {
  if (checking) return <span className="status-dot testing" title="Checking..." />
  if (status === 'online') return <span className="status-dot connected" title="Online" />
  if (status === 'auth_failed') return <span className="status-dot error" title="Auth Failed" />
  return <span className="status-dot error" title="Offline" />
}

/** A message with its Dismiss button. */
export function ErrorBlock({ text, onDismiss }: { text: string; onDismiss(): void }) {
  return (
    <div className="scan-error" role="alert">
      <span>{text}</span>
      <button className="dismiss-btn" onClick={onDismiss}>
        Dismiss
      </button>
    </div>
  )
}

export interface ServerListFooterProps {
  checking: boolean
  scanning: boolean
  scanLabel: string
  onRefresh(): void
  onScan(): void
  onAdd(): void
}

export function ServerListFooter({ checking, scanning, scanLabel, onRefresh, onScan, onAdd }: ServerListFooterProps) {
  return (
    <div className="server-select-footer">
      <button className="refresh-btn" title="Refresh server status" disabled={checking} onClick={onRefresh}>
        <span className={checking ? 'spin' : undefined} aria-hidden="true">
          <RefreshIcon size={14} />
        </span>
      </button>
      <button className="scan-qr-btn" disabled={scanning} onClick={onScan}>
        {scanning ? 'Scanning...' : scanLabel}
      </button>
      <button className="add-server-btn" onClick={onAdd}>
        + Add Server
      </button>
    </div>
  )
}

export interface ServerListDialogsProps {
  addOpen: boolean
  editing: ServerRecord | null
  desktopRequest: DesktopPairingRequest | null
  servers: ServerRecord[]
  onAdd(fields: ServerFields): void | Promise<void>
  onEdit(server: ServerRecord, fields: ServerFields): void | Promise<void>
  onCloseAdd(): void
  onCloseEdit(): void
  onCloseDesktop(): void
}

/** The add and edit dialogs and the desktop authorisation dialog, each while open. */
export function ServerListDialogs(p: ServerListDialogsProps) {
  const editing = p.editing
  return (
    <>
      {p.addOpen && <ServerDialog onSave={p.onAdd} onClose={p.onCloseAdd} />}
      {editing && <ServerDialog server={editing} onSave={(fields) => p.onEdit(editing, fields)} onClose={p.onCloseEdit} />}
      {p.desktopRequest && <DesktopAuthorizationDialog request={p.desktopRequest} servers={p.servers} onClose={p.onCloseDesktop} />}
    </>
  )
}
