import { fireEvent, render, screen, waitFor } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { __clientTesting } from '../../src/api/client'
import { PAGE_EVENT } from '../../src/lib/pageEvents'
import { toast } from '../../src/lib/toast'
import type { MediaItem } from '../../src/views/gallery/galleryModel'
import { MediaTile } from '../../src/views/gallery/MediaTile'
import { server } from './msw'

beforeEach(() => __clientTesting.reset(Date.now() - 20_000))

const picture = (extra: Partial<MediaItem> = {}): MediaItem =>
  ({
    id: 7,
    directory_id: 3,
    library_id: 'L',
    filename: 'gen-7.png',
    original_filename: 'sunset.png',
    width: 64,
    height: 48,
    thumbnail_url: '/api/images/7/thumbnail?directory_id=3&library_id=L&file_hash=abc',
    url: '/api/images/7/file?directory_id=3&library_id=L&file_hash=abc',
    ...extra,
  }) as MediaItem

/** Answers the saved-workflow probe with `available` and the full read with `full`; records the queries. */
function serveWorkflow(available: boolean, full: Record<string, unknown> = { available, workflow: { '1': { class_type: 'KSampler' } } }) {
  const queries: URLSearchParams[] = []
  server.use(
    http.get('/api/create/workflow', ({ request }) => {
      const q = new URL(request.url).searchParams
      queries.push(q)
      return HttpResponse.json(q.get('summary') === 'true' ? { available } : full)
    }),
  )
  return queries
}

function openMenu(item: MediaItem) {
  render(<MediaTile item={item} index={0} top={0} height={48} tileSize={3} selectionMode={false} selected={false} onOpen={() => {}} onSelect={() => {}} />)
  fireEvent.contextMenu(document.querySelector('[data-image-id]')!)
}

describe('the tile menu\'s "Load workflow"', () => {
  it('loads the saved workflow into the studio with the image as its source', async () => {
    const queries = serveWorkflow(true)
    const sent = vi.fn()
    window.addEventListener(PAGE_EVENT.createLoadWorkflow, sent)
    openMenu(picture())
    fireEvent.click(await screen.findByRole('menuitem', { name: 'Load workflow' }))
    await waitFor(() => expect(sent).toHaveBeenCalledTimes(1))
    window.removeEventListener(PAGE_EVENT.createLoadWorkflow, sent)
    expect((sent.mock.calls[0]![0] as CustomEvent).detail).toEqual({
      workflow: { '1': { class_type: 'KSampler' } },
      source: { libraryId: 'L', directoryId: 3, imageId: 7, fileHash: 'abc', label: 'sunset.png' },
    })
    expect(Object.fromEntries(queries[0]!)).toEqual({ library_id: 'L', directory_id: '3', image_id: '7', file_hash: 'abc', summary: 'true' })
    expect(queries[1]!.has('summary')).toBe(false)
  })

  it.each([
    ['the probe says none is saved', picture(), false],
    ['the item was opened from a file', picture({ is_local_direct_file: true } as Partial<MediaItem>), true],
  ])('is not offered when %s', async (_case, item, available) => {
    const queries = serveWorkflow(available)
    openMenu(item)
    await screen.findByRole('menuitem', { name: 'Copy Image' })
    // A direct file is never probed; otherwise the answer gets a moment to arrive.
    if (!item.is_local_direct_file) await waitFor(() => expect(queries).toHaveLength(1))
    await new Promise((resolve) => setTimeout(resolve, 200))
    expect(screen.queryByRole('menuitem', { name: 'Load workflow' })).toBeNull()
    expect(queries).toHaveLength(item.is_local_direct_file ? 0 : 1)
  })

  it('shows why a listed workflow could not be loaded', async () => {
    serveWorkflow(true, { available: true, workflow: [1, 2] })
    const error = vi.spyOn(toast, 'error')
    openMenu(picture())
    fireEvent.click(await screen.findByRole('menuitem', { name: 'Load workflow' }))
    await waitFor(() => expect(error).toHaveBeenCalledWith('Could not load saved workflow: This image does not contain a saved workflow.'))
  })
})
