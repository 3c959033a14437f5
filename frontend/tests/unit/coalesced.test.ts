import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { coalesced } from '../../src/lib/coalesced'

/** A job whose runs are counted and finish only when the test says so. */
function gatedJob() {
  const ends: Array<() => void> = []
  const job = vi.fn(() => new Promise<void>((resolve) => ends.push(resolve)))
  return { job, finish: async () => ends.shift()!() }
}

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('a coalesced job', () => {
  it('runs once for a burst, after the delay', async () => {
    const { job, finish } = gatedJob()
    const runs = coalesced(job, 1000)
    for (let i = 0; i < 50; i++) runs.request()
    await vi.advanceTimersByTimeAsync(999)
    expect(job).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(job).toHaveBeenCalledTimes(1)
    await finish()
    await vi.advanceTimersByTimeAsync(10_000)
    expect(job).toHaveBeenCalledTimes(1)
  })

  it('runs once more after a run that requests arrived during, never two at a time', async () => {
    const { job, finish } = gatedJob()
    const runs = coalesced(job, 1000)
    runs.request()
    await vi.advanceTimersByTimeAsync(1000)
    runs.request()
    runs.request()
    await vi.advanceTimersByTimeAsync(5000)
    expect(job).toHaveBeenCalledTimes(1)
    await finish()
    await vi.advanceTimersByTimeAsync(1000)
    expect(job).toHaveBeenCalledTimes(2)
    await finish()
    await vi.advanceTimersByTimeAsync(10_000)
    expect(job).toHaveBeenCalledTimes(2)
  })

  it('drops a pending run when cancelled', async () => {
    const { job } = gatedJob()
    const runs = coalesced(job, 1000)
    runs.request()
    runs.cancel()
    runs.request()
    await vi.advanceTimersByTimeAsync(10_000)
    expect(job).not.toHaveBeenCalled()
  })
})
