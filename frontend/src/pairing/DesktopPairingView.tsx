// This desktop asks a signed-in phone for credentials: it shows its session as a QR code with the
// key fingerprint and a countdown, polls once a second for sealed grants, and redeems each one the
// user confirms.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react'
import QRCode from 'qrcode'
import { LOCAL_KEY, readText, writeText } from '../lib/storage'
import {
  closeDesktopPairingSession,
  createDesktopPairingSession,
  exchangePairingGrant,
  formatFingerprint,
  nowSeconds,
  openPairingDelivery,
  pollDesktopPairingSession,
  unseenDeliveries,
  type DesktopPairingSession,
  type PairingGrant,
} from './pairing'

const POLL_INTERVAL_MS = 1000
const MAX_NAME = 80

export function defaultDeviceName(): string {
  const platform = typeof navigator === 'undefined' ? '' : navigator.platform
  return `${platform || 'BrindleHub'} Desktop`
}

interface DeliveryRow {
  key: string
  serverId: string
  grant?: PairingGrant
  error?: string
  state: 'waiting' | 'exchanging' | 'connected' | 'failed'
}

export default function DesktopPairingView() {
  const [name, setName] = useState(() => readText(LOCAL_KEY.deviceName) ?? defaultDeviceName())
  const [session, setSession] = useState<DesktopPairingSession | null>(null)
  const [qrText, setQrText] = useState('')
  const [remaining, setRemaining] = useState(0)
  const [error, setError] = useState<string | null>(null)
  const [pollError, setPollError] = useState<string | null>(null)
  const [rows, setRows] = useState<DeliveryRow[]>([])
  const [qrSvg, setQrSvg] = useState('')
  const seen = useRef(new Set<string>())
  const sessionRef = useRef<DesktopPairingSession | null>(null)

  const close = useCallback(() => {
    const old = sessionRef.current
    sessionRef.current = null
    if (old) void closeDesktopPairingSession(old.record.sessionId, old.record.sessionSecret)
  }, [])

  useEffect(() => close, [close])

  const start = async () => {
    close()
    setError(null)
    setRows([])
    seen.current = new Set()
    const trimmed = name.trim()
    writeText(LOCAL_KEY.deviceName, trimmed)
    try {
      const created = await createDesktopPairingSession(trimmed)
      sessionRef.current = created
      setSession(created)
      // The answer again as compact JSON, keys in the order received.
      setQrText(JSON.stringify(created.record))
      setRemaining(Math.max(0, created.record.expiresAt - nowSeconds()))
    } catch (e) {
      setSession(null)
      setError(e instanceof Error ? e.message : String(e))
    }
  }

  useEffect(() => {
    let current = true
    if (!qrText) return
    QRCode.toString(qrText, { type: 'svg', errorCorrectionLevel: 'L', margin: 4, width: 480 })
      .then((svg) => current && setQrSvg(svg))
      .catch((e: unknown) => current && setError(e instanceof Error ? e.message : String(e)))
    return () => {
      current = false
    }
  }, [qrText])

  // Countdown and polling: each poll one second after the previous one finished.
  useEffect(() => {
    if (!session) return
    let stopped = false
    let timer: ReturnType<typeof setTimeout> | undefined
    const tick = async () => {
      const left = session.record.expiresAt - nowSeconds()
      setRemaining(Math.max(0, left))
      if (left <= 0 || stopped) return
      try {
        const reply = await pollDesktopPairingSession(session.record.sessionId, session.record.sessionSecret)
        setPollError(null)
        for (const delivery of unseenDeliveries(seen.current, reply.deliveries ?? [])) {
          const key = `${delivery.serverId}\u0000${delivery.encryptedPayload}`
          try {
            const grant = await openPairingDelivery(delivery, session)
            setRows((r) => [...r, { key, serverId: delivery.serverId, grant, state: 'waiting' }])
          } catch (e) {
            setRows((r) => [...r, { key, serverId: delivery.serverId, state: 'failed', error: e instanceof Error ? e.message : String(e) }])
          }
        }
      } catch (e) {
        if (session.record.expiresAt - nowSeconds() > 1) setPollError(e instanceof Error ? e.message : String(e))
      }
      if (!stopped) timer = setTimeout(tick, POLL_INTERVAL_MS)
    }
    void tick()
    return () => {
      stopped = true
      if (timer) clearTimeout(timer)
    }
  }, [session])

  const confirm = async (row: DeliveryRow) => {
    if (!row.grant || !session) return
    // One exchange per server at a time.
    if (rows.some((r) => r.serverId === row.serverId && r.state === 'exchanging')) return
    setRows((r) => r.map((x) => (x.key === row.key ? { ...x, state: 'exchanging' } : x)))
    try {
      await exchangePairingGrant(row.grant, session)
      setRows((r) => r.map((x) => (x.key === row.key ? { ...x, state: 'connected', error: undefined } : x)))
    } catch (e) {
      const message = e instanceof Error ? e.message : String(e)
      setRows((r) => r.map((x) => (x.key === row.key ? { ...x, state: 'waiting', error: message } : x)))
    }
  }

  // One markup object per drawing: React rewrites inner HTML whenever this object changes, and the
  // countdown renders every second; a code rebuilt that often flickers under a camera.
  const qrMarkup = useMemo(() => ({ __html: qrSvg }), [qrSvg])
  const expired = session !== null && remaining <= 0
  return (
    <div className="settings-card desktop-pairing">
      <h3>Pair this desktop</h3>
      <p>Scan the code with a signed-in phone to give this desktop its own credential for the phone's servers.</p>
      <label>
        Desktop name
        <input value={name} maxLength={MAX_NAME} onChange={(e) => setName(e.target.value)} aria-label="Desktop name" />
      </label>
      <button className="primary-btn" onClick={() => void start()} disabled={!name.trim()}>
        {session ? 'New QR code' : 'Show pairing QR code'}
      </button>
      {error && <p className="error-text">{error}</p>}
      {session && !expired && (
        <div className="pairing-qr">
          <div className="pairing-qr-code" data-testid="pairing-qr" dangerouslySetInnerHTML={qrMarkup} />
          <div className="pairing-name">{session.record.displayName}</div>
          <div className="pairing-fingerprint" aria-label="Key fingerprint">
            {formatFingerprint(session.record.publicKeyFingerprint)}
          </div>
          <div className="pairing-countdown">Expires in {remaining} s</div>
          {pollError && <p className="error-text">{pollError}</p>}
        </div>
      )}
      {expired && <p className="placeholder-text">This code has expired. Make a new one to continue.</p>}
      {rows.length > 0 && (
        <ul className="pairing-deliveries">
          {rows.map((row) => (
            <li key={row.key}>
              <strong>{row.grant?.serverName ?? row.serverId}</strong>
              {row.grant && <span className="pairing-server-url"> {row.grant.url}</span>}
              {row.state === 'waiting' && row.grant && (
                <button onClick={() => void confirm(row)}>Confirm</button>
              )}
              {row.state === 'exchanging' && <span> Connecting…</span>}
              {row.state === 'connected' && <span> Connected</span>}
              {row.error && <div className="error-text">{row.error}</div>}
            </li>
          ))}
        </ul>
      )}
    </div>
  )
}
