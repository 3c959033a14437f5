// Loads the built page in headless Chromium and checks that it renders without console errors.
// Target: BRINDLEHUB_E2E_SERVER=<program> starts that program on a free loopback port; otherwise
// the built files (BRINDLEHUB_FRONTEND_DIST, default ./dist) are served by a small static server.
import fs from 'node:fs'
import path from 'node:path'
import { chromium, type Browser, type Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { startProgram, startStaticServer, type RunningServer } from './servers'

const CHROMIUM = '/usr/bin/chromium'
const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
]
const artifacts = process.env.BRINDLEHUB_E2E_ARTIFACTS ?? path.resolve('test-results')

let target: RunningServer
let browser: Browser

beforeAll(async () => {
  const program = process.env.BRINDLEHUB_E2E_SERVER
  if (program) {
    target = await startProgram(program)
  } else {
    const dist = process.env.BRINDLEHUB_FRONTEND_DIST ?? path.resolve('dist')
    if (!fs.existsSync(path.join(dist, 'index.html'))) throw new Error(`no built front end in ${dist}: run npm run build`)
    target = await startStaticServer(dist)
  }
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS })
})

afterAll(async () => {
  await browser?.close()
  await target?.stop()
})

interface Problems {
  messages: string[]
}

async function open(urlPath: string): Promise<{ page: Page; problems: Problems }> {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } })
  const problems: Problems = { messages: [] }
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.messages.push(`console: ${msg.text()}`)
  })
  page.on('pageerror', (error) => problems.messages.push(`page error: ${error.message}`))
  page.on('requestfailed', (request) => problems.messages.push(`request failed: ${request.url()}`))
  page.on('response', (response) => {
    if (response.status() >= 400) problems.messages.push(`HTTP ${response.status()}: ${response.url()}`)
  })
  await page.goto(`${target.baseUrl}${urlPath}`, { waitUntil: 'networkidle' })
  return { page, problems }
}

describe('the web page', () => {
  it('renders the shell from the server without console errors', async () => {
    const { page, problems } = await open('/')
    await expect(page.title()).resolves.toBe('BrindleHub')
    await page.getByRole('heading', { name: 'BrindleHub' }).waitFor({ state: 'visible' })
    fs.mkdirSync(artifacts, { recursive: true })
    await page.screenshot({ path: path.join(artifacts, 'page.png') })
    expect(problems.messages, target.output()).toEqual([])
    await page.close()
  })

  it('renders at a route of its own router', async () => {
    const { page, problems } = await open('/settings/servers')
    await page.getByRole('heading', { name: 'BrindleHub' }).waitFor({ state: 'visible' })
    expect(problems.messages, target.output()).toEqual([])
    await page.close()
  })
})
