// The viewer's "Add to collection" control: adds the open item to an existing or a new collection.
import { useEffect, useRef, useState } from 'react'
import { addToCollection, createCollection, fetchCollections } from '../../api/routes'
import { PlusIcon } from '../../components/icons'
import type { MediaKind } from '../../lib/storage'
import type { MediaItem } from './galleryModel'

const FEEDBACK_MS = 1500
const VIDEO_EXTENSIONS = new Set(['webm', 'mp4', 'mov', 'avi', 'mkv'])

/** The collection kind of an item, from the extension of its original file name. */
export function pickerKind(item: Pick<MediaItem, 'original_filename'>): MediaKind {
  const name = item.original_filename ?? ''
  const dot = name.lastIndexOf('.')
  if (dot < 0) return 'image'
  return VIDEO_EXTENSIONS.has(name.slice(dot + 1).toLowerCase()) ? 'video' : 'image'
}

interface PickerCollection {
  id: number
  name: string
  item_count?: number
}

export default function CollectionPicker({ item }: { item: MediaItem | undefined }) {
  const [open, setOpen] = useState(false)
  const [list, setList] = useState<PickerCollection[]>([])
  const [name, setName] = useState('')
  const [feedback, setFeedback] = useState<string | null>(null)
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null)
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current)
    },
    [],
  )
  const kind = item ? pickerKind(item) : 'image'

  const show = (text: string) => {
    if (timer.current) clearTimeout(timer.current)
    setFeedback(text)
    timer.current = setTimeout(() => setFeedback(null), FEEDBACK_MS)
  }

  const toggle = async () => {
    if (open) {
      setOpen(false)
      return
    }
    try {
      const answer = await fetchCollections(kind)
      setList(Array.isArray(answer?.collections) ? answer.collections : [])
    } catch {
      // the list shown last stays
    }
    setOpen(true)
  }

  const add = async (collection: PickerCollection) => {
    if (!item) return
    try {
      await addToCollection(collection.id, [item])
      show('Added!')
      setOpen(false)
    } catch (error) {
      console.error('Failed to add to collection:', error)
    }
  }

  const trimmed = name.trim()
  const create = async () => {
    if (!trimmed || !item) return
    try {
      const made = await createCollection(trimmed, null, kind)
      await addToCollection(made.id, [item])
      show('Created & added!')
      setOpen(false)
      setName('')
    } catch (error) {
      console.error('Failed to create collection:', error)
    }
  }

  return (
    <span className="collection-picker-anchor">
      <button
        className={`lightbox-collection${open ? ' active' : ''}`}
        title="Add to collection"
        aria-label="Add to collection"
        onClick={() => void toggle()}
      >
        <PlusIcon size={14} />
      </button>
      {feedback && <span className="collection-feedback">{feedback}</span>}
      {open && (
        <div className="collection-picker" onClick={(e) => e.stopPropagation()} onKeyDown={(e) => e.stopPropagation()}>
          <div className="collection-picker-header">Add to Collection</div>
          {list.map((c) => (
            <button key={c.id} className="collection-picker-item" onClick={() => void add(c)}>
              {`${c.name} (${c.item_count ?? 0})`}
            </button>
          ))}
          <div className="collection-picker-create">
            <input
              placeholder="New collection..."
              value={name}
              onChange={(e) => setName(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') void create()
              }}
            />
            <button disabled={!trimmed} onClick={() => void create()}>
              Create
            </button>
          </div>
        </div>
      )}
    </span>
  )
}
