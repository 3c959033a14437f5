// The library controls above the watched directories: where new folders go, one tab per library
// that narrows the lists, the form that creates or registers a library, and mount, unmount and
// remove for the library shown.
import { useEffect, useRef, useState } from 'react'
import { addLibrary, mountLibrary, removeLibrary, unmountLibrary } from '../../api/routes'
import {
  errorText,
  libraryIdOf,
  libraryLabel,
  libraryNameFromPath,
  PRIMARY,
  type LibraryEntry,
} from './watchDirectoriesModel'

export const LIBRARY_ERROR_MS = 6_000

export interface LibraryControlsProps {
  libraries: LibraryEntry[] | null
  destination: string
  filter: string | null
  onDestination(id: string): void
  onFilter(id: string | null): void
  /** Reloads the library list and then the directory list. */
  onChanged(): Promise<void>
}

export default function LibraryControls(props: LibraryControlsProps) {
  const { libraries, destination, filter } = props
  const list = libraries ?? []
  const [formOpen, setFormOpen] = useState(false)
  const [path, setPath] = useState('')
  const [name, setName] = useState('')
  const [createNew, setCreateNew] = useState(false)
  const [error, setError] = useState<string | null>(null)
  const errorTimer = useRef<ReturnType<typeof setTimeout> | null>(null)

  useEffect(
    () => () => {
      if (errorTimer.current) clearTimeout(errorTimer.current)
    },
    [],
  )

  const showError = (text: string) => {
    if (errorTimer.current) clearTimeout(errorTimer.current)
    setError(text)
    errorTimer.current = setTimeout(() => setError(null), LIBRARY_ERROR_MS)
  }

  /** Runs one library action; a success reloads, a failure shows the answer's detail and keeps everything. */
  const act = async (request: () => Promise<unknown>): Promise<boolean> => {
    try {
      await request()
    } catch (e) {
      console.error('Library action failed:', e)
      showError(errorText(e))
      return false
    }
    await props.onChanged()
    return true
  }

  const submit = async () => {
    const trimmedPath = path.trim()
    if (!trimmedPath) return
    const body = {
      path: trimmedPath,
      name: name.trim() || libraryNameFromPath(trimmedPath),
      auto_mount: true,
      create_new: createNew,
    }
    const done = await act(() => addLibrary(body))
    if (!done) return
    setPath('')
    setName('')
    setCreateNew(false)
    setFormOpen(false)
  }

  const shown = filter !== null && filter !== PRIMARY ? list.find((l) => !l.is_primary && libraryIdOf(l) === filter) : undefined

  const remove = (library: LibraryEntry) => {
    if (!window.confirm('Remove this library? (Files will not be deleted)')) return
    void act(() => removeLibrary(library.uuid))
  }

  return (
    <div className="library-controls">
      {error && (
        <div className="section-notice error" role="alert">
          <span className="section-notice-text">{error}</span>
        </div>
      )}
      <div className="library-destination">
        <label htmlFor="library-destination-select">Add to library</label>
        <select
          id="library-destination-select"
          aria-label="Add directories to library"
          disabled={list.length === 0}
          value={destination}
          onChange={(e) => props.onDestination(e.target.value)}
        >
          {list.map((l) => (
            <option key={l.uuid} value={libraryIdOf(l)} disabled={l.mounted === false}>
              {libraryLabel(l)}
            </option>
          ))}
        </select>
      </div>

      {libraries !== null && (
        <div className="library-tabs" role="tablist" aria-label="Libraries">
          <button role="tab" aria-selected={filter === null} className={filter === null ? 'active' : ''} onClick={() => props.onFilter(null)}>
            All Libraries
          </button>
          {list.map((l) => {
            const id = libraryIdOf(l)
            return (
              <button
                key={l.uuid}
                role="tab"
                aria-selected={filter === id}
                className={`${filter === id ? 'active' : ''}${l.mounted === false ? ' offline' : ''}`}
                style={l.mounted === false ? { opacity: 0.5 } : undefined}
                onClick={() => {
                  props.onFilter(id)
                  if (l.mounted !== false) props.onDestination(id)
                }}
              >
                {libraryLabel(l)}
              </button>
            )
          })}
          <button className="library-form-toggle" onClick={() => setFormOpen(!formOpen)}>
            {formOpen ? 'Cancel' : '+'}
          </button>
        </div>
      )}

      {formOpen && (
        <div className="library-form">
          <input type="text" placeholder="Path to folder containing library.db" value={path} onChange={(e) => setPath(e.target.value)} />
          <input type="text" placeholder="Library name (optional)" value={name} onChange={(e) => setName(e.target.value)} />
          <label className="checkbox-row">
            <input type="checkbox" checked={createNew} onChange={(e) => setCreateNew(e.target.checked)} />
            Create new empty library at this path
          </label>
          <button className="primary-btn" onClick={() => void submit()}>
            {createNew ? 'Create Library' : 'Mount Library'}
          </button>
        </div>
      )}

      {shown && (
        <>
          <div className="library-row">
            <code className="path">{shown.path}</code>
            {shown.mounted !== false ? (
              <button onClick={() => void act(() => unmountLibrary(shown.uuid))}>Unmount</button>
            ) : (
              <button disabled={shown.accessible === false} onClick={() => void act(() => mountLibrary(shown.uuid))}>
                Mount
              </button>
            )}
            <button className="danger-btn" onClick={() => remove(shown)}>
              Remove
            </button>
            {shown.accessible === false && <span className="error-text">Path not accessible</span>}
          </div>
          {shown.mounted === false && (
            <div className="library-offline-notice">
              <p>This library is not mounted. Mount it to manage directories.</p>
              <button
                className="primary-btn"
                disabled={shown.accessible === false}
                onClick={() => void act(() => mountLibrary(shown.uuid))}
              >
                {shown.accessible === false ? 'Path Not Accessible' : 'Mount Library'}
              </button>
            </div>
          )}
        </>
      )}
    </div>
  )
}
