// Loads the built page in headless Chromium and checks that it renders without console errors.
// Target: BRINDLEHUB_E2E_SERVER=<program> starts that program on a free loopback port; otherwise
// the built files (BRINDLEHUB_FRONTEND_DIST, default ./dist) are served by a small static server.
// Errors caused by server routes that do not answer yet are reported by the probe, not counted.
import fs from 'node:fs'
import path from 'node:path'
import type { Browser } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { artifacts, launchBrowser, openPage, probeRoutes, startTarget, type RouteProbe } from './harness'
import type { RunningServer } from './servers'

let target: RunningServer
let browser: Browser
let probe: RouteProbe

beforeAll(async () => {
  const dist = process.env.BRINDLEHUB_FRONTEND_DIST ?? path.resolve('dist')
  if (!process.env.BRINDLEHUB_E2E_SERVER && !fs.existsSync(path.join(dist, 'index.html'))) {
    throw new Error(`no built front end in ${dist}: run npm run build`)
  }
  target = (await startTarget(dist)).target
  probe = await probeRoutes(target.baseUrl)
  if (probe.missing.length) console.warn(`[e2e] routes not served yet, their errors are tolerated: ${probe.missing.join(', ')}`)
  browser = await launchBrowser()
})

afterAll(async () => {
  await browser?.close()
  await target?.stop()
})

describe('the web page', () => {
  it('renders the application shell from the server without console errors', async () => {
    const { page, problems } = await openPage(browser, `${target.baseUrl}/`, probe, { waitUntil: 'networkidle' })
    await expect(page.title()).resolves.toBe('BrindleHub')
    await page.getByRole('navigation', { name: 'Navigation' }).waitFor({ state: 'visible' })
    await page.getByRole('heading', { name: 'Images', exact: true }).waitFor({ state: 'visible' })
    fs.mkdirSync(artifacts, { recursive: true })
    await page.screenshot({ path: path.join(artifacts, 'page.png') })
    expect(problems, target.output()).toEqual([])
    await page.close()
  })

  it('renders at a route of its own router', async () => {
    const { page, problems } = await openPage(browser, `${target.baseUrl}/settings/servers`, probe, { waitUntil: 'networkidle' })
    await page.getByRole('heading', { name: 'Servers' }).waitFor({ state: 'visible' })
    await page.getByRole('link', { name: 'Settings' }).waitFor({ state: 'visible' })
    expect(problems, target.output()).toEqual([])
    await page.close()
  })
})
