// The collections list. Collections are built with the library administration views.
import { useSearchParams } from 'react-router'
import { useSidebarDrawer } from '../shell/useSidebarDrawer'
import GallerySidebar from './gallery/GallerySidebar'

export default function CollectionsView() {
  const [params] = useSearchParams()
  const drawer = useSidebarDrawer()
  const kind = params.get('media_type') === 'video' ? 'video' : 'image'
  return (
    <div className="page-with-sidebar">
      <GallerySidebar drawerOpen={drawer.isOpen} onCloseDrawer={drawer.close} />
      <main className="page-main">
        <header className="page-header">
          <button className="drawer-toggle" aria-label="Menu" onClick={drawer.toggle}>
            ☰
          </button>
          <h1>{kind === 'video' ? 'Video Collections' : 'Collections'}</h1>
        </header>
        <p className="placeholder-text">Collections are not available in this build yet.</p>
      </main>
    </div>
  )
}
