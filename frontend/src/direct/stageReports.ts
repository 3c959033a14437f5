// Progress of a direct file's video element, written to the desktop process's log so a playback
// problem on a user's machine can be read back afterwards.
import { useEffect, type RefObject } from 'react'

export type StageReporter = (stage: string) => void

const EVERY_ELEMENT = ['loadstart', 'waiting', 'stalled', 'seeking', 'emptied', 'abort', 'ended', 'error'] as const
const CURRENT_ELEMENT = ['loadeddata', 'play', 'playing', 'pause', 'loadedmetadata', 'canplay', 'seeked'] as const

function seconds(value: number): string {
  return Number.isFinite(value) ? value.toFixed(3) : String(value)
}

/** " ready=… network=… time=… duration=… paused=… loop=…" and, after a media error, " error=code:message". */
export function stageDetails(el: HTMLMediaElement): string {
  let text = ` ready=${el.readyState} network=${el.networkState} time=${seconds(el.currentTime)} duration=${seconds(el.duration)} paused=${el.paused} loop=${el.loop}`
  if (el.error) text += ` error=${el.error.code}:${el.error.message}`
  return text
}

/** Reports the element's media events, its first advance past 0 and every jump back of more than a second. */
export function useDirectFileStages(ref: RefObject<HTMLVideoElement | null>, report: StageReporter | undefined): void {
  useEffect(() => {
    const el = ref.current
    if (!el || !report) return
    let previous = 0
    let advanced = false
    const send = (name: string) => report(`${name}${stageDetails(el)}`)
    const named = [...EVERY_ELEMENT, ...CURRENT_ELEMENT].map((name) => [name, () => send(name)] as const)
    const onTime = () => {
      const position = el.currentTime
      if (!advanced && position > 0) {
        advanced = true
        send('time-advanced')
      }
      if (previous > 1 && position < previous - 1) send(`time-reset-from-${previous.toFixed(3)}`)
      previous = position
    }
    for (const [name, handler] of named) el.addEventListener(name, handler)
    el.addEventListener('timeupdate', onTime)
    return () => {
      for (const [name, handler] of named) el.removeEventListener(name, handler)
      el.removeEventListener('timeupdate', onTime)
    }
  }, [ref, report])
}
