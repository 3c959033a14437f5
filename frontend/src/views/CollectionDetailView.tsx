// One collection. Built with the library administration views.
import { useParams } from 'react-router'
import { useSidebarDrawer } from '../shell/useSidebarDrawer'
import GallerySidebar from './gallery/GallerySidebar'

export default function CollectionDetailView() {
  const { id } = useParams()
  const drawer = useSidebarDrawer()
  return (
    <div className="page-with-sidebar">
      <GallerySidebar drawerOpen={drawer.isOpen} onCloseDrawer={drawer.close} />
      <main className="page-main">
        <header className="page-header">
          <button className="drawer-toggle" aria-label="Menu" onClick={drawer.toggle}>
            ☰
          </button>
          <h1>Collection {id}</h1>
        </header>
        <p className="placeholder-text">Collections are not available in this build yet.</p>
      </main>
    </div>
  )
}
