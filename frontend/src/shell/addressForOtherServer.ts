// A page address made while another server was shown, without what names that server's things:
// the gallery's tag, folder and library filters and a collection's id, also in the address the
// settings page goes back to. Sort, media type, rating and the other choices are the user's and stay.
import { addressWithoutServerFilters } from '../views/gallery/galleryModel'

const COLLECTION = /^\/collections\/[^/]+\/?$/

/** The address ("/videos?tags=x&sort=y") as it may be used on another server. */
export function addressTextForOtherServer(address: string): string {
  const [, path = '', query = ''] = /^([^?#]*)(\?[^#]*)?/.exec(address) ?? []
  if (path === '/' || path === '/videos') return addressWithoutServerFilters(address, path === '/videos' ? 'video' : 'image') ?? address
  if (COLLECTION.test(path)) {
    return new URLSearchParams(query).get('media_type') === 'video' ? '/collections?media_type=video' : '/collections'
  }
  return address
}

export interface RouterEntry {
  pathname: string
  search: string
  hash: string
  state: unknown
}

/** The entry to replace `entry` with on another server, or null when it names nothing of its own. */
export function entryForOtherServer(entry: RouterEntry): { to: string; state: unknown } | null {
  const address = `${entry.pathname}${entry.search}${entry.hash}`
  if (entry.pathname === '/settings' || entry.pathname.startsWith('/settings/')) {
    const state = typeof entry.state === 'object' && entry.state !== null ? (entry.state as Record<string, unknown>) : null
    const returnTo = state?.returnTo
    if (typeof returnTo !== 'string') return null
    const kept = addressTextForOtherServer(returnTo)
    return kept === returnTo ? null : { to: address, state: { ...state, returnTo: kept } }
  }
  const kept = addressTextForOtherServer(address)
  // the view's own state (an open viewer, a collection's item) belongs to the old address
  return kept === address ? null : { to: kept, state: null }
}
