export const ASSET_ORIGIN = 'bhasset://localhost'

/** The asset-protocol address of a local file: the absolute path percent-encoded as one segment. */
export function convertFileSrc(path: string): string {
  return `${ASSET_ORIGIN}/${encodeURIComponent(path)}`
}
