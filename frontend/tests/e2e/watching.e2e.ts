// Watching videos in the lightbox, in headless Chromium against the real program: a stored quality
// played through a server transcode, a codec or container the browser cannot show falling back to one, and a saved
// position coming back as the continue-watching row and the resume prompt. Clips are made here.
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import type { Browser, Page, Request } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { launchBrowser, openPage, startTarget } from './harness'
import { apiOf, shot, type ListedItem as Listed } from './library'
import type { RunningServer } from './servers'

let target: RunningServer
let browser: Browser
let root = ''
const api = apiOf(() => target.baseUrl)

function ffmpeg(args: string[]): void {
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', ...args])
}

function makeClips(dir: string): void {
  fs.mkdirSync(dir, { recursive: true })
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=10:duration=12', '-pix_fmt', 'yuv420p', '-c:v', 'libx264', path.join(dir, 'film.mp4')])
  // MPEG-4 Part 2 beside AAC sound: Chromium plays the sound and reports a 0 by 0 picture
  ffmpeg([
    '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=10:duration=12',
    '-f', 'lavfi', '-i', 'sine=frequency=440:duration=12',
    '-c:v', 'mpeg4', '-c:a', 'aac', '-shortest',
    path.join(dir, 'old.mp4'),
  ])
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=2:duration=60', '-pix_fmt', 'yuv420p', '-c:v', 'libx264', path.join(dir, 'long.mp4')])
  // containers or codecs the browser refuses before it has any data
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=10:duration=12', '-c:v', 'mpeg4', '-vtag', 'XVID', path.join(dir, 'xvid.avi')])
  ffmpeg([
    '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=10:duration=12',
    '-pix_fmt', 'yuv420p', '-c:v', 'libx265', '-x265-params', 'log-level=error',
    path.join(dir, 'hevc.mkv'),
  ])
}

const CLIP_COUNT = 5

async function listVideos(): Promise<Listed[]> {
  const { json } = await api<{ images?: Listed[] }>('GET', '/api/images?per_page=100&sort=filename_asc')
  return json?.images ?? []
}

const named = (items: Listed[], name: string) => items.find((i) => (i.original_filename ?? i.filename) === name)!
const tileOf = (item: Listed) => `[data-image-key="${item.library_id}:${item.directory_id}:${item.id}"]`

/** The transcode requests the page sends, as "METHOD /path body". */
function watchTranscodes(page: Page): string[] {
  const seen: string[] = []
  page.on('request', (request: Request) => {
    const url = new URL(request.url())
    if (url.pathname.startsWith('/api/settings/transcode/') && request.method() === 'POST') {
      seen.push(`POST ${url.pathname} ${request.postData() ?? ''}`.trim())
    }
  })
  return seen
}

async function openVideos(init?: () => void) {
  const opened = await openPage(browser, `${target.baseUrl}/videos`, { init })
  await opened.page.locator('[data-image-id]').first().waitFor({ timeout: 90_000 })
  return opened
}

/** The lightbox video's state, read in the page. */
function videoState(page: Page) {
  return page.evaluate(() => {
    const v = document.querySelector<HTMLVideoElement>('.lightbox video')
    return v ? { time: v.currentTime, width: v.videoWidth, height: v.videoHeight, src: v.currentSrc } : null
  })
}

beforeAll(async () => {
  target = (await startTarget()).target
  browser = await launchBrowser(['--autoplay-policy=no-user-gesture-required'])
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlehub-e2e-watching-'))
  makeClips(path.join(root, 'clips'))
  const added = await api('POST', '/api/directories', { path: path.join(root, 'clips'), show_videos: true })
  expect(added.status).toBeLessThan(300)
  const deadline = Date.now() + 120_000
  while ((await listVideos()).length < CLIP_COUNT) {
    if (Date.now() > deadline) throw new Error(`the scan did not list the ${CLIP_COUNT} clips within 120 s`)
    await new Promise((r) => setTimeout(r, 250))
  }
}, 240_000)

afterAll(async () => {
  await browser?.close()
  await target?.stop()
  if (root) fs.rmSync(root, { recursive: true, force: true })
})

