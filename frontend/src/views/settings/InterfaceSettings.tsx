// The General tab's "Interface" section: choices about what the page shows, kept on this device.
import { useState } from 'react'
import { dispatchPageEvent, PAGE_EVENT } from '../../lib/pageEvents'
import { LOCAL_KEY, readContinueWatching, writeText } from '../../lib/storage'

export default function InterfaceSettings() {
  const [continueWatching, setContinueWatching] = useState(readContinueWatching)
  return (
    <div className="settings-card interface-settings">
      <h3>Interface</h3>
      <label className="checkbox-row">
        <input
          type="checkbox"
          checked={continueWatching}
          onChange={(e) => {
            const on = e.target.checked
            setContinueWatching(on)
            writeText(LOCAL_KEY.continueWatching, on ? 'true' : 'false')
            dispatchPageEvent(PAGE_EVENT.settingsChanged)
          }}
        />
        Show "Continue Watching" panel
      </label>
    </div>
  )
}
