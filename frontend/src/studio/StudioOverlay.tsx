// The creation studio overlay, hidden until a page asks for it with brindle-create-open. The
// studio is built later; until then opening it says so, and files dropped on the window while it
// is open are read and listed with their type (or the reason they could not be read).
import { useEffect, useState } from 'react'
import { readCreateDropFile } from '../desktop/createDrops'
import { onPageEvent, PAGE_EVENT } from '../lib/pageEvents'

export const CREATE_FILE_DROP_EVENT = 'brindle-create-file-drop'

interface DroppedEntry {
  path: string
  text: string
}

function baseName(path: string): string {
  const parts = path.split(/[\\/]/)
  return parts[parts.length - 1] || path
}

export default function StudioOverlay() {
  const [open, setOpen] = useState(false)
  const [dropped, setDropped] = useState<DroppedEntry[]>([])
  useEffect(() => onPageEvent(PAGE_EVENT.createOpen, () => setOpen(true)), [])
  useEffect(() => onPageEvent(PAGE_EVENT.serverChanging, () => setOpen(false)), [])

  useEffect(() => {
    if (!open) return
    let active = true
    let stop: (() => void) | null = null
    import('../desktop/shell/event')
      .then((events) =>
        events.listen<{ paths?: unknown }>(CREATE_FILE_DROP_EVENT, (e) => {
          const paths = Array.isArray(e.payload?.paths) ? e.payload.paths.filter((p): p is string => typeof p === 'string') : []
          setDropped([])
          for (const path of paths) {
            readCreateDropFile(path)
              .then((file) => `${file.name} (${file.mime}, ${file.bytes.length} bytes)`)
              .catch((error) => `${baseName(path)}: ${String(error)}`)
              .then((text) => {
                if (active) setDropped((list) => [...list, { path, text }])
              })
          }
        }),
      )
      .then((unlisten) => {
        if (active) stop = unlisten
        else unlisten()
      })
      .catch((error) => console.error('Failed to listen for dropped files:', error))
    return () => {
      active = false
      stop?.()
    }
  }, [open])

  if (!open) return null
  return (
    <div className="modal-overlay studio-overlay" onClick={() => setOpen(false)}>
      <div className="modal" role="dialog" aria-label="Create" onClick={(e) => e.stopPropagation()}>
        <h2>Create</h2>
        <p>The creation studio is not available in this build.</p>
        {dropped.length > 0 && (
          <ul className="studio-dropped-files">
            {dropped.map((entry) => (
              <li key={entry.path}>{entry.text}</li>
            ))}
          </ul>
        )}
        <div className="modal-actions">
          <button className="cancel-btn" onClick={() => setOpen(false)}>
            Close
          </button>
        </div>
      </div>
    </div>
  )
}
