// Byte counts for people: the largest unit of B, KB, MB, GB (powers of 1024) that keeps the value
// at least 1. Views differ only in how many decimals they print, so they share the scaling.

const UNITS = ['B', 'KB', 'MB', 'GB'] as const
export type ByteUnit = (typeof UNITS)[number]

export function scaleBytes(bytes: number): { value: number; unit: ByteUnit } {
  let value = bytes
  let unit = 0
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024
    unit++
  }
  return { value, unit: UNITS[unit]! }
}

/** One decimal with a trailing ".0" dropped; "0 B" for zero or anything that is not a count. */
export function formatDataSize(bytes: unknown): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes <= 0) return '0 B'
  const { value, unit } = scaleBytes(bytes)
  return `${Number(value.toFixed(1))} ${unit}`
}
