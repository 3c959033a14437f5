// The lightbox and the gallery's item actions in headless Chromium against the real program, with a
// library made here: two watched folders of generated pictures, one of them with a short clip.
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import type { Browser, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { answerTo, artifacts, launchBrowser, openPage, startTarget } from './harness'
import type { ListedItem } from './library'
import type { RunningServer } from './servers'

const FOLDERS = [
  { name: 'alpha', pictures: 6 },
  // three, so the game still has an item on screen after a Keep and a Discard even when this folder
  // is curated on its own
  { name: 'beta', pictures: 3 },
]
const TOTAL = FOLDERS.reduce((n, f) => n + f.pictures, 0) + 1

let target: RunningServer
let browser: Browser
let libraryRoot = ''
/** The library made for the tests; rejects with why it could not be made. */
let library: Promise<void>
const directories: Record<string, number> = {}

interface Listed extends ListedItem {
  file_path?: string
  thumbnail_url: string
  is_favorite?: boolean
  file_hash?: string
}

function shot(page: Page, name: string) {
  fs.mkdirSync(artifacts, { recursive: true })
  return page.screenshot({ path: path.join(artifacts, name) })
}

function generate(root: string): void {
  FOLDERS.forEach((folder, seed) => {
    const dir = path.join(root, folder.name)
    fs.mkdirSync(dir, { recursive: true })
    const ramp = `r='mod(X*3+N*41+${seed * 90},256)':g='mod(Y*4+N*17,256)':b='mod((X+Y)+N*59,256)'`
    execFileSync('ffmpeg', [
      '-loglevel', 'error',
      '-f', 'lavfi',
      '-i', `nullsrc=s=160x120:r=1,geq=${ramp}`,
      '-frames:v', String(folder.pictures),
      path.join(dir, `${folder.name}-%02d.jpg`),
    ])
  })
  execFileSync('ffmpeg', [
    '-loglevel', 'error',
    '-f', 'lavfi',
    '-i', 'testsrc=size=160x120:rate=10:duration=4',
    '-pix_fmt', 'yuv420p',
    path.join(root, 'beta', 'clip.mp4'),
  ])
}

/** The JSON body of a 2xx answer; anything else fails with what the server answered. */
async function ok<T = any>(route: string, init: RequestInit = {}): Promise<T> {
  const response = await fetch(`${target.baseUrl}${route}`, {
    ...init,
    headers: init.body ? { 'Content-Type': 'application/json' } : undefined,
  })
  const type = response.headers.get('content-type') ?? ''
  if (!response.ok || !type.includes('json')) {
    throw new Error(`${init.method ?? 'GET'} ${route} answered ${response.status} ${type}: ${(await response.text()).slice(0, 500)}`)
  }
  return (await response.json()) as T
}

async function listAll(): Promise<Listed[]> {
  return (await ok<{ images: Listed[] }>('/api/images?per_page=100&sort=filename_asc')).images
}

async function makeLibrary(): Promise<void> {
  libraryRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlehub-e2e-lightbox-'))
  generate(libraryRoot)
  for (const folder of FOLDERS) {
    await ok('/api/directories', { method: 'POST', body: JSON.stringify({ path: path.join(libraryRoot, folder.name) }) })
  }
  const listed = await ok<{ directories: Array<{ id: number; path: string }> }>('/api/directories')
  for (const d of listed.directories) directories[path.basename(d.path)] = d.id
  const deadline = Date.now() + 120_000
  for (;;) {
    const count = (await listAll()).length
    if (count >= TOTAL) return
    if (Date.now() > deadline) throw new Error(`the scan listed ${count} of ${TOTAL} items after 120 s`)
    await new Promise((r) => setTimeout(r, 250))
  }
}

beforeAll(async () => {
  target = (await startTarget()).target
  browser = await launchBrowser()
  library = makeLibrary()
  // made before the tests start; a failure fails each test, with its reason
  await library.catch(() => undefined)
}, 240_000)

afterAll(async () => {
  await browser?.close()
  await target?.stop()
  if (libraryRoot) fs.rmSync(libraryRoot, { recursive: true, force: true })
})

async function openGallery(search = '?sort=filename_asc'): Promise<{ page: Page; problems: string[] }> {
  const opened = await openPage(browser, `${target.baseUrl}/${search}`)
  await opened.page.locator('[data-image-id]').first().waitFor({ timeout: 90_000 })
  return opened
}

async function openItem(page: Page, item: Listed) {
  await page.locator(`[data-image-key="${item.library_id}:${item.directory_id}:${item.id}"]`).click({ timeout: 90_000 })
  await page.locator('.lightbox').waitFor()
}

const byName = (items: Listed[], name: string) => items.find((i) => (i.original_filename ?? i.filename) === name)!

describe('the lightbox against the real program', () => {
  it('stores a favourite pressed with f, and the folder counter follows', async () => {
    await library
    const item = byName(await listAll(), 'alpha-01.jpg')
    const { page, problems } = await openGallery()
    await openItem(page, item)
    await shot(page, 'lightbox-open.png')
    await page.keyboard.press('f')
    await page.getByTitle('Remove from favorites (F)').first().waitFor()
    await expect.poll(async () => (await listAll()).find((i) => i.id === item.id && i.directory_id === item.directory_id)?.is_favorite, { timeout: 90_000 }).toBe(true)
    const dirs = await ok<{ directories: Array<{ id: number; favorited_count?: number }> }>('/api/directories')
    expect(dirs.directories.find((d) => d.id === item.directory_id)?.favorited_count).toBe(1)
    await shot(page, 'lightbox-favourite.png')
    expect(problems).toEqual([])
    await page.close()
  }, 240_000)

  it('adjusts brightness, applies it, and the file and the thumbnail address change', async () => {
    await library
    const item = byName(await listAll(), 'alpha-02.jpg')
    const file = path.join(libraryRoot, 'alpha', 'alpha-02.jpg')
    const before = fs.readFileSync(file)
    const { page, problems } = await openGallery()
    const tile = page.locator(`[data-image-key="${item.library_id}:${item.directory_id}:${item.id}"] img`)
    const thumbBefore = await tile.getAttribute('src')
    await openItem(page, item)
    await page.getByTitle('Adjust image').click()
    await page.getByLabel('Brightness').fill('60')
    await shot(page, 'lightbox-adjust-page-filter.png')
    await answerTo(page, 'POST', /^\/api\/images\/\d+\/preview-adjust$/, () =>
      page.getByRole('button', { name: 'Render Exact Preview' }).click(),
    )
    await page.getByRole('button', { name: 'Clear Exact Preview' }).waitFor({ timeout: 90_000 })
    await shot(page, 'lightbox-adjust-exact.png')
    await answerTo(page, 'POST', /^\/api\/images\/\d+\/adjust$/, () => page.getByRole('button', { name: 'Apply' }).click())
    await page.locator('.adjust-panel').waitFor({ state: 'detached', timeout: 90_000 })
    await expect.poll(() => fs.readFileSync(file).equals(before), { timeout: 90_000 }).toBe(false)
    await page.keyboard.press('Escape')
    await expect.poll(() => tile.getAttribute('src'), { timeout: 90_000 }).not.toBe(thumbBefore)
    await shot(page, 'lightbox-adjust-applied.png')
    // The adjusted item stays listed under its id.
    expect((await listAll()).some((i) => i.id === item.id && i.directory_id === item.directory_id)).toBe(true)
    expect(problems).toEqual([])
    await page.close()
  }, 240_000)

  it('deletes through the dialog: the file is gone and the next item shows', async () => {
    await library
    const items = await listAll()
    const item = byName(items, 'alpha-03.jpg')
    const { page, problems } = await openGallery()
    await openItem(page, item)
    // Deleted once its picture is shown, as a person would: a file still loading when it goes
    // answers 404 to the page.
    await page.waitForFunction(
      (id) => {
        const img = document.querySelector<HTMLImageElement>(`.lightbox-media img[src*="/api/images/${id}/file"]`)
        return !!img && img.complete && img.naturalWidth > 0
      },
      item.id,
      { timeout: 90_000 },
    )
    await page.getByTitle('Delete image').click()
    await answerTo(page, 'DELETE', /^\/api\/images\/\d+$/, () => page.getByRole('button', { name: 'Delete', exact: true }).click())
    await page.getByRole('dialog', { name: 'alpha-04.jpg' }).waitFor({ timeout: 90_000 })
    expect(fs.existsSync(path.join(libraryRoot, 'alpha', 'alpha-03.jpg'))).toBe(false)
    await shot(page, 'lightbox-after-delete.png')
    expect(problems).toEqual([])
    await page.close()
  }, 240_000)

  it('moves two selected items to the other folder', async () => {
    await library
    const items = await listAll()
    const chosen = [byName(items, 'alpha-05.jpg'), byName(items, 'alpha-06.jpg')]
    const { page, problems } = await openGallery()
    await page.getByTitle('Enter selection mode').click()
    for (const item of chosen) await page.locator(`[data-image-key="${item.library_id}:${item.directory_id}:${item.id}"]`).click()
    await page.getByTitle('Move selected images to another directory').click()
    await page.getByRole('dialog', { name: 'Move 2 images' }).getByText('beta', { exact: true }).click()
    await shot(page, 'batch-move-dialog.png')
    await answerTo(page, 'POST', /^\/api\/images\/batch\/move$/, () =>
      page.getByRole('dialog', { name: 'Move 2 images' }).getByRole('button', { name: 'Move', exact: true }).click(),
    )
    await page.getByText('Moved 2 images').waitFor({ timeout: 90_000 })
    for (const name of ['alpha-05.jpg', 'alpha-06.jpg']) expect(fs.existsSync(path.join(libraryRoot, 'beta', name))).toBe(true)
    expect(problems).toEqual([])
    await page.close()
  }, 240_000)

  it('plays the game: Keep, Discard into the dumpster, and U brings it back', async () => {
    await library
    await ok('/api/addons/curation-game/install', { method: 'POST' })
    const { page, problems } = await openGallery(`?sort=filename_asc&directory=${directories.beta}`)
    await page.getByRole('button', { name: 'Open Curation Game' }).click()
    await page.locator('.curation-controls').waitFor()
    // keys pressed while a decision is still being saved are ignored, as a user's would be: press the
    // next one once the game takes decisions again
    const pressIdle = async (key: string) => {
      await page.locator('.curation-discard:not([disabled])').waitFor({ timeout: 90_000 })
      await page.keyboard.press(key)
    }
    // a key whose decision the server must take: its answer is awaited
    const decide = (key: string, route: RegExp) => answerTo(page, 'POST', route, () => pressIdle(key))
    const first = await page.locator('.lightbox').getAttribute('aria-label')
    await pressIdle('k')
    await expect.poll(() => page.locator('.lightbox').getAttribute('aria-label')).not.toBe(first)
    const discarded = (await page.locator('.lightbox').getAttribute('aria-label'))!
    await decide('d', /^\/api\/images\/\d+\/curation-discard$/)
    await expect
      .poll(() => fs.existsSync(path.join(libraryRoot, 'beta', discarded)), { timeout: 90_000 })
      .toBe(false)
    await shot(page, 'curation-after-discard.png')
    await decide('u', /^\/api\/images\/\d+\/curation-restore$/)
    await expect
      .poll(() => fs.existsSync(path.join(libraryRoot, 'beta', discarded)), { timeout: 90_000 })
      .toBe(true)
    // the restored item is the one on screen again
    await expect.poll(() => page.locator('.lightbox').getAttribute('aria-label'), { timeout: 90_000 }).toBe(discarded)
    expect(problems).toEqual([])
    await page.close()
  }, 240_000)

  it('shows frames of the clip over its seek bar', async () => {
    await library
    const clip = byName(await listAll(), 'clip.mp4')
    // The frames are made in the background; on a loaded machine that can outlast the page's own
    // 30 s of asking, so the server is asked until they exist, then the page must draw them.
    const frames = `/api/images/${clip.id}/preview-frames?directory_id=${clip.directory_id}&library_id=${encodeURIComponent(clip.library_id)}&file_hash=${encodeURIComponent(clip.file_hash ?? '')}`
    await expect
      .poll(async () => ((await ok<{ count?: number }>(frames)).count ?? 0) > 0, { timeout: 150_000, interval: 1000 })
      .toBe(true)
    const opened = await openPage(browser, `${target.baseUrl}/videos`)
    const { page, problems } = opened
    await page.locator('[data-image-id]').first().waitFor({ timeout: 90_000 })
    await openItem(page, clip)
    const bar = page.locator('.timeline-preview')
    await bar.waitFor()
    const box = (await bar.boundingBox())!
    const deadline = Date.now() + 60_000
    while ((await page.locator('.timeline-frame').count()) === 0 && Date.now() < deadline) {
      await page.mouse.move(box.x + box.width * 0.6, box.y + box.height / 2)
      await page.waitForTimeout(500)
      await page.mouse.move(box.x + box.width * 0.5, box.y + box.height / 2)
    }
    await expect(page.locator('.timeline-frame').count()).resolves.toBe(1)
    await shot(page, 'lightbox-timeline-frame.png')
    expect(problems).toEqual([])
    await page.close()
  }, 240_000)
})
