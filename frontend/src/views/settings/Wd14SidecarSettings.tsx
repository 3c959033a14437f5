// The WD14 text sidecar tab: pick mounted directories, then import, absorb or export same-stem .txt
// tag files beside their media. One operation runs at a time and its report stays until the next.
import { useEffect, useRef, useState } from 'react'
import {
  absorbWd14Sidecars,
  exportWd14Sidecars,
  fetchDirectories,
  fetchLibraries,
  importWd14Sidecars,
} from '../../api/routes'
import {
  buildRows,
  completedText,
  confirmationText,
  count,
  failureReason,
  MAX_SELECTED,
  needsAttention,
  OPERATION_NAMES,
  readableStatus,
  selectAll,
  SUMMARY_COUNTERS,
  type SidecarOperation,
  type SidecarResult,
  type SidecarRow,
  type SidecarSummary,
} from './wd14SidecarModel'

interface SidecarReply {
  operation?: unknown
  summary?: SidecarSummary
  results?: SidecarResult[]
}

const SENDERS: Record<SidecarOperation, typeof importWd14Sidecars> = {
  import: importWd14Sidecars,
  absorb: absorbWd14Sidecars,
  export: exportWd14Sidecars,
}

function listOf(data: unknown, key: string): Record<string, unknown>[] {
  const list = (data as Record<string, unknown> | null)?.[key]
  return Array.isArray(list) ? list : []
}

