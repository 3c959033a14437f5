// The Data settings tab: where the application keeps its data, and the two moves of that data between
// the system location and a portable folder. The overview this server answers carries none of the
// keys that enable a move, so both options show disabled and nothing but the overview is requested.
import { useEffect, useState } from 'react'
import '../../styles/settings.css'
import { getMigrationInfo } from '../../api/routes'
import { formatDataSize } from '../../lib/bytes'

interface MigrationOverview {
  current_mode?: string
  system_path?: string
  portable_path?: string
  system_has_data?: boolean
  portable_has_data?: boolean
  system_data_size?: number
  portable_data_size?: number
}

const NOTES = [
  'Migration copies your database, thumbnails, settings, and cached data.',
  'Your original image files are NOT moved - they stay in your watch directories.',
  'You can select which watch directories to include.',
]
const NOTES_AFTER = [
  'After migration/import, restart BrindleHub to use the new data location.',
  'You can delete the source data after verifying the migration was successful.',
]

function DataBadge({ size }: { size: number | undefined }) {
  return <span className="data-badge">{formatDataSize(size)} data</span>
}

export default function DataSection() {
  const [overview, setOverview] = useState<MigrationOverview | null>(null)
  const [loading, setLoading] = useState(true)
  const [error, setError] = useState<string | null>(null)

  useEffect(() => {
    let alive = true
    const load = async () => {
      setLoading(true)
      setError(null)
      try {
        const answer = (await getMigrationInfo()) as MigrationOverview | null
        if (alive) setOverview(answer && typeof answer === 'object' ? answer : {})
      } catch (e) {
        if (alive) setError(`Failed to load migration info: ${e instanceof Error ? e.message : String(e)}`)
      } finally {
        if (alive) setLoading(false)
      }
    }
    void load()
    return () => {
      alive = false
    }
  }, [])

  if (loading) return <div className="migration-settings loading">Loading...</div>
  if (!overview) return <div className="migration-settings error">{error ?? 'Failed to load migration info'}</div>

  const mode = overview.current_mode ?? ''
  const systemPath = overview.system_path ?? ''
  const portablePath = overview.portable_path ?? ''
  const systemHasData = overview.system_has_data === true
  const portableHasData = overview.portable_has_data === true
  const toPortable = portablePath !== '' && systemHasData
  const toSystem = portableHasData

  return (
    <div className="migration-settings">
      <section className="migration-section">
        <h3>Data Location</h3>
        <p className="hint">
          BrindleHub can store data in your system directory (AppData/home folder) or in a portable folder next to the
          application.
        </p>
        <div className="migration-row">
          <span className="label">Current Mode:</span>{' '}
          <span className={`mode-badge ${mode}`}>{mode === 'portable' ? 'Portable' : 'System'}</span>
        </div>
        <div className="migration-row">
          <span className="label">System Location:</span> <code>{systemPath}</code>
          {systemHasData && <DataBadge size={overview.system_data_size} />}
        </div>
        <div className="migration-row">
          <span className="label">Portable Location:</span>{' '}
          {portablePath ? (
            <>
              <code>{portablePath}</code>
              {portableHasData && <DataBadge size={overview.portable_data_size} />}
            </>
          ) : (
            <span className="muted">Not available (run from portable installation)</span>
          )}
        </div>
      </section>

      <section className="migration-section">
        <h3>Migrate Data</h3>
        {error && <div className="error-message">{error}</div>}
        <div className={`migration-option${toPortable ? '' : ' disabled'}`}>
          <h4>System → Portable</h4>
          <p>Copy all data to the portable location for a self-contained installation.</p>
          {!portablePath && <p className="warning-text">Run BrindleHub from a portable installation to enable this option.</p>}
          {portableHasData && <p className="hint">Portable location has existing data. Selected directories will be merged.</p>}
          {!systemHasData && <p className="warning-text">No data in system location to migrate.</p>}
        </div>
        <div className={`migration-option${toSystem ? '' : ' disabled'}`}>
          <h4>Portable → System</h4>
          <p>Copy all data to the system location for a standard installation.</p>
          {systemHasData && <p className="hint">System location has existing data. Selected directories will be merged.</p>}
          {!portableHasData && <p className="warning-text">No data in portable location to migrate.</p>}
        </div>
      </section>

      <section className="migration-section">
        <h3>Notes</h3>
        <ul className="migration-notes">
          {NOTES.map((note) => (
            <li key={note}>{note}</li>
          ))}
          <li>
            <strong>Import vs Migration:</strong> If the destination already has data, selected directories will be
            imported (merged) into the existing database. Duplicate images are automatically skipped.
          </li>
          {NOTES_AFTER.map((note) => (
            <li key={note}>{note}</li>
          ))}
        </ul>
      </section>
    </div>
  )
}
