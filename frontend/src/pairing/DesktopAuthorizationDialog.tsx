// The phone's dialog that authorises a desktop from its pairing QR: it shows the request, lets the
// user tick saved servers that can issue grants, confirms with the device owner and authorises the
// ticked servers in parallel, listing each outcome.
import { useState } from 'react'
import type { ServerRecord } from '../api/serverManager'
import {
  authorizeDesktop,
  confirmDeviceApproval,
  eligibleOrigin,
  formatFingerprint,
  nowSeconds,
  type DesktopPairingRequest,
} from './pairing'

export interface DesktopAuthorizationDialogProps {
  request: DesktopPairingRequest
  servers: ServerRecord[]
  onClose(): void
}

type Outcome = { ok: true } | { ok: false; error: string }

/** Saved servers that hold a token and whose address passes the origin rule. */
export function eligibleServers(servers: ServerRecord[]): ServerRecord[] {
  return servers.filter((s) => !!s.token && eligibleOrigin(s.url) !== null)
}

export default function DesktopAuthorizationDialog({ request, servers, onClose }: DesktopAuthorizationDialogProps) {
  const choices = eligibleServers(servers)
  const [ticked, setTicked] = useState<Set<string>>(() => new Set(choices.map((s) => s.id)))
  const [busy, setBusy] = useState(false)
  const [message, setMessage] = useState<string | null>(null)
  const [outcomes, setOutcomes] = useState<Record<string, Outcome>>({})

  const toggle = (id: string) =>
    setTicked((t) => {
      const next = new Set(t)
      if (next.has(id)) next.delete(id)
      else next.add(id)
      return next
    })

  const authorize = async () => {
    const chosen = choices.filter((s) => ticked.has(s.id))
    if (chosen.length === 0) return
    setMessage(null)
    if (request.expiresAt <= nowSeconds()) {
      setMessage('This authorization request has expired.')
      return
    }
    setBusy(true)
    try {
      await confirmDeviceApproval()
    } catch (e) {
      setMessage(e instanceof Error ? e.message : String(e))
      setBusy(false)
      return
    }
    if (request.expiresAt <= nowSeconds()) {
      setMessage('This authorization request expired during device confirmation.')
      setBusy(false)
      return
    }
    const results = await Promise.all(
      chosen.map(async (server): Promise<[string, Outcome]> => {
        try {
          if (request.expiresAt <= nowSeconds()) throw new Error('Authorization request expired')
          await authorizeDesktop(server, request)
          return [server.id, { ok: true }]
        } catch (e) {
          return [server.id, { ok: false, error: e instanceof Error ? e.message : String(e) }]
        }
      }),
    )
    setOutcomes(Object.fromEntries(results))
    if (!results.some(([, o]) => o.ok)) setMessage('No selected server could complete authorization.')
    setBusy(false)
  }

  return (
    <div className="modal-overlay" onClick={onClose}>
      <div className="modal desktop-authorization" onClick={(e) => e.stopPropagation()}>
        <h2>Authorize Desktop</h2>
        <p>
          <strong>{request.displayName}</strong> asks for access.
        </p>
        <p className="pairing-fingerprint">Fingerprint: {formatFingerprint(request.publicKeyFingerprint)}</p>
        <p className="pairing-callbacks">Reachable at {request.callbackUrls.join(', ')}</p>
        <p>Expires at {new Date(request.expiresAt * 1000).toLocaleTimeString()}</p>
        {choices.length === 0 ? (
          <p className="placeholder-text">No saved server with a signed-in session can authorize this desktop.</p>
        ) : (
          <ul className="server-choices">
            {choices.map((s) => (
              <li key={s.id}>
                <label>
                  <input type="checkbox" checked={ticked.has(s.id)} onChange={() => toggle(s.id)} disabled={busy} />
                  {s.name}
                </label>
                {outcomes[s.id]?.ok === true && <span className="success-text"> Authorized</span>}
                {outcomes[s.id]?.ok === false && (
                  <div className="error-text">{(outcomes[s.id] as { error: string }).error}</div>
                )}
              </li>
            ))}
          </ul>
        )}
        {message && <p className="error-text">{message}</p>}
        <div className="modal-actions">
          <button className="cancel-btn" onClick={onClose}>
            Close
          </button>
          <button className="primary-btn" onClick={() => void authorize()} disabled={busy || ticked.size === 0}>
            Authorize
          </button>
        </div>
      </div>
    </div>
  )
}
