import { http, HttpResponse } from 'msw'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { __clientTesting } from '../../src/api/client'
import {
  addDirectory,
  batchDeleteImages,
  batchMoveImages,
  deleteImage,
  fetchDirectories,
  fetchImages,
  fetchPreviewFrames,
  invalidateDirectoriesCache,
  pruneDirectory,
  pruneFolder,
  splitTagFilter,
  tagUntagged,
} from '../../src/api/routes'
import { server } from './msw'

beforeEach(() => {
  __clientTesting.reset(Date.now() - 20_000)
  invalidateDirectoriesCache()
})
afterEach(() => vi.useRealTimers())

describe('fetchImages', () => {
  it.each([
    ['cat,-dog', 'dog,bird', { tags: ['cat'], exclude: ['dog', 'bird'] }],
    ['-a, b ,-a,,c', '', { tags: ['b', 'c'], exclude: ['a'] }],
    ['', 'x', { tags: [], exclude: ['x'] }],
    [undefined, [], { tags: [], exclude: [] }],
  ])('splits %j with exclusions %j', (tags, excluded, expected) => {
    expect(splitTagFilter(tags, excluded)).toEqual(expected)
  })

  it('sends includes and excludes comma-joined with the default page', async () => {
    let query: URLSearchParams | null = null
    server.use(
      http.get('/api/images', ({ request }) => {
        query = new URL(request.url).searchParams
        return HttpResponse.json({ images: [], total: 0 })
      }),
    )
    await fetchImages({ tags: 'cat,-dog', exclude_tags: 'dog,bird', favorites_only: false, library_id: 'a b' })
    expect(Object.fromEntries(query!)).toEqual({
      sort: 'newest',
      page: '1',
      per_page: '50',
      tags: 'cat',
      exclude_tags: 'dog,bird',
      library_id: 'a b',
    })
  })
})

describe('fetchDirectories', () => {
  let requests: string[]
  beforeEach(() => {
    requests = []
    server.use(
      http.get('/api/directories', ({ request }) => {
        requests.push(new URL(request.url).search)
        return HttpResponse.json({ directories: [{ id: requests.length }] })
      }),
      http.post('/api/directories', () => HttpResponse.json({ id: 9 })),
    )
  })

  it('asks once for two unfiltered calls within 5 s, and again after a change', async () => {
    const [a, b] = await Promise.all([fetchDirectories(), fetchDirectories()])
    expect(a).toBe(b)
    await fetchDirectories()
    expect(requests).toEqual([''])
    await addDirectory('/media/new')
    await fetchDirectories()
    expect(requests).toEqual(['', ''])
  })

  it('always asks for a filtered or forced list and expires after 5 s', async () => {
    await fetchDirectories()
    await fetchDirectories('lib-1')
    await fetchDirectories(null, 'video')
    await fetchDirectories(null, null, true)
    expect(requests).toEqual(['', '?library_id=lib-1', '?media_type=video', ''])
    const now = Date.now()
    vi.spyOn(Date, 'now').mockReturnValue(now + 5_001)
    await fetchDirectories()
    expect(requests).toHaveLength(5)
  })

  // the server announces no event for these, and the counts of the listed folders change with them
  it.each([
    ['one item deleted in the viewer', () => deleteImage(4, true, 1, 'lib')],
    ['a gallery selection deleted', () => batchDeleteImages([{ id: 4, directory_id: 1, library_id: 'lib' }], false)],
    ['a gallery selection moved to another folder', () => batchMoveImages([{ id: 4, directory_id: 1, library_id: 'lib' }], 2)],
    ['a folder pruned from the folder view', () => pruneFolder(1, null)],
    ['a watched folder pruned', () => pruneDirectory(1, '/dump', 'lib')],
  ])('asks again after %s', async (_label, change) => {
    server.use(http.all(/\/api\/(images|directories\/1)\/.+/, () => HttpResponse.json({ ok: true })))
    await fetchDirectories()
    await change()
    await fetchDirectories()
    expect(requests).toEqual(['', ''])
  })

  it('does not keep a failed answer', async () => {
    let fail = true
    server.use(
      http.get('/api/directories', () =>
        fail ? HttpResponse.json({ detail: 'x' }, { status: 500 }) : HttpResponse.json({ directories: [] }),
      ),
    )
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    await expect(fetchDirectories()).rejects.toBeTruthy()
    fail = false
    await expect(fetchDirectories()).resolves.toEqual({ directories: [] })
  })
})

describe('fetchPreviewFrames', () => {
  it('runs at most three at once; the fourth waits for one to settle; a cancelled one never starts', async () => {
    const release: Array<() => void> = []
    const started: string[] = []
    server.use(
      http.get('/api/images/:id/preview-frames', async ({ params }) => {
        started.push(String(params.id))
        await new Promise<void>((resolve) => release.push(resolve))
        return HttpResponse.json({ frames: [], generating: false })
      }),
    )
    const first = [1, 2, 3].map((id) => fetchPreviewFrames({ imageId: id, directoryId: 1, libraryId: 'l', fileHash: 'h' }))
    const cancelled = new AbortController()
    const fourth = fetchPreviewFrames({ imageId: 4 }, cancelled.signal)
    const fifth = fetchPreviewFrames({ imageId: 5 })
    await vi.waitFor(() => expect(started).toEqual(['1', '2', '3']))
    cancelled.abort()
    release.shift()!()
    await first[0]
    await expect(fourth).rejects.toMatchObject({ name: 'AbortError', message: 'Timeline preview request was cancelled' })
    await vi.waitFor(() => expect(started).toEqual(['1', '2', '3', '5']))
    release.forEach((r) => r())
    await vi.waitFor(() => expect(release.length).toBeGreaterThan(0))
    release.forEach((r) => r())
    await Promise.all([...first, fifth])
  })
})

describe('tagUntagged', () => {
  it.each([
    [7, '?directory_id=7'],
    [null, ''],
    [undefined, ''],
  ])('sends directory %j as the query %j and no body', async (directoryId, search) => {
    let seen: { search: string; body: string } | null = null
    server.use(
      http.post('/api/library/tag-untagged', async ({ request }) => {
        seen = { search: new URL(request.url).search, body: await request.text() }
        return HttpResponse.json({ queued: 2 })
      }),
    )
    await expect(tagUntagged(directoryId)).resolves.toEqual({ queued: 2 })
    expect(seen).toEqual({ search, body: '' })
  })
})
