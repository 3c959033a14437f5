// The studio workspace's panels below the controls: the results with their Save buttons, the action
// bar, and where finished images are saved. They show what the studio view hands them and report
// the user's choices back; the view keeps every rule.
import { studioOutputUrl, type DirectoryChoice, type LibraryChoice } from '../api/creator'
import { COMFY_OUTPUT, type StudioOutput } from './studioSaving'
import { saveKey, type SaveState } from './studioSession'

export function StudioResults(props: {
  sid: string
  images: Array<StudioOutput & { filename?: string }>
  destination: string
  saveStates: Record<string, SaveState>
  folderChosen: boolean
  onSave: (outputId: string) => void
}) {
  const { sid, images, destination, saveStates, folderChosen, onSave } = props
  return (
    <section className="studio-results" aria-label="Results">
      {images.length === 0 && <p className="studio-empty">Generated images appear here.</p>}
      <ul>
        {images.map((output) => {
          const state = saveStates[saveKey(sid, output.id, destination)]
          return (
            <li key={output.id} className="studio-output">
              <img src={studioOutputUrl(sid, output.id)} alt={output.filename ?? 'Generated image'} loading="lazy" />
              {destination === COMFY_OUTPUT ? (
                <span className="studio-output-state">Kept in ComfyUI</span>
              ) : (
                <button disabled={!folderChosen || state === 'saving' || state === 'saved'} onClick={() => onSave(output.id)}>
                  {state === 'saved' ? 'Saved' : state === 'saving' ? 'Saving…' : 'Save'}
                </button>
              )}
            </li>
          )
        })}
      </ul>
    </section>
  )
}

export function StudioActions(props: {
  studioReady: boolean
  generating: boolean
  runInstant: boolean
  canCancel: boolean
  latestAvailable: boolean
  onGenerate: () => void
  onRunInstant: (on: boolean) => void
  onCancelJobs: () => void
  onLoad: (action: 'load-latest' | 'load-preset') => void
}) {
  const { studioReady, generating, runInstant, canCancel, latestAvailable } = props
  return (
    <div className="studio-actions">
      <button className="studio-generate" disabled={!studioReady} onClick={props.onGenerate}>
        {generating ? 'Adding…' : 'Generate'}
      </button>
      <label className="studio-toggle">
        <input type="checkbox" checked={runInstant} onChange={(e) => props.onRunInstant(e.target.checked)} />
        Run Instant
      </label>
      <button disabled={!canCancel} onClick={props.onCancelJobs}>
        Cancel jobs
      </button>
      {latestAvailable && (
        <button disabled={!studioReady} onClick={() => props.onLoad('load-latest')}>
          Load latest run
        </button>
      )}
      <button disabled={!studioReady} onClick={() => props.onLoad('load-preset')}>
        Load v5 preset
      </button>
    </div>
  )
}

export function StudioSaving(props: {
  libraries: LibraryChoice[]
  library: string | null
  onLibrary: (id: string | null) => void
  directories: DirectoryChoice[]
  destination: string
  onDestination: (key: string) => void
  autoSave: boolean
  onAutoSave: (on: boolean) => void
  creatingFolder: boolean
  onCreateFolder: () => void
}) {
  const { libraries, library, directories, destination, autoSave, creatingFolder } = props
  return (
    <section className="studio-saving" aria-label="Saving">
      <label className="studio-field">
        <span>Library</span>
        <select value={library ?? ''} onChange={(e) => props.onLibrary(e.target.value || null)}>
          {libraries.map((lib) => (
            <option key={lib.id} value={lib.id}>
              {lib.label}
            </option>
          ))}
        </select>
      </label>
      <label className="studio-field">
        <span>Save to</span>
        <select value={destination} onChange={(e) => props.onDestination(e.target.value)}>
          <option value="">Choose a folder…</option>
          {directories.map((d) => (
            <option key={d.key} value={d.key}>
              {d.label}
            </option>
          ))}
          <option value={COMFY_OUTPUT}>Keep in ComfyUI output</option>
        </select>
      </label>
      <label className="studio-toggle">
        <input type="checkbox" checked={autoSave} onChange={(e) => props.onAutoSave(e.target.checked)} />
        Save automatically
      </label>
      <button disabled={!library || creatingFolder} onClick={props.onCreateFolder}>
        Create output folder
      </button>
    </section>
  )
}
