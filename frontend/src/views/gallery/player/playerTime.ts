// Clock texts of the video player, the continue-watching row and the resume prompt.

/** h:mm:ss from one hour on, else m:ss; 0, negatives and non-numbers give "0:00". */
export function formatClock(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds <= 0) return '0:00'
  const s = Math.floor(seconds)
  const h = Math.floor(s / 3600)
  const m = Math.floor((s % 3600) / 60)
  const rest = String(s % 60).padStart(2, '0')
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${rest}` : `${m}:${rest}`
}

/** m:ss with the minutes not wrapped into hours (75:03). */
export function formatMinutes(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds <= 0) return '0:00'
  const s = Math.floor(seconds)
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`
}

/** A target held within 0 and the duration (0 when the duration is unknown). */
export function clampToDuration(target: number, duration: number): number {
  const end = Number.isFinite(duration) && duration > 0 ? duration : 0
  if (!Number.isFinite(target)) return 0
  return Math.min(end, Math.max(0, target))
}
