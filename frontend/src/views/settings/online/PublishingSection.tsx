// Queuing a publication of a local image to a source that accepts uploads, and the history of every
// destination with its own state, receipt and delivery action.
import DirectoryOptions from './DirectoryOptions'
import {
  canUpload,
  webLink,
  type LocalDirectory,
  type PublicationEntry,
  type RemoteConnection,
  type RemoteSource,
} from './onlineModel'

export interface PublishingSectionProps {
  sources: RemoteSource[]
  selected: RemoteSource | null
  selectedId: string
  onChooseSource(id: string): void
  connections: RemoteConnection[]
  directories: LocalDirectory[]
  destination: string
  onDestination(id: string): void
  busy: boolean
  publications: PublicationEntry[]
  onNewPublication(): void
  onDeliver(entry: PublicationEntry): void
}

const DELIVER_LABEL: Record<string, string> = { queued: 'Publish now', failed_retryable: 'Retry' }

function createdAt(text: string): string {
  const at = new Date(text)
  return Number.isNaN(at.getTime()) ? text : at.toLocaleString()
}

export default function PublishingSection(props: PublishingSectionProps) {
  const noConnection = props.connections.length === 0
  const ready = canUpload(props.selected) && !noConnection && Boolean(props.destination) && !props.busy
  return (
    <section className="online-publishing">
      <div className="online-panel">
        <h3>Publication history</h3>
        <p>Each destination has its own durable state and receipt.</p>
        <div className="online-publish-form">
          <label>
            Publication source
            <select value={props.selectedId} onChange={(e) => props.onChooseSource(e.target.value)}>
              <option value="">Choose a source</option>
              {props.sources.filter(canUpload).map((s) => (
                <option key={s.source_id} value={s.source_id}>
                  {s.display_name}
                </option>
              ))}
            </select>
          </label>
          <label>
            Local directory
            <select value={props.destination} onChange={(e) => props.onDestination(e.target.value)}>
              <DirectoryOptions none="Choose directory" directories={props.directories} />
            </select>
          </label>
          <button
            type="button"
            className="primary-btn"
            disabled={!ready}
            title={noConnection ? 'Connect a publishing account in Sources first' : undefined}
            onClick={props.onNewPublication}
          >
            New publication
          </button>
        </div>
      </div>
      {props.publications.length === 0 ? (
        <p className="online-empty">Nothing has been published from this app.</p>
      ) : (
        <ul className="online-rows publication-rows">
          {props.publications.map((entry) => {
            const { target } = entry
            const action = DELIVER_LABEL[target.state]
            const receipt = webLink(target.remote_url)
            return (
              <li key={target.target_id} className="online-row publication-row">
                <div>
                  <strong>Local image #{entry.snapshot?.image_id}</strong>
                  <span>Target {target.source_id}</span>
                  <span className="online-meta">{createdAt(entry.created_at)}</span>
                  {target.error?.message && (
                    <span className="online-alert" role="alert">
                      {target.error.message}
                    </span>
                  )}
                </div>
                <div className="online-row-actions">
                  <span className={`state-badge state-${target.state}`}>{target.state.replaceAll('_', ' ')}</span>
                  {receipt && (
                    <a href={receipt} target="_blank" rel="noreferrer">
                      Open receipt
                    </a>
                  )}
                  {action && (
                    <button type="button" disabled={props.busy} onClick={() => props.onDeliver(entry)}>
                      {action}
                    </button>
                  )}
                </div>
              </li>
            )
          })}
        </ul>
      )}
    </section>
  )
}
