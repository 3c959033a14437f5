// Browsing one source: the search form, the source strip, the grid of remote posts and the viewer.
// Every picture comes through the server's asset route; nothing is copied until an import.
import type { FormEvent } from 'react'
import RemoteViewer from './RemoteViewer'
import {
  canUpload,
  previewKind,
  remoteAssetUrl,
  type LocalDirectory,
  type RemoteItem,
  type RemotePage,
  type RemoteSource,
} from './onlineModel'

export interface BrowseSectionProps {
  sources: RemoteSource[]
  selected: RemoteSource | null
  selectedId: string
  onChooseSource(id: string): void
  search: string
  onSearch(text: string): void
  busy: boolean
  page: RemotePage | null
  onBrowse(): void
  openItem: RemoteItem | null
  onOpen(item: RemoteItem): void
  onClose(): void
  directories: LocalDirectory[]
  destination: string
  onDestination(id: string): void
  onImport(item: RemoteItem): void
}

function RemoteCard({ item, sourceName, onOpen }: { item: RemoteItem; sourceName: string; onOpen(): void }) {
  const kind = previewKind(item)
  const alt = item.title || item.tags.slice(0, 5).join(', ') || `Remote post ${item.remote_post_id}`
  return (
    <button type="button" className="remote-card" onClick={onOpen}>
      <div className="remote-card-media">
        {kind ? (
          <img src={remoteAssetUrl(item, kind)} alt={alt} loading="lazy" />
        ) : (
          <span className="remote-card-empty">No preview</span>
        )}
      </div>
      <span className="remote-badge">Remote · {sourceName}</span>
      <span className="remote-card-tags">{item.tags.slice(0, 6).join(' ') || `Post ${item.remote_post_id}`}</span>
    </button>
  )
}

export default function BrowseSection(props: BrowseSectionProps) {
  const { selected, page } = props
  const submit = (event: FormEvent) => {
    event.preventDefault()
    if (props.selectedId) props.onBrowse()
  }
  return (
    <section className="online-browse">
      <form className="online-browse-form" aria-label="Remote search" onSubmit={submit}>
        <select
          aria-label="Source"
          value={props.selectedId}
          onChange={(e) => props.onChooseSource(e.target.value)}
        >
          <option value="">Choose a source</option>
          {props.sources
            .filter((s) => s.enabled)
            .map((s) => (
              <option key={s.source_id} value={s.source_id}>
                {s.display_name}
              </option>
            ))}
        </select>
        <input
          type="search"
          aria-label="Search"
          placeholder="Search remote tags…"
          value={props.search}
          onChange={(e) => props.onSearch(e.target.value)}
        />
        <button type="submit" disabled={!props.selectedId || props.busy}>
          Browse
        </button>
      </form>
      {selected && (
        <div className="online-source-strip">
          <strong>{selected.display_name}</strong>
          <span>{selected.provider_family}</span>
          <span>{canUpload(selected) ? 'Publishing supported' : 'Read-only source'}</span>
          <span>{selected.policy_profile}</span>
        </div>
      )}
      {!page ? (
        <div className="online-empty">
          <h3>Remote media stays remote</h3>
          <p>Select a connected source and browse. No files are copied until you choose Import.</p>
        </div>
      ) : page.items.length === 0 ? (
        <p className="online-empty">No remote results.</p>
      ) : (
        <div className="remote-grid">
          {page.items.map((item) => (
            <RemoteCard
              key={`${item.source_id}\u0000${item.remote_post_id}`}
              item={item}
              sourceName={selected?.display_name ?? ''}
              onOpen={() => props.onOpen(item)}
            />
          ))}
        </div>
      )}
      {props.openItem && (
        <RemoteViewer
          item={props.openItem}
          directories={props.directories}
          destination={props.destination}
          onDestination={props.onDestination}
          busy={props.busy}
          onImport={() => props.onImport(props.openItem!)}
          onClose={props.onClose}
        />
      )}
    </section>
  )
}
