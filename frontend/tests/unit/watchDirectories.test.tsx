import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { clear_addon_cache } from '../../src/api/addonStatus'
import { __clientTesting } from '../../src/api/client'
import { invalidateDirectoriesCache } from '../../src/api/routes'
import WatchDirectoriesSection, { SLOW_RELOAD_MS } from '../../src/views/settings/WatchDirectoriesSection'
import {
  autoTagFor,
  changesDirectoryCounts,
  countsText,
  groupByLibrary,
  readPickedFolder,
  removeAllConfirmText,
  type WatchedDirectory,
} from '../../src/views/settings/watchDirectoriesModel'
import { FakeEventSource, holdIntervals } from './fakeBrowser'
import { server } from './msw'

const picker = vi.hoisted(() => ({ present: true, answer: null as unknown }))
vi.mock('../../src/desktop/desktopApi', () => ({
  getDesktopAPI: () => (picker.present ? { addDirectory: async () => picker.answer } : null),
}))

const PRIMARY_UUID = 'uuid-primary'
const OTHER_UUID = 'uuid-other'

function dir(id: number, extra: Partial<WatchedDirectory> = {}): WatchedDirectory {
  return {
    id,
    name: `Folder ${id}`,
    path: `/media/f${id}`,
    library_id: PRIMARY_UUID,
    enabled: true,
    path_exists: true,
    image_count: 10,
    music_count: 0,
    favorited_count: 3,
    tagged_pct: 40,
    auto_age_detect: false,
    public_access: false,
    show_images: true,
    show_videos: true,
    show_music: false,
    family_safe: false,
    lan_visible: false,
    ...extra,
  }
}

interface Sent {
  method: string
  path: string
  query: string
  body: unknown
}

/** A fake server over `list`; records every request but the list reads. */
function serve(list: WatchedDirectory[], opts: { libraries?: boolean; addons?: string[] } = {}) {
  const state = { list, parents: [] as unknown[], sent: [] as Sent[], listReads: 0, fail: new Set<string>() }
  const record = async (request: Request) => {
    const url = new URL(request.url)
    const text = request.method === 'GET' ? '' : await request.text()
    const sent = { method: request.method, path: url.pathname, query: url.search, body: text ? JSON.parse(text) : null }
    state.sent.push(sent)
    return sent
  }
  const failing = (path: string) => state.fail.has(path)
  server.use(
    http.get('/api/directories', () => {
      state.listReads++
      return HttpResponse.json({ directories: state.list })
    }),
    http.get('/api/directories/parents', () => HttpResponse.json({ parents: state.parents })),
    http.get('/api/libraries', () =>
      opts.libraries === false
        ? HttpResponse.json({ detail: 'Not Found' }, { status: 404 })
        : HttpResponse.json({
            libraries: [
              { uuid: PRIMARY_UUID, name: 'Local Library', is_primary: true, mounted: true, accessible: true },
              { uuid: OTHER_UUID, name: 'Archive', is_primary: false, mounted: true, accessible: true },
            ],
          }),
    ),
    http.get('/api/addons', () =>
      HttpResponse.json({ addons: (opts.addons ?? []).map((id) => ({ id, installed: true, status: 'stopped' })) }),
    ),
    http.all('/api/*', async ({ request }) => {
      const sent = await record(request)
      if (failing(sent.path)) return HttpResponse.json({ detail: 'Directory not found' }, { status: 404 })
      if (sent.path.endsWith('/repair')) return HttpResponse.json({ valid: 7, repaired: 2, removed: 1 })
      if (sent.path.endsWith('/prune')) return HttpResponse.json({ moved: 7, failed: 0, dumpster_path: '/dump' })
      if (sent.path.endsWith('/path')) return HttpResponse.json({ files_updated: 12 })
      if (sent.path.endsWith('/bulk-repair')) {
        return HttpResponse.json({ totals: { valid: 5, repaired: 1, removed: 2, orphan_thumbnails: 3 } })
      }
      if (sent.path.endsWith('/bulk-delete')) {
        const ids = (sent.body as { directory_ids: number[] }).directory_ids
        return HttpResponse.json({ deleted: ids.length, image_count: 10 * ids.length, images_removed: true })
      }
      if (sent.path === '/api/directories/parents') {
        return HttpResponse.json({ message: 'Stopped watching parent directory (2 directories kept)' })
      }
      if (sent.path.endsWith('/add-parent')) {
        return HttpResponse.json({ message: 'Added 2 directories, skipped 0 existing' })
      }
      return HttpResponse.json({ ok: true })
    }),
  )
  return state
}

