// The share watch page. Built with sharing.
import { useParams } from 'react-router'

export default function WatchPage() {
  const { token } = useParams()
  return (
    <main className="page-main watch-page" data-token={token}>
      <p className="placeholder-text">Shared playback is not available in this build yet.</p>
    </main>
  )
}
