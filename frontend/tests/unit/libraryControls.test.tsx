import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { clear_addon_cache } from '../../src/api/addonStatus'
import { __clientTesting } from '../../src/api/client'
import { invalidateDirectoriesCache } from '../../src/api/routes'
import { LIBRARY_ERROR_MS } from '../../src/views/settings/LibraryControls'
import WatchDirectoriesSection, { SLOW_RELOAD_MS } from '../../src/views/settings/WatchDirectoriesSection'
import type { LibraryEntry } from '../../src/views/settings/watchDirectoriesModel'
import { FakeEventSource, holdIntervals } from './fakeBrowser'
import { server } from './msw'

const picker = vi.hoisted(() => ({ answer: null as unknown }))
vi.mock('../../src/desktop/desktopApi', () => ({ getDesktopAPI: () => ({ addDirectory: async () => picker.answer }) }))

const PRIMARY_UUID = 'uuid-primary'
const ARCHIVE = 'uuid-archive'

const primary: LibraryEntry = { uuid: PRIMARY_UUID, name: 'Local Library', path: '/data', is_primary: true, mounted: true, accessible: true }
const archive = (extra: Partial<LibraryEntry> = {}): LibraryEntry => ({
  uuid: ARCHIVE,
  name: 'Archive',
  path: '/mnt/archive',
  is_primary: false,
  mounted: true,
  accessible: true,
  ...extra,
})

const folder = (id: number, library_id: string) => ({ id, name: `Folder ${id}`, path: `/m/f${id}`, library_id, show_images: true })

/** A fake server holding the library list; records every request but the reads. */
function serve(libraries: LibraryEntry[]) {
  const state = {
    libraries,
    sent: [] as Array<{ method: string; path: string; body: unknown }>,
    reads: [] as string[],
    failAdd: null as string | null,
  }
  const directories = () => state.libraries.filter((l) => l.mounted !== false).flatMap((l, i) => [folder(i * 10 + 1, l.uuid)])
  server.use(
    http.get('/api/libraries', () => {
      state.reads.push('libraries')
      return HttpResponse.json({ libraries: state.libraries })
    }),
    http.get('/api/directories', () => {
      state.reads.push('directories')
      return HttpResponse.json({ directories: directories() })
    }),
    http.get('/api/directories/parents', () =>
      HttpResponse.json({
        parents: state.libraries.map((l) => ({ path: `/p/${l.name}`, child_count: 1, library_id: l.uuid, library_name: l.name })),
      }),
    ),
    http.get('/api/addons', () => HttpResponse.json({ addons: [] })),
    http.all('/api/*', async ({ request }) => {
      const path = new URL(request.url).pathname
      const text = await request.text()
      state.sent.push({ method: request.method, path, body: text ? JSON.parse(text) : null })
      if (request.method === 'POST' && path === '/api/libraries' && state.failAdd) {
        return HttpResponse.json({ detail: state.failAdd }, { status: 400 })
      }
      const uuid = path.split('/')[3]
      const lib = state.libraries.find((l) => l.uuid === uuid)
      if (path.endsWith('/unmount') && lib) lib.mounted = false
      if (path.endsWith('/mount') && lib) lib.mounted = true
      if (request.method === 'DELETE') state.libraries = state.libraries.filter((l) => l.uuid !== uuid)
      return HttpResponse.json({ ok: true })
    }),
  )
  return state
}

const select = () => screen.getByLabelText('Add directories to library') as HTMLSelectElement
const tabs = () => within(document.querySelector('.library-tabs') as HTMLElement)
const tab = (name: string) => tabs().getByRole('tab', { name })
const libraryRow = () => within(document.querySelector('.library-row') as HTMLElement)
const shownFolders = () => [...document.querySelectorAll('.directory-name')].map((n) => n.textContent)

beforeEach(() => {
  __clientTesting.reset(Date.now() - 20_000)
  invalidateDirectoriesCache()
  clear_addon_cache()
  FakeEventSource.install()
  // the section's slow re-read would add reads to those the tests count
  holdIntervals(SLOW_RELOAD_MS)
})
afterEach(() => vi.useRealTimers())