// the section's slow re-read runs only when a test ticks it
let slowReload: ReturnType<typeof holdIntervals>
const entry = (name: string) => screen.getByText(name).closest('li') as HTMLElement
const notice = () => document.querySelector('.section-notice-text')?.textContent

beforeEach(() => {
  __clientTesting.reset(Date.now() - 20_000)
  invalidateDirectoriesCache()
  clear_addon_cache()
  FakeEventSource.install()
  picker.present = true
  picker.answer = null
  slowReload = holdIntervals(SLOW_RELOAD_MS)
})
afterEach(() => vi.restoreAllMocks())

describe('picked folders and the media choice', () => {
  it.each([
    ['a plain path', '/m/a', { images: false, videos: false, music: true }, null],
    [
      'a phone answer',
      { path: '/m/b', name: 'B', show_images: true, show_videos: false, show_music: false },
      { images: true, videos: false, music: false },
      { images: true, videos: false, music: false },
    ],
  ])('%s presets its media types', (_label, answer, choice, allowed) => {
    const folder = readPickedFolder(answer)!
    expect(folder.choice).toEqual(choice)
    expect(folder.allowed).toEqual(allowed)
  })

  it('tags automatically only for a plain path with pictures', () => {
    const plain = readPickedFolder('/m/a')!
    const phone = readPickedFolder({ path: '/m/b', show_images: true })!
    expect(autoTagFor(plain, { images: false, videos: false, music: true })).toBe(false)
    expect(autoTagFor(plain, { images: false, videos: true, music: false })).toBe(true)
    expect(autoTagFor(phone, { images: true, videos: false, music: false })).toBe(false)
    expect(readPickedFolder(null)).toBeNull()
    expect(readPickedFolder('')).toBeNull()
  })

  it('adds a plain path with Images chosen: auto_tag true, music preset kept, the cache dropped', async () => {
    const srv = serve([])
    picker.answer = '/media/new'
    render(<WatchDirectoriesSection />)
    await screen.findByText('No directories added yet. Add a folder to get started!')
    fireEvent.click(screen.getByText('+ Add Directory'))
    const dialog = await screen.findByRole('dialog', { name: 'Media types' })
    expect(within(dialog).getByText('Include folder in libraries')).toBeTruthy()
    const add = within(dialog).getByText('Add & scan') as HTMLButtonElement
    fireEvent.click(within(dialog).getByLabelText('Music'))
    expect(add.disabled).toBe(true)
    fireEvent.click(within(dialog).getByLabelText('Images'))
    expect(add.disabled).toBe(false)
    const reads = srv.listReads
    fireEvent.click(add)
    await waitFor(() => expect(srv.listReads).toBe(reads + 1))
    expect(srv.sent[0]).toMatchObject({
      method: 'POST',
      path: '/api/directories',
      body: {
        path: '/media/new',
        recursive: true,
        auto_tag: true,
        show_images: true,
        show_videos: false,
        show_music: false,
        library_id: 'primary',
      },
    })
  })

  it('disables the types a phone picker did not allow, and a parent shows the reply', async () => {
    serve([])
    picker.answer = { path: '/sd/Pictures', name: 'Pictures', show_images: true, show_videos: false, show_music: false }
    render(<WatchDirectoriesSection />)
    fireEvent.click(await screen.findByText('+ Add Parent Directory'))
    const dialog = await screen.findByRole('dialog', { name: 'Media types' })
    expect(within(dialog).getByText('Include subfolders in libraries')).toBeTruthy()
    expect((within(dialog).getByLabelText('Videos') as HTMLInputElement).disabled).toBe(true)
    expect(within(dialog).getByText('To include another media type, choose the folder again and allow access.')).toBeTruthy()
    fireEvent.click(within(dialog).getByText('Add & scan'))
    await waitFor(() => expect(notice()).toBe('Added 2 directories, skipped 0 existing'))
  })

  it('outside the desktop window only warns', async () => {
    const srv = serve([])
    picker.present = false
    render(<WatchDirectoriesSection />)
    fireEvent.click(await screen.findByText('+ Add Directory'))
    expect(notice()).toBe('Directory picker only available in desktop app')
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(srv.sent).toEqual([])
  })

  it('shows the reply detail when adding fails', async () => {
    const srv = serve([])
    srv.fail.add('/api/directories')
    picker.answer = '/media/new'
    render(<WatchDirectoriesSection />)
    fireEvent.click(await screen.findByText('+ Add Directory'))
    fireEvent.click(await screen.findByText('Add & scan'))
    await waitFor(() => expect(notice()).toBe('Failed to add directory: Directory not found'))
  })
})

