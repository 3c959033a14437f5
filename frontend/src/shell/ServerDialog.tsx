// The add and edit dialog of the server selection screen.
import { useState } from 'react'
import { testServerConnection, type ServerRecord } from '../api/serverManager'

/** Trimmed; "http://" put in front when there is no scheme; one trailing "/" removed. */
export function normalizeDialogUrl(text: string): string {
  let url = text.trim()
  if (url === '') return ''
  if (!url.startsWith('http://') && !url.startsWith('https://')) url = `http://${url}`
  if (url.endsWith('/')) url = url.slice(0, -1)
  return url
}

export interface ServerFields {
  name: string
  url: string
  fallbackUrl: string | null
  username: string | null
  password: string | null
  lastConnected: string
}

interface TestResult {
  success: boolean
  viaFallback?: boolean
  error?: string | null
}

export interface ServerDialogProps {
  server?: ServerRecord | null
  onSave(fields: ServerFields): void | Promise<void>
  onClose(): void
}

function hostName(url: string): string | null {
  try {
    return new URL(url).hostname || null
  } catch {
    return null
  }
}

export default function ServerDialog({ server, onSave, onClose }: ServerDialogProps) {
  const editing = Boolean(server)
  const [url, setUrl] = useState(server?.url ?? '')
  const [fallbackUrl, setFallbackUrl] = useState(server?.fallbackUrl ?? '')
  const [name, setName] = useState(server?.name ?? '')
  const [username, setUsername] = useState(server?.username ?? '')
  const [password, setPassword] = useState(server?.password ?? '')
  const [testing, setTesting] = useState(false)
  const [result, setResult] = useState<TestResult | null>(null)

  const test = async () => {
    if (!url.trim()) return
    setTesting(true)
    setResult(null)
    const primary = normalizeDialogUrl(url)
    const fallback = normalizeDialogUrl(fallbackUrl)
    setUrl(primary)
    setFallbackUrl(fallback)
    try {
      const token = editing ? (server?.token ?? null) : null
      const first = await testServerConnection(primary, username || null, password || null, token)
      if (first.success) {
        setResult({ success: true, viaFallback: false })
        return
      }
      if (fallback && first.networkFailure) {
        const second = await testServerConnection(fallback, username || null, password || null, token)
        if (second.success) {
          setResult({ success: true, viaFallback: true })
          return
        }
      }
      setResult({ success: false, error: first.error ?? 'Connection failed' })
    } finally {
      setTesting(false)
    }
  }

  const canSave = url.trim() !== '' && (editing || result?.success === true)

  const save = () => {
    if (!canSave) return
    const normalized = normalizeDialogUrl(url)
    const fallback = normalizeDialogUrl(fallbackUrl)
    void onSave({
      name: name.trim() || hostName(normalized) || 'BrindleHub Server',
      url: normalized,
      fallbackUrl: fallback || null,
      username: username || null,
      password: password || null,
      lastConnected: new Date().toISOString(),
    })
  }

  const field = (
    label: string,
    value: string,
    set: (v: string) => void,
    placeholder: string,
    hint?: string,
    type = 'text',
  ) => (
    <label className="form-field">
      <span className="form-label">{label}</span>
      <input type={type} value={value} placeholder={placeholder} onChange={(e) => set(e.target.value)} />
      {hint && <span className="form-hint">{hint}</span>}
    </label>
  )

  return (
    <div className="modal-overlay" onClick={onClose}>
      <div className="modal server-dialog" role="dialog" aria-label={editing ? 'Edit Server' : 'Add Server'} onClick={(e) => e.stopPropagation()}>
        <h2>{editing ? 'Edit Server' : 'Add Server'}</h2>
        {field('Server URL', url, setUrl, '192.168.1.100:8790', 'IP address or hostname with port')}
        {field(
          'Fallback URL (optional)',
          fallbackUrl,
          setFallbackUrl,
          '100.x.x.x:8790 (Tailscale)',
          'Used when the primary URL is unreachable (e.g. away from LAN)',
        )}
        {field('Name (optional)', name, setName, 'My Server')}
        {field('Username (optional)', username, setUsername, 'Username')}
        {field('Password (optional)', password, setPassword, 'Password', undefined, 'password')}
        {result && (
          <div className={`test-result ${result.success ? 'success' : 'error'}`}>
            {result.success
              ? result.viaFallback
                ? 'Connection successful (via fallback URL)!'
                : 'Connection successful!'
              : `Error: ${result.error}`}
          </div>
        )}
        <div className="modal-actions">
          <button className="cancel-btn" onClick={onClose}>
            Cancel
          </button>
          <button className="test-btn" disabled={testing || !url.trim()} onClick={() => void test()}>
            {testing ? 'Testing...' : 'Test Connection'}
          </button>
          <button className="save-btn" disabled={!canSave} onClick={save}>
            {editing ? 'Save' : 'Save & Connect'}
          </button>
        </div>
      </div>
    </div>
  )
}