describe('watching in the lightbox against the real program', () => {
  it('plays a stored 720p through a transcode, and closing stops it', async () => {
    const film = named(await listVideos(), 'film.mp4')
    const { page, problems } = await openVideos(() => localStorage.setItem('video_quality_preference', '720p'))
    const transcodes = watchTranscodes(page)
    await page.locator(tileOf(film)).click()
    await page.waitForFunction(() => (document.querySelector<HTMLVideoElement>('.lightbox video')?.currentTime ?? 0) > 1, null, {
      timeout: 90_000,
    })
    const plays = transcodes.filter((t) => t.startsWith('POST /api/settings/transcode/play'))
    expect(plays).toHaveLength(1)
    expect(JSON.parse(plays[0]!.slice('POST /api/settings/transcode/play '.length))).toMatchObject({ start_position: 0, quality_preset: '720p' })
    expect((await videoState(page))!.src).toMatch(/^blob:/)
    await expect(page.locator('.video-quality-btn').textContent()).resolves.toBe('720p')
    await shot(page, 'watching-transcode.png')
    const stopsBefore = transcodes.filter((t) => t.startsWith('POST /api/settings/transcode/stop')).length
    await page.keyboard.press('Escape')
    await page.locator('.lightbox').waitFor({ state: 'detached' })
    await expect
      .poll(() => transcodes.filter((t) => t.startsWith('POST /api/settings/transcode/stop')).length, { timeout: 90_000 })
      .toBeGreaterThan(stopsBefore)
    expect(problems).toEqual([])
    await page.close()
  }, 240_000)

  it('falls back to a transcode for an MPEG-4 Part 2 clip and shows its frames', async () => {
    const old = named(await listVideos(), 'old.mp4')
    const { page, problems } = await openVideos()
    const transcodes = watchTranscodes(page)
    await page.locator(tileOf(old)).click()
    await page.waitForFunction(
      () => {
        const v = document.querySelector<HTMLVideoElement>('.lightbox video')
        return v !== null && v.videoWidth > 0 && v.currentTime > 1
      },
      null,
      // a transcode's first segments on a busy machine: a bound against a hang only
      { timeout: 180_000 },
    )
    const plays = transcodes.filter((t) => t.startsWith('POST /api/settings/transcode/play'))
    expect(plays).toHaveLength(1)
    expect(JSON.parse(plays[0]!.slice('POST /api/settings/transcode/play '.length))).toMatchObject({ quality_preset: null })
    expect((await videoState(page))!.width).toBe(320)
    await shot(page, 'watching-codec-fallback.png')
    expect(problems).toEqual([])
    await page.close()
  }, 240_000)

  it.each(['xvid.avi', 'hevc.mkv'])('plays %s, whose source the browser refuses, through one transcode', async (name) => {
    const clip = named(await listVideos(), name)
    const { page, problems } = await openVideos()
    const transcodes = watchTranscodes(page)
    const warnings: string[] = []
    page.on('console', (message) => {
      if (message.type() === 'warning') warnings.push(message.text())
    })
    await page.locator(tileOf(clip)).click()
    await page.waitForFunction(
      () => {
        const v = document.querySelector<HTMLVideoElement>('.lightbox video')
        return v !== null && v.videoWidth > 0 && v.currentTime > 1
      },
      null,
      { timeout: 90_000 },
    )
    const plays = transcodes.filter((t) => t.startsWith('POST /api/settings/transcode/play'))
    expect(plays).toHaveLength(1)
    expect(JSON.parse(plays[0]!.slice('POST /api/settings/transcode/play '.length))).toMatchObject({ quality_preset: null })
    expect(warnings).toContain('[Codec] Browser cannot decode video codec, falling back to transcode')
    expect(await page.getByText('Image Could Not Be Loaded').count()).toBe(0)
    expect((await videoState(page))!.width).toBe(320)
    await shot(page, `watching-refused-${name.replace('.', '-')}.png`)
    expect(problems).toEqual([])
    await page.close()
  }, 180_000)

  it('lists a saved position under Continue Watching and offers to resume it', async () => {
    const long = named(await listVideos(), 'long.mp4')
    const locator = `directory_id=${long.directory_id}&library_id=${encodeURIComponent(long.library_id)}`
    const saved = await api('POST', `/api/watch-history/${long.id}?${locator}`, {
      position: 42,
      duration: 60,
      directory_id: long.directory_id,
      library_id: long.library_id,
    })
    expect(saved.status).toBe(200)
    const { page, problems } = await openVideos()
    await page.getByRole('heading', { name: 'Continue Watching (1)' }).waitFor({ timeout: 90_000 })
    await expect(page.locator('.continue-watching-time').textContent()).resolves.toBe('0:42 / 1:00')
    await shot(page, 'watching-continue-row.png')
    await page.locator('.continue-watching-card').click()
    await page.getByText('Resume from 0:42?').waitFor({ timeout: 90_000 })
    await shot(page, 'watching-resume-prompt.png')
    const resume = page.getByRole('button', { name: 'Resume' })
    await expect.poll(() => resume.isEnabled(), { timeout: 90_000 }).toBe(true)
    await resume.click()
    await expect.poll(async () => (await videoState(page))!.time, { timeout: 90_000 }).toBeGreaterThanOrEqual(41.5)
    expect(problems).toEqual([])
    await page.close()
  }, 240_000)
})
