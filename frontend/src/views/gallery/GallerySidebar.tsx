// The sidebar of the gallery, collection and settings views: the navigation strip on top, then the
// view's own sections.
import type { ReactNode } from 'react'
import { useLocation } from 'react-router'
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
