// The Mobile settings tab: pairing this desktop with a phone's servers, the desktops this server has
// authorised, and below them the older connection QR for the mobile app.
import QRCode from 'qrcode'
import { useCallback, useEffect, useState } from 'react'
import { getQRData } from '../../api/routes'
import { isMobileApp } from '../../lib/runtime'
import AuthorizedDesktops from '../../pairing/AuthorizedDesktops'
import DesktopPairingView from '../../pairing/DesktopPairingView'

type Payload = Record<string, unknown>

/** The connection payload: asked once when created and again on every retry. */
function useConnectPayload() {
  const [payload, setPayload] = useState<Payload | null>(null)
  const [loading, setLoading] = useState(true)
  const [error, setError] = useState<string | null>(null)

  const load = useCallback(async () => {
    setLoading(true)
    setError(null)
    try {
      setPayload((await getQRData()) as Payload)
    } catch (e) {
      console.error('Failed to fetch QR data:', e)
      setError(e instanceof Error ? e.message : String(e))
    } finally {
      setLoading(false)
    }
  }, [])

  useEffect(() => {
    void load()
  }, [load])

  return { payload, loading, error, retry: load }
}

function ConnectQr({ text }: { text: string }) {
  const [svg, setSvg] = useState('')
  useEffect(() => {
    let current = true
    QRCode.toString(text, { type: 'svg', errorCorrectionLevel: 'M', width: 200, color: { dark: '#000000', light: '#ffffff' } })
      .then((out) => current && setSvg(out))
      .catch((e: unknown) => console.error('Failed to draw QR code:', e))
    return () => {
      current = false
    }
  }, [text])
  return <div className="connect-qr-code" data-testid="connect-qr" data-qr-text={text} dangerouslySetInnerHTML={{ __html: svg }} />
}

function LegacyConnectSection({ payload, loading, error, retry }: ReturnType<typeof useConnectPayload>) {
  let body
  if (loading) body = <p>Loading...</p>
  else if (error !== null)
    body = (
      <div className="connect-error">
        <p>Could not fetch server info</p>
        <button onClick={() => void retry()}>Retry</button>
      </div>
    )
  else if (payload && typeof payload.local === 'string' && payload.local)
    body = (
      <div className="connect-qr">
        <ConnectQr text={JSON.stringify(payload)} />
        <p>Scan this QR code with the BrindleHub mobile app to connect.</p>
        <ol>
          <li>Open the BrindleHub app on your phone</li>
          <li>Go to Settings &gt; Servers</li>
          <li>Tap "Scan QR Code"</li>
        </ol>
        <p>
          Local: <code>{payload.local}</code>
        </p>
        {typeof payload.public === 'string' && payload.public && (
          <p>
            Public: <code>{payload.public}</code>
          </p>
        )}
        {payload.auth === true && <p>Authentication required - enter credentials in the app</p>}
      </div>
    )
  else body = <p className="connect-notice">Enable local network access in Network settings to generate this legacy mobile-connect QR.</p>
  return (
    <section className="settings-section legacy-connect">
      <div className="divider">
        <span>or</span>
      </div>
      <h3>Connect Mobile App</h3>
      {body}
    </section>
  )
}

export default function MobileSection() {
  const connect = useConnectPayload()
  // On a phone the app itself is the mobile client: nothing to pair or scan here.
  if (isMobileApp()) return null
  return (
    <div className="mobile-settings">
      <DesktopPairingView />
      <AuthorizedDesktops />
      <LegacyConnectSection {...connect} />
    </div>
  )
}
