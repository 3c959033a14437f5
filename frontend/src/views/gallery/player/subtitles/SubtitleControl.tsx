// The CC button of the control bar with its language and output menu, and the progress badge.
import { useEffect, useState } from 'react'
import { SUBTITLE_LANGUAGES, SUBTITLE_TASKS } from '../../../../lib/subtitleSettings'
import type { SubtitleController } from './useSubtitleController'

export function SubtitleControl({ controller }: { controller: SubtitleController }) {
  const c = controller
  const [menu, setMenu] = useState(false)
  useEffect(() => {
    if (!menu) return
    const close = () => setMenu(false)
    window.addEventListener('click', close)
    return () => window.removeEventListener('click', close)
  }, [menu])
  return (
    <div className="video-subtitles">
      <button
        className={`video-cc${c.active ? ' active' : ''}`}
        aria-label="Subtitles"
        aria-pressed={c.active}
        disabled={c.phase === 'installing'}
        onClick={(e) => {
          e.stopPropagation()
          c.toggle()
        }}
        onContextMenu={(e) => {
          e.preventDefault()
          e.stopPropagation()
          setMenu((v) => !v)
        }}
      >
        {c.busy ? <span className="spinner" data-testid="cc-spinner" /> : 'CC'}
      </button>
      <button
        className="video-cc-arrow"
        aria-label="Subtitle options"
        aria-haspopup="menu"
        aria-expanded={menu}
        onClick={(e) => {
          e.stopPropagation()
          setMenu((v) => !v)
        }}
      >
        ▾
      </button>
      {menu && (
        <div className="video-cc-menu" role="menu" aria-label="Subtitle options" onClick={(e) => e.stopPropagation()}>
          <div className="video-quality-header">Language</div>
          {SUBTITLE_LANGUAGES.map((l) => (
            <button
              key={`l-${l.value}`}
              role="menuitemradio"
              aria-checked={c.language === l.value}
              onClick={() => {
                setMenu(false)
                c.choose({ language: l.value })
              }}
            >
              {l.label}
            </button>
          ))}
          <div className="video-quality-header">Output</div>
          {SUBTITLE_TASKS.map((t) => (
            <button
              key={`t-${t.value}`}
              role="menuitemradio"
              aria-checked={c.task === t.value}
              onClick={() => {
                setMenu(false)
                c.choose({ task: t.value })
              }}
            >
              {t.label}
            </button>
          ))}
        </div>
      )}
      {c.badge && !c.error && (
        <div className="subtitle-badge" role="status">
          {c.badge}
        </div>
      )}
      {c.error && (
        <div className="subtitle-badge error" role="alert">
          {c.error}
        </div>
      )}
    </div>
  )
}
