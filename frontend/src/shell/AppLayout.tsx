// The application layout: title bar, toasts and the router with the top-level routes, inside the
// music player context (rebuilt whenever the server changes).
import { BrowserRouter, Navigate, Route, Routes, useParams } from 'react-router'
import ToastContainer from '../lib/toast'
import { dispatchPageEvent, PAGE_EVENT } from '../lib/pageEvents'
import MiniPlayer from '../music/MiniPlayer'
import MusicPlayerProvider from '../music/MusicPlayerProvider'
import StudioOverlay from '../studio/StudioOverlay'
import CollectionDetailView from '../views/CollectionDetailView'
import CollectionsView from '../views/CollectionsView'
import GalleryView from '../views/gallery/GalleryView'
import MusicLibraryView from '../views/MusicLibraryView'
import SettingsPage from '../views/settings/SettingsPage'
import WatchPage from '../views/WatchPage'
import ServerAddressGuard from './ServerAddressGuard'
import TitleBar from './TitleBar'

export function AppRoutes({ onServerChange }: { onServerChange: () => void }) {
  return (
    <Routes>
      <Route path="/" element={<GalleryView key="image" mediaType="image" />} />
      {/* The desktop window opens the page by its file name: that is the gallery too. */}
      <Route path="/index.html" element={<Navigate to="/" replace />} />
      <Route path="/videos" element={<GalleryView key="video" mediaType="video" />} />
      <Route path="/music" element={<MusicLibraryView />} />
      <Route path="/online" element={<Navigate to="/settings/fediverse" replace />} />
      <Route path="/fediverse" element={<Navigate to="/settings/fediverse" replace />} />
      <Route path="/directories" element={<Navigate to="/settings" replace />} />
      <Route path="/collections" element={<CollectionsView />} />
      <Route path="/collections/:id" element={<CollectionDetailView />} />
      <Route path="/watch/:token" element={<WatchPage />} />
      {/* One route for every section, so moving between sections keeps the page (and its live tabs). */}
      <Route path="/settings/:section?" element={<SettingsWithSection onServerChange={onServerChange} />} />
    </Routes>
  )
}

function SettingsWithSection({ onServerChange }: { onServerChange: () => void }) {
  const { section } = useParams()
  return <SettingsPage section={section} onServerChange={onServerChange} />
}

export interface AppLayoutProps {
  serverChangeKey: number
  onSwitchServer(): void
  onServerChange(): void
}

export default function AppLayout({ serverChangeKey, onSwitchServer, onServerChange }: AppLayoutProps) {
  return (
    <>
      <TitleBar onSwitchServer={onSwitchServer} onOpenFile={() => dispatchPageEvent(PAGE_EVENT.openFile)} />
      <ToastContainer />
      <BrowserRouter>
        <MusicPlayerProvider key={serverChangeKey}>
          <div className="app">
            <ServerAddressGuard>
              <AppRoutes onServerChange={onServerChange} />
            </ServerAddressGuard>
          </div>
          <StudioOverlay />
          <MiniPlayer placement="mobile" />
        </MusicPlayerProvider>
      </BrowserRouter>
    </>
  )
}
