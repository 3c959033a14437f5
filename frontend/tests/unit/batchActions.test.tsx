import { fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { clear_addon_cache } from '../../src/api/addonStatus'
import ToastContainer from '../../src/lib/toast'
import { makeItem, renderGallery, serveLibrary, setUpGalleryPage, tileIds } from './galleryFixture'
import { server } from './msw'

beforeEach(() => {
  setUpGalleryPage()
  clear_addon_cache()
})
afterEach(() => vi.useRealTimers())

async function selectTiles(ids: number[]) {
  await waitFor(() => expect(tileIds().length).toBeGreaterThan(0))
  fireEvent.click(screen.getByTitle('Enter selection mode'))
  for (const id of ids) fireEvent.click(document.querySelector(`[data-image-id="${id}"]`)!)
}

const bar = () => screen.getByRole('toolbar', { name: 'Batch actions' })

describe('gallery batch actions', () => {
  it('counts the selection and offers Retag and Age Detect only in the images view with their add-ons', async () => {
    const lib = serveLibrary([makeItem(1), makeItem(2), makeItem(3)])
    lib.addons = [
      { id: 'auto-tagger', installed: true },
      { id: 'age-detector', installed: true },
    ]
    const images = renderGallery('/')
    await selectTiles([1, 3])
    expect(within(bar()).getByText('2 selected')).toBeTruthy()
    await waitFor(() => expect(within(bar()).getByTitle('Re-tag selected images')).toBeTruthy())
    expect(within(bar()).getByTitle('Re-detect ages in selected images')).toBeTruthy()
    expect(document.querySelector('[data-image-id="1"]')!.className).toContain('selected')
    images.unmount()

    clear_addon_cache()
    renderGallery('/', 'video')
    await selectTiles([2])
    expect(within(bar()).getByText('1 selected')).toBeTruthy()
    await new Promise((r) => setTimeout(r, 100))
    expect(within(bar()).queryByText('Retag')).toBeNull()
    expect(within(bar()).queryByText('Age Detect')).toBeNull()
  })

  it('sends the selected locators as items and reloads after a move', async () => {
    const lib = serveLibrary([makeItem(1), makeItem(2), makeItem(3)])
    const bodies: unknown[] = []
    server.use(
      http.get('/api/directories', () =>
        HttpResponse.json({ directories: [{ id: 1, name: 'Here', path: '/lib/a' }, { id: 2, name: null, path: '/lib/other' }] }),
      ),
      http.post('/api/images/batch/move', async ({ request }) => {
        bodies.push(await request.json())
        return HttpResponse.json({ moved: 2 })
      }),
    )
    render(<ToastContainer />)
    renderGallery('/')
    await selectTiles([1, 2])
    const before = lib.requests.length
    fireEvent.click(within(bar()).getByTitle('Move selected images to another directory'))
    const dialog = await screen.findByRole('dialog', { name: 'Move 2 images' })
    expect(within(dialog).getByRole('button', { name: 'Move' })).toHaveProperty('disabled', true)
    expect(within(dialog).getByText('other')).toBeTruthy()
    fireEvent.click(within(dialog).getByText('other'))
    fireEvent.click(within(dialog).getByRole('button', { name: 'Move' }))
    expect(await screen.findByText('Moved 2 images')).toBeTruthy()
    expect(bodies[0]).toEqual({
      items: [
        { image_id: 1, directory_id: 1, library_id: 'L' },
        { image_id: 2, directory_id: 1, library_id: 'L' },
      ],
      image_ids: [],
      target_directory_id: 2,
    })
    await waitFor(() => expect(lib.requests.length).toBeGreaterThan(before))
    expect(screen.queryByRole('toolbar', { name: 'Batch actions' })).toBeNull()
  })

  it('says when the directory answer has no list', async () => {
    serveLibrary([makeItem(1)])
    server.use(http.get('/api/directories', () => HttpResponse.json({ nothing: true })))
    render(<ToastContainer />)
    renderGallery('/')
    await selectTiles([1])
    fireEvent.click(within(bar()).getByText('Move'))
    expect(await screen.findByText('Failed to load move destinations: Directory service returned an invalid response')).toBeTruthy()
    expect(screen.queryByRole('dialog', { name: /^Move/ })).toBeNull()
  })

  it('unticks the delete box on Cancel, keeps it on a surround click, and sends it', async () => {
    serveLibrary([makeItem(1), makeItem(2)])
    const bodies: unknown[] = []
    server.use(
      http.post('/api/images/batch/delete', async ({ request }) => {
        bodies.push(await request.json())
        return HttpResponse.json({ deleted: 1, errors: [] })
      }),
    )
    vi.spyOn(console, 'info').mockImplementation(() => {})
    renderGallery('/')
    await selectTiles([2])
    const openDelete = () => {
      fireEvent.click(within(bar()).getByTitle('Delete selected images'))
      return screen.getByRole('dialog', { name: 'Delete 1 images?' })
    }
    const box = () => screen.getByLabelText('Also delete original files from disk') as HTMLInputElement
    openDelete()
    fireEvent.click(box())
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }))
    openDelete()
    expect(box().checked).toBe(false)
    fireEvent.click(box())
    fireEvent.click(screen.getByTestId('batch-delete-surround'))
    expect(screen.queryByRole('dialog', { name: 'Delete 1 images?' })).toBeNull()
    const dialog = openDelete()
    expect(box().checked).toBe(true)
    fireEvent.click(within(dialog).getByRole('button', { name: 'Delete' }))
    await waitFor(() => expect(bodies).toHaveLength(1))
    expect(bodies[0]).toEqual({ items: [{ image_id: 2, directory_id: 1, library_id: 'L' }], image_ids: [], delete_files: true })
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Delete 1 images?' })).toBeNull())
  })
})
