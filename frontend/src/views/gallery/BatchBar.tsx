// The gallery's batch actions over the selected items: re-tag, age detection, move and delete.
// One busy flag for all of them, so batch requests from one gallery never overlap.
import { useState } from 'react'
import { batchAgeDetect, batchDeleteImages, batchMoveImages, batchRetag, fetchDirectories, type ItemLocator } from '../../api/routes'
import type { MediaKind } from '../../lib/storage'
import { toast } from '../../lib/toast'

interface Destination {
  id: number
  name?: string | null
  path?: string | null
}

export interface BatchBarProps {
  kind: MediaKind
  selection: ReadonlyMap<string, ItemLocator>
  isInstalled(addonId: string): boolean
  onClear(): void
  /** A move or delete changed the list: reload it from its first page and empty the selection. */
  onChanged(): void
}

function messageOr(error: unknown, fallback = 'Unknown error'): string {
  return error instanceof Error && error.message ? error.message : fallback
}

function lastPathPart(path: string | null | undefined): string {
  const parts = (path ?? '').split(/[\\/]+/).filter(Boolean)
  return parts[parts.length - 1] ?? path ?? ''
}

export default function BatchBar({ kind, selection, isInstalled, onClear, onChanged }: BatchBarProps) {
  const [busy, setBusy] = useState(false)
  const [moveTargets, setMoveTargets] = useState<Destination[] | null>(null)
  const [moveChoice, setMoveChoice] = useState<number | null>(null)
  const [deleteOpen, setDeleteOpen] = useState(false)
  const [deleteFiles, setDeleteFiles] = useState(false)
  const items = [...selection.values()]
  const count = items.length

  const run = async (work: () => Promise<void>) => {
    if (busy) return
    setBusy(true)
    try {
      await work()
    } finally {
      setBusy(false)
    }
  }

  const retag = () =>
    run(async () => {
      try {
        const reply = (await batchRetag(items)) as { queued?: number }
        toast.success(`Queued ${reply?.queued ?? 0} images for retagging`)
        onClear()
      } catch (error) {
        toast.error(`Batch retag failed: ${messageOr(error)}`)
      }
    })

  const ageDetect = () =>
    run(async () => {
      try {
        const reply = (await batchAgeDetect(items)) as { queued?: number }
        toast.success(`Queued ${reply?.queued ?? 0} images for age detection`)
        onClear()
      } catch (error) {
        toast.error(`Batch age detection failed: ${messageOr(error)}`)
      }
    })

  const openMove = () =>
    run(async () => {
      try {
        const reply = (await fetchDirectories()) as { directories?: unknown } | null
        if (!reply || !Array.isArray(reply.directories)) throw new Error('Directory service returned an invalid response')
        setMoveChoice(null)
        setMoveTargets(reply.directories.filter((d): d is Destination => typeof d === 'object' && d !== null && typeof (d as Destination).id === 'number'))
      } catch (error) {
        toast.error(`Failed to load move destinations: ${messageOr(error)}`)
      }
    })

  const confirmMove = () =>
    run(async () => {
      if (moveChoice === null) return
      try {
        const reply = (await batchMoveImages(items, moveChoice)) as { moved?: number }
        toast.success(`Moved ${reply?.moved ?? 0} images`)
        onChanged()
        setMoveTargets(null)
      } catch (error) {
        console.error('Batch move failed:', error)
      }
    })

  const confirmDelete = () =>
    run(async () => {
      try {
        const reply = await batchDeleteImages(items, deleteFiles)
        console.info('Batch delete:', reply)
        onChanged()
        setDeleteOpen(false)
        setDeleteFiles(false)
      } catch (error) {
        console.error('Batch delete failed:', error)
      }
    })

  return (
    <>
      {count > 0 && (
        <div className="batch-bar" role="toolbar" aria-label="Batch actions">
          <span className="batch-count">{`${count} selected`}</span>
          {kind === 'image' && isInstalled('auto-tagger') && (
            <button title="Re-tag selected images" disabled={busy} onClick={() => void retag()}>
              Retag
            </button>
          )}
          {kind === 'image' && isInstalled('age-detector') && (
            <button title="Re-detect ages in selected images" disabled={busy} onClick={() => void ageDetect()}>
              Age Detect
            </button>
          )}
          <button title="Move selected images to another directory" disabled={busy} onClick={() => void openMove()}>
            Move
          </button>
          <button title="Delete selected images" className="danger" disabled={busy} onClick={() => setDeleteOpen(true)}>
            Delete
          </button>
          <button disabled={busy} onClick={onClear}>
            Clear
          </button>
        </div>
      )}
      {moveTargets && (
        <div className="modal-overlay" onClick={() => setMoveTargets(null)}>
          <div className="modal" role="dialog" aria-label={`Move ${count} images`} onClick={(e) => e.stopPropagation()}>
            <h2>{`Move ${count} images`}</h2>
            <p>Select destination directory:</p>
            <div className="move-targets" role="radiogroup">
              {moveTargets.map((d) => (
                <label key={d.id} className={`move-target${moveChoice === d.id ? ' chosen' : ''}`}>
                  <input type="radio" name="move-target" checked={moveChoice === d.id} onChange={() => setMoveChoice(d.id)} />
                  <span className="move-target-name">{d.name || lastPathPart(d.path)}</span>
                  <span className="move-target-path">{d.path}</span>
                </label>
              ))}
            </div>
            <div className="modal-buttons">
              <button onClick={() => setMoveTargets(null)}>Cancel</button>
              <button className="primary" disabled={busy || moveChoice === null} onClick={() => void confirmMove()}>
                {busy ? 'Moving...' : 'Move'}
              </button>
            </div>
          </div>
        </div>
      )}
      {deleteOpen && (
        <div className="modal-overlay" data-testid="batch-delete-surround" onClick={() => setDeleteOpen(false)}>
          <div className="modal" role="dialog" aria-label={`Delete ${count} images?`} onClick={(e) => e.stopPropagation()}>
            <h2>{`Delete ${count} images?`}</h2>
            <p>This action cannot be undone.</p>
            <label className="checkbox-row">
              <input type="checkbox" checked={deleteFiles} onChange={(e) => setDeleteFiles(e.target.checked)} />
              Also delete original files from disk
            </label>
            <div className="modal-buttons">
              <button
                onClick={() => {
                  setDeleteOpen(false)
                  setDeleteFiles(false)
                }}
              >
                Cancel
              </button>
              <button className="danger" disabled={busy} onClick={() => void confirmDelete()}>
                {busy ? 'Deleting...' : 'Delete'}
              </button>
            </div>
          </div>
        </div>
      )}
    </>
  )
}
