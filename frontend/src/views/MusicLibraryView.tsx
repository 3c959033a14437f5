// The music page. The library views are built with the music feature; the side panel already holds
// the navigation strip.
import SidebarNav from '../shell/SidebarNav'

export default function MusicLibraryView() {
  return (
    <div className="page-with-sidebar music-page">
      <aside className="gallery-sidebar">
        <SidebarNav />
      </aside>
      <main className="page-main">
        <header className="page-header">
          <h1>Music</h1>
        </header>
        <p className="placeholder-text">The music library is not available in this build yet.</p>
      </main>
    </div>
  )
}