describe('entries and switches', () => {
  it('shows counts, states and the switches of installed add-ons', async () => {
    serve([dir(1), dir(2, { show_images: false, show_videos: false, show_music: true, music_count: 4, path_exists: false, enabled: false })], {
      addons: ['auto-tagger'],
    })
    render(<WatchDirectoriesSection />)
    await screen.findByText('Folder 1')
    const first = entry('Folder 1')
    expect(first.textContent).toContain('10 gallery items')
    expect(first.textContent).toContain('Tagged: 40% · Favorites: 3')
    expect(first.textContent).toContain('✓ Active')
    await waitFor(() => expect(within(first).queryByText('Tag')).toBeTruthy())
    expect(within(first).queryByText('Age Detect')).toBeNull()
    const second = entry('Folder 2')
    expect(second.textContent).toContain('4 songs')
    expect(second.textContent).not.toContain('Tagged:')
    expect(second.textContent).toContain('Path not found')
    expect(second.textContent).toContain('Disabled')
    expect((within(second).getByText('Prune') as HTMLButtonElement).disabled).toBe(false)
    expect(screen.getByText('2 directories')).toBeTruthy()
  })

  it.each([
    [{ image_count: 1, show_music: true, music_count: 1 }, '1 gallery item · 1 song'],
    [{ image_count: 0, show_music: true, music_count: null }, '0 gallery items · 0 songs'],
    [{ image_count: 2, show_images: false, show_videos: false, show_music: true, music_count: 2 }, '2 songs'],
  ])('counts one item in the singular: %o', (extra, text) => {
    expect(countsText(dir(1, extra))).toBe(text)
  })

  it('sends one field per switch with the library query, and reloads after a failure', async () => {
    const srv = serve([dir(1)])
    render(<WatchDirectoriesSection />)
    await screen.findByText('Folder 1')
    fireEvent.click(within(entry('Folder 1')).getByText('LAN'))
    await waitFor(() => expect(srv.sent).toHaveLength(1))
    expect(srv.sent[0]).toEqual({
      method: 'PATCH',
      path: '/api/directories/1',
      query: `?library_id=${PRIMARY_UUID}`,
      body: { lan_visible: true },
    })
    expect(within(entry('Folder 1')).getByText('LAN').getAttribute('aria-pressed')).toBe('true')

    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    srv.fail.add('/api/directories/1')
    const reads = srv.listReads
    fireEvent.click(within(entry('Folder 1')).getByText('Public'))
    expect(within(entry('Folder 1')).getByText('Public').getAttribute('aria-pressed')).toBe('true')
    await waitFor(() => expect(srv.listReads).toBe(reads + 1))
    await waitFor(() => expect(within(entry('Folder 1')).getByText('Public').getAttribute('aria-pressed')).toBe('false'))
    expect(errors.mock.calls.some((c) => c[0] === 'Failed to update:')).toBe(true)
  })

  it('Tag queues tagging, clears the queue when pressed again, and falls back when the start fails', async () => {
    const srv = serve([dir(1)], { addons: ['auto-tagger'] })
    render(<WatchDirectoriesSection />)
    await screen.findByText('Folder 1')
    const tag = await within(entry('Folder 1')).findByText('Tag')
    fireEvent.click(tag)
    await waitFor(() => expect(srv.sent.at(-1)).toMatchObject({ method: 'POST', path: '/api/library/tag-untagged', query: '?directory_id=1' }))
    expect(tag.getAttribute('aria-pressed')).toBe('true')
    fireEvent.click(tag)
    await waitFor(() => expect(srv.sent.at(-1)).toMatchObject({ method: 'DELETE', path: '/api/library/queue/pending/directory/1' }))
    expect(tag.getAttribute('aria-pressed')).toBe('false')
    vi.spyOn(console, 'error').mockImplementation(() => {})
    srv.fail.add('/api/library/tag-untagged')
    fireEvent.click(tag)
    await waitFor(() => expect(srv.sent.at(-1)?.path).toBe('/api/library/tag-untagged'))
    await waitFor(() => expect(tag.getAttribute('aria-pressed')).toBe('false'))
  })
})

