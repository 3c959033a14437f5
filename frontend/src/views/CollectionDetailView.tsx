// One collection's members in the gallery grid, with rename, the viewer and removal.
import { useCallback, useEffect, useRef, useState } from 'react'
import { useLocation, useNavigate, useParams, useSearchParams } from 'react-router'
import { fetchCollection, removeFromCollection, updateCollection } from '../api/routes'
import { SESSION_KEY, readCollectionPageCount, readCollectionScroll, writeText, type MediaKind } from '../lib/storage'
import { useSidebarDrawer } from '../shell/useSidebarDrawer'
import { kindParam, type CollectionRecord } from './CollectionsView'
import GallerySidebar from './gallery/GallerySidebar'
import { itemKey, type MediaItem } from './gallery/galleryModel'
import { sameItem, toItemLocator } from './gallery/itemActions'
import Lightbox from './gallery/Lightbox'
import MasonryGrid from './gallery/MasonryGrid'
import { useOnFamilyLock } from './gallery/useOnFamilyLock'

const PER_PAGE = 50
const TILE_SIZE = 3

interface DetailAnswer extends CollectionRecord {
  images?: MediaItem[]
  has_more?: boolean
}

interface Restored {
  collection: DetailAnswer | null
  members: MediaItem[]
  page: number
  hasMore: boolean
}

/** Fetches pages 1..count one after another, stopping at the first page without more. */
export async function restoreCollection(id: string, kind: MediaKind, count: number): Promise<Restored> {
  let members: MediaItem[] = []
  let last: DetailAnswer | null = null
  let page = 0
  while (page < count) {
    page += 1
    last = (await fetchCollection(id, page, PER_PAGE, kind)) as DetailAnswer
    members = members.concat(last?.images ?? [])
    if (!last?.has_more) break
  }
  return { collection: last, members, page, hasMore: Boolean(last?.has_more) }
}

const isLegacy = (item: MediaItem) => item.collection_legacy_member === true

