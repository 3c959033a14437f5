// A gallery page over a fake list route, for the suites that drive the gallery as a user would.
import { render } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { MemoryRouter, useLocation } from 'react-router'
import { vi } from 'vitest'
import { __clientTesting } from '../../src/api/client'
import { invalidateDirectoriesCache } from '../../src/api/routes'
import { clearViewCaches } from '../../src/views/gallery/galleryLoader'
import GalleryView from '../../src/views/gallery/GalleryView'
import type { MediaKind } from '../../src/lib/storage'
import { FakeEventSource, FakeIntersectionObserver } from './fakeBrowser'
import { server } from './msw'

export interface Item {
  id: number
  directory_id: number
  library_id: string
  width: number
  height: number
  filename: string
  thumbnail_url: string
  url: string
  import_source: string | null
}

export function makeItem(id: number, folder: string | null = '/lib/a'): Item {
  const q = `directory_id=1&library_id=L&file_hash=h${id}`
  return {
    id,
    directory_id: 1,
    library_id: 'L',
    width: 64,
    height: 48,
    filename: `img-${id}.png`,
    thumbnail_url: `/api/images/${id}/thumbnail?${q}`,
    url: `/api/images/${id}/file?${q}`,
    import_source: folder,
  }
}

/** A fake list route over `items`; records each request's query. */
export function serveLibrary(initial: Item[]) {
  const state = { addons: [] as Array<{ id: string; installed: boolean }>, items: initial, requests: [] as URLSearchParams[], folderRequests: [] as URLSearchParams[] }
  server.use(
    http.get('/api/images', ({ request }) => {
      const q = new URL(request.url).searchParams
      state.requests.push(q)
      let list = state.items
      const source = q.get('import_source')
      if (source) list = list.filter((i) => (source === '__unfiled__' ? i.import_source === null : i.import_source === source))
      const name = q.get('filename')
      if (name) list = list.filter((i) => i.filename.includes(name))
      const page = Number(q.get('page'))
      const per = Number(q.get('per_page'))
      return HttpResponse.json({ images: list.slice((page - 1) * per, page * per), page, per_page: per, total: list.length })
    }),
    http.get('/api/images/folders', ({ request }) => {
      state.folderRequests.push(new URL(request.url).searchParams)
      const groups = new Map<string | null, number>()
      for (const i of state.items) groups.set(i.import_source, (groups.get(i.import_source) ?? 0) + 1)
      const folders = [...groups].map(([path, count]) => ({
        count,
        height: 48,
        name: path ?? 'Unfiled',
        path,
        thumbnail_url: null,
        width: 64,
      }))
      return HttpResponse.json({ folders, page: 1, per_page: 100, total: folders.length })
    }),
    http.get('/api/directories', () => HttpResponse.json({ directories: [] })),
    http.get('/api/library/stats', () => HttpResponse.json({ total_images: state.items.length, total_tags: 0 })),
    http.get('/api/tags', () => HttpResponse.json({ tags: [] })),
    http.get('/api/collections', () => HttpResponse.json({ collections: [] })),
    http.get('/api/addons', () => HttpResponse.json({ addons: state.addons })),
    http.get('/api/settings/family-mode', () =>
      HttpResponse.json({ auto_lock_on_start: true, enabled: false, has_pin: false, is_locked: false }),
    ),
    http.get('/api/settings/saved-searches', () => HttpResponse.json({ searches: [] })),
  )
  return state
}

export let location = { pathname: '/', search: '' }
function LocationProbe() {
  const at = useLocation()
  location = { pathname: at.pathname, search: at.search }
  return null
}

export function renderGallery(entry = '/', kind: MediaKind = 'image') {
  return render(
    <MemoryRouter initialEntries={[entry]}>
      <GalleryView mediaType={kind} />
      <LocationProbe />
    </MemoryRouter>,
  )
}

export const tileIds = () =>
  [...document.querySelectorAll<HTMLElement>('[data-image-id]')].map((t) => Number(t.dataset.imageId)).sort((a, b) => a - b)

/** The fakes and stubs every gallery page test starts from. */
export function setUpGalleryPage(): void {
  __clientTesting.reset(Date.now() - 20_000)
  invalidateDirectoriesCache()
  clearViewCaches()
  FakeIntersectionObserver.install()
  FakeEventSource.install()
  vi.stubGlobal('innerWidth', 1024)
  vi.stubGlobal('innerHeight', 768)
  // jsdom lays nothing out: the scroller shows 2,000 px, so the grid draws the tiles of that band
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(2000)
}
