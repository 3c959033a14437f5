// The creation studio overlay, hidden until a page asks for it with brindle-create-open. The
// studio is built later; until then opening it says so.
import { useEffect, useState } from 'react'
import { onPageEvent, PAGE_EVENT } from '../lib/pageEvents'

export default function StudioOverlay() {
  const [open, setOpen] = useState(false)
  useEffect(() => onPageEvent(PAGE_EVENT.createOpen, () => setOpen(true)), [])
  useEffect(() => onPageEvent(PAGE_EVENT.serverChanging, () => setOpen(false)), [])
  if (!open) return null
  return (
    <div className="modal-overlay studio-overlay" onClick={() => setOpen(false)}>
      <div className="modal" role="dialog" aria-label="Create" onClick={(e) => e.stopPropagation()}>
        <h2>Create</h2>
        <p>The creation studio is not available in this build.</p>
        <div className="modal-actions">
          <button className="cancel-btn" onClick={() => setOpen(false)}>
            Close
          </button>
        </div>
      </div>
    </div>
  )
}
