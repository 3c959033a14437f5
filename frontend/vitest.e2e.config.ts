import { defineConfig } from 'vitest/config'

// Headless Chromium against a real HTTP server on a free loopback port.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/e2e/**/*.e2e.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    watch: false,
    fileParallelism: false,
  },
})