describe('actions of one directory', () => {
  it('shows the replies of Repair, Prune and Edit Path, and removes after confirming', async () => {
    const srv = serve([dir(1)])
    localStorage.setItem('tessara_dumpster_path', '/dump')
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(true)
    render(<WatchDirectoriesSection />)
    await screen.findByText('Folder 1')

    fireEvent.click(within(entry('Folder 1')).getByText('Repair'))
    await waitFor(() => expect(notice()).toBe('Repair complete:\n7 files OK\n2 paths fixed\n1 missing removed'))

    fireEvent.click(within(entry('Folder 1')).getByText('Prune'))
    expect(confirm.mock.calls.at(-1)![0]).toBe(
      'Move 7 non-favorited items to the dumpster?\n3 favorites will be kept.\n\nDumpster: /dump',
    )
    await waitFor(() => expect(notice()).toBe('Pruned 7 images to:\n/dump'))
    expect(srv.sent.at(-1)).toMatchObject({ path: '/api/directories/1/prune', body: { dumpster_path: '/dump' } })

    picker.answer = '/media/f1'
    fireEvent.click(within(entry('Folder 1')).getByText('Edit Path'))
    await waitFor(() => expect(within(entry('Folder 1')).getByText('Edit Path')).toBeTruthy())
    expect(srv.sent.some((s) => s.path.endsWith('/path'))).toBe(false) // same folder: nothing sent
    picker.answer = '/media/moved'
    fireEvent.click(within(entry('Folder 1')).getByText('Edit Path'))
    await waitFor(() => expect(notice()).toBe('Directory relocated.\n12 file references updated.'))
    expect(confirm.mock.calls.at(-1)![0]).toContain('This will update all file references.')
    expect(srv.sent.at(-1)).toMatchObject({ method: 'PATCH', body: { new_path: '/media/moved' } })

    srv.list = []
    fireEvent.click(within(entry('Folder 1')).getByText('Remove'))
    expect(confirm.mock.calls.at(-1)![0]).toBe(
      'Remove "Folder 1"?\n\nImages will be removed from library.\nActual files on disk will NOT be deleted.',
    )
    await screen.findByText('No directories added yet. Add a folder to get started!')
    expect(srv.sent.at(-1)).toMatchObject({
      method: 'DELETE',
      path: '/api/directories/1',
      query: `?keep_images=false&library_id=${PRIMARY_UUID}`,
    })
  })

  it('sends nothing when a confirmation is declined, and disables Prune on an empty directory', async () => {
    const srv = serve([dir(1), dir(2, { image_count: 0 })])
    vi.spyOn(window, 'confirm').mockReturnValue(false)
    render(<WatchDirectoriesSection />)
    await screen.findByText('Folder 1')
    fireEvent.click(within(entry('Folder 1')).getByText('Prune'))
    fireEvent.click(within(entry('Folder 1')).getByText('Remove'))
    expect((within(entry('Folder 2')).getByText('Prune') as HTMLButtonElement).disabled).toBe(true)
    expect(srv.sent).toEqual([])
  })

  it('lists parent folders and stops watching one while keeping its children', async () => {
    const srv = serve([dir(1)])
    srv.parents = [{ path: '/media/shows', child_count: 2, library_id: PRIMARY_UUID, library_name: 'Local Library' }]
    render(<WatchDirectoriesSection />)
    const section = await screen.findByRole('region', { name: 'Parent Directories' })
    expect(section.textContent).toContain('shows')
    expect(section.textContent).toContain('2 subdirectories · Local Library')
    fireEvent.click(within(section).getByText('Stop Watching'))
    await waitFor(() => expect(notice()).toBe('Stopped watching parent directory (2 directories kept)'))
    expect(srv.sent[0]).toMatchObject({
      method: 'DELETE',
      path: '/api/directories/parents',
      body: { path: '/media/shows', remove_children: false, library_id: PRIMARY_UUID },
    })
  })

  it('a directory_added event reloads the list', async () => {
    const srv = serve([])
    render(<WatchDirectoriesSection />)
    await screen.findByText('No directories added yet. Add a folder to get started!')
    srv.list = [dir(5)]
    act(() => FakeEventSource.open()[0]!.emit({ type: 'directory_added', data: { id: 5 }, timestamp: 't' }))
    await screen.findByText('Folder 5')
  })
})

