// Preferences that other views act on, in headless Chromium against the real program: the Dumpster
// Location of Settings → General is where a Curation Game discard puts the file, and with
// auto-advance switched on in Settings → Video the viewer moves on to the next clip when one ends.
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import type { Browser } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { launchBrowser, openPage, startTarget } from './harness'
import { apiOf, makeImages, shot, type ListedItem as Listed } from './library'
import type { RunningServer } from './servers'

let target: RunningServer
let browser: Browser
let root = ''
const directories: Record<string, number> = {}
const api = apiOf(() => target.baseUrl)

/** A two-second clip; each source gives different bytes (the library keeps one item per content). */
function makeClip(file: string, source: string): void {
  execFileSync('ffmpeg', [
    '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', `${source}=size=160x120:rate=10:duration=2`,
    '-pix_fmt', 'yuv420p', '-c:v', 'libx264',
    file,
  ])
}

/** Every file below `dir`, as paths relative to it. */
function filesBelow(dir: string): string[] {
  if (!fs.existsSync(dir)) return []
  return (fs.readdirSync(dir, { recursive: true }) as string[]).filter((f) => fs.statSync(path.join(dir, f)).isFile())
}

async function listed(query: string): Promise<Listed[]> {
  return (await api<{ images?: Listed[] }>('GET', `/api/images?per_page=50&${query}`)).json?.images ?? []
}

beforeAll(async () => {
  target = (await startTarget()).target
  browser = await launchBrowser(['--autoplay-policy=no-user-gesture-required'])
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlehub-e2e-preferences-'))
  makeImages(path.join(root, 'pics'), 3, 11)
  fs.mkdirSync(path.join(root, 'clips'))
  makeClip(path.join(root, 'clips', 'a-first.mp4'), 'testsrc')
  makeClip(path.join(root, 'clips', 'b-second.mp4'), 'testsrc2')
  for (const folder of ['pics', 'clips']) {
    const added = await api('POST', '/api/directories', { path: path.join(root, folder) })
    expect(added.status, JSON.stringify(added.json)).toBeLessThan(300)
  }
  const dirs = await api<{ directories: Array<{ id: number; path: string }> }>('GET', '/api/directories')
  for (const d of dirs.json.directories) directories[path.basename(d.path)] = d.id
  const deadline = Date.now() + 120_000
  while ((await listed('media_type=image')).length < 3 || (await listed('media_type=video')).length < 2) {
    if (Date.now() > deadline) throw new Error('the program did not list the 3 pictures and 2 clips within 120 s')
    await new Promise((r) => setTimeout(r, 250))
  }
}, 240_000)

afterAll(async () => {
  await browser?.close()
  await target?.stop()
  if (root) fs.rmSync(root, { recursive: true, force: true })
})

describe('preferences acted on by the views', () => {
  it('puts a discarded item into the Dumpster Location set in General', async () => {
    const installed = await api('POST', '/api/addons/curation-game/install')
    expect(installed.status, JSON.stringify(installed.json)).toBeLessThan(300)
    const dumpster = path.join(root, 'bin')
    const { page, problems } = await openPage(browser, `${target.baseUrl}/settings/general`)
    await page.getByLabel('Dumpster Location').fill(dumpster)
    await shot(page, 'settings-general-dumpster.png')
    await page.goto(`${target.baseUrl}/?sort=filename_asc&directory=${directories.pics}`)
    await page.getByRole('button', { name: 'Open Curation Game' }).click()
    await page.locator('.curation-discard:not([disabled])').waitFor({ timeout: 60_000 })
    const name = (await page.locator('.lightbox').getAttribute('aria-label'))!
    await page.keyboard.press('d')
    await expect.poll(() => filesBelow(dumpster), { timeout: 60_000 }).toHaveLength(1)
    // below the folder: the library, then the watched folder
    const [moved] = filesBelow(dumpster)
    expect(moved!.split(path.sep).slice(-2)).toEqual([String(directories.pics), name])
    expect(fs.existsSync(path.join(root, 'pics', name))).toBe(false)
    expect(fs.existsSync(path.join(root, 'pics', 'dumpster'))).toBe(false)
    expect(problems).toEqual([])
    await page.close()
  }, 180_000)

  it('moves on to the next clip after the countdown with auto-advance on', async () => {
    const { page, problems } = await openPage(browser, `${target.baseUrl}/settings/video`)
    // the box shows the server's answer, so it turns on once the change is stored
    await page.getByLabel('Auto-advance to next video when current one ends').click()
    await page.getByLabel('Countdown delay (seconds)').fill('1')
    await expect
      .poll(async () => (await api<{ auto_advance_enabled: boolean; auto_advance_delay: number }>('GET', '/api/settings/video-playback')).json)
      .toMatchObject({ auto_advance_enabled: true, auto_advance_delay: 1 })
    await page.goto(`${target.baseUrl}/videos?sort=filename_asc`)
    const first = (await listed('media_type=video')).find((i) => (i.original_filename ?? i.filename) === 'a-first.mp4')!
    await page.locator(`[data-image-key="${first.library_id}:${first.directory_id}:${first.id}"]`).click({ timeout: 90_000 })
    await page.getByRole('dialog', { name: 'a-first.mp4' }).waitFor()
    await page.getByText('Next video in 1s').waitFor({ timeout: 60_000 })
    await shot(page, 'auto-advance-countdown.png')
    await page.getByRole('dialog', { name: 'b-second.mp4' }).waitFor({ timeout: 90_000 })
    // the next clip plays on its own
    await expect.poll(() => page.locator('.lightbox video').evaluate((v: HTMLVideoElement) => v.currentTime), { timeout: 90_000 }).toBeGreaterThan(0)
    expect(problems).toEqual([])
    await page.close()
  }, 180_000)
})
