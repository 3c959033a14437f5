// Where a seek lands while a transcode plays: inside the running stream when the target is at most
// 1 s before its start or 2 s past what it has buffered, else a new transcode from the target.

export const SEEK_BEFORE_START_S = 1
export const SEEK_PAST_BUFFERED_S = 2

export type SeekPlan = { kind: 'inside'; elementTime: number } | { kind: 'restart'; position: number }

export function planTranscodeSeek(target: number, startOffset: number, bufferedDuration: number): SeekPlan {
  const end = startOffset + bufferedDuration
  // Rounded to microseconds so 1.1 s before the start is not taken for 1 s by float noise.
  const early = Math.round((startOffset - target) * 1e6) / 1e6
  const late = Math.round((target - end) * 1e6) / 1e6
  if (early <= SEEK_BEFORE_START_S && late <= SEEK_PAST_BUFFERED_S) {
    return { kind: 'inside', elementTime: Math.max(0, target - startOffset) }
  }
  return { kind: 'restart', position: target }
}
