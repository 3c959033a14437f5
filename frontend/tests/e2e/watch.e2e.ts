// The watch page of a shared video in headless Chromium against the real program: a visitor with
// no credential opens the link in a fresh browser context, the video plays and follows the host,
// and the page tells when the host stops sharing. Once over loopback, once from another machine:
// the program on a LAN inside a network namespace of the test's own, the watcher in a second one.
// There the lightbox itself shares to the watcher, and casts to the cast sidecar's fake DLNA renderer.
import { execFileSync, type ChildProcess } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium, type Browser, type Page, type Request } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { FLAGS, launchBrowser, startTarget } from './harness'
import { addSharedClip, apiOf, shot, type ApiCall, type ApiAnswer } from './library'
import { HOST_ADDRESS, namespacePairFor } from './netns'
import type { RunningServer } from './servers'
import { program } from './program'

const AUTOPLAY = '--autoplay-policy=no-user-gesture-required'

/** Paths a visitor's page may ask for: the page itself, its files and the open share routes. */
const OPEN_PATH = /^\/(watch\/|assets\/|api\/share\/|favicon\.ico$|icon\.png$)/

interface Visit {
  page: Page
  /** Requests outside the open paths, error answers not expected, console and page errors. */
  problems: string[]
}

/** A fresh context (no stored credential) opening `url`. */
async function visit(browser: Browser, url: string, expected: (text: string) => boolean = () => false): Promise<Visit> {
  const context = await browser.newContext({ viewport: { width: 1100, height: 720 } })
  const page = await context.newPage()
  const problems: string[] = []
  page.on('request', (request: Request) => {
    const address = new URL(request.url())
    if (address.protocol === 'blob:' || address.protocol === 'data:') return
    if (!OPEN_PATH.test(address.pathname)) problems.push(`guarded request: ${request.method()} ${address.pathname}`)
    // The element plays the stored file in ranges; a request for all of it at once would be hls.js
    // loading the whole file as its one segment before failing to demux it.
    if (address.pathname.endsWith('/hls/media') && !request.headers()['range']) problems.push('whole-file load of the segment')
  })
  page.on('response', (response) => {
    const text = `HTTP ${response.status()}: ${new URL(response.url()).pathname}`
    if (response.status() >= 400 && !expected(text)) problems.push(text)
  })
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !expected(msg.text())) problems.push(`console: ${msg.text()}`)
  })
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`))
  await page.goto(url)
  return { page, problems }
}

const videoState = (page: Page) =>
  page.locator('video.watch-video').evaluate((v: HTMLVideoElement) => ({
    time: v.currentTime,
    paused: v.paused,
    src: v.currentSrc,
    width: v.videoWidth,
    // for the failure text: why a video that should play does not
    readyState: v.readyState,
    networkState: v.networkState,
    error: v.error?.code ?? null,
    buffered: Array.from({ length: v.buffered.length }, (_, i) => [v.buffered.start(i), v.buffered.end(i)]),
  }))

/**
 * Shares the clip, opens the watch page at `linkOf(token)` and follows the host through a pause at
 * 12 s, a play, and a seek to 3 s, then the host stops sharing.
 */
async function watchAndFollow(
  api: ApiCall,
  browser: Browser,
  clip: { id: number; directory_id: number },
  linkOf: (token: string) => Promise<string>,
  shots: string,
): Promise<void> {
  const created = await api<{ token: string }>('POST', '/api/share/create', {
    image_id: clip.id,
    directory_id: clip.directory_id,
  })
  expect(created.status).toBe(200)
  const token = created.json.token
  // The host's video plays when it shares, as the viewer's share control then reports; a session no
  // host has reported to says "paused", which a watcher follows once its event stream connects.
  expect((await api('POST', `/api/share/${token}/sync`, { is_playing: true, current_time: 0 })).status).toBe(200)
  let stopped = false
  // Once the host has stopped, the ended stream and the session check are refused.
  const { page, problems } = await visit(browser, await linkOf(token), (text) =>
    text.startsWith('[Watch] HLS fatal error:') ||
    (stopped && (text.includes('[Share SSE] Connection error') || text.includes(`/api/share/${token}/`) || text.includes('404'))),
  )
  await page.locator('.watch-title', { hasText: 'Shared Clip.mp4' }).waitFor({ timeout: 90_000 })
  await page.locator('.watch-badge.synced', { hasText: 'Synced' }).waitFor()
  try {
    await expect.poll(async () => (await videoState(page)).time, { timeout: 90_000 }).toBeGreaterThan(0.5)
  } catch (error) {
    const state = await videoState(page).catch(() => null)
    throw new Error(`the shared video did not play: ${JSON.stringify(state)}; ${problems.join('; ')}`, { cause: error })
  }
  const playing = await videoState(page)
  expect(new URL(playing.src).pathname).toBe(`/api/share/${token}/hls/media`)
  expect(playing.width).toBe(160)
  await shot(page, `${shots}-playing.png`)

  // The watcher ignores events while its own seek settles; the host keeps reporting, as it does
  // every 5 s while playing, so each state is sent until the watcher shows it.
  const follows = async (is_playing: boolean, current_time: number) => {
    await expect
      .poll(
        async () => {
          await api('POST', `/api/share/${token}/sync`, { is_playing, current_time })
          const state = await videoState(page)
          return state.paused === !is_playing && Math.abs(state.time - current_time) < 1.5
        },
        { timeout: 90_000, interval: 400 },
      )
      .toBe(true)
  }
  await follows(false, 12)
  await follows(true, 12)
  await follows(true, 3)

  stopped = true
  expect((await api('DELETE', `/api/share/${token}`)).status).toBe(200)
  await page.locator('.watch-badge.disconnected', { hasText: 'Host disconnected' }).waitFor({ timeout: 90_000 })
  expect(await page.locator('.toast').count()).toBe(0)
  await shot(page, `${shots}-host-gone.png`)
  expect(problems).toEqual([])
  await page.context().close()
}

/** An unknown token: "Session Unavailable" with its reason, no toast. */
async function unknownSession(browser: Browser, linkOf: (token: string) => string, shots: string): Promise<void> {
  const token = '00000000-0000-4000-8000-000000000000'
  const { page, problems } = await visit(browser, linkOf(token), (text) => text.includes(`/api/share/${token}/info`) || text.includes('404'))
  await page.locator('.watch-error h2', { hasText: 'Session Unavailable' }).waitFor({ timeout: 90_000 })
  expect(await page.locator('.watch-error p').textContent()).toBe('Session not found or expired')
  expect(await page.locator('.toast').count()).toBe(0)
  await shot(page, `${shots}-unknown.png`)
  expect(problems).toEqual([])
  await page.context().close()
}

describe('the watch page over loopback', () => {
  let target: RunningServer
  let browser: Browser
  let libraryRoot = ''
  let clip: { id: number; directory_id: number }
  const api = apiOf(() => target.baseUrl)

  beforeAll(async () => {
    target = (await startTarget()).target
    browser = await launchBrowser([AUTOPLAY])
    libraryRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlehub-e2e-watch-'))
    clip = await addSharedClip(api, libraryRoot)
  }, 240_000)

  afterAll(async () => {
    await browser?.close()
    await target?.stop()
    if (libraryRoot) fs.rmSync(libraryRoot, { recursive: true, force: true })
  })

  it('plays a shared clip for a visitor without a credential and follows the host until it stops', async () => {
    await watchAndFollow(api, browser, clip, async (token) => `${target.baseUrl}/watch/${token}`, 'watch-page')
  }, 240_000)

  it('shows an unknown token as an unavailable session without a toast', async () => {
    await unknownSession(browser, (token) => `${target.baseUrl}/watch/${token}`, 'watch-page')
  }, 240_000)
})

// ---- a watcher on another machine ----

const PORT = 8790 // the namespace is the program's own
const pair = namespacePairFor('the watch page from another machine')

const REPO = fileURLToPath(new URL('../../..', import.meta.url))
/** The cast sidecar's own fake DLNA renderer and SSDP responder, run beside the program: prints the
 * responder's port, then the SOAP actions the renderer was sent, each time they grow. */
const RENDERER_SCRIPT = `
import json, sys, time
sys.path.insert(0, ${JSON.stringify(path.join(REPO, 'sidecars/cast/tests'))})
from test_cast import FakeRenderer, SsdpResponder
renderer = FakeRenderer()
responder = SsdpResponder([{"LOCATION": renderer.location, "USN": "uuid:den::urn:schemas-upnp-org:device:MediaRenderer:1",
                            "SERVER": "Linux UPnP/1.0 DenTV/1"}])
