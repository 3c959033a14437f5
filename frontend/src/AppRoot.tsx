// The page's root. For now a minimal shell: the views (gallery, settings, ...) mount inside `.app`.
import ToastContainer from './lib/toast'

export default function AppRoot() {
  return (
    <div className="app">
      <ToastContainer />
      <main className="app-shell" aria-label="BrindleHub">
        <h1 className="app-shell-title">BrindleHub</h1>
        <p className="app-shell-subtitle">Local image, video, and music library</p>
      </main>
    </div>
  )
}