describe('counts that follow the library while the section is open', () => {
  const event = (type: string, data: unknown) => ({ type, data, timestamp: 't' })
  const scanDone = (id: number) => event('task_completed', { directory_id: id, library_id: PRIMARY_UUID, status: 'completed', task_id: 3, task_type: 'scan_directory' })

  it.each([
    ['an import into a folder', event('image_added', { image_id: 4, directory_id: 1, filename: 'a.png' }), true],
    ['the end of a folder\'s scan', scanDone(1), true],
    ['the end of its import completion', event('task_completed', { directory_id: 1, task_type: 'complete_directory_imports' }), true],
    ['a failed task of a folder', event('task_updated', { directory_id: 1, status: 'failed', task_type: 'scan_directory' }), true],
    ['a task of no folder', event('task_completed', { directory_id: null, task_type: 'upload' }), false],
    ['a task starting', event('task_started', { directory_id: 1, task_type: 'scan_directory' }), false],
    ['progress of a task', event('task_progress', { directory_id: 1, processed: 1, total: 9 }), false],
    ['a thumbnail made', event('image_updated', { image_id: 4, directory_id: 1 }), false],
    ['a lock change', event('family_mode', { is_locked: true }), false],
    ['no envelope', null, false],
  ])('%s: %s', (_label, envelope, changes) => {
    expect(changesDirectoryCounts(envelope)).toBe(changes)
  })

  it('reads the list once for a burst of imports and the scan\'s end, and again for a file arriving later', async () => {
    const srv = serve([dir(1, { image_count: 0, music_count: 0, show_music: true })])
    render(<WatchDirectoriesSection />)
    await screen.findByText('0 gallery items · 0 songs')
    const [stream] = FakeEventSource.open()
    const reads = srv.listReads

    // the scan imports nine items and indexes two songs, which no event names
    srv.list = [dir(1, { image_count: 9, music_count: 2, show_music: true })]
    act(() => {
      for (let id = 1; id <= 9; id++) {
        stream!.emit(event('task_progress', { directory_id: 1, processed: id, total: 10 }))
        stream!.emit(event('image_added', { image_id: id, directory_id: 1, filename: `${id}.png` }))
        stream!.emit(event('image_updated', { image_id: id, directory_id: 1 }))
      }
      stream!.emit(scanDone(1))
    })
    await screen.findByText('9 gallery items · 2 songs')
    expect(srv.listReads).toBe(reads + 1)

    // the watcher imports one more file into the folder
    srv.list = [dir(1, { image_count: 10, music_count: 2, show_music: true })]
    act(() => stream!.emit(event('image_added', { image_id: 10, directory_id: 1, filename: '10.png' })))
    await screen.findByText('10 gallery items · 2 songs')
    expect(srv.listReads).toBe(reads + 2)
    expect(screen.getByText('1 directory')).toBeTruthy()
  })

  it('reads the list again when the event stream comes back, as it may have missed imports', async () => {
    const srv = serve([dir(1, { image_count: 0 })])
    render(<WatchDirectoriesSection />)
    await screen.findByText('0 gallery items')
    srv.list = [dir(1, { image_count: 4 })]
    act(() => FakeEventSource.open()[0]!.dropAndReconnect())
    await screen.findByText('4 gallery items')
  })
})

