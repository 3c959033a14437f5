// The Network tab: who may reach the server (LAN, internet), its ports with a port test, router port
// forwarding by UPnP, and the authentication level. Saved changes take effect after a restart.
import '../../styles/settings.css'
import { useCallback, useEffect, useState } from 'react'
import { discoverUPnP, getNetworkConfig, openUPnPPort, testPort, updateNetworkConfig } from '../../api/routes'
import { invoke } from '../../desktop/bridge'
import { isShellApp } from '../../lib/runtime'
import { toast } from '../../lib/toast'

export const DEFAULT_LOCAL_PORT = 8790
export const DEFAULT_PUBLIC_PORT = 8791
const NO_GATEWAY = 'No UPnP gateway found: '

export interface NetworkForm {
  local_network_enabled: boolean
  public_network_enabled: boolean
  local_port: number
  public_port: number
  auth_required_level: string
  allow_settings_local_network: boolean
}

/** The stored settings with a fallback for every missing or falsy value. */
export function formFromSettings(settings: Record<string, unknown> | null | undefined): NetworkForm {
  const s = settings ?? {}
  return {
    local_network_enabled: !!s.local_network_enabled,
    public_network_enabled: !!s.public_network_enabled,
    local_port: Number(s.local_port) || DEFAULT_LOCAL_PORT,
    public_port: Number(s.public_port) || DEFAULT_PUBLIC_PORT,
    auth_required_level: typeof s.auth_required_level === 'string' && s.auth_required_level ? s.auth_required_level : 'none',
    allow_settings_local_network: !!s.allow_settings_local_network,
  }
}

/** A port field's text as a whole number; empty, non-numbers and 0 give the fallback. */
export function portFromText(text: string, fallback: number): number {
  const n = parseInt(text, 10)
  return Number.isNaN(n) || n === 0 ? fallback : n
}

interface UpnpView {
  found: boolean
  gateway?: string
  externalIp?: string
  reason?: string
  /** A discovery ran: only then does a missing gateway say so. */
  searched: boolean
}

/** Reads the load answer's `upnp_status` and the discovery answer alike. */
export function readUpnp(answer: unknown, searched: boolean): UpnpView | null {
  if (!answer || typeof answer !== 'object') return null
  const a = answer as Record<string, unknown>
  const gateway = a.gateway as Record<string, unknown> | string | null | undefined
  const address = typeof gateway === 'string' ? gateway : typeof gateway?.addr === 'string' ? gateway.addr : undefined
  return {
    found: a.gateway_found === true,
    gateway: address,
    externalIp: typeof a.external_ip === 'string' && a.external_ip ? a.external_ip : undefined,
    reason: typeof a.error === 'string' ? a.error : undefined,
    searched,
  }
}

function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error)
}

interface PortResult {
  port: number
  available: boolean
  error?: string | null
}

const AUTH_CHOICES: ReadonlyArray<readonly [string, string]> = [
  ['none', 'No one (open access)'],
  ['public', 'Public internet only'],
  ['local_network', 'Local network and public'],
  ['always', 'Everyone (including localhost)'],
]

