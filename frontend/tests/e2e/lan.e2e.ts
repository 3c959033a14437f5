// The Network and Mobile tabs where the program has a LAN: the program and Chromium inside a network
// namespace of the test's own, the stand-in home router in a second one behind a veth pair. Gateway
// discovery is pressed only here, where its search cannot leave the two namespaces.
import type { ChildProcess } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import type { Browser, Page, Response } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { shot } from './library'
import { NAMESPACED_BASE, NAMESPACED_PORT, startNamespaced, type NamespacedProgram } from './namespaced'
import { HOST_ADDRESS, namespacePairFor, PEER_ADDRESS, printed } from './netns'
import { readQr } from './qr'
import { program } from './program'

const gateway = path.join(path.dirname(program), 'tests', 'fake_upnp_gateway')
const BASE = NAMESPACED_BASE
const PORT = NAMESPACED_PORT

let home = ''
let calls = ''
let router: ChildProcess | undefined
let started: NamespacedProgram | undefined
let browser: Browser | undefined

const pair = namespacePairFor('LAN checks of the Network and Mobile tabs')

/** A JSON call made by Chromium, which shares the program's namespace (this process does not). */
async function api<T>(page: Page, method: string, route: string): Promise<{ status: number; json: T }> {
  return page.evaluate(
    async ([m, r]) => {
      const reply = await fetch(r!, { method: m })
      return { status: reply.status, json: await reply.json() }
    },
    [method, route],
  )
}

/** The gateway's recorded calls of one action, each as its argument map. */
function recorded(action: string): Array<Record<string, string>> {
  if (!fs.existsSync(calls)) return []
  return fs
    .readFileSync(calls, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line) as { call: string; args?: Array<[string, string]> })
    .filter((c) => c.call === action)
    .map((c) => Object.fromEntries(c.args ?? []))
}

beforeAll(async () => {
  if (!pair) return
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlehub-e2e-lan-router-'))
  calls = path.join(home, 'calls.jsonl')
  router = pair.spawnIn(pair.peer, [gateway, '--address', PEER_ADDRESS, '--http-port', '5000', '--calls', calls])
  await printed(router, 'ready')
  // one second of listening for routers instead of three
  started = await startNamespaced(pair, program, 'lan', () => ({ TESSARA_UPNP_SEARCH_WAIT_MS: '1000' }))
  browser = started.browser
}, 240_000)

afterAll(async () => {
  await started?.stop()
  if (router && router.exitCode === null) {
    const exited = new Promise((r) => router!.once('exit', r))
    router.kill('SIGTERM')
    const timer = setTimeout(() => router!.kill('SIGKILL'), 5_000)
    await exited
    clearTimeout(timer)
  }
  pair?.remove()
  if (home) fs.rmSync(home, { recursive: true, force: true })
})

async function openTab(tab: string, scale = 1): Promise<{ page: Page; problems: string[] }> {
  const page = await browser!.newPage({ viewport: { width: 1280, height: 800 }, deviceScaleFactor: scale })
  const problems: string[] = []
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`))
  page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`))
  await page.goto(`${BASE}/settings/${tab}`)
  return { page, problems }
}

describe.skipIf(!pair)('the Network and Mobile tabs on a LAN with a router', () => {
  it('discovers the router and has it forward the port the tab shows', async () => {
    const { page, problems } = await openTab('network')
    await page.getByRole('button', { name: 'Discover Gateway' }).click()
    await page.getByText(`Gateway found: ${PEER_ADDRESS}:5000`).waitFor({ timeout: 90_000 })
    expect(await page.getByText('No UPnP gateway found').count()).toBe(0)
    const open = page.getByRole('button', { name: `Open Port ${PORT}` })
    await open.click()
    await expect.poll(() => recorded('AddPortMapping'), { timeout: 90_000 }).toHaveLength(1)
    expect(recorded('AddPortMapping')[0]).toMatchObject({
      NewExternalPort: String(PORT),
      NewInternalPort: String(PORT),
      NewInternalClient: HOST_ADDRESS,
      NewProtocol: 'TCP',
      NewPortMappingDescription: 'BrindleHub',
    })
    // a success discovers again, and the box still shows the router
    await page.getByRole('button', { name: 'Discover Gateway' }).waitFor({ timeout: 90_000 })
    await page.getByText(`Gateway found: ${PEER_ADDRESS}:5000`).waitFor()
    await shot(page, 'lan-network-gateway.png', true)
    expect(problems, started?.log()).toEqual([])
    await page.close()
  })

  it('draws the connection QR with the LAN address, and says why there is none without a route', async () => {
    const { page, problems } = await openTab('mobile', 2)
    // Every answer the tab gets from here on. The one drawn is among those whose body is still
    // there: an answer to the document before the reload goes with that document.
    const answers: Response[] = []
    page.on('response', (r) => {
      if (new URL(r.url()).pathname === '/api/network/qr-data') answers.push(r)
    })
    await page.reload()
    const qr = page.getByTestId('connect-qr')
    await qr.locator('svg').waitFor()
    const drawn = await readQr(qr, 'lan-connect-qr.png')
    const bodies = await Promise.all(answers.map((r) => r.text().then((t) => JSON.stringify(JSON.parse(t)), () => null)))
    expect(bodies).toContain(drawn)
    expect((JSON.parse(drawn) as { local: string | null }).local).toBe(`http://${HOST_ADDRESS}:${PORT}`)
    await page.close()

    pair!.ip('-n', pair!.host, 'route', 'del', 'default')
    const again = await openTab('mobile')
    await again.page
      .getByText('Enable local network access in Network settings to generate this legacy mobile-connect QR.')
      .waitFor()
    expect((await api<{ local: string | null }>(again.page, 'GET', '/api/network/qr-data')).json.local).toBeNull()
    await shot(again.page, 'lan-mobile-no-route.png', true)
    expect([...problems, ...again.problems], started?.log()).toEqual([])
    await again.page.close()
  })
})
