import { defineConfig } from 'vitest/config'
import { BROWSER_GONE } from './tests/e2e/browserLog.ts'

// Headless Chromium against a real HTTP server on a free loopback port.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/e2e/**/*.e2e.ts'],
    // Limits only guard against a hang: the machine may be a busy two-core one. Waits are for
    // events the page shows; `expect.poll` without its own limit waits as long as a locator does.
    testTimeout: 240_000,
    hookTimeout: 240_000,
    expect: { poll: { timeout: 90_000 } },
    watch: false,
    fileParallelism: false,
    setupFiles: ['tests/e2e/setup.ts'],
    // A test whose browser process went away by itself runs once more, in a new browser
    // (launchBrowser); any other failure stands.
    retry: { count: 1, condition: BROWSER_GONE },
  },
})
