// On a switch to another server the gallery forgets the filters that name the old server's tags,
// libraries and folders, wherever they are kept: the saved filters, the addresses other views
// return to, and the address the gallery opens with next (a link or a history entry drawn before
// the switch may still carry them).
import { dropOnServerSwitch } from '../../lib/serverCaches'
import { LOCAL_KEY, readJson, readText, SESSION_KEY, writeJson, writeText, type MediaKind } from '../../lib/storage'
import { addressWithoutServerFilters, savedWithoutServerFilters } from './galleryModel'

const COLLECTION_PATH = /^\/collections\/[^/]+$/
const switchedKinds = new Set<MediaKind>()

export function forgetServerFilters(): void {
  for (const kind of ['image', 'video'] as const) {
    switchedKinds.add(kind)
    const key = kind === 'video' ? LOCAL_KEY.videoFilters : LOCAL_KEY.filters
    const saved = readJson(key)
    if (saved !== undefined) writeJson(key, savedWithoutServerFilters(saved))
    const url = readText(SESSION_KEY.galleryUrl(kind), sessionStorage)
    const kept = url === null ? null : addressWithoutServerFilters(url, kind)
    if (kept !== null) writeText(SESSION_KEY.galleryUrl(kind), kept, sessionStorage)
  }
  // One of the old server's collections: the list of the same kind instead. The router is not
  // mounted during a switch through the selection screen, so it reads this address when it is back.
  const { pathname, search } = window.location
  if (COLLECTION_PATH.test(pathname)) {
    const next = new URLSearchParams(search).get('media_type') === 'video' ? '/collections?media_type=video' : '/collections'
    window.history.replaceState(window.history.state, '', next)
  }
}
dropOnServerSwitch(forgetServerFilters)

/** True once for each kind after a switch: the gallery then opens without the old server's filters. */
export function takeServerSwitch(kind: MediaKind): boolean {
  return switchedKinds.delete(kind)
}
