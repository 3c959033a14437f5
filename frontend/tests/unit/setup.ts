import { cleanup, configure } from '@testing-library/react'
import { afterAll, afterEach, beforeAll } from 'vitest'
import { forgetFamilyLock } from '../../src/lib/familyLock'
import { server } from './msw'

// The machine is shared and loaded: event-driven waits get room before they give up.
configure({ asyncUtilTimeout: 60_000 })

// No request leaves the test: anything without a handler fails the test.
beforeAll(() => server.listen({ onUnhandledRequest: 'error' }))
afterEach(() => {
  cleanup()
  server.resetHandlers()
  localStorage.clear()
  sessionStorage.clear()
  forgetFamilyLock()
})
afterAll(() => server.close())