export default function Wd14SidecarSettings() {
  const [rows, setRows] = useState<SidecarRow[]>([])
  const [loading, setLoading] = useState(true)
  const [loadError, setLoadError] = useState<string | null>(null)
  const [selected, setSelected] = useState<Set<string>>(new Set())
  const [overwrite, setOverwrite] = useState(false)
  const [running, setRunning] = useState<SidecarOperation | null>(null)
  const [reply, setReply] = useState<SidecarReply | null>(null)
  const [error, setError] = useState<string | null>(null)
  const [status, setStatus] = useState<string | null>(null)
  // Set before the first render of the running state, so a second click cannot start another.
  const busy = useRef(false)

  useEffect(() => {
    let alive = true
    Promise.all([fetchLibraries(), fetchDirectories(null, null, true)])
      .then(([libraries, directories]) => {
        if (alive) setRows(buildRows(listOf(libraries, 'libraries'), listOf(directories, 'directories')))
      })
      .catch((e) => alive && setLoadError(`Failed to load mounted directories: ${failureReason(e)}`))
      .finally(() => alive && setLoading(false))
    return () => {
      alive = false
    }
  }, [])

  const toggle = (row: SidecarRow) => {
    setSelected((current) => {
      const next = new Set(current)
      if (next.has(row.key)) next.delete(row.key)
      else if (row.accessible && next.size < MAX_SELECTED) next.add(row.key)
      return next
    })
  }

  const start = async (operation: SidecarOperation) => {
    if (busy.current) return
    const name = OPERATION_NAMES[operation]
    if (selected.size > MAX_SELECTED) {
      setError(`Select no more than ${MAX_SELECTED} directories.`)
      return
    }
    const exportOverwrite = operation === 'export' && overwrite
    const question = confirmationText(operation, overwrite, selected.size)
    if (question !== null && !window.confirm(question)) return
    const chosen = rows.filter((r) => selected.has(r.key))
    busy.current = true
    setRunning(operation)
    setError(null)
    setReply(null)
    setStatus(`${name} started.`)
    try {
      const data = (await SENDERS[operation]({
        directories: chosen.map((r) => ({ library_id: r.libraryId, directory_id: r.directoryId })),
        overwrite: exportOverwrite,
      })) as SidecarReply | null
      setReply(data ?? {})
      setStatus(completedText(name, data?.summary))
    } catch (e) {
      const reason = failureReason(e)
      setError(reason)
      setStatus(`${name} failed: ${reason}`)
    } finally {
      busy.current = false
      setRunning(null)
    }
  }

  const disabled = loading || running !== null || selected.size === 0
  const attention = needsAttention(Array.isArray(reply?.results) ? reply!.results : [])
  const operationName =
    typeof reply?.operation === 'string' && reply.operation in OPERATION_NAMES
      ? OPERATION_NAMES[reply.operation as SidecarOperation]
      : typeof reply?.operation === 'string'
        ? reply.operation
        : ''

  return (
    <div className="settings-card wd14-sidecar-settings">
      <h3>WD14 Text Sidecars</h3>
      <p>
        Exchange comma-separated tags with same-stem .txt files beside indexed media. Operations are limited to mounted,
        registered BrindleHub directories.
      </p>
      <h4>Directories</h4>
      {loading ? (
        <p>Loading mounted directories...</p>
      ) : loadError ? (
        <p className="error-text">{loadError}</p>
      ) : rows.length === 0 ? (
        <p>No mounted watch directories are available.</p>
      ) : (
        <>
          <div className="wd14-selection-bar">
            <span>{`${selected.size} of ${rows.length} selected (maximum ${MAX_SELECTED})`}</span>
            <button type="button" onClick={() => setSelected(selectAll(rows))} disabled={running !== null}>
              Select all
            </button>
            <button type="button" onClick={() => setSelected(new Set())} disabled={running !== null}>
              Clear
            </button>
          </div>
          <ul className="wd14-directory-list">
            {rows.map((row) => {
              const checked = selected.has(row.key)
              return (
                <li key={row.key} data-key={row.key} className={row.accessible ? undefined : 'unavailable'}>
                  <label>
                    <input
                      type="checkbox"
                      aria-label={row.name}
                      checked={checked}
                      disabled={running !== null || !row.accessible || (!checked && selected.size >= MAX_SELECTED)}
                      onChange={() => toggle(row)}
                    />
                    <span className="wd14-directory-name">{row.name}</span>
                  </label>
                  <span className="wd14-directory-library">{`${row.libraryName} · Directory ${row.directoryId}`}</span>
                  <span className="wd14-directory-path">{row.path}</span>
                  <span className="wd14-directory-count">
                    {`${row.imageCount} indexed media${row.accessible ? '' : ' · Path unavailable'}`}
                  </span>
                </li>
              )
            })}
          </ul>
        </>
      )}
      <label className="checkbox-row">
        <input
          type="checkbox"
          checked={overwrite}
          disabled={running !== null}
          onChange={(e) => setOverwrite(e.target.checked)}
        />
        Overwrite existing sidecars during Export
      </label>
      <p className="hint">Off by default. Existing .txt files are otherwise skipped.</p>
      <div className="wd14-actions">
        {(['import', 'absorb', 'export'] as const).map((op) => (
          <button
            key={op}
            type="button"
            className={op === 'absorb' ? 'danger' : undefined}
            disabled={disabled}
            onClick={() => void start(op)}
          >
            {running === op ? `${OPERATION_NAMES[op]} running...` : OPERATION_NAMES[op]}
          </button>
        ))}
      </div>
      <p className="hint">
        Import adds tags. Absorb adds tags and then removes only fully committed sidecars. Export writes the current
        BrindleHub tags.
      </p>
      {status && (
        <p className="wd14-status" role="status">
          {status}
        </p>
      )}
      {error && <p className="error-text">{error}</p>}
      {reply && (
        <section className="wd14-results">
          <h4>{`${operationName} results`}</h4>
          <dl className="wd14-counters">
            {SUMMARY_COUNTERS.map(([label, key]) => (
              <div key={key} data-counter={key}>
                <dt>{label}</dt>
                <dd>{count(reply.summary, key)}</dd>
              </div>
            ))}
          </dl>
          {attention.length > 0 && (
            <>
              <h4>Sidecars requiring attention</h4>
              <ul className="wd14-attention">
                {attention.map((r, i) => (
                  <li key={i}>
                    <strong>{readableStatus(r.status)}</strong>{' '}
                    <span className="wd14-sidecar-path">{typeof r.sidecar_path === 'string' ? r.sidecar_path : ''}</span>{' '}
                    <span>
                      {typeof r.error === 'string' && r.error ? r.error : 'The sidecar could not be completed safely.'}
                    </span>
                  </li>
                ))}
              </ul>
            </>
          )}
        </section>
      )}
    </div>
  )
}
