// The compact player of the current music session: in the music page's sidebar, and at the bottom
// of every page on small screens. Shows nothing while no session runs or the dialog is open.
import { getMediaUrl } from '../api/client'
import { SeekBar, Transport, VolumeControl } from './PlayerDialog'
import { useMusicPlayer } from './playerContext'

export default function MiniPlayer({ placement = 'sidebar' }: { placement?: 'sidebar' | 'mobile' }) {
  const { session, fullPlayerOpen, openSessionViewer } = useMusicPlayer()
  if (!session || fullPlayerOpen) return null
  const artwork = session.current.artwork_url || session.album?.artwork_url
  const label = session.playbackError ? 'Playback error · Open player' : session.current.title || 'this song'
  return (
    <div className={`mini-player mini-player-${placement}`} aria-label="Music player">
      <button className="mini-player-art" aria-label="Open player" onClick={openSessionViewer}>
        {artwork ? <img src={getMediaUrl(artwork)} alt="" /> : <span>♪</span>}
      </button>
      <button className="mini-player-title" title={label} onClick={openSessionViewer}>
        {label}
      </button>
      <SeekBar />
      <Transport />
      <VolumeControl />
    </div>
  )
}
