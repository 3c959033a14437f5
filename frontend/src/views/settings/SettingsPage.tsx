// The settings page: a section list beside the chosen section. Every section but Watch Directories,
// Servers and Fediverse & Nodes is created when the page opens and stays mounted while hidden, so
// their loading, streams and polling go on whichever section is shown. Servers is created while shown:
// it asks every saved server for its state, which only that section needs.
import { useLocation, useNavigate } from 'react-router'
import { settingsBackTarget } from '../../shell/SidebarNav'
import { useSidebarDrawer } from '../../shell/useSidebarDrawer'
import GallerySidebar from '../gallery/GallerySidebar'
import AddonSettingsSection from './AddonSettingsSection'
import AddonsSection from './AddonsSection'
import AutostartSettings from './AutostartSettings'
import DataSection from './DataSection'
import DumpsterLocationSettings from './DumpsterLocationSettings'
import FamilyModeSection from './FamilyModeSection'
import InterfaceSettings from './InterfaceSettings'
import MobileSection from './MobileSection'
import NetworkSection from './NetworkSection'
import OnlineSourcesView from './OnlineSourcesView'
import ServersSection from './ServersSection'
import TaggingProgressBox from './TaggingProgressBox'
import TasksView from './TasksView'
import VideoPlaybackSection from './VideoPlaybackSection'
import WatchDirectoriesSection from './WatchDirectoriesSection'

export const SETTINGS_SECTIONS = [
  { id: 'directories', label: 'Watch Directories' },
  { id: 'general', label: 'General' },
  { id: 'video', label: 'Video' },
  { id: 'network', label: 'Network' },
  { id: 'servers', label: 'Servers' },
  { id: 'fediverse', label: 'Fediverse & Nodes' },
  { id: 'mobile', label: 'Mobile' },
  { id: 'data', label: 'Data' },
  { id: 'addons', label: 'Addons' },
  { id: 'addon-settings', label: 'Add-on Settings' },
  { id: 'tasks', label: 'Tasks' },
] as const

export type SettingsSectionId = (typeof SETTINGS_SECTIONS)[number]['id']

/** A missing section, or one not in the list, means directories. */
export function settingsSection(section: string | undefined): SettingsSectionId {
  return SETTINGS_SECTIONS.find((s) => s.id === section)?.id ?? 'directories'
}

export interface SettingsPageProps {
  section?: string
  /** Called after the user made another server active in the servers section. */
  onServerChange(): void
}

export default function SettingsPage({ section, onServerChange }: SettingsPageProps) {
  const location = useLocation()
  const navigate = useNavigate()
  const drawer = useSidebarDrawer()
  const current = settingsSection(section)
  const returnTo = (location.state as { returnTo?: unknown } | null)?.returnTo
  const label = SETTINGS_SECTIONS.find((s) => s.id === current)!.label

  const choose = (id: SettingsSectionId) => {
    drawer.close()
    navigate(id === 'directories' ? '/settings' : `/settings/${id}`, { state: { returnTo } })
  }

  return (
    <div className="page-with-sidebar settings-page">
      <GallerySidebar drawerOpen={drawer.isOpen} onCloseDrawer={drawer.close}>
        <nav className="settings-sections" aria-label="Settings sections">
          {SETTINGS_SECTIONS.map((s) => (
            <button
              key={s.id}
              className={`settings-section-btn${s.id === current ? ' active' : ''}`}
              aria-current={s.id === current ? 'page' : undefined}
              onClick={() => choose(s.id)}
            >
              {s.label}
            </button>
          ))}
        </nav>
      </GallerySidebar>
      <main className="page-main">
        <header className="page-header">
          <button className="drawer-toggle" aria-label="Menu" onClick={drawer.toggle}>
            ☰
          </button>
          <button className="back-btn" onClick={() => navigate(settingsBackTarget(returnTo))}>
            ← Back
          </button>
          <h1>{label}</h1>
        </header>
        <section className="settings-content" data-section={current} data-page-scroll>
          {current === 'directories' && <WatchDirectoriesSection />}
          {current === 'fediverse' && <OnlineSourcesView />}
          {current === 'servers' && <ServersSection onServerChange={onServerChange} />}
          <div className="settings-kept" data-kept="general" hidden={current !== 'general'}>
            <InterfaceSettings />
            <AutostartSettings />
            <FamilyModeSection />
            <DumpsterLocationSettings />
            <TaggingProgressBox />
          </div>
          <div className="settings-kept" data-kept="network" hidden={current !== 'network'}>
            <NetworkSection />
          </div>
          <div className="settings-kept" data-kept="mobile" hidden={current !== 'mobile'}>
            <MobileSection />
          </div>
          <div className="settings-kept" data-kept="video" hidden={current !== 'video'}>
            <VideoPlaybackSection />
          </div>
          <div className="settings-kept" data-kept="data" hidden={current !== 'data'}>
            <DataSection />
          </div>
          <div className="settings-kept" data-kept="addons" hidden={current !== 'addons'}>
            <AddonsSection />
          </div>
          <div className="settings-kept" data-kept="addon-settings" hidden={current !== 'addon-settings'}>
            <AddonSettingsSection />
          </div>
          <div className="settings-kept" data-kept="tasks" hidden={current !== 'tasks'}>
            <TasksView />
          </div>
        </section>
      </main>
    </div>
  )
}
