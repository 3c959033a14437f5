// One media item of the grid: its picture, marks, preview frames on hover and a small context menu.
import { memo, useCallback, useEffect, useMemo, useState, type MouseEvent } from 'react'
import { createPortal } from 'react-dom'
import { getMediaUrl } from '../../api/client'
import { useSavedWorkflow } from '../../api/creator'
import { FolderIcon } from '../../components/icons'
import { toast } from '../../lib/toast'
import { isVideoItem, itemKey, type FolderEntry, type MediaItem } from './galleryModel'
import { copyItemImage, diagnoseMediaFailure, pasteClipboardImage, videoFrameLocator } from './itemActions'
import { useFrameLoader } from './previewFrames'

export const PREVIEW_FRAME_INTERVAL_MS = 600

/** Frames of a video's preview, cycled while the pointer stays; null shows the thumbnail. */
function useTileFrames(item: MediaItem, hovering: boolean, thumbnailLoaded: boolean): string | null {
  const loader = useFrameLoader(useMemo(() => videoFrameLocator(item), [item.library_id, item.directory_id, item.id, item.file_hash, item.filename, item.original_filename]))
  const [frame, setFrame] = useState<string | null>(null)
  const { frames, pending, none, ask } = loader
  useEffect(() => {
    // each entry of the pointer asks once while nothing is kept, pending or refused
    if (hovering && thumbnailLoaded && frames.length === 0 && !pending && !none) ask()
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [hovering])
  useEffect(() => {
    if (!hovering || frames.length === 0) {
      setFrame(null)
      return
    }
    let i = 0
    setFrame(frames[0]!)
    const cycle = setInterval(() => {
      i = (i + 1) % frames.length
      setFrame(frames[i]!)
    }, PREVIEW_FRAME_INTERVAL_MS)
    return () => clearInterval(cycle)
  }, [hovering, frames])
  return frame
}

interface MenuState {
  x: number
  y: number
}

async function copyImage(item: MediaItem): Promise<void> {
  if (await copyItemImage(item)) toast.success('Copied to clipboard!')
  else toast.error('Cannot copy this file')
}

async function pasteImage(item: MediaItem, onUpdate?: () => void): Promise<void> {
  const outcome = await pasteClipboardImage(item.directory_id)
  if (outcome.ok) {
    toast.success('Image pasted!')
    onUpdate?.()
  } else if (outcome.warning) toast.warning(outcome.message)
  else toast.error(outcome.message)
}

function TileMenu({ item, at, onClose, onUpdate }: { item: MediaItem; at: MenuState; onClose: () => void; onUpdate?: () => void }) {
  // The hook probes only pictures of a library folder; items opened from a file never offer a workflow.
  const workflow = useSavedWorkflow(item, !isVideoItem(item))
  useEffect(() => {
    const close = () => onClose()
    window.addEventListener('click', close)
    window.addEventListener('scroll', close, true)
    window.addEventListener('keydown', close)
    return () => {
      window.removeEventListener('click', close)
      window.removeEventListener('scroll', close, true)
      window.removeEventListener('keydown', close)
    }
  }, [onClose])
  const stop = (e: MouseEvent) => e.stopPropagation()
  return createPortal(
    <div className="tile-menu" role="menu" style={{ left: at.x, top: at.y }} onClick={stop} onContextMenu={(e) => e.preventDefault()}>
      {workflow.available && (
        <>
          <button
            role="menuitem"
            disabled={workflow.loading}
            onClick={async () => {
              // The hook shows its own failure toast.
              await workflow.loadWorkflow()
              onClose()
            }}
          >
            {workflow.loading ? 'Loading workflow…' : 'Load workflow'}
          </button>
          <div className="tile-menu-separator" role="separator" />
        </>
      )}
      <button role="menuitem" onClick={() => (onClose(), void copyImage(item))}>
        Copy Image
      </button>
      <button role="menuitem" disabled={!item.directory_id} onClick={() => (onClose(), void pasteImage(item, onUpdate))}>
        Paste Image
      </button>
    </div>,
    document.body,
  )
}

export interface MediaTileProps {
  item: MediaItem
  index: number
  /** Place in its column, in pixels. */
  top: number
  height: number
  tileSize: number
  selectionMode: boolean
  selected: boolean
  onOpen(index: number): void
  onSelect?(key: string): void
  onUpdate?(): void
}

export const MediaTile = memo(function MediaTile({ item, index, top, height, tileSize, selectionMode, selected, onOpen, onSelect, onUpdate }: MediaTileProps) {
  const video = isVideoItem(item)
  const name = item.original_filename || item.filename || ''
  const source = tileSize === 5 && !video ? item.url : item.thumbnail_url
  // load state belongs to the source it was reported for, so a new source starts afresh
  const [loadedSrc, setLoadedSrc] = useState<string | null>(null)
  const [failedSrc, setFailedSrc] = useState<string | null>(null)
  // a thumbnail the server answers 404 for could not be made from the file: nothing is coming
  const [missingSrc, setMissingSrc] = useState<string | null>(null)
  const [hovering, setHovering] = useState(false)
  const [menu, setMenu] = useState<MenuState | null>(null)
    const status = item.file_status
  const unavailable = status === 'drive_offline' || status === 'missing'
  const key = itemKey(item)
  const src = source ? getMediaUrl(source) : ''
  const loaded = loadedSrc === src
  const failed = failedSrc === src
  const missing = failed && missingSrc === src
  const frame = useTileFrames(item, hovering && video, loaded && !failed)

  const onError = useCallback(() => {
    console.warn('[MediaItem] Thumbnail load failed', {
      id: item.id,
      directory_id: item.directory_id,
      library_id: item.library_id,
      src,
    })
    setFailedSrc(src)
    // the picture element does not tell why: ask once more for the status
    if (!unavailable) {
      void diagnoseMediaFailure(src).then((d) => {
        if (d.status === 404) setMissingSrc(src)
      })
    }
  }, [item.id, item.directory_id, item.library_id, src, unavailable])

  const closeMenu = useCallback(() => setMenu(null), [])
  const rating = item.rating ? item.rating : null

  return (
    <div
      className={`media-tile${selected ? ' selected' : ''}${unavailable ? ' unavailable' : ''}`}
      style={{ top, height }}
      data-image-id={item.id}
      data-image-key={key}
      title={video ? name : undefined}
      onClick={() => (selectionMode ? onSelect?.(key) : onOpen(index))}
      onMouseEnter={() => setHovering(true)}
      onMouseLeave={() => setHovering(false)}
      onContextMenu={(e) => {
        e.preventDefault()
        setMenu({ x: e.clientX, y: e.clientY })
      }}
    >
      {!src ? (
        <div className="tile-message">Image unavailable</div>
      ) : failed && (unavailable || missing) ? (
        <div className="tile-message">Failed to load</div>
      ) : (
        <>
          {!loaded && <div className="tile-placeholder" />}
          <img
            className={loaded ? 'loaded' : undefined}
            src={frame ?? src}
            alt={name}
            loading="lazy"
            decoding="async"
            draggable={false}
            onLoad={() => setLoadedSrc(src)}
            onError={frame ? undefined : onError}
          />
          {failed && <div className="tile-generating" title="Thumbnail is still being made" />}
        </>
      )}
      {video && (
        <>
          <span className="tile-video-mark" aria-label="Video">▶</span>
          <span className="tile-filename">{name}</span>
        </>
      )}
      {rating && <span className={`tile-rating rating-${rating}`}>{rating.toUpperCase()}</span>}
      {item.is_favorite === true && <span className="tile-favorite" aria-label="Favorite">♥</span>}
      {status === 'drive_offline' && <div className="tile-overlay">Drive Offline</div>}
      {status === 'missing' && <div className="tile-overlay">File Missing</div>}
      {selectionMode && <span className={`tile-check${selected ? ' checked' : ''}`} aria-hidden="true" />}
      {menu && <TileMenu item={item} at={menu} onClose={closeMenu} onUpdate={onUpdate} />}
    </div>
  )
})

export interface FolderTileProps {
  folder: FolderEntry
  top: number
  height: number
  onOpen(path: string): void
}

export const FolderTile = memo(function FolderTile({ folder, top, height, onOpen }: FolderTileProps) {
  const [state, setState] = useState<'loading' | 'loaded' | 'failed'>('loading')
  const src = folder.thumbnail_url ? getMediaUrl(folder.thumbnail_url) : ''
  const path = folder.path ?? '__unfiled__'
  return (
    <div
      className="folder-tile"
      style={{ top, height }}
      data-folder-path={path}
      onClick={() => onOpen(path)}
      title={folder.name}
    >
      {state !== 'loaded' && <div className="tile-placeholder" />}
      {src && state !== 'failed' && (
        <img
          className={state === 'loaded' ? 'loaded' : undefined}
          src={src}
          alt=""
          loading="lazy"
          decoding="async"
          draggable={false}
          onLoad={() => setState('loaded')}
          onError={() => setState('failed')}
        />
      )}
      <div className="folder-info">
        <span className="folder-mark" aria-hidden="true">
          <FolderIcon size={14} />
        </span>
        <span className="folder-name" title={folder.name}>
          <bdi>{folder.name}</bdi>
        </span>
        <span className="folder-count">{folder.count}</span>
      </div>
    </div>
  )
})
