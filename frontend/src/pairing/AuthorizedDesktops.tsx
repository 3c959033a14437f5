// The desktops this server has paired, newest first, each with its fingerprint and a revoke button.
import { useCallback, useEffect, useState } from 'react'
import { formatFingerprint, listAuthorizedDesktops, revokeAuthorizedDesktop, type AuthorizedDesktop } from './pairing'

export default function AuthorizedDesktops() {
  const [devices, setDevices] = useState<AuthorizedDesktop[] | null>(null)
  const [error, setError] = useState<string | null>(null)

  const load = useCallback(async () => {
    try {
      setDevices(await listAuthorizedDesktops())
      setError(null)
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e))
    }
  }, [])

  useEffect(() => {
    void load()
  }, [load])

  const revoke = async (device: AuthorizedDesktop) => {
    try {
      await revokeAuthorizedDesktop(device.deviceId)
      await load()
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e))
    }
  }

  return (
    <div className="settings-card authorized-desktops">
      <h3>Authorized desktops</h3>
      {error && <p className="error-text">{error}</p>}
      {devices === null && !error && <p className="placeholder-text">Loading…</p>}
      {devices?.length === 0 && <p className="placeholder-text">No desktop has been authorized yet.</p>}
      {devices && devices.length > 0 && (
        <ul className="device-list">
          {devices.map((d) => (
            <li key={d.deviceId} className={d.revokedAt ? 'revoked' : undefined}>
              <div>
                <strong>{d.displayName}</strong>
                <div className="device-fingerprint">{formatFingerprint(d.publicKeyFingerprint)}</div>
                <div className="device-dates">
                  Paired {d.createdAt} UTC{d.revokedAt ? ` · revoked ${d.revokedAt} UTC` : ''}
                </div>
              </div>
              {!d.revokedAt && (
                <button className="danger-btn" onClick={() => void revoke(d)}>
                  Revoke
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  )
}
