import { fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { describe, expect, it, vi } from 'vitest'
import Wd14SidecarSettings from '../../src/views/settings/Wd14SidecarSettings'
import { server } from './msw'


interface Dir {
  id: number
  library_id: string
  name: string
  path?: string
  image_count?: number
  path_exists?: boolean
}

const LIBRARIES = [
  { uuid: 'lib-b', name: 'Beta', mounted: true },
  { uuid: 'lib-a', name: 'Alpha', mounted: true },
  { uuid: 'lib-off', name: 'Aardvark', mounted: false },
]

/** A fake API that records what each operation was sent. */
function serve(dirs: Dir[], answer: (op: string) => Response | Promise<Response> = () => HttpResponse.json({ operation: 'import', summary: {}, results: [] })) {
  const sent: Array<[string, unknown]> = []
  let directoryLoads = 0
  server.use(
    http.get('/api/libraries', () => HttpResponse.json({ libraries: LIBRARIES })),
    http.get('/api/directories', () => {
      directoryLoads++
      return HttpResponse.json({ directories: dirs })
    }),
    http.post('/api/settings/wd14-sidecar/:op', async ({ request, params }) => {
      sent.push([params.op as string, await request.json()])
      return answer(params.op as string)
    }),
  )
  return { sent, loads: () => directoryLoads }
}

const rowKeys = () => Array.from(document.querySelectorAll('li[data-key]')).map((li) => li.getAttribute('data-key'))
// By its label attribute: role queries over a hundred rows are slow.
const box = (name: string) => document.querySelector(`input[aria-label="${name}"]`) as HTMLInputElement
const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement

describe('WD14 text sidecar tab', () => {
  it('lists mounted directories in order with their fields and keeps unavailable ones out of every selection', async () => {
    const api = serve([
      { id: 3, library_id: 'lib-b', name: 'dir10', path: '/b/10', image_count: 7 },
      { id: 2, library_id: 'lib-b', name: 'dir9', path: '/b/9' },
      { id: 5, library_id: 'lib-a', name: 'Zed', path: '/a/z', path_exists: false, image_count: 2 },
      { id: 1, library_id: 'lib-b', name: 'dir9', path: '/b/9bis' },
      { id: 4, library_id: 'lib-off', name: 'hidden', path: '/off' },
    ])
    render(<Wd14SidecarSettings />)
    expect(screen.getByText('Loading mounted directories...')).toBeTruthy()
    await waitFor(() => expect(rowKeys()).toEqual(['lib-a:5', 'lib-b:1', 'lib-b:2', 'lib-b:3']))
    expect(api.loads()).toBe(1)
    const first = document.querySelector('li[data-key="lib-b:3"]') as HTMLElement
    expect(within(first).getByText('Beta · Directory 3')).toBeTruthy()
    expect(within(first).getByText('/b/10')).toBeTruthy()
    expect(within(first).getByText('7 indexed media')).toBeTruthy()
    expect(screen.getByText('2 indexed media · Path unavailable')).toBeTruthy()
    expect(box('Zed').disabled).toBe(true)

    for (const b of ['Import', 'Absorb', 'Export']) expect(button(b).disabled).toBe(true)
    fireEvent.click(button('Select all'))
    expect(screen.getByText('3 of 4 selected (maximum 100)')).toBeTruthy()
    expect(box('Zed').checked).toBe(false)
    fireEvent.click(button('Clear'))
    fireEvent.click(box('dir10'))
    expect(screen.getByText('1 of 4 selected (maximum 100)')).toBeTruthy()
  })

  it('caps the selection at 100', async () => {
    const dirs = Array.from({ length: 102 }, (_, i) => ({ id: i + 1, library_id: 'lib-a', name: `d${String(i + 1).padStart(3, '0')}` }))
    serve(dirs)
    render(<Wd14SidecarSettings />)
    await waitFor(() => expect(rowKeys().length).toBe(102))
    fireEvent.click(button('Select all'))
    expect(screen.getByText('100 of 102 selected (maximum 100)')).toBeTruthy()
    expect(box('d100').checked).toBe(true)
    expect(box('d101').disabled).toBe(true)
    fireEvent.click(box('d100'))
    expect(box('d101').disabled).toBe(false)
  })

  it('asks before absorb and overwriting export, for one and for several directories, and sends nothing when declined', async () => {
    const api = serve([
      { id: 1, library_id: 'lib-a', name: 'one' },
      { id: 2, library_id: 'lib-a', name: 'two' },
    ])
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false)
    render(<Wd14SidecarSettings />)
    await waitFor(() => expect(rowKeys().length).toBe(2))
    fireEvent.click(box('one'))
    fireEvent.click(button('Absorb'))
    expect(confirm).toHaveBeenLastCalledWith(
      'Absorb WD14 sidecars from 1 selected directory?\n\nTags are imported first. Each sidecar is permanently deleted only after all matching media records are updated successfully.',
    )
    fireEvent.click(box('two'))
    fireEvent.click(screen.getByRole('checkbox', { name: 'Overwrite existing sidecars during Export' }))
    fireEvent.click(button('Export'))
    expect(confirm).toHaveBeenLastCalledWith(
      'Export and replace existing WD14 sidecars in 2 selected directories?\n\nExisting same-stem .txt files will be atomically overwritten.',
    )
    expect(api.sent).toEqual([])

    confirm.mockReturnValue(true)
    fireEvent.click(button('Export'))
    await waitFor(() => expect(api.sent.length).toBe(1))
    expect(api.sent[0]).toEqual([
      'export',
      { directories: [{ library_id: 'lib-a', directory_id: 1 }, { library_id: 'lib-a', directory_id: 2 }], overwrite: true },
    ])
    confirm.mockClear()
    await waitFor(() => expect(button('Import').disabled).toBe(false))
    fireEvent.click(button('Import'))
    await waitFor(() => expect(api.sent.length).toBe(2))
    expect(confirm).not.toHaveBeenCalled()
    expect(api.sent[1]).toEqual(['import', { directories: expect.any(Array), overwrite: false }])
  })

  it('shows the live status, the counters and the sidecars needing attention', async () => {
    let release: () => void = () => {}
    const held = new Promise<void>((r) => (release = r))
    serve([{ id: 1, library_id: 'lib-a', name: 'one' }], () =>
      held.then(() =>
        HttpResponse.json({
          operation: 'import',
          summary: { directories: 1, sidecars_found: 4, sidecars_succeeded: 2, sidecars_skipped: 1, sidecars_failed: 1, tags_added: 9 },
          results: [
            { status: 'failed_read', sidecar_path: '/a/bad.txt', error: 'stream did not contain valid UTF-8' },
            { status: 'skipped_exists', sidecar_path: '/a/kept.txt' },
            { status: 'imported', sidecar_path: '/a/odd.txt', error: 'late warning' },
            { status: 'imported', sidecar_path: '/a/fine.txt' },
            { sidecar_path: '/a/none.txt' },
          ],
        }),
      ),
    )
    render(<Wd14SidecarSettings />)
    await waitFor(() => expect(rowKeys().length).toBe(1))
    fireEvent.click(box('one'))
    fireEvent.click(button('Import'))
    expect(await screen.findByText('Import started.')).toBeTruthy()
    expect(button('Import running...').disabled).toBe(true)
    expect(button('Export').disabled).toBe(true)
    release()
    expect(await screen.findByText('Import complete. 2 succeeded, 1 skipped, and 1 failed.')).toBeTruthy()
    expect(screen.getByText('Import results')).toBeTruthy()
    const counter = (key: string) => document.querySelector(`[data-counter="${key}"] dd`)!.textContent
    expect(counter('sidecars_found')).toBe('4')
    expect(counter('tags_added')).toBe('9')
    expect(counter('sidecars_removed')).toBe('0')
    const attention = Array.from(document.querySelectorAll('.wd14-attention li')).map((li) => li.textContent)
    expect(attention).toEqual([
      'Failed Read /a/bad.txt stream did not contain valid UTF-8',
      'Imported /a/odd.txt late warning',
      'Unknown /a/none.txt The sidecar could not be completed safely.',
    ])
  })

  it('reads a failure from message, error or detail, and a reply without summary as zeros', async () => {
    const replies = [
      () => HttpResponse.json({ error: 7, detail: 'Addon wd14-sidecar is not installed' }, { status: 503 }),
      () => HttpResponse.json({ message: 'first', detail: 'second' }, { status: 400 }),
      () => HttpResponse.json({ operation: 'export' }),
    ]
    let n = 0
    serve([{ id: 1, library_id: 'lib-a', name: 'one' }], () => replies[n++]!())
    render(<Wd14SidecarSettings />)
    await waitFor(() => expect(rowKeys().length).toBe(1))
    fireEvent.click(box('one'))
    fireEvent.click(button('Import'))
    expect(await screen.findByText('Import failed: Addon wd14-sidecar is not installed')).toBeTruthy()
    expect(box('one').checked).toBe(true)
    fireEvent.click(button('Export'))
    expect(await screen.findByText('Export failed: first')).toBeTruthy()
    fireEvent.click(button('Export'))
    expect(await screen.findByText('Export complete. 0 succeeded, 0 skipped, and 0 failed.')).toBeTruthy()
    expect(screen.getByText('Export results')).toBeTruthy()
    expect(document.querySelector('[data-counter="directories"] dd')!.textContent).toBe('0')
    expect(screen.queryByText('Sidecars requiring attention')).toBeNull()
  })

  it('names the reason when the directories cannot be loaded', async () => {
    server.use(
      http.get('/api/libraries', () => HttpResponse.json({ detail: 'Database error: locked' }, { status: 500 })),
      http.get('/api/directories', () => HttpResponse.json({ directories: [] })),
    )
    render(<Wd14SidecarSettings />)
    expect(await screen.findByText('Failed to load mounted directories: Database error: locked')).toBeTruthy()
  })
})
