import { http, HttpResponse } from 'msw'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { __clientTesting } from '../../src/api/client'
import { clear_addon_cache, load_addon_list } from '../../src/api/addonStatus'
import { server } from './msw'

let requests = 0
let failing = false

beforeEach(() => {
  __clientTesting.reset(Date.now() - 20_000)
  clear_addon_cache()
  requests = 0
  failing = false
  server.use(
    http.get('/api/addons', () => {
      requests++
      if (failing) return HttpResponse.json({ detail: 'boom' }, { status: 500 })
      return HttpResponse.json({ addons: [{ id: 'auto-tagger', installed: true, status: 'running' }] })
    }),
  )
})
afterEach(() => vi.useRealTimers())

describe('the shared add-on list', () => {
  it('shares one request, reuses the list for 10 s, and keeps the last list when a reload fails', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    const [a, b] = await Promise.all([load_addon_list(), load_addon_list()])
    expect(a).toBe(b)
    expect(requests).toBe(1)
    vi.advanceTimersByTime(9_999)
    await load_addon_list()
    expect(requests).toBe(1)
    vi.advanceTimersByTime(2)
    failing = true
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(await load_addon_list()).toEqual(a)
    expect(requests).toBe(2)
    expect(errors.mock.calls.some((c) => c[0] === 'Failed to load addon status:')).toBe(true)
  })

  it('answers an empty list when the first load fails, and asks again after a clear', async () => {
    failing = true
    vi.spyOn(console, 'error').mockImplementation(() => {})
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(await load_addon_list()).toEqual([])
    failing = false
    clear_addon_cache()
    expect((await load_addon_list()).map((a) => a.id)).toEqual(['auto-tagger'])
    expect(requests).toBe(2)
  })
})
