// A wait that an abort ends early, rejecting with an "AbortError" that says what was cancelled.

export function sleep(ms: number, signal: AbortSignal, cancelled: string): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    const timer = setTimeout(() => {
      signal.removeEventListener('abort', onAbort)
      resolve()
    }, ms)
    const onAbort = () => {
      clearTimeout(timer)
      reject(new DOMException(cancelled, 'AbortError'))
    }
    signal.addEventListener('abort', onAbort)
  })
}
