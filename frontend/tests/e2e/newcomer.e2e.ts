// A new user's first steps in headless Chromium against the real program with a fresh data folder:
// the empty galleries, a folder added in Settings through the desktop shell's picker, and the
// galleries showing what was imported on the way back, with no reload; then a deletion made by
// another device while the user is in Settings, gone from the gallery on the way back.
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import type { Browser, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { launchBrowser, openPage, openWithPicker, pickNext, startTarget } from './harness'
import { apiOf, makeImages, shot, type ListedItem } from './library'
import type { RunningServer } from './servers'

const PICTURES = 7

let target: RunningServer
let browser: Browser
let folder = ''

const api = apiOf(() => target.baseUrl)

async function listed(kind: 'image' | 'video'): Promise<{ items: ListedItem[]; total: number }> {
  const reply = await api<{ images?: ListedItem[]; total?: number }>('GET', `/api/images?media_type=${kind}&per_page=50`)
  return { items: reply.json?.images ?? [], total: reply.json?.total ?? 0 }
}

/** Waits (bounded) until the server lists the folder's pictures and its clip. */
async function imported(): Promise<void> {
  await expect.poll(async () => (await listed('image')).total).toBe(PICTURES)
  await expect.poll(async () => (await listed('video')).total).toBe(1)
}

const tiles = (page: Page) => page.locator('[data-image-id]')

/** Marks the document: a reload would drop the mark. */
const markDocument = (page: Page) => page.evaluate(() => ((window as unknown as { __kept?: boolean }).__kept = true))
const documentKept = (page: Page) => page.evaluate(() => (window as unknown as { __kept?: boolean }).__kept === true)

beforeAll(async () => {
  target = (await startTarget()).target
  browser = await launchBrowser()
  folder = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlehub-e2e-newcomer-'))
  makeImages(folder, PICTURES, 7)
  execFileSync('ffmpeg', [
    '-loglevel', 'error',
    '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=10:duration=2',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p',
    path.join(folder, 'clip.mp4'),
  ])
}, 240_000)

afterAll(async () => {
  await browser?.close()
  await target?.stop()
  if (folder) fs.rmSync(folder, { recursive: true, force: true })
})

describe('coming back to the galleries after the library changed', () => {
  it('shows the first folder added in Settings in the galleries that were empty before', async () => {
    const { page, problems } = await openWithPicker(browser, `${target.baseUrl}/`)
    await page.getByText('No images found').waitFor()
    await page.getByRole('link', { name: 'Videos' }).click()
    await page.getByText('No videos found').waitFor()
    await page.getByRole('link', { name: 'Images' }).click()
    await page.getByText('No images found').waitFor()
    await markDocument(page)

    await page.getByRole('link', { name: 'Settings', exact: true }).click()
    await pickNext(page, folder)
    await page.getByText('+ Add Directory').click()
    const dialog = page.getByRole('dialog', { name: 'Media types' })
    await dialog.getByLabel('Images').check()
    await dialog.getByLabel('Videos').check()
    await dialog.getByText('Add & scan').click()
    await page.locator('li.directory-entry').getByText('✓ Active').waitFor()
    // the user comes back once the server lists the folder: its events went to no gallery
    await imported()

    await page.getByRole('link', { name: 'Images' }).click()
    await expect.poll(() => tiles(page).count()).toBe(PICTURES)
    expect(await page.getByText('No images found').count()).toBe(0)
    await page.locator('[data-image-id] img').first().waitFor()
    await shot(page, 'newcomer-images.png')

    await page.getByRole('link', { name: 'Videos' }).click()
    await expect.poll(() => tiles(page).count()).toBe(1)
    expect(await page.getByText('No videos found').count()).toBe(0)
    expect(await documentKept(page)).toBe(true)
    expect(problems, target.output()).toEqual([])
    await page.close()
  })

  it('no longer shows an item another device deleted while the user was in Settings', async () => {
    if ((await listed('image')).total === 0) {
      // the folder is the previous test's; added here when that test could not add it
      expect((await api('POST', '/api/directories', { path: folder })).status).toBe(200)
    }
    await imported()
    const { page, problems } = await openPage(browser, `${target.baseUrl}/`)
    await expect.poll(() => tiles(page).count()).toBe(PICTURES)
    await markDocument(page)
    await page.getByRole('link', { name: 'Settings', exact: true }).click()
    await page.getByText('+ Add Directory').waitFor()

    const [gone] = (await listed('image')).items
    const deleted = await api(
      'DELETE',
      `/api/images/${gone!.id}?directory_id=${gone!.directory_id}&library_id=${encodeURIComponent(gone!.library_id)}&delete_file=true`,
    )
    expect(deleted.status, JSON.stringify(deleted.json)).toBe(200)

    await page.getByRole('link', { name: 'Images' }).click()
    await expect.poll(() => tiles(page).count()).toBe(PICTURES - 1)
    expect(await page.locator(`[data-image-id="${gone!.id}"]`).count()).toBe(0)
    expect(await documentKept(page)).toBe(true)
    expect(problems, target.output()).toEqual([])
    await page.close()
  })
})
