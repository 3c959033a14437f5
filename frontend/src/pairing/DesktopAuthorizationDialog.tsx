// The phone's dialog that authorises a desktop from its pairing QR. Built with desktop pairing;
// the selection screen only opens it for a request that passed validation, which none does yet.
import type { ServerRecord } from '../api/serverManager'
import type { DesktopPairingRequest } from './pairing'

export interface DesktopAuthorizationDialogProps {
  request: DesktopPairingRequest
  servers: ServerRecord[]
  onClose(): void
}

export default function DesktopAuthorizationDialog({ onClose }: DesktopAuthorizationDialogProps) {
  return (
    <div className="modal-overlay" onClick={onClose}>
      <div className="modal" onClick={(e) => e.stopPropagation()}>
        <h2>Authorize Desktop</h2>
        <p>Desktop authorization is not available in this build.</p>
        <div className="modal-actions">
          <button className="cancel-btn" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  )
}
