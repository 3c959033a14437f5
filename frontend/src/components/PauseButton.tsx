import { PauseIcon, PlayIcon } from './icons'

/** The queue's pause/resume toggle: the icon is drawn, not a font glyph the desktop may lack. */
export function PauseButton({ paused, title, onClick }: { paused: boolean; title?: string; onClick: () => void }) {
  return (
    <button className={`pause-btn${paused ? ' paused' : ''}`} title={title} onClick={onClick}>
      {paused ? <PlayIcon size={12} /> : <PauseIcon size={12} />}
      {paused ? 'Resume' : 'Pause'}
    </button>
  )
}