describe('destination and library tabs', () => {
  it('an empty list disables the destination; an unmounted library is a disabled option and an offline tab', async () => {
    serve([])
    const { unmount } = render(<WatchDirectoriesSection />)
    await screen.findByText('No directories added yet. Add a folder to get started!')
    await waitFor(() => expect(document.querySelector('.library-tabs')).not.toBeNull())
    expect(select().disabled).toBe(true)
    unmount()

    serve([primary, archive({ mounted: false })])
    render(<WatchDirectoriesSection />)
    await waitFor(() => expect(select().options).toHaveLength(2))
    expect(select().disabled).toBe(false)
    expect([...select().options].map((o) => [o.value, o.textContent, o.disabled])).toEqual([
      ['primary', 'Local Library', false],
      [ARCHIVE, 'Archive (offline)', true],
    ])
    expect(tabs().getAllByRole('tab').map((t) => t.textContent)).toEqual(['All Libraries', 'Local Library', 'Archive (offline)'])
  })

  it('a mounted tab filters both lists and becomes the destination; unmounting it falls back to primary', async () => {
    const srv = serve([primary, archive()])
    picker.answer = '/m/new'
    render(<WatchDirectoriesSection />)
    await screen.findByText('Folder 11')
    expect(shownFolders()).toEqual(['Folder 1', 'Folder 11'])
    expect(screen.getByText(/· Archive/)).toBeTruthy()

    fireEvent.click(tab('Archive'))
    expect(tab('Archive').getAttribute('aria-selected')).toBe('true')
    expect(shownFolders()).toEqual(['Folder 11'])
    expect(screen.queryByText('/p/Local Library')).toBeNull()
    expect(screen.getByText('/p/Archive')).toBeTruthy()
    expect(screen.queryByText(/· Archive/)).toBeNull()
    expect(select().value).toBe(ARCHIVE)

    // a folder added now goes to the archive
    fireEvent.click(screen.getByText('+ Add Directory'))
    fireEvent.click(await screen.findByText('Add & scan'))
    await waitFor(() => expect(srv.sent.at(-1)).toMatchObject({ path: '/api/directories', body: { path: '/m/new', library_id: ARCHIVE } }))

    srv.reads.length = 0
    fireEvent.click(libraryRow().getByRole('button', { name: 'Unmount' }))
    await screen.findByText('This library is not mounted. Mount it to manage directories.')
    expect(srv.sent.at(-1)).toMatchObject({ method: 'POST', path: `/api/libraries/${ARCHIVE}/unmount` })
    await waitFor(() => expect(srv.reads).toEqual(['libraries', 'directories']))
    // the fall-back shows once the re-read lists have rendered
    await waitFor(() => expect(select().value).toBe('primary'))
    expect(tab('Archive (offline)').getAttribute('aria-selected')).toBe('true')
    expect(screen.getByText('No directories in this library yet.')).toBeTruthy()

    fireEvent.click(screen.getByRole('button', { name: 'Mount Library' }))
    await screen.findByText('Folder 11')
    expect(srv.sent.at(-1)).toMatchObject({ method: 'POST', path: `/api/libraries/${ARCHIVE}/mount` })
    // mounting it again leaves the destination where the fall-back put it
    expect(select().value).toBe('primary')
  })

  it.each([
    ['the primary tab', primary, 'Local Library', [] as string[]],
    ['a mounted library', archive(), 'Archive', ['/mnt/archive', 'Unmount', 'Remove']],
    [
      'an unmounted library',
      archive({ mounted: false }),
      'Archive (offline)',
      ['/mnt/archive', 'Mount', 'Remove', 'This library is not mounted. Mount it to manage directories.', 'Mount Library'],
    ],
    [
      'an inaccessible library',
      archive({ mounted: false, accessible: false }),
      'Archive (offline)',
      ['/mnt/archive', 'Mount', 'Remove', 'Path not accessible', 'This library is not mounted. Mount it to manage directories.', 'Path Not Accessible'],
    ],
  ])('%s shows its row and notice', async (_label, library, name, texts) => {
    serve(library.is_primary ? [primary] : [primary, library])
    render(<WatchDirectoriesSection />)
    fireEvent.click(await screen.findByRole('tab', { name }))
    const row = [...document.querySelectorAll('.library-row > *, .library-offline-notice > *')]
    expect(row.map((e) => e.textContent)).toEqual(texts)
    for (const button of document.querySelectorAll<HTMLButtonElement>('.library-row button, .library-offline-notice button')) {
      const mountButton = button.textContent === 'Mount' || button.textContent!.startsWith('Path Not') || button.textContent === 'Mount Library'
      expect(button.disabled, button.textContent!).toBe(mountButton && library.accessible === false)
    }
  })

  it('Remove asks first; afterwards no tab is active and the filtered list is empty', async () => {
    const srv = serve([primary, archive()])
    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true)
    render(<WatchDirectoriesSection />)
    fireEvent.click(await screen.findByRole('tab', { name: 'Archive' }))
    fireEvent.click(libraryRow().getByRole('button', { name: 'Remove' }))
    expect(confirm).toHaveBeenCalledWith('Remove this library? (Files will not be deleted)')
    expect(srv.sent).toEqual([])

    fireEvent.click(libraryRow().getByRole('button', { name: 'Remove' }))
    await waitFor(() => expect(tabs().queryByRole('tab', { name: 'Archive' })).toBeNull())
    expect(srv.sent).toEqual([{ method: 'DELETE', path: `/api/libraries/${ARCHIVE}`, body: null }])
    expect(tabs().getAllByRole('tab').filter((t) => t.getAttribute('aria-selected') === 'true')).toEqual([])
    expect(document.querySelector('.library-row')).toBeNull()
    expect(screen.getByText('No directories in this library yet.')).toBeTruthy()
  })
})