describe('counts that change without any event', () => {
  // songs the watcher indexes into a music-only folder and deleted items are announced by no event
  const songs = (music_count: number) => dir(1, { show_images: false, show_videos: false, show_music: true, music_count })
  const before = () => [songs(3), dir(2, { image_count: 12 })]
  const after = () => [songs(6), dir(2, { image_count: 9 })]

  let visibility: DocumentVisibilityState = 'visible'
  beforeEach(() => {
    visibility = 'visible'
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility })
  })
  afterEach(() => {
    delete (document as { visibilityState?: unknown }).visibilityState
  })
  const focus = () => {
    window.dispatchEvent(new Event('focus'))
  }
  const show = () => {
    visibility = 'visible'
    document.dispatchEvent(new Event('visibilitychange'))
  }

  it.each([
    ['the slow re-read while the section is shown', async () => slowReload.tick()],
    ['the window getting the focus back', async () => focus()],
    [
      'the page coming back into view',
      async () => {
        visibility = 'hidden'
        document.dispatchEvent(new Event('visibilitychange'))
        show()
      },
    ],
  ])('%s reads the songs and deletions again', async (_label, trigger) => {
    const srv = serve(before())
    render(<WatchDirectoriesSection />)
    await screen.findByText('3 songs')
    expect(within(entry('Folder 2')).getByText('12 gallery items')).toBeTruthy()
    srv.list = after()
    await act(trigger)
    await screen.findByText('6 songs')
    expect(within(entry('Folder 2')).getByText('9 gallery items')).toBeTruthy()
  })

  it('gathers every trigger at once into one read', async () => {
    const srv = serve(before())
    render(<WatchDirectoriesSection />)
    await screen.findByText('3 songs')
    const reads = srv.listReads
    srv.list = after()
    act(() => {
      slowReload.tick()
      focus()
      show()
      focus()
    })
    await screen.findByText('6 songs')
    expect(srv.listReads).toBe(reads + 1)
  })

  it('keeps a pressed switch when a read under way answers the state before it', async () => {
    const srv = serve([dir(1)])
    render(<WatchDirectoriesSection />)
    await screen.findByText('Folder 1')
    const publicSwitch = () => within(entry('Folder 1')).getByText('Public')

    // the next read is held once the server has answered it with the switch still off
    let arrived!: () => void
    const reached = new Promise<void>((resolve) => (arrived = resolve))
    let release!: () => void
    const gate = new Promise<void>((resolve) => (release = resolve))
    server.use(
      http.get(
        '/api/directories',
        async () => {
          const answer = structuredClone(srv.list)
          arrived()
          await gate
          return HttpResponse.json({ directories: answer })
        },
        { once: true },
      ),
    )
    act(focus)
    await reached

    const shown: Array<string | null> = []
    const watch = new MutationObserver(() => shown.push(publicSwitch().getAttribute('aria-pressed')))
    watch.observe(entry('Folder 1'), { subtree: true, attributes: true, attributeFilter: ['aria-pressed'] })
    fireEvent.click(publicSwitch())
    await waitFor(() => expect(srv.sent).toHaveLength(1))
    srv.list = [dir(1, { public_access: true, image_count: 11 })]
    release()

    // the next read shows the server's state; the switch never showed off in between
    act(focus)
    await screen.findByText('11 gallery items')
    watch.disconnect()
    expect(shown.length).toBeGreaterThan(0)
    expect(shown.every((value) => value === 'true')).toBe(true)
  })
})

