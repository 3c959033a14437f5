import { http, HttpResponse } from 'msw'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { server } from './msw'

afterEach(() => {
  vi.unstubAllGlobals()
  vi.resetModules()
})

/** A fresh copy of the route module, so each case starts with no page session id. */
const freshRoutes = () => import('../../src/api/routes')

function recordPosts(path: string) {
  const bodies: Array<Record<string, unknown>> = []
  server.use(
    http.post(path, async ({ request }) => {
      bodies.push((await request.json()) as Record<string, unknown>)
      return HttpResponse.json({ success: true })
    }),
  )
  return bodies
}

describe('SVP client ids', () => {
  it('sends the transition id only as a positive integer, with one session id per page', async () => {
    const routes = await freshRoutes()
    const plays = recordPosts('/api/settings/svp/play')
    const stops = recordPosts('/api/settings/svp/stop')
    await routes.playVideoSVP({ file_path: '/v.mp4', start_position: 3 }, 1_700_000_000_000_001)
    for (const id of [0, -4, 2.5, null, undefined, Number.NaN]) await routes.playVideoSVP({ file_path: '/v.mp4' }, id)
    await routes.stopSVPStream(7)
    await routes.stopSVPStream()
    const session = plays[0]!.client_session_id
    expect(session).toMatch(/^[0-9a-f-]{36}$/)
    expect(plays[0]).toEqual({ file_path: '/v.mp4', start_position: 3, client_session_id: session, client_transition_id: 1_700_000_000_000_001 })
    expect(plays.slice(1).every((b) => !('client_transition_id' in b) && b.client_session_id === session)).toBe(true)
    expect(stops).toEqual([{ client_session_id: session, client_transition_id: 7 }, { client_session_id: session }])
  })

  it('falls back to the time and a base-36 text where UUIDs are missing', async () => {
    vi.stubGlobal('crypto', {})
    const routes = await freshRoutes()
    const plays = recordPosts('/api/settings/svp/play')
    const before = Date.now()
    await routes.playVideoSVP({ file_path: '/v.mp4' }, 1)
    const id = String(plays[0]!.client_session_id)
    const [ms, random] = id.split('-')
    expect(Number(ms)).toBeGreaterThanOrEqual(before)
    expect(random).toMatch(/^[0-9a-z]+$/)
    expect(routes.pageSessionId()).toBe(id)
  })
})

describe('SVP session calls', () => {
  it('reads events after -1 in batches of 128 by default and stops with the expected generation', async () => {
    const routes = await freshRoutes()
    const seen: string[] = []
    server.use(
      http.get('/api/settings/svp/sessions/:id/events', ({ request }) => {
        seen.push(new URL(request.url).search)
        return HttpResponse.json({ protocol_version: 1, events: [], next_cursor: -1 })
      }),
      http.delete('/api/settings/svp/sessions/:id', ({ request, params }) => {
        seen.push(`${String(params.id)}${new URL(request.url).search}`)
        return HttpResponse.json({})
      }),
    )
    await routes.getSVPProcessingEvents('abc')
    await routes.getSVPProcessingEvents('abc', 41, 5)
    await routes.stopSVPProcessingSession('a/b', 3)
    expect(seen).toEqual(['?after=-1&limit=128', '?after=41&limit=5', 'a/b?expected_generation=3&protocol_version=1'])
  })
})
