// The General tab's "Dumpster Location": the folder that prunes and curation discards move files to,
// kept on this device. Empty means each watched folder's own "dumpster" folder.
import { useState } from 'react'
import { readDumpsterPath, writeDumpsterPath } from '../../lib/storage'

export default function DumpsterLocationSettings() {
  const [path, setPath] = useState(() => readDumpsterPath() ?? '')
  return (
    <div className="settings-card dumpster-location">
      <h3>Dumpster Location</h3>
      <label className="form-field">
        <span className="form-label">Folder for pruned and discarded files</span>
        <input
          type="text"
          aria-label="Dumpster Location"
          value={path}
          placeholder="Default: a dumpster folder inside each watched folder"
          onChange={(e) => {
            setPath(e.target.value)
            writeDumpsterPath(e.target.value)
          }}
        />
        <span className="form-hint">Files go to this folder, below a folder per library and watched folder.</span>
      </label>
    </div>
  )
}