export default function CollectionDetailView() {
  const { id = '' } = useParams()
  const [params] = useSearchParams()
  const kind = kindParam(params.get('media_type'))
  const drawer = useSidebarDrawer()
  const navigate = useNavigate()
  const location = useLocation()
  const target = `${kind}:${id}`

  const [collection, setCollection] = useState<DetailAnswer | null>(null)
  const [members, setMembers] = useState<MediaItem[]>([])
  const [restoredFor, setRestoredFor] = useState<string | null>(null)
  const [page, setPage] = useState(1)
  const [hasMore, setHasMore] = useState(false)
  const [loading, setLoading] = useState(false)
  const [viewerKey, setViewerKey] = useState<string | null>(null)
  const [editing, setEditing] = useState(false)
  const [draft, setDraft] = useState('')
  const removing = useRef(false)
  const scrollRef = useRef<HTMLDivElement>(null)
  // Each lock starts the page afresh.
  const [locks, setLocks] = useState(0)
  // The collection and kind the page shows now, and the locks since; answers for any other are dropped.
  const current = useRef(target)
  current.current = `${target}#${locks}`

  // A lock may hide members: they (and the open one) go at once, and the collection is read again.
  useOnFamilyLock(() => {
    setMembers([])
    setRestoredFor(null)
    setViewerKey(null)
    setLoading(false)
    setLocks((n) => n + 1)
  })

  useEffect(() => {
    let live = true
    setRestoredFor(null)
    setViewerKey(null)
    setEditing(false)
    setCollection(null)
    setMembers([])
    const count = readCollectionPageCount(kind, id)
    restoreCollection(id, kind, count)
      .then((restored) => {
        if (!live) return
        setCollection(restored.collection)
        setMembers(restored.members)
        setPage(restored.page)
        setHasMore(restored.hasMore)
        writeText(SESSION_KEY.collectionPage(kind, id), String(restored.page), sessionStorage)
      })
      .catch((error) => {
        if (!live) return
        console.error('Failed to restore collection:', error)
        setCollection(null)
        setMembers([])
        setPage(1)
        setHasMore(false)
      })
      .finally(() => {
        if (live) setRestoredFor(`${kind}:${id}`)
      })
    return () => {
      live = false
    }
  }, [id, kind, locks])

  const restored = restoredFor === target
  useEffect(() => {
    if (!restored) return
    const offset = readCollectionScroll(kind, id)
    const frame = requestAnimationFrame(() => {
      if (scrollRef.current) scrollRef.current.scrollTop = offset
    })
    return () => cancelAnimationFrame(frame)
  }, [restored, kind, id])

  const loadMore = useCallback(async (): Promise<boolean> => {
    if (!hasMore || loading) return false
    const asked = current.current
    const next = page + 1
    setLoading(true)
    try {
      const answer = (await fetchCollection(id, next, PER_PAGE, kind)) as DetailAnswer
      if (current.current !== asked) return false
      setMembers((list) => list.concat(answer?.images ?? []))
      setCollection(answer)
      setHasMore(Boolean(answer?.has_more))
      setPage(next)
      writeText(SESSION_KEY.collectionPage(kind, id), String(next), sessionStorage)
      return true
    } catch (error) {
      if (current.current === asked) console.error('Failed to load collection:', error)
      return false
    } finally {
      if (current.current === asked) setLoading(false)
    }
  }, [hasMore, loading, page, id, kind])

  const rename = async () => {
    const name = draft.trim()
    if (!name) return
    try {
      await updateCollection(id, { name })
      setCollection((c) => (c ? { ...c, name } : c))
      setEditing(false)
    } catch (error) {
      console.error('Failed to update name:', error)
    }
  }

  // The viewer is a history entry holding the member's locator: going back closes it.
  const viewerEntry = (location.state as { collectionItemView?: string } | null)?.collectionItemView
  useEffect(() => {
    if (viewerEntry === undefined) setViewerKey(null)
  }, [viewerEntry, location.key])
  const openViewer = (member: MediaItem) => {
    const key = itemKey(member)
    setViewerKey(key)
    navigate({ pathname: location.pathname, search: location.search }, { state: { collectionItemView: key } })
  }
  const closeViewer = () => {
    if (viewerEntry !== undefined) navigate(-1)
    else setViewerKey(null)
  }

  const viewerIndex = viewerKey === null ? -1 : members.findIndex((m) => itemKey(m) === viewerKey)

  const removeOpen = async () => {
    const member = members[viewerIndex]
    if (!member || removing.current) return
    removing.current = true
    try {
      await removeFromCollection(id, [isLegacy(member) ? member.id : member])
      const key = itemKey(member)
      const legacy = isLegacy(member)
      closeViewer()
      setMembers((list) => list.filter((m) => itemKey(m) !== key || isLegacy(m) !== legacy))
      setCollection((c) => (c ? { ...c, item_count: Math.max(0, (c.item_count ?? 1) - 1) } : c))
    } catch (error) {
      console.error('Failed to remove from collection:', error)
    } finally {
      removing.current = false
    }
  }

  const title = collection ? (
    <>
      {collection.name} <small className="secondary">({collection.item_count ?? 0} items)</small>
    </>
  ) : (
    'Loading...'
  )

  return (
    <div className="page-with-sidebar">
      <GallerySidebar mediaType={kind} drawerOpen={drawer.isOpen} onCloseDrawer={drawer.close} />
      <main className="page-main collection-detail-page">
        <div className="collection-detail-header">
          <button className="btn" onClick={() => navigate(`/collections?media_type=${kind}`)}>
            Back
          </button>
          {editing ? (
            <div className="collection-rename">
              <input
                autoFocus
                aria-label="Collection name"
                value={draft}
                onChange={(e) => setDraft(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') void rename()
                }}
              />
              <button className="btn primary" onClick={() => void rename()}>
                Save
              </button>
            </div>
          ) : (
            <>
              <button className="drawer-toggle" aria-label="Open menu" onClick={drawer.open}>
                ☰
              </button>
              <h1
                className="collection-title"
                onClick={() => {
                  if (!collection) return
                  setDraft(collection.name)
                  setEditing(true)
                }}
              >
                {title}
              </h1>
            </>
          )}
        </div>
        {!restored ? (
          <p className="placeholder-text">Loading...</p>
        ) : members.length === 0 ? (
          <div className="collections-empty">
            <h2>Empty collection</h2>
            <p>Add {kind === 'video' ? 'videos' : 'images'} from the gallery lightbox.</p>
          </div>
        ) : (
          <div
            className="masonry-container"
            data-page-scroll
            ref={scrollRef}
            onScroll={(e) => writeText(SESSION_KEY.collectionScroll(kind, id), String(e.currentTarget.scrollTop), sessionStorage)}
          >
            <MasonryGrid
              entries={members}
              loadMore={loadMore}
              loading={loading}
              hasMore={hasMore}
              tileSize={TILE_SIZE}
              onOpenItem={(index) => {
                const member = members[index]
                if (member) openViewer(member)
              }}
              onOpenFolder={() => {}}
              scrollRoot={scrollRef}
            />
          </div>
        )}
      </main>
      {viewerIndex >= 0 && (
        <Lightbox
          images={members}
          currentIndex={viewerIndex}
          total={members.length}
          onClose={closeViewer}
          onNav={(delta) => {
            const next = members[viewerIndex + delta]
            if (next) setViewerKey(itemKey(next))
          }}
          onTagClick={() => {}}
          onImageUpdate={(locator, changes) => {
            if (!locator || !changes) return
            setMembers((list) => list.map((m) => (sameItem(toItemLocator(m), locator) ? { ...m, ...changes } : m)))
          }}
          onRemoveFromCollection={() => void removeOpen()}
        />
      )}
    </div>
  )
}
