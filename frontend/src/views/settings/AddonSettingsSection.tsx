// The Add-on Settings section: one tab per configurable add-on that is installed, in a fixed order;
// the first listed is shown until the user picks another.
import { useState, type ReactNode } from 'react'
import { useAddonStatus } from '../../api/addonStatus'
import AgeDetectorSettings from './AgeDetectorSettings'
import StudioSetupTab from '../../studio/StudioSetupTab'
import AutoTaggerSettings from './AutoTaggerSettings'
import CastSettings from './CastSettings'
import CurationGoalSettings from './CurationGoalSettings'
import SvpSettings from './SvpSettings'
import WhisperSettings from './WhisperSettings'
import Wd14SidecarSettings from './Wd14SidecarSettings'
import '../../styles/addonSettings.css'

export const ADDON_SETTINGS_TABS = [
  { id: 'auto-tagger', label: 'Auto Tagger' },
  { id: 'age-detector', label: 'Age Detector' },
  { id: 'whisper-subtitles', label: 'Whisper Subtitles' },
  { id: 'cast', label: 'Chromecast & DLNA' },
  { id: 'svp', label: 'SVP' },
  { id: 'curation-game', label: 'Curation Game' },
  { id: 'wd14-sidecar', label: 'WD14 Text Sidecars' },
  { id: 'brindle-create', label: 'Brindle Create' },
] as const

export const NO_ADDON_HINT = 'Install a configurable add-on from Addons to manage its settings here.'

function tabContent(id: string): ReactNode {
  switch (id) {
    case 'auto-tagger':
      return <AutoTaggerSettings />
    case 'age-detector':
      return <AgeDetectorSettings />
    case 'whisper-subtitles':
      return <WhisperSettings />
    case 'cast':
      return <CastSettings />
    case 'svp':
      return <SvpSettings />
    case 'curation-game':
      return <CurationGoalSettings />
    case 'wd14-sidecar':
      return <Wd14SidecarSettings />
    case 'brindle-create':
      return <StudioSetupTab />
    default:
      return <p className="placeholder-text">These settings are not available in this build yet.</p>
  }
}

export default function AddonSettingsSection() {
  const addons = useAddonStatus()
  const [picked, setPicked] = useState<string | null>(null)
  if (addons.loading) return null
  const tabs = ADDON_SETTINGS_TABS.filter((t) => addons.isInstalled(t.id))
  if (tabs.length === 0) return <p className="placeholder-text">{NO_ADDON_HINT}</p>
  const current = (tabs.find((t) => t.id === picked) ?? tabs[0]!).id
  return (
    <div className="addon-settings">
      <div className="addon-settings-tabs" role="tablist">
        {tabs.map((t) => (
          <button
            key={t.id}
            role="tab"
            aria-selected={t.id === current}
            className={t.id === current ? 'active' : undefined}
            onClick={() => setPicked(t.id)}
          >
            {t.label}
          </button>
        ))}
      </div>
      <div role="tabpanel" key={current}>
        {tabContent(current)}
      </div>
    </div>
  )
}
