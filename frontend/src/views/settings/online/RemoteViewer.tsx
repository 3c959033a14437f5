// One remote post in a modal: its media through the asset route, its tags and link, and the import
// of a local copy into a watched directory. The viewer stays open after an import.
import DirectoryOptions from './DirectoryOptions'
import {
  playsAsVideo,
  remoteAssetUrl,
  viewerImageKind,
  webLink,
  type LocalDirectory,
  type RemoteItem,
} from './onlineModel'

export interface RemoteViewerProps {
  item: RemoteItem
  directories: LocalDirectory[]
  destination: string
  onDestination(id: string): void
  busy: boolean
  onImport(): void
  onClose(): void
}

export default function RemoteViewer({ item, directories, destination, onDestination, busy, onImport, onClose }: RemoteViewerProps) {
  const imageKind = viewerImageKind(item)
  const alt = item.title || item.tags.join(', ')
  return (
    <div className="remote-viewer-backdrop">
      <div className="remote-viewer" role="dialog" aria-modal="true" aria-label="Remote item">
        <button type="button" className="remote-viewer-close" title="Close" onClick={onClose}>
          ×
        </button>
        <div className="remote-viewer-media">
          {playsAsVideo(item) ? (
            <video src={remoteAssetUrl(item, 'original')} controls autoPlay />
          ) : imageKind ? (
            <img src={remoteAssetUrl(item, imageKind)} alt={alt} />
          ) : (
            <span className="remote-card-empty">No preview</span>
          )}
        </div>
        <div className="remote-viewer-side">
          <span className="remote-badge">Remote item</span>
          <h3>Post {item.remote_post_id}</h3>
          <p className="remote-viewer-tags">{item.tags.join(' ')}</p>
          {webLink(item.canonical_url) && (
            <a href={item.canonical_url} target="_blank" rel="noreferrer">
              Open on source ↗
            </a>
          )}
          <label>
            Import destination
            <select value={destination} onChange={(e) => onDestination(e.target.value)}>
              <DirectoryOptions none="Choose watched directory" directories={directories} />
            </select>
          </label>
          <button type="button" className="primary-btn" disabled={!destination || busy} onClick={onImport}>
            Import a local copy
          </button>
          <p className="online-note">
            Browsing does not add this item. Import downloads and verifies one media file, then adds it through the
            normal library importer.
          </p>
        </div>
      </div>
    </div>
  )
}
