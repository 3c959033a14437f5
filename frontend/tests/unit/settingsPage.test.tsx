import { fireEvent, render, screen, waitFor } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { useEffect } from 'react'
import { MemoryRouter } from 'react-router'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { AppRoutes } from '../../src/shell/AppLayout'
import { server } from './msw'

// Each section's contents stand in as a marker that counts how often it was created and removed.
const life = vi.hoisted(() => ({ mounts: {} as Record<string, number>, unmounts: {} as Record<string, number> }))
vi.mock('../../src/views/settings/WatchDirectoriesSection', () => ({ default: () => marker('directories') }))
vi.mock('../../src/views/settings/FamilyModeSection', () => ({ default: () => marker('family') }))
vi.mock('../../src/views/settings/TaggingProgressBox', () => ({ default: () => marker('progress') }))
vi.mock('../../src/views/settings/NetworkSection', () => ({ default: () => marker('network') }))
vi.mock('../../src/views/settings/MobileSection', () => ({ default: () => marker('mobile') }))
vi.mock('../../src/views/settings/TasksView', () => ({ default: () => marker('tasks') }))
vi.mock('../../src/views/settings/VideoPlaybackSection', () => ({ default: () => marker('video') }))
vi.mock('../../src/views/settings/AddonsSection', () => ({ default: () => marker('addons') }))
vi.mock('../../src/views/settings/AddonSettingsSection', () => ({ default: () => marker('addon-settings') }))
vi.mock('../../src/views/settings/OnlineSourcesView', () => ({ default: () => marker('fediverse') }))
vi.mock('../../src/views/settings/ServersSection', () => ({ default: () => marker('servers') }))

function Marker({ name }: { name: string }) {
  useEffect(() => {
    life.mounts[name] = (life.mounts[name] ?? 0) + 1
    return () => {
      life.unmounts[name] = (life.unmounts[name] ?? 0) + 1
    }
  }, [name])
  return <p data-testid={name}>{name}</p>
}
function marker(name: string) {
  return <Marker name={name} />
}

const visible = (id: string) => !screen.getByTestId(id).closest('[hidden]')

beforeEach(() => {
  life.mounts = {}
  life.unmounts = {}
})

const KEPT = ['family', 'progress', 'network', 'mobile', 'tasks', 'video', 'addons', 'addon-settings']

describe('settings page', () => {
  it('creates the live sections once and only shows the chosen one', async () => {
    // The Data section is the real one: it asks for the migration overview once, whichever section is shown.
    let overviewReads = 0
    server.use(
      http.get('/api/settings/migration', () => {
        overviewReads++
        return HttpResponse.json({ current_mode: 'main_db', status: 'idle' })
      }),
    )
    render(
      <MemoryRouter initialEntries={['/settings']}>
        <AppRoutes onServerChange={() => {}} />
      </MemoryRouter>,
    )
    expect(visible('directories')).toBe(true)
    for (const id of KEPT) expect(visible(id)).toBe(false)
    await waitFor(() => expect(document.querySelector('.mode-badge.main_db')?.textContent).toBe('System'))
    expect(document.querySelector('.migration-settings')!.closest('[hidden]')).not.toBeNull()

    const steps: Array<[string, string[]]> = [
      ['Tasks', ['tasks']],
      ['General', ['family', 'progress']],
      ['Video', ['video']],
      ['Addons', ['addons']],
      ['Add-on Settings', ['addon-settings']],
      ['Data', []],
      ['Mobile', ['mobile']],
      ['Fediverse & Nodes', ['fediverse']],
      ['Servers', ['servers']],
      ['Network', ['network']],
      ['Fediverse & Nodes', ['fediverse']],
      ['Watch Directories', ['directories']],
    ]
    for (const [label, shown] of steps) {
      fireEvent.click(screen.getByRole('button', { name: label }))
      // Created only while shown: every visit starts afresh.
      expect(screen.queryByTestId('fediverse') !== null, label).toBe(shown.includes('fediverse'))
      expect(screen.queryByTestId('servers') !== null, label).toBe(shown.includes('servers'))
      expect(screen.getByLabelText('Dumpster Location').closest('[hidden]') === null, label).toBe(label === 'General')
      for (const id of KEPT) expect(visible(id), `${label}: ${id}`).toBe(shown.includes(id))
      expect(document.querySelector('.migration-settings')!.closest('[hidden]') === null, label).toBe(label === 'Data')
      const placeholders = screen.queryAllByText('These settings are not available in this build yet.')
      expect(placeholders.filter((p) => !p.closest('[hidden]')).length, label).toBe(0)
    }
    for (const id of KEPT) {
      expect([id, life.mounts[id], life.unmounts[id] ?? 0]).toEqual([id, 1, 0])
    }
    expect([life.mounts.fediverse, life.unmounts.fediverse]).toEqual([2, 2])
    expect([life.mounts.servers, life.unmounts.servers]).toEqual([1, 1])
    expect(overviewReads).toBe(1)
  })
})
