// The collections of one media kind as a grid of cards, with create and delete.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from 'react'
import { useNavigate, useSearchParams } from 'react-router'
import { getMediaUrl } from '../api/client'
import { createCollection, deleteCollection, fetchCollections } from '../api/routes'
import { ImageIcon } from '../components/icons'
import { ListLoadFailed, useReloadOnReconnect } from '../components/ListLoadFailed'
import { SESSION_KEY, readCollectionsScroll, writeText, type MediaKind } from '../lib/storage'
import { useSidebarDrawer } from '../shell/useSidebarDrawer'
import GallerySidebar from './gallery/GallerySidebar'
import { useOnFamilyLock } from './gallery/useOnFamilyLock'

export interface CollectionRecord {
  id: number
  name: string
  description?: string | null
  media_type?: string | null
  item_count?: number
  cover_thumbnail_url?: string | null
  [extra: string]: unknown
}

/** The kind a collection page shows: only "video" gives videos. */
export function kindParam(value: string | null): MediaKind {
  return value === 'video' ? 'video' : 'image'
}

export function CollectionsHeader({ title, onMenu }: { title: React.ReactNode; onMenu(): void }) {
  return (
    <header className="page-header">
      <button className="drawer-toggle" aria-label="Open menu" onClick={onMenu}>
        ☰
      </button>
      <h1>{title}</h1>
    </header>
  )
}

export default function CollectionsView() {
  const [params] = useSearchParams()
  const kind = kindParam(params.get('media_type'))
  const drawer = useSidebarDrawer()
  const navigate = useNavigate()
  const [collections, setCollections] = useState<CollectionRecord[]>([])
  const [loadedKind, setLoadedKind] = useState<MediaKind | null>(null)
  // the kind whose list could not be loaded, and what its load failed with
  const [failure, setFailure] = useState<{ kind: MediaKind; error: unknown } | null>(null)
  const [attempt, setAttempt] = useState(0)
  const [formOpen, setFormOpen] = useState(false)
  const [name, setName] = useState('')
  const [creating, setCreating] = useState(false)
  const gridRef = useRef<HTMLDivElement>(null)
  const restoredKinds = useRef(new Set<MediaKind>())

  useEffect(() => {
    let live = true
    setLoadedKind(null)
    fetchCollections(kind)
      .then((answer) => {
        if (!live) return
        setCollections(Array.isArray(answer?.collections) ? answer.collections : [])
        setFailure(null)
      })
      .catch((error) => {
        if (!live) return
        console.error('Failed to load collections:', error)
        setCollections([])
        setFailure({ kind, error })
      })
      .finally(() => {
        if (live) setLoadedKind(kind)
      })
    return () => {
      live = false
    }
  }, [kind, attempt])
  const retry = useCallback(() => setAttempt((n) => n + 1), [])
  // A lock may hide items the covers show: the cards go at once and the list is read again; the
  // answer asked for before the lock is dropped.
  useOnFamilyLock(() => {
    setCollections([])
    setLoadedKind(null)
    retry()
  })
  const failed = failure?.kind === kind
  useReloadOnReconnect(failed, retry)

  // The stored offset is given back once per kind, after its list has first been drawn.
  useEffect(() => {
    if (loadedKind !== kind || restoredKinds.current.has(kind)) return
    restoredKinds.current.add(kind)
    const offset = readCollectionsScroll(kind)
    const frame = requestAnimationFrame(() => {
      if (gridRef.current) gridRef.current.scrollTop = offset
    })
    return () => cancelAnimationFrame(frame)
  }, [loadedKind, kind])

  const trimmed = name.trim()
  const create = async () => {
    if (!trimmed || creating) return
    setCreating(true)
    try {
      const made = (await createCollection(trimmed, null, kind)) as CollectionRecord
      setCollections((list) => [made, ...list])
      setName('')
      setFormOpen(false)
    } catch (error) {
      console.error('Failed to create collection:', error)
    } finally {
      setCreating(false)
    }
  }

  const remove = async (collection: CollectionRecord) => {
    const what = kind === 'video' ? 'Videos' : 'Images'
    if (!window.confirm(`Delete this collection? ${what} will not be deleted.`)) return
    try {
      await deleteCollection(collection.id)
      setCollections((list) => list.filter((c) => c.id !== collection.id))
    } catch (error) {
      console.error('Failed to delete:', error)
    }
  }

  const open = (collection: CollectionRecord) => navigate(`/collections/${collection.id}?media_type=${kind}`)
  const onCardKey = (e: KeyboardEvent<HTMLDivElement>, collection: CollectionRecord) => {
    if (e.target !== e.currentTarget || (e.key !== 'Enter' && e.key !== ' ')) return
    e.preventDefault()
    open(collection)
  }

  const title = `${kind === 'video' ? 'Video' : 'Image'} Collections`
  return (
    <div className="page-with-sidebar collections-page">
      <GallerySidebar mediaType={kind} drawerOpen={drawer.isOpen} onCloseDrawer={drawer.close} />
      <main className="page-main">
        <CollectionsHeader title={title} onMenu={drawer.open} />
        <div className="collections-toolbar">
          <button className="btn" onClick={() => setFormOpen((v) => !v)}>
            New Collection
          </button>
          {formOpen && (
            <div className="collections-create">
              <input
                autoFocus
                placeholder="Collection name..."
                value={name}
                onChange={(e) => setName(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') void create()
                }}
              />
              <button className="btn primary" disabled={!trimmed || creating} onClick={() => void create()}>
                {creating ? 'Creating...' : 'Create'}
              </button>
              <button
                className="btn"
                onClick={() => {
                  setFormOpen(false)
                  setName('')
                }}
              >
                Cancel
              </button>
            </div>
          )}
        </div>
        {failed ? (
          <ListLoadFailed what="collections" error={failure?.error} busy={loadedKind !== kind} onRetry={retry} />
        ) : loadedKind !== kind ? (
          <p className="placeholder-text">Loading collections...</p>
        ) : collections.length === 0 ? (
          <div className="collections-empty">
            <h2>No collections yet</h2>
            <p>Create a collection to organize your {kind === 'video' ? 'videos' : 'images'}.</p>
          </div>
        ) : (
          <div
            className="collections-grid"
            data-page-scroll
            ref={gridRef}
            onScroll={(e) => writeText(SESSION_KEY.collectionsScroll(kind), String(e.currentTarget.scrollTop), sessionStorage)}
          >
            {collections.map((c) => (
              <div
                key={c.id}
                className="collection-card"
                role="link"
                tabIndex={0}
                onClick={() => open(c)}
                onKeyDown={(e) => onCardKey(e, c)}
              >
                <div className="collection-cover">
                  {c.cover_thumbnail_url ? (
                    <img src={getMediaUrl(c.cover_thumbnail_url)} alt="" loading="lazy" />
                  ) : (
                    <div className="collection-cover-placeholder" aria-hidden="true">
                      <ImageIcon size={32} />
                    </div>
                  )}
                  <button
                    className="collection-delete"
                    title="Delete collection"
                    aria-label={`Delete ${c.name}`}
                    onClick={(e) => {
                      e.stopPropagation()
                      void remove(c)
                    }}
                  >
                    ×
                  </button>
                </div>
                <div className="collection-name">{c.name}</div>
                <div className="collection-count">{c.item_count ?? 0} items</div>
              </div>
            ))}
          </div>
        )}
      </main>
    </div>
  )
}