describe('the add-library form', () => {
  it.each([
    ['  /data/photos  ', '', false, { path: '/data/photos', name: 'photos' }, 'Mount Library'],
    ['/data/photos/', '  Holiday  ', true, { path: '/data/photos/', name: 'Holiday' }, 'Create Library'],
    ['/data/photos/', '', false, { path: '/data/photos/', name: 'photos' }, 'Mount Library'],
    ['C:\\Users\\me\\lib', '', true, { path: 'C:\\Users\\me\\lib', name: 'C:\\Users\\me\\lib' }, 'Create Library'],
  ])('path %j and name %j send the trimmed values', async (path, name, create, sent, button) => {
    const srv = serve([primary])
    render(<WatchDirectoriesSection />)
    fireEvent.click(await screen.findByRole('button', { name: '+' }))
    fireEvent.change(screen.getByPlaceholderText('Path to folder containing library.db'), { target: { value: path } })
    fireEvent.change(screen.getByPlaceholderText('Library name (optional)'), { target: { value: name } })
    if (create) fireEvent.click(screen.getByLabelText('Create new empty library at this path'))
    srv.reads.length = 0
    fireEvent.click(screen.getByRole('button', { name: button }))
    await waitFor(() => expect(srv.reads).toEqual(['libraries', 'directories']))
    expect(srv.sent).toEqual([{ method: 'POST', path: '/api/libraries', body: { ...sent, auto_mount: true, create_new: create } }])
    await waitFor(() => expect(screen.queryByPlaceholderText('Path to folder containing library.db')).toBeNull())
    fireEvent.click(screen.getByRole('button', { name: '+' }))
    expect((screen.getByPlaceholderText('Path to folder containing library.db') as HTMLInputElement).value).toBe('')
    expect(screen.getByRole('button', { name: 'Mount Library' })).toBeTruthy()
  })

  it('sends nothing for a blank path; a failure shows the detail for 6 s and keeps the form', async () => {
    // the repeating timers stay held as above
    vi.useFakeTimers({ shouldAdvanceTime: true, toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    const srv = serve([primary])
    srv.failAdd = 'No library.db found at: /nowhere'
    render(<WatchDirectoriesSection />)
    fireEvent.click(await screen.findByRole('button', { name: '+' }))
    expect(screen.getByRole('button', { name: 'Cancel' })).toBeTruthy()
    const path = screen.getByPlaceholderText('Path to folder containing library.db') as HTMLInputElement
    fireEvent.change(path, { target: { value: '   ' } })
    fireEvent.click(screen.getByRole('button', { name: 'Mount Library' }))
    fireEvent.change(path, { target: { value: '/nowhere' } })
    srv.reads.length = 0
    fireEvent.click(screen.getByRole('button', { name: 'Mount Library' }))
    const alert = await screen.findByText('No library.db found at: /nowhere')
    expect(srv.sent).toHaveLength(1)
    expect(srv.reads).toEqual([])
    expect(path.value).toBe('/nowhere')
    expect(alert.isConnected).toBe(true)
    // until now the clock followed real time, which a loaded machine stretches: from here only the test
    // moves it, and the bounds leave a second for the time the wait above took
    vi.setTimerTickMode('manual')
    act(() => vi.advanceTimersByTime(LIBRARY_ERROR_MS - 1_000))
    expect(alert.isConnected).toBe(true)
    act(() => vi.advanceTimersByTime(1_100))
    expect(alert.isConnected).toBe(false)
    expect(path.isConnected).toBe(true)
  })
})
