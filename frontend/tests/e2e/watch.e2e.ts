// The watch page of a shared video in headless Chromium against the real program: a visitor with
// no credential opens the link in a fresh browser context, the video plays and follows the host,
// and the page tells when the host stops sharing.
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import type { Browser, Page, Request } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { launchBrowser, startTarget } from './harness'
import { apiOf, shot } from './library'
import type { RunningServer } from './servers'

const program = process.env.BRINDLEHUB_E2E_SERVER

let target: RunningServer
let browser: Browser
let libraryRoot = ''
const api = apiOf(() => target.baseUrl)
let clip: { id: number; directory_id: number }

/** Paths a visitor's page may ask for: the page itself, its files and the open share routes. */
const OPEN_PATH = /^\/(watch\/|assets\/|api\/share\/|favicon\.ico$|icon\.png$)/

async function makeLibrary(): Promise<void> {
  libraryRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlehub-e2e-watch-'))
  const folder = path.join(libraryRoot, 'clips')
  fs.mkdirSync(folder)
  // A plain (unfragmented) MP4, long enough to seek in.
  execFileSync('ffmpeg', [
    '-loglevel', 'error',
    '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=10:duration=20',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p',
    path.join(folder, 'Shared Clip.mp4'),
  ])
  const added = await api('POST', '/api/directories', { path: folder })
  expect(added.status, 'POST /api/directories').toBeLessThan(300)
  const deadline = Date.now() + 120_000
  for (;;) {
    const listed = await api<{ images?: Array<{ id: number; directory_id: number; original_filename?: string }> }>(
      'GET',
      '/api/images?per_page=10&media_type=video',
    )
    const found = listed.json?.images?.find((i) => i.original_filename === 'Shared Clip.mp4')
    if (found) {
      clip = found
      return
    }
    if (Date.now() > deadline) throw new Error('the clip was not listed within 120 s')
    await new Promise((r) => setTimeout(r, 250))
  }
}

beforeAll(async () => {
  if (!program) return
  target = (await startTarget('')).target
  browser = await launchBrowser(['--autoplay-policy=no-user-gesture-required'])
  await makeLibrary()
}, 240_000)

afterAll(async () => {
  await browser?.close()
  await target?.stop()
  if (libraryRoot) fs.rmSync(libraryRoot, { recursive: true, force: true })
})

interface Visit {
  page: Page
  /** Requests outside the open paths, error answers and page errors. */
  problems: string[]
}

/** A fresh context (no stored credential) watching `/watch/{token}`. */
async function visit(token: string, expected: (text: string) => boolean = () => false): Promise<Visit> {
  const context = await browser.newContext({ viewport: { width: 1100, height: 720 } })
  const page = await context.newPage()
  const problems: string[] = []
  page.on('request', (request: Request) => {
    const url = new URL(request.url())
    if (url.protocol === 'blob:' || url.protocol === 'data:') return
    if (!OPEN_PATH.test(url.pathname)) problems.push(`guarded request: ${request.method()} ${url.pathname}`)
  })
  page.on('response', (response) => {
    const text = `HTTP ${response.status()}: ${new URL(response.url()).pathname}`
    if (response.status() >= 400 && !expected(text)) problems.push(text)
  })
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !expected(msg.text())) problems.push(`console: ${msg.text()}`)
  })
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`))
  await page.goto(`${target.baseUrl}/watch/${token}`)
  return { page, problems }
}

const videoState = (page: Page) =>
  page.locator('video.watch-video').evaluate((v: HTMLVideoElement) => ({
    time: v.currentTime,
    paused: v.paused,
    src: v.currentSrc,
    width: v.videoWidth,
  }))

describe.skipIf(!program)('the watch page against the real program', () => {
  it('plays a shared clip for a visitor without a credential and follows the host until it stops', async () => {
    const created = await api<{ token: string }>('POST', '/api/share/create', {
      image_id: clip.id,
      directory_id: clip.directory_id,
    })
    expect(created.status).toBe(200)
    const token = created.json.token
    let stopped = false
    // hls.js cannot demux the stored file (logged, then the file plays directly); once the host has
    // stopped, the ended stream and the session check are refused.
    const { page, problems } = await visit(token, (text) =>
      text.startsWith('[Watch] HLS fatal error:') ||
      (stopped && (text.includes('[Share SSE] Connection error') || text.includes(`/api/share/${token}/`) || text.includes('404'))),
    )

    await page.locator('.watch-title', { hasText: 'Shared Clip.mp4' }).waitFor({ timeout: 30_000 })
    await page.locator('.watch-badge.synced', { hasText: 'Synced' }).waitFor()
    await expect.poll(async () => (await videoState(page)).time, { timeout: 30_000 }).toBeGreaterThan(0.5)
    const playing = await videoState(page)
    expect(new URL(playing.src).pathname).toBe(`/api/share/${token}/hls/media`)
    expect(playing.width).toBe(160)
    await shot(page, 'watch-page-playing.png')

    // The host pauses at 12 s: the watcher seeks there and pauses; then plays again.
    expect((await api('POST', `/api/share/${token}/sync`, { is_playing: false, current_time: 12 })).status).toBe(200)
    await expect.poll(async () => await videoState(page), { timeout: 15_000 }).toMatchObject({ paused: true })
    expect(Math.abs((await videoState(page)).time - 12)).toBeLessThan(1)
    // Events right after the watcher's own seek are ignored; the host keeps reporting, as it does
    // every 5 s while playing.
    const resumed = async () => {
      await api('POST', `/api/share/${token}/sync`, { is_playing: true, current_time: 12 })
      return (await videoState(page)).paused
    }
    await expect.poll(resumed, { timeout: 15_000, interval: 400 }).toBe(false)

    stopped = true
    expect((await api('DELETE', `/api/share/${token}`)).status).toBe(200)
    await page.locator('.watch-badge.disconnected', { hasText: 'Host disconnected' }).waitFor({ timeout: 30_000 })
    expect(await page.locator('.toast').count()).toBe(0)
    await shot(page, 'watch-page-host-gone.png')
    expect(problems).toEqual([])
    await page.context().close()
  }, 120_000)

  it('shows an unknown token as an unavailable session without a toast', async () => {
    const token = '00000000-0000-4000-8000-000000000000'
    const { page, problems } = await visit(token, (text) => text.includes(`/api/share/${token}/info`) || text.includes('404'))
    await page.locator('.watch-error h2', { hasText: 'Session Unavailable' }).waitFor({ timeout: 30_000 })
    expect(await page.locator('.watch-error p').textContent()).toBe('Session not found or expired')
    expect(await page.locator('.toast').count()).toBe(0)
    await shot(page, 'watch-page-unknown.png')
    expect(problems).toEqual([])
    await page.context().close()
  }, 60_000)
})
