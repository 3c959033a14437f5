// The quality menu: the transcode presets the page may ask for, smallest source height first shown.
import type { VideoQuality } from '../../../lib/storage'

export interface QualityOption {
  id: VideoQuality
  label: string
  description: string
  /** The smallest source height for which the entry is offered (0: always). */
  minHeight: number
}

export const QUALITY_OPTIONS: readonly QualityOption[] = [
  { id: 'original', label: 'Original', description: 'No transcoding', minHeight: 0 },
  { id: '1440p', label: '1440p (QHD)', description: '30 Mbps', minHeight: 1440 },
  { id: '1080p_enhanced', label: '1080p Enhanced', description: '20 Mbps', minHeight: 1080 },
  { id: '1080p', label: '1080p', description: '12 Mbps', minHeight: 1080 },
  { id: '720p', label: '720p', description: '8 Mbps', minHeight: 720 },
  { id: '480p', label: '480p', description: '4 Mbps', minHeight: 480 },
]

/** With a known source height only the entries not above it (and "original"); otherwise all. */
export function qualityOptionsFor(sourceHeight: number | null | undefined): QualityOption[] {
  if (typeof sourceHeight !== 'number' || !Number.isFinite(sourceHeight) || sourceHeight <= 0) return [...QUALITY_OPTIONS]
  return QUALITY_OPTIONS.filter((o) => o.id === 'original' || o.minHeight <= sourceHeight)
}

export function qualityLabel(id: string): string {
  return QUALITY_OPTIONS.find((o) => o.id === id)?.label ?? id
}