export default function NetworkSection() {
  const [answer, setAnswer] = useState<Record<string, unknown> | null>(null)
  const [loading, setLoading] = useState(true)
  const [saving, setSaving] = useState(false)
  const [busy, setBusy] = useState(false)
  const [restartNotice, setRestartNotice] = useState(false)
  const [form, setForm] = useState<NetworkForm>(() => formFromSettings(null))
  const [portResult, setPortResult] = useState<PortResult | null>(null)
  const [upnp, setUpnp] = useState<UpnpView | null>(null)

  const load = useCallback(async () => {
    setLoading(true)
    try {
      const next = (await getNetworkConfig()) as Record<string, unknown>
      setAnswer(next)
      setForm(formFromSettings(next.settings as Record<string, unknown>))
      setUpnp(readUpnp(next.upnp_status, false))
    } catch (error) {
      console.error('Failed to load network settings:', error)
    } finally {
      setLoading(false)
    }
  }, [])

  useEffect(() => {
    void load()
  }, [load])

  const loaded = formFromSettings(answer?.settings as Record<string, unknown> | undefined)
  const changed = (Object.keys(form) as Array<keyof NetworkForm>).some((key) => form[key] !== loaded[key])
  const openPortNumber = form.public_network_enabled ? form.public_port : form.local_port
  const localIp = typeof answer?.local_ip === 'string' && answer.local_ip ? answer.local_ip : null

  const set = <K extends keyof NetworkForm>(key: K, value: NetworkForm[K]) => setForm((f) => ({ ...f, [key]: value }))

  const save = async () => {
    setSaving(true)
    try {
      const result = await updateNetworkConfig({ ...form })
      if (result?.restart_required === true) setRestartNotice(true)
      await load()
    } catch (error) {
      console.error('Failed to save network settings:', error)
    } finally {
      setSaving(false)
    }
  }

  const runTest = async (port: number) => {
    try {
      const result = await testPort({ port })
      setPortResult({ port, available: !!result?.available, error: result?.error })
    } catch (error) {
      setPortResult({ port, available: false, error: errorMessage(error) })
    }
  }

  const discover = async () => {
    setBusy(true)
    try {
      setUpnp(readUpnp(await discoverUPnP(), true))
    } catch (error) {
      setUpnp({ found: false, reason: errorMessage(error), searched: true })
    } finally {
      setBusy(false)
    }
  }

  const openPort = async () => {
    setBusy(true)
    try {
      const result = await openUPnPPort(openPortNumber, openPortNumber, 'BrindleHub')
      if (result?.success === true) await discover()
      else toast.error(`Failed to open port: ${result?.error}`, 6000)
    } catch (error) {
      toast.error(`Failed to open port: ${errorMessage(error)}`, 6000)
    } finally {
      setBusy(false)
    }
  }

  const restartNow = async () => {
    // The desktop command only answers; the server is not restarted, so the notice stays and the
    // user is told to restart by hand, as in a browser.
    if (isShellApp()) {
      try {
        await invoke('backend_restart')
      } catch (error) {
        console.error('Failed to restart:', error)
      }
    }
    toast.warning('Please restart the application manually for changes to take effect.', 4000)
  }

  const resultFor = (port: number) =>
    portResult && portResult.port === port ? (
      <p className={`port-test-result ${portResult.available ? 'success' : 'error'}`}>
        {portResult.available ? 'Port is available' : `Port unavailable: ${portResult.error ?? ''}`}
      </p>
    ) : null

  const portField = (key: 'local_port' | 'public_port', label: string, fallback: number) => (
    <div className="port-row">
      <label>
        {label}{' '}
        <input
          type="number"
          min={1024}
          max={65535}
          value={form[key]}
          onChange={(e) => set(key, portFromText(e.target.value, fallback))}
        />
      </label>
      <button onClick={() => void runTest(form[key])}>Test Port</button>
    </div>
  )

  if (loading) {
    return (
      <div className="network-settings">
        <span className="spinner" aria-hidden="true" /> Loading network settings...
      </div>
    )
  }

  return (
    <div className="network-settings">
      <h2>Network Access</h2>
      <p>
        Configure how BrindleHub can be accessed from other devices on your network or the internet. Remote access is
        always read-only for security.
      </p>
      {restartNotice && (
        <div className="restart-notice">
          Restart required for changes to take effect <button onClick={() => void restartNow()}>Restart Now</button>
        </div>
      )}

      <section className="settings-section">
        <h3>Local Network Access</h3>
        <p>Allow devices on your local network (LAN) to browse your library.</p>
        <label className="checkbox-row">
          <input
            type="checkbox"
            checked={form.local_network_enabled}
            onChange={(e) => set('local_network_enabled', e.target.checked)}
          />
          Enable local network access
        </label>
        <label className="checkbox-row">
          <input
            type="checkbox"
            checked={form.allow_settings_local_network}
            disabled={!form.local_network_enabled}
            onChange={(e) => set('allow_settings_local_network', e.target.checked)}
          />
          Allow settings access from LAN
        </label>
        <p className="hint">
          Allow devices on your local network to access settings and admin features. Requires local network access to be
          enabled.
        </p>
        {localIp && (
          <p>
            Your Local IP: <code>{localIp}</code>
          </p>
        )}
        {portField('local_port', 'Local Port:', DEFAULT_LOCAL_PORT)}
        {resultFor(form.local_port)}
        {localIp && (
          <p>
            Access URL:{' '}
            <a href={`http://${localIp}:${form.local_port}`} target="_blank" rel="noreferrer">
              {`http://${localIp}:${form.local_port}`}
            </a>
          </p>
        )}
      </section>

      <section className="settings-section">
        <h3>Public Internet Access</h3>
        <p>Allow access from the internet. Requires port forwarding on your router.</p>
        <label className="checkbox-row">
          <input
            type="checkbox"
            checked={form.public_network_enabled}
            onChange={(e) => set('public_network_enabled', e.target.checked)}
          />
          Enable public internet access
        </label>
        {portField('public_port', 'Public Port:', DEFAULT_PUBLIC_PORT)}
        {resultFor(form.public_port)}
        <div className="upnp">
          <h4>UPnP Port Forwarding</h4>
          <p>Automatically configure your router to forward ports (if supported).</p>
          <button disabled={busy} onClick={() => void discover()}>
            {busy ? 'Discovering...' : 'Discover Gateway'}
          </button>
          {upnp?.found && (
            <button disabled={busy} onClick={() => void openPort()}>
              Open Port {openPortNumber}
            </button>
          )}
          {upnp && (upnp.found || upnp.searched) && (
            <div className={`upnp-status ${upnp.found ? 'success' : 'error'}`}>
              {upnp.found ? (
                <>
                  <p>Gateway found: {upnp.gateway ?? ''}</p>
                  {upnp.externalIp && <p>External IP: {upnp.externalIp}</p>}
                </>
              ) : (
                <p>{upnp.reason?.startsWith(NO_GATEWAY) ? upnp.reason : `${NO_GATEWAY}${upnp.reason ?? ''}`}</p>
              )}
            </div>
          )}
        </div>
        {form.public_network_enabled && upnp?.externalIp && (
          <p>
            Public URL: <code>{`http://${upnp.externalIp}:${form.public_port}`}</code>
          </p>
        )}
      </section>

      <section className="settings-section">
        <h3>Authentication</h3>
        <p>Require login for remote access. Manage users in the Users tab.</p>
        <label>
          Require authentication for:{' '}
          <select value={form.auth_required_level} onChange={(e) => set('auth_required_level', e.target.value)}>
            {AUTH_CHOICES.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </label>
      </section>

      <section className="settings-section">
        <h3>Remote Access Restrictions</h3>
        <ul className="remote-restrictions">
          <li className="allowed">✓ Browse images and tags</li>
          <li className="allowed">✓ View image details and metadata</li>
          <li className="allowed">✓ Download images</li>
          <li className="denied">✗ Add or remove directories</li>
          <li className="denied">✗ Delete images</li>
          <li className="denied">✗ Modify tags or ratings</li>
          {form.allow_settings_local_network ? (
            <li className="allowed">✓ Change settings (LAN only)</li>
          ) : (
            <li className="denied">✗ Change settings</li>
          )}
        </ul>
      </section>

      <button className="save-btn" disabled={saving || !changed} onClick={() => void save()}>
        {saving ? 'Saving...' : 'Save Changes'}
      </button>
    </div>
  )
}
