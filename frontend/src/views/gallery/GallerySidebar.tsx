// The sidebar of the gallery, collection and settings views: the navigation strip on top, then the
// view's own sections.
import { useCallback, useEffect, useState, type ReactNode } from 'react'
import { Link, useLocation } from 'react-router'
import { fetchCollections } from '../../api/routes'
import { useReloadOnReconnect } from '../../components/ListLoadFailed'
import { dispatchPageEvent, PAGE_EVENT } from '../../lib/pageEvents'
import SidebarNav from '../../shell/SidebarNav'

export interface GallerySidebarProps {
  /** The gallery's media type; other views leave it out. */
  mediaType?: 'image' | 'video'
  /** Small screens: the sidebar is a drawer, shown while open. */
  drawerOpen?: boolean
  onCloseDrawer?(): void
  /** The library statistics, as the server answers them. */
  stats?: Record<string, unknown> | null
  children?: ReactNode
}

export default function GallerySidebar({ mediaType, drawerOpen, onCloseDrawer, stats, children }: GallerySidebarProps) {
  const location = useLocation()
  const showCreate = mediaType === 'image' && location.pathname === '/'
  return (
    <>
      {drawerOpen && <div className="sidebar-backdrop" onClick={onCloseDrawer} />}
      <aside className={`gallery-sidebar${drawerOpen ? ' open' : ''}`}>
        <SidebarNav />
        {showCreate && (
          <button className="create-btn" onClick={() => dispatchPageEvent(PAGE_EVENT.createOpen)}>
            ✦ Create
          </button>
        )}
        {showsCollections(location.pathname) && <SidebarCollections kind={mediaType ?? 'image'} />}
        {children}
        {typeof stats?.total_images === 'number' && (
          <div className="library-stats">
            {stats.total_images} items in the library
            {typeof stats.total_tags === 'number' ? ` · ${stats.total_tags} tags` : ''}
          </div>
        )}
      </aside>
    </>
  )
}

/** The galleries and the collection pages list the collections of their kind. */
export function showsCollections(pathname: string): boolean {
  return pathname === '/' || pathname === '/videos' || pathname === '/collections' || pathname.startsWith('/collections/')
}

interface SidebarCollection {
  id: number
  name: string
  item_count?: number
}

function SidebarCollections({ kind }: { kind: 'image' | 'video' }) {
  // null until the first answer: a list still loading is not an empty one.
  const [list, setList] = useState<SidebarCollection[] | null>(null)
  const [failed, setFailed] = useState(false)
  const [attempt, setAttempt] = useState(0)
  useEffect(() => {
    let live = true
    fetchCollections(kind)
      .then((answer) => {
        if (!live) return
        setList(Array.isArray(answer?.collections) ? answer.collections : [])
        setFailed(false)
      })
      .catch((error) => {
        console.error("Failed to load the sidebar's collections:", error)
        if (live) setFailed(true)
      })
    return () => {
      live = false
    }
  }, [kind, attempt])
  const retry = useCallback(() => setAttempt((n) => n + 1), [])
  useReloadOnReconnect(failed, retry)
  return (
    <section className="sidebar-collections">
      <div className="sidebar-collections-head">
        <h3>{kind === 'video' ? 'Video' : 'Image'} Collections</h3>
        <Link to={`/collections?media_type=${kind}`}>View all</Link>
      </div>
      {failed && !list?.length ? (
        <p className="sidebar-collections-empty">
          Not loaded.{' '}
          <button type="button" className="sidebar-collections-retry" onClick={retry}>
            Retry
          </button>
        </p>
      ) : list === null ? null : list.length === 0 ? (
        <p className="sidebar-collections-empty">No collections yet</p>
      ) : (
        <ul>
          {list.map((c) => (
            <li key={c.id}>
              <Link to={`/collections/${c.id}?media_type=${kind}`}>
                <span className="sidebar-collection-name">{c.name}</span>
                <span className="sidebar-collection-count">{c.item_count ?? 0}</span>
              </Link>
            </li>
          ))}
        </ul>
      )}
    </section>
  )
}
