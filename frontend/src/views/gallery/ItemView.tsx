// The full-size item view opened from the gallery. The media viewer with its editing, tagging and
// playback tools is built with the item operations; this shows the item and moves between items.
import { useEffect } from 'react'
import { getMediaUrl } from '../../api/client'
import { isVideoItem, type MediaItem } from './galleryModel'

export interface ItemViewProps {
  item: MediaItem
  index: number
  total: number
  onClose(): void
  onNav(delta: number): void
}

export default function ItemView({ item, index, total, onClose, onNav }: ItemViewProps) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose()
      else if (e.key === 'ArrowRight') onNav(1)
      else if (e.key === 'ArrowLeft') onNav(-1)
    }
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [onClose, onNav])
  const name = item.original_filename || item.filename || ''
  const src = getMediaUrl(item.url)
  return (
    <div className="item-view" role="dialog" aria-label={name}>
      <div className="item-view-bar">
        <span className="item-view-position">{index >= 0 ? `${index + 1} / ${total}` : ''}</span>
        <span className="item-view-name">{name}</span>
        <button className="item-view-close" aria-label="Close" onClick={onClose}>
          ✕
        </button>
      </div>
      <div className="item-view-media">
        {isVideoItem(item) ? <video src={src} controls autoPlay /> : <img src={src} alt={name} />}
      </div>
      <button className="item-view-nav prev" aria-label="Previous" disabled={index <= 0} onClick={() => onNav(-1)}>
        ‹
      </button>
      <button className="item-view-nav next" aria-label="Next" disabled={index < 0 || index >= total - 1} onClick={() => onNav(1)}>
        ›
      </button>
    </div>
  )
}
