// Loads the page from the program (BRINDLEHUB_E2E_SERVER, started on a free loopback port) in
// headless Chromium and checks that it renders without console errors or failed requests.
import fs from 'node:fs'
import path from 'node:path'
import type { Browser } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { artifacts, launchBrowser, openPage, startTarget } from './harness'
import type { RunningServer } from './servers'

let target: RunningServer
let browser: Browser

beforeAll(async () => {
  target = (await startTarget()).target
  browser = await launchBrowser()
})

afterAll(async () => {
  await browser?.close()
  await target?.stop()
})

describe('the web page', () => {
  it('renders the application shell from the server without console errors', async () => {
    const { page, problems } = await openPage(browser, `${target.baseUrl}/`, { waitUntil: 'networkidle' })
    await expect(page.title()).resolves.toBe('BrindleHub')
    await page.getByRole('navigation', { name: 'Navigation' }).waitFor({ state: 'visible' })
    await page.getByRole('heading', { name: 'Images', exact: true }).waitFor({ state: 'visible' })
    fs.mkdirSync(artifacts, { recursive: true })
    await page.screenshot({ path: path.join(artifacts, 'page.png') })
    expect(problems, target.output()).toEqual([])
    await page.close()
  })

  it('renders at a route of its own router', async () => {
    const { page, problems } = await openPage(browser, `${target.baseUrl}/settings/servers`, { waitUntil: 'networkidle' })
    await page.getByRole('heading', { name: 'Servers', exact: true }).waitFor({ state: 'visible' })
    await page.getByRole('link', { name: 'Settings', exact: true }).waitFor({ state: 'visible' })
    expect(problems, target.output()).toEqual([])
    await page.close()
  })
})
