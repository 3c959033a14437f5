// The compact player of the current music session; shows nothing while no session runs.
import { useMusicPlayer } from './MusicPlayerProvider'

export default function MiniPlayer({ placement = 'sidebar' }: { placement?: 'sidebar' | 'mobile' }) {
  const { session, fullPlayerOpen } = useMusicPlayer()
  if (!session || fullPlayerOpen) return null
  return <div className={`mini-player mini-player-${placement}`} />
}