describe('bulk actions', () => {
  const many = () => [
    dir(1),
    dir(2),
    dir(3, { library_id: OTHER_UUID }),
    dir(4),
    dir(5),
    dir(6),
    dir(7, { name: 'Seventh' }),
  ]

  it('cuts the names of the Remove All confirmation at five', () => {
    const text = removeAllConfirmText(many())
    expect(text).toContain('Remove 7 directories (70 items)')
    expect(text).toContain('• Folder 5')
    expect(text).not.toContain('Seventh')
    expect(text).toContain('... and 2 more')
    expect(text).toContain('This may take a while for large libraries.')
    expect(removeAllConfirmText([dir(1, { image_count: 1 })])).toContain('Remove 1 directory (1 item)')
  })

  it.each([
    ['the library list names the primary', PRIMARY_UUID as string | null, [{ ids: [1, 2] }, { libraryId: OTHER_UUID, ids: [3] }]],
    ['the library list is missing', null, [{ libraryId: PRIMARY_UUID, ids: [1, 2] }, { libraryId: OTHER_UUID, ids: [3] }]],
  ])('groups by library when %s', (_label, primary, groups) => {
    expect(groupByLibrary(many().slice(0, 3), primary)).toEqual(groups)
  })

  it('Remove All sends one bulk delete per library, the primary without library_id, and clears the selection', async () => {
    const srv = serve(many())
    vi.spyOn(window, 'confirm').mockReturnValue(true)
    const info = vi.spyOn(console, 'info').mockImplementation(() => {})
    render(<WatchDirectoriesSection />)
    await screen.findByText('Folder 1')
    await waitFor(() => expect(srv.sent).toEqual([])) // libraries loaded (GET only)
    fireEvent.click(screen.getByLabelText('Select Folder 1'))
    fireEvent.click(screen.getByLabelText('Select Folder 3'))
    const bar = screen.getByRole('toolbar', { name: 'Bulk actions' })
    expect(within(bar).getByText('2 selected')).toBeTruthy()
    srv.list = many().slice(3)
    fireEvent.click(within(bar).getByText('Remove All'))
    await waitFor(() => expect(screen.queryByRole('toolbar')).toBeNull())
    expect(srv.sent.map((s) => s.body)).toEqual([
      { directory_ids: [1], keep_images: false },
      { directory_ids: [3], keep_images: false, library_id: OTHER_UUID },
    ])
    expect(info).toHaveBeenCalledWith('[Bulk Remove] Removed 2 directories with 20 images')
    await waitFor(() => expect(screen.queryByText('Folder 1')).toBeNull())
  })

  it('names every library by uuid when the library list is not served', async () => {
    const srv = serve(many(), { libraries: false })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    render(<WatchDirectoriesSection />)
    await screen.findByText('Folder 1')
    fireEvent.click(screen.getByText('Select All'))
    fireEvent.click(screen.getByText('Repair All'))
    await waitFor(() => expect(notice()).toContain('Batch repair complete:'))
    expect(srv.sent.filter((s) => s.path === '/api/directories/bulk-repair').map((s) => s.body)).toEqual([
      { directory_ids: [1, 2, 4, 5, 6, 7], library_id: PRIMARY_UUID },
      { directory_ids: [3], library_id: OTHER_UUID },
    ])
    expect(notice()).toBe('Batch repair complete:\n10 files OK\n2 paths fixed\n4 missing removed\n6 orphan thumbnails cleaned')
    // Repair All keeps the selection.
    expect(screen.getByText('7 selected')).toBeTruthy()
  })

  it('Prune All sums the moved counts and skips a failure; buttons are disabled while it runs', async () => {
    const srv = serve([dir(1), dir(2), dir(3)])
    srv.fail.add('/api/directories/2/prune')
    vi.spyOn(window, 'confirm').mockReturnValue(true)
    vi.spyOn(console, 'error').mockImplementation(() => {})
    render(<WatchDirectoriesSection />)
    await screen.findByText('Folder 1')
    fireEvent.click(screen.getByText('Select All'))
    const bar = screen.getByRole('toolbar', { name: 'Bulk actions' })
    fireEvent.click(within(bar).getByText('Prune All'))
    expect((within(bar).getByText('Rescan All') as HTMLButtonElement).disabled).toBe(true)
    await waitFor(() => expect(notice()).toBe('Pruned 14 images total'))
    expect(screen.queryByRole('toolbar')).toBeNull()
  })

  it('shows the reply message when Remove All fails', async () => {
    const srv = serve([dir(1)])
    srv.fail.add('/api/directories/bulk-delete')
    vi.spyOn(window, 'confirm').mockReturnValue(true)
    vi.spyOn(console, 'error').mockImplementation(() => {})
    render(<WatchDirectoriesSection />)
    await screen.findByText('Folder 1')
    fireEvent.click(screen.getByLabelText('Select Folder 1'))
    fireEvent.click(within(screen.getByRole('toolbar')).getByText('Remove All'))
    await waitFor(() => expect(notice()).toBe('Remove failed: Directory not found'))
  })
})
