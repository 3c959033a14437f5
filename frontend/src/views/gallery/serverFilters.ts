// On a switch to another server the gallery forgets the filters that name the old server's tags,
// libraries and folders, wherever they are kept: the saved filters, the addresses other views
// return to, and the address the page shows when it comes back from the server selection screen.
import { dropOnServerSwitch } from '../../lib/serverCaches'
import { LOCAL_KEY, readJson, readText, SESSION_KEY, writeJson, writeText, type MediaKind } from '../../lib/storage'
import { addressWithoutServerFilters, savedWithoutServerFilters } from './galleryModel'

const GALLERY_PATHS: Record<string, MediaKind> = { '/': 'image', '/videos': 'video' }
const COLLECTION_PATH = /^\/collections\/[^/]+$/

export function forgetServerFilters(): void {
  for (const kind of ['image', 'video'] as const) {
    const key = kind === 'video' ? LOCAL_KEY.videoFilters : LOCAL_KEY.filters
    const saved = readJson(key)
    if (saved !== undefined) writeJson(key, savedWithoutServerFilters(saved))
    const url = readText(SESSION_KEY.galleryUrl(kind), sessionStorage)
    const kept = url === null ? null : addressWithoutServerFilters(url, kind)
    if (kept !== null) writeText(SESSION_KEY.galleryUrl(kind), kept, sessionStorage)
  }
  // The router is not mounted during a switch (the selection screen replaces it), so it reads the
  // address afresh when it comes back.
  const { pathname, search, hash } = window.location
  const kind = GALLERY_PATHS[pathname]
  let next: string | null = null
  if (kind) next = addressWithoutServerFilters(`${pathname}${search}${hash}`, kind)
  else if (COLLECTION_PATH.test(pathname)) {
    // one of the old server's collections: its list of the same kind instead
    next = new URLSearchParams(search).get('media_type') === 'video' ? '/collections?media_type=video' : '/collections'
  }
  if (next !== null) window.history.replaceState(window.history.state, '', next)
}
dropOnServerSwitch(forgetServerFilters)
