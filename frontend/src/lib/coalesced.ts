// One job run for a burst of requests: a scan announces every imported file, and each announcement
// must not cost a request of its own.

export interface Coalesced {
  /** Asks for a run: within `delayMs`, or after the run under way when one is. */
  request(): void
  /** No further runs; a pending one is dropped. */
  cancel(): void
}

/**
 * Runs `job` at most once per `delayMs` however often it is requested. The first request starts the
 * wait and later ones join it; a request while the job runs brings one more run after it, so the last
 * request is always followed by a run that started after it.
 */
export function coalesced(job: () => Promise<unknown>, delayMs: number): Coalesced {
  let timer: ReturnType<typeof setTimeout> | null = null
  let running = false
  let again = false
  let stopped = false

  const schedule = () => {
    if (stopped || timer !== null) return
    timer = setTimeout(() => void run(), delayMs)
  }
  const run = async () => {
    timer = null
    running = true
    try {
      await job()
    } finally {
      running = false
      if (again) {
        again = false
        schedule()
      }
    }
  }
  return {
    request() {
      if (running) again = true
      else schedule()
    },
    cancel() {
      stopped = true
      if (timer !== null) clearTimeout(timer)
      timer = null
    },
  }
}
