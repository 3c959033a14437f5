import { afterEach } from 'vitest'
import { enableBrowserLog } from './browserLog'
import { reportOpenPages } from './failureReport'

enableBrowserLog()

// A failed test says what its pages showed at the moment it failed.
afterEach(async ({ task }) => {
  if (task.result?.state !== 'fail') return
  const report = await reportOpenPages(task.name)
  if (report) console.error(`[e2e] the pages still open when "${task.name}" failed:\n${report}`)
}, 60_000)