print(json.dumps({"ssdp_port": responder.port}), flush=True)
shown = 0
while True:
    if len(renderer.actions) != shown:
        shown = len(renderer.actions)
        print(json.dumps([action for action, _ in renderer.actions]), flush=True)
    time.sleep(0.1)
`

describe.skipIf(!pair)('the watch page from another machine on the LAN', () => {
  let home = ''
  let server: ChildProcess | undefined
  let serverLog = ''
  let hostBrowser: Browser
  let watcherBrowser: Browser
  let hostPage: Page
  let clip: { id: number; directory_id: number }
  let renderer: ChildProcess | undefined
  const rendererLines: string[] = []
  const rendererLine = async (): Promise<unknown> => {
    const deadline = Date.now() + 90_000
    while (rendererLines.length === 0) {
      if (Date.now() > deadline) throw new Error('the fake renderer did not answer')
      await new Promise((r) => setTimeout(r, 50))
    }
    return JSON.parse(rendererLines.shift()!)
  }

  /** The host's calls, made by Chromium beside the program (this process is in neither namespace). */
  const api: ApiCall = async <T,>(method: string, route: string, body?: unknown): Promise<ApiAnswer<T>> =>
    hostPage.evaluate(
      async ([m, r, b]) => {
        const reply = await fetch(`http://127.0.0.1:8790${r}`, {
          method: m,
          headers: b === undefined ? {} : { 'Content-Type': 'application/json' },
          body: b === undefined ? undefined : JSON.stringify(b),
        })
        const type = reply.headers.get('content-type') ?? ''
        return { status: reply.status, json: type.includes('json') ? await reply.json() : null }
      },
      [method, route, body] as [string, string, unknown],
    ) as Promise<ApiAnswer<T>>

  beforeAll(async () => {
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlehub-e2e-watch-lan-'))
    const dataDir = path.join(home, 'data', '.tessara')
    fs.mkdirSync(dataDir, { recursive: true })
    // Listening on the LAN is what lets another machine reach the program at all.
    fs.writeFileSync(
      path.join(dataDir, 'settings.json'),
      JSON.stringify({ network: { local_network_enabled: true }, cast: { enabled: true } }),
    )
    // The cast add-on's environment: Debian's Python, which carries what the sidecar imports.
    execFileSync('/usr/bin/python3', ['-m', 'venv', '--system-site-packages', '--without-pip', path.join(dataDir, 'addons', 'cast', 'venv')])
    const script = path.join(home, 'renderer.py')
    fs.writeFileSync(script, RENDERER_SCRIPT)
    renderer = pair!.spawnIn(pair!.host, ['/usr/bin/python3', script])
    let pendingOut = ''
    renderer.stdout?.on('data', (d: Buffer) => {
      pendingOut += d.toString()
      const lines = pendingOut.split('\n')
      pendingOut = lines.pop()!
      rendererLines.push(...lines.filter((l) => l.trim()))
    })
    const { ssdp_port } = (await rendererLine()) as { ssdp_port: number }
    const env: NodeJS.ProcessEnv = {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_STATE_HOME: path.join(home, 'state'),
      XDG_RUNTIME_DIR: path.join(home, 'run'),
      TESSARA_PORT: String(PORT),
      // the cast sidecar searches the fake renderer's responder only
      CAST_SSDP_ADDRESS: '127.0.0.1',
      CAST_SSDP_PORT: String(ssdp_port),
      CAST_DLNA_SCAN_TIMEOUT: '1',
    }
    delete env.DISPLAY
    delete env.WAYLAND_DISPLAY
    fs.mkdirSync(env.XDG_RUNTIME_DIR!, { mode: 0o700 })
    server = pair!.spawnIn(pair!.host, [program], env)
    server.stdout?.on('data', (d: Buffer) => (serverLog += d.toString()))
    server.stderr?.on('data', (d: Buffer) => (serverLog += d.toString()))
    hostBrowser = await chromium.launch({ executablePath: pair!.chromiumIn(pair!.host), headless: true, args: FLAGS })
    watcherBrowser = await chromium.launch({
      executablePath: pair!.chromiumIn(pair!.peer),
      headless: true,
      args: [...FLAGS, AUTOPLAY],
    })
    hostPage = await hostBrowser.newPage()
    const deadline = Date.now() + 60_000
    for (;;) {
      if (server.exitCode !== null) throw new Error(`the program exited with ${server.exitCode}:\n${serverLog}`)
      const status = await hostPage.goto(`http://127.0.0.1:${PORT}/health`).then((r) => r?.status() ?? 0, () => 0)
      if (status === 200) break
      if (Date.now() > deadline) throw new Error(`the program did not answer /health within 60 s:\n${serverLog}`)
      await new Promise((r) => setTimeout(r, 250))
    }
    clip = await addSharedClip(api, home)
  }, 240_000)

  afterAll(async () => {
    await watcherBrowser?.close()
    await hostBrowser?.close()
    if (server && server.exitCode === null) {
      const child = server
      const exited = new Promise((r) => child.once('exit', r))
      child.kill('SIGTERM')
      const timer = setTimeout(() => child.kill('SIGKILL'), 5_000)
      await exited
      clearTimeout(timer)
    }
    if (renderer && renderer.exitCode === null) {
      const child = renderer
      const exited = new Promise((r) => child.once('exit', r))
      child.kill('SIGTERM')
      await exited
    }
    pair?.remove()
    if (home) fs.rmSync(home, { recursive: true, force: true })
  })

  it('opens the link on the LAN address, plays, follows the host and tells when it stops', async () => {
    // The link the share control hands out: the LAN address and port the server reports.
    const linkOf = async (token: string) => {
      const network = await api<{ local_ip: string | null; port: number }>('GET', '/api/share/network-info')
      expect(network.json).toMatchObject({ local_ip: HOST_ADDRESS, port: PORT })
      return `http://${network.json.local_ip}:${network.json.port}/watch/${token}`
    }
    await watchAndFollow(api, watcherBrowser, clip, linkOf, 'watch-lan')
    await unknownSession(watcherBrowser, (token) => `http://${HOST_ADDRESS}:${PORT}/watch/${token}`, 'watch-lan')
  }, 240_000)

  it('shares from the lightbox: the link opens for the watcher, and Stop Sharing disconnects it', async () => {
    const host = await hostBrowser.newPage({ viewport: { width: 1100, height: 720 } })
    const hostProblems: string[] = []
    host.on('console', (msg) => {
      if (msg.type() === 'error') hostProblems.push(`console: ${msg.text()}`)
    })
    host.on('pageerror', (error) => hostProblems.push(`page error: ${error.message}`))
    await host.goto(`http://127.0.0.1:${PORT}/videos`)
    await host.locator(`[data-image-id="${clip.id}"]`).click({ timeout: 90_000 })
    await host.locator('.lightbox video').waitFor({ timeout: 90_000 })
    await host.locator('.lightbox-share').click()
    await host.getByRole('button', { name: 'Start Sharing' }).click()
    const linkBox = host.locator('.share-popover-link')
    await linkBox.waitFor({ timeout: 90_000 })
    // The link names the LAN address the server reports, which the watcher's machine reaches.
    const link = await linkBox.inputValue()
    const match = new RegExp(`^http://${HOST_ADDRESS.replace(/\./g, '\\.')}:${PORT}/watch/([0-9a-f-]+)$`).exec(link)
    expect(match, link).not.toBeNull()
    const token = match![1]!
    await expect(host.locator('.share-popover-notice').textContent()).resolves.toContain('LAN only — not reachable from the internet.')
    await shot(host, 'watch-lan-share-popover.png')

    let stopped = false
    const { page, problems } = await visit(watcherBrowser, link, (text) =>
      text.startsWith('[Watch] HLS fatal error:') ||
      (stopped && (text.includes('[Share SSE] Connection error') || text.includes(`/api/share/${token}/`) || text.includes('404'))),
    )
    await page.locator('.watch-title', { hasText: 'Shared Clip.mp4' }).waitFor({ timeout: 90_000 })
    await page.locator('.watch-badge.synced', { hasText: 'Synced' }).waitFor({ timeout: 90_000 })

    stopped = true
    await host.getByRole('button', { name: 'Stop Sharing' }).click()
    await host.getByRole('button', { name: 'Start Sharing' }).waitFor()
    await page.locator('.watch-badge.disconnected', { hasText: 'Host disconnected' }).waitFor({ timeout: 90_000 })
    await shot(page, 'watch-lan-lightbox-host-gone.png')
    expect(problems).toEqual([])
    expect(hostProblems).toEqual([])
    await page.context().close()
    await host.close()
  }, 240_000)

  it('casts from the lightbox to a DLNA renderer: plays, pauses with Space, and stops it', async () => {
    expect((await api('POST', '/api/addons/cast/start')).status).toBeLessThan(300)
    const host = await hostBrowser.newPage({ viewport: { width: 1100, height: 720 } })
    const hostProblems: string[] = []
    host.on('console', (msg) => {
      if (msg.type() === 'error') hostProblems.push(`console: ${msg.text()}`)
    })
    host.on('pageerror', (error) => hostProblems.push(`page error: ${error.message}`))
    await host.goto(`http://127.0.0.1:${PORT}/videos`)
    await host.locator(`[data-image-id="${clip.id}"]`).click({ timeout: 90_000 })
    await host.locator('.lightbox video').waitFor({ timeout: 90_000 })
    await host.locator('.lightbox-cast').click({ timeout: 90_000 })
    const device = host.locator('.cast-device').first()
    await device.waitFor({ timeout: 90_000 })
    const name = (await device.locator('.cast-device-name').textContent())!
    await shot(host, 'watch-lan-cast-picker.png')
    await device.click()
    const overlay = host.locator('.cast-overlay')
    await overlay.locator('.cast-overlay-state', { hasText: 'Playing on' }).waitFor({ timeout: 90_000 })
    expect(await overlay.locator('.cast-overlay-device').textContent()).toBe(name)
    await shot(host, 'watch-lan-casting.png')
    await host.keyboard.press('Space')
    await overlay.locator('.cast-overlay-state', { hasText: 'Paused on' }).waitFor({ timeout: 90_000 })
    await overlay.getByRole('button', { name: 'Stop Casting' }).click()
    await overlay.waitFor({ state: 'detached', timeout: 90_000 })
    // The renderer was told to stop after the pause (status polls add GetTransportInfo and the like).
    const told = () => {
      const last = rendererLines.at(-1)
      const actions: string[] = last ? JSON.parse(last) : []
      return actions.filter((a) => ['SetAVTransportURI', 'Play', 'Pause', 'Stop'].includes(a)).join(' ')
    }
    await expect.poll(told, { timeout: 90_000 }).toMatch(/^SetAVTransportURI Play( Play)* Pause( Pause)* Stop( Stop)*$/)
    expect(hostProblems).toEqual([])
    await host.close()
  }, 240_000)
})
