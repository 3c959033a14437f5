// Registering sources and the accounts on them. A credential goes straight to the server's own
// storage and is never shown again; the rows show only where it belongs and how far it is trusted.
import type { FormEvent } from 'react'
import {
  canUpload,
  type AccountForm,
  type RemoteConnection,
  type RemoteSource,
  type SourceForm,
} from './onlineModel'

export interface SourcesSectionProps {
  sources: RemoteSource[]
  selectedId: string
  onChooseSource(id: string): void
  connections: RemoteConnection[]
  busy: boolean
  sourceForm: SourceForm
  onSourceForm(form: SourceForm): void
  onSaveSource(): void
  onProbe(source: RemoteSource): void
  onRemove(source: RemoteSource): void
  accountForm: AccountForm
  onAccountForm(form: AccountForm): void
  onSaveAccount(): void
  onDisconnect(connection: RemoteConnection): void
}

export default function SourcesSection(props: SourcesSectionProps) {
  const { sourceForm: sf, accountForm: af } = props
  const setSource = (change: Partial<SourceForm>) => props.onSourceForm({ ...sf, ...change })
  const setAccount = (change: Partial<AccountForm>) => props.onAccountForm({ ...af, ...change })
  const submitSource = (event: FormEvent) => {
    event.preventDefault()
    props.onSaveSource()
  }
  const submitAccount = (event: FormEvent) => {
    event.preventDefault()
    if (props.selectedId) props.onSaveAccount()
  }

  return (
    <section className="online-sources-section">
      <form className="online-panel" aria-label="Add source" onSubmit={submitSource}>
        <h3>Add source</h3>
        <label>
          Name
          <input required value={sf.display_name} onChange={(e) => setSource({ display_name: e.target.value })} />
        </label>
        <label>
          Provider
          <select value={sf.provider_family} onChange={(e) => setSource({ provider_family: e.target.value })}>
            <option value="danbooru">Danbooru-compatible</option>
            <option value="didedurarive">DidedurArive</option>
          </select>
        </label>
        <label>
          HTTPS base URL
          <input
            type="url"
            required
            placeholder="https://media.example.org"
            value={sf.base_url}
            onChange={(e) => setSource({ base_url: e.target.value })}
          />
        </label>
        <label>
          Content policy
          <select value={sf.policy_profile} onChange={(e) => setSource({ policy_profile: e.target.value })}>
            <option value="unrestricted">Unrestricted</option>
            <option value="safe">Safe only</option>
            <option value="adult-hidden">Adult content hidden</option>
          </select>
        </label>
        <label className="online-check">
          <input
            type="checkbox"
            checked={sf.allow_local_network}
            onChange={(e) => setSource({ allow_local_network: e.target.checked })}
          />
          Allow a node on my local network
        </label>
        <button type="submit" className="primary-btn" disabled={props.busy}>
          Save source
        </button>
      </form>

      <div className="online-panel">
        <h3>Connected sources</h3>
        {props.sources.length === 0 ? (
          <p className="online-empty">No sources configured.</p>
        ) : (
          <ul className="online-rows">
            {props.sources.map((s) => (
              <li key={s.source_id} className="online-row">
                <div>
                  <strong>{s.display_name}</strong>
                  <span className="online-url">{s.normalized_base_url}</span>
                  <span className="online-meta">
                    {canUpload(s) ? 'Browse + publish' : 'Browse only'} · {s.last_probe_at ? 'probed' : 'not probed'}
                  </span>
                </div>
                <div className="online-row-actions">
                  <button type="button" onClick={() => props.onProbe(s)}>
                    Probe
                  </button>
                  <button type="button" className="danger-btn" onClick={() => props.onRemove(s)}>
                    Remove
                  </button>
                </div>
              </li>
            ))}
          </ul>
        )}
      </div>

      <form className="online-panel" aria-label="Connect account" onSubmit={submitAccount}>
        <h3>Connect account</h3>
        <label>
          Source
          <select required value={props.selectedId} onChange={(e) => props.onChooseSource(e.target.value)}>
            <option value="">Choose a source</option>
            {props.sources.map((s) => (
              <option key={s.source_id} value={s.source_id}>
                {s.display_name}
              </option>
            ))}
          </select>
        </label>
        <label>
          Account label
          <input
            required
            value={af.account_display_name}
            onChange={(e) => setAccount({ account_display_name: e.target.value })}
          />
        </label>
        <label>
          Authentication
          <select value={af.auth_kind} onChange={(e) => setAccount({ auth_kind: e.target.value })}>
            <option value="bearer">Bearer token</option>
            <option value="api_key_header">X-API-Key header</option>
          </select>
        </label>
        <label>
          Credential
          <input
            type="password"
            required
            autoComplete="off"
            value={af.secret}
            onChange={(e) => setAccount({ secret: e.target.value })}
          />
        </label>
        <button type="submit" className="primary-btn" disabled={!props.selectedId || props.busy}>
          Save account
        </button>
        <p className="online-note">
          The credential is sent directly to backend-owned storage and is never returned to this page.
        </p>
        {props.connections.length > 0 && (
          <ul className="online-rows">
            {props.connections.map((c) => (
              <li key={c.connection_id} className="online-row">
                <div>
                  <strong>{c.account_display_name || 'Connected account'}</strong>
                  <span className="online-meta">{c.trust_state} · credential stored</span>
                </div>
                <div className="online-row-actions">
                  <button type="button" onClick={() => props.onDisconnect(c)}>
                    Disconnect
                  </button>
                </div>
              </li>
            ))}
          </ul>
        )}
      </form>
    </section>
  )
}
