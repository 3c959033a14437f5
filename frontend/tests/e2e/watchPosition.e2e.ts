// The watch position a closing player leaves behind, in headless Chromium against the real program:
// a 90 s clip is opened, sought to the middle, played a few seconds and closed, with ✕ and with
// Escape, without a pause; the server then holds the position where the clip stood.
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import type { Browser, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { launchBrowser, openPage, startTarget } from './harness'
import { apiOf, shot, type ListedItem as Listed } from './library'
import type { RunningServer } from './servers'

let target: RunningServer
let browser: Browser
let root = ''
const api = apiOf(() => target.baseUrl)

const CLIPS = ['first.mp4', 'second.mp4']

async function listVideos(): Promise<Listed[]> {
  const { json } = await api<{ images?: Listed[] }>('GET', '/api/images?per_page=100&media_type=video')
  return json?.images ?? []
}

const named = (items: Listed[], name: string) => items.find((i) => (i.original_filename ?? i.filename) === name)!
const locatorOf = (item: Listed) => `directory_id=${item.directory_id}&library_id=${encodeURIComponent(item.library_id)}`

/** Where the lightbox's clip stands, read in the page. */
const clipTime = (page: Page) => page.evaluate(() => document.querySelector<HTMLVideoElement>('.lightbox video')?.currentTime ?? -1)

beforeAll(async () => {
  target = (await startTarget()).target
  browser = await launchBrowser(['--autoplay-policy=no-user-gesture-required'])
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlehub-e2e-position-'))
  const folder = path.join(root, 'clips')
  fs.mkdirSync(folder)
  // different pictures: two files of the same bytes would be one item
  for (const [i, name] of CLIPS.entries()) {
    execFileSync('ffmpeg', [
      '-loglevel', 'error', '-f', 'lavfi', '-i', `${i === 0 ? 'testsrc' : 'testsrc2'}=size=160x120:rate=5:duration=90`,
      '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-g', '5', path.join(folder, name),
    ])
  }
  const added = await api('POST', '/api/directories', { path: folder, show_videos: true })
  expect(added.status).toBeLessThan(300)
  const deadline = Date.now() + 120_000
  while ((await listVideos()).length < CLIPS.length) {
    if (Date.now() > deadline) throw new Error('the scan did not list the clips within 120 s')
    await new Promise((r) => setTimeout(r, 250))
  }
}, 240_000)

afterAll(async () => {
  await browser?.close()
  await target?.stop()
  if (root) fs.rmSync(root, { recursive: true, force: true })
})

describe('the watch position when the player closes', () => {
  it.each([
    ['✕', 'first.mp4', (page: Page) => page.getByRole('button', { name: 'Close' }).click()],
    ['Escape', 'second.mp4', (page: Page) => page.keyboard.press('Escape')],
  ])('closing with %s after a seek saves where the clip stood', async (_how, name, close) => {
    const clip = named(await listVideos(), name)
    const { page, problems } = await openPage(browser, `${target.baseUrl}/videos`)
    // the page's saves, each with whether the close had been asked for when it left
    const saves: Array<{ afterClose: boolean; position: number }> = []
    let closing = false
    page.on('request', (request) => {
      if (request.method() === 'POST' && new URL(request.url()).pathname === `/api/watch-history/${clip.id}`) {
        saves.push({ afterClose: closing, position: (request.postDataJSON() as { position: number }).position })
      }
    })
    await page.locator(`[data-image-key="${clip.library_id}:${clip.directory_id}:${clip.id}"]`).click()
    await page.waitForFunction(() => (document.querySelector<HTMLVideoElement>('.lightbox video')?.duration ?? 0) > 0)
    await page.evaluate(() => {
      document.querySelector<HTMLVideoElement>('.lightbox video')!.currentTime = 45
    })
    // a few seconds of play past the seek: neither a pause nor the 10 s save has come yet
    await page.waitForFunction(() => (document.querySelector<HTMLVideoElement>('.lightbox video')?.currentTime ?? 0) >= 47)
    await shot(page, `watch-position-before-close-${name}.png`)
    const stood = await clipTime(page)
    closing = true
    await close(page)
    await page.locator('.lightbox').waitFor({ state: 'detached' })
    await expect.poll(() => saves.filter((s) => s.afterClose).length).toBe(1)
    const last = saves.find((s) => s.afterClose)!.position
    expect(last).toBeGreaterThanOrEqual(stood)
    expect(last).toBeLessThan(stood + 3)
    const reader = `/api/watch-history/${clip.id}?${locatorOf(clip)}`
    await expect.poll(async () => (await api<{ playback_position?: number }>('GET', reader)).json?.playback_position).toBe(last)
    expect((await api<{ duration: number }>('GET', reader)).json.duration).toBeCloseTo(90, 0)
    expect(problems).toEqual([])
    await page.close()
  }, 240_000)
})
