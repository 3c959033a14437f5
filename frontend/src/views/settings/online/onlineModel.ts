// What the online sources view reads from the server and the small rules it applies to it: which
// variant a card or the viewer shows, the addresses of remote media and the notice of a failure.
import { getMediaUrl } from '../../../api/client'

export interface RemoteSource {
  source_id: string
  display_name: string
  provider_family: string
  normalized_base_url: string
  policy_profile: string
  enabled: boolean
  capabilities?: { upload?: boolean } | null
  last_probe_at?: string | null
}

export interface RemoteConnection {
  connection_id: string
  account_display_name?: string | null
  trust_state: string
}

export interface RemoteMediaVariant {
  kind: string
}

export interface RemoteItem {
  source_id: string
  remote_post_id: string
  canonical_url: string
  title?: string | null
  tags: string[]
  duration?: number | null
  media: RemoteMediaVariant[]
}

export interface RemotePage {
  items: RemoteItem[]
  stale: boolean
}

export interface LocalDirectory {
  id: number
  name?: string | null
  path: string
}

export interface PublicationEntry {
  publication_id: string
  created_at: string
  snapshot: { image_id: number }
  target: {
    target_id: string
    source_id: string
    state: string
    remote_url?: string | null
    error?: { message?: string } | null
  }
}

export interface SourceForm {
  display_name: string
  base_url: string
  provider_family: string
  policy_profile: string
  allow_local_network: boolean
}

export interface AccountForm {
  account_display_name: string
  auth_kind: string
  secret: string
}

export const EMPTY_SOURCE_FORM: SourceForm = {
  display_name: '',
  base_url: '',
  provider_family: 'didedurarive',
  policy_profile: 'unrestricted',
  allow_local_network: false,
}

export const EMPTY_ACCOUNT_FORM: AccountForm = { account_display_name: '', auth_kind: 'bearer', secret: '' }

export const canUpload = (source: RemoteSource | undefined | null): boolean => Boolean(source?.capabilities?.upload)

export const hasVariant = (item: RemoteItem, kind: string): boolean => item.media.some((m) => m.kind === kind)

/** The variant a grid card shows: the thumbnail, else the sample, else the first; none without media. */
export function previewKind(item: RemoteItem): string | null {
  if (hasVariant(item, 'thumbnail')) return 'thumbnail'
  if (hasVariant(item, 'sample')) return 'sample'
  return item.media[0]?.kind ?? null
}

/** The still the viewer shows when it plays no video: the sample, else the first variant. */
export function viewerImageKind(item: RemoteItem): string | null {
  if (hasVariant(item, 'sample')) return 'sample'
  return item.media[0]?.kind ?? null
}

export const playsAsVideo = (item: RemoteItem): boolean =>
  item.duration !== null && item.duration !== undefined && hasVariant(item, 'original')

/** The variant an import downloads: the original, else the first. */
export const importKind = (item: RemoteItem): string => (hasVariant(item, 'original') ? 'original' : item.media[0]?.kind ?? 'original')

export function remoteAssetUrl(item: RemoteItem, kind = 'sample'): string {
  const source = encodeURIComponent(item.source_id)
  const post = encodeURIComponent(item.remote_post_id)
  return getMediaUrl(`/api/online/sources/${source}/items/${post}/asset/${kind}`)
}

/** A board's address as a link target: web addresses only, never a script or data URL it sent. */
export const webLink = (url: string | null | undefined): string | null => (url && /^https?:\/\//i.test(url) ? url : null)

export const directoryLabel = (d: LocalDirectory): string => d.name || d.path

/** The notice of a failed call: the answer's `detail`, else its `error`, else the failure's message. */
export function errorNotice(failure: unknown): string {
  const data = (failure as { response?: { data?: unknown } } | null)?.response?.data
  if (data && typeof data === 'object') {
    const { detail, error } = data as { detail?: unknown; error?: unknown }
    if (typeof detail === 'string' && detail) return detail
    if (typeof error === 'string' && error) return error
  }
  const message = (failure as { message?: unknown } | null)?.message
  if (typeof message === 'string' && message) return message
  return 'The request failed'
}

/** "Local image ID to publish" must be all digits and at least 1. */
export function parseImageId(text: string): number | null {
  if (!/^[0-9]+$/.test(text)) return null
  const id = Number(text)
  return Number.isSafeInteger(id) && id >= 1 ? id : null
}
