// Collections and the tags panel in headless Chromium against the real program, with a library of
// generated pictures added through the API: a collection made from the viewer's picker, filled,
// opened from the sidebar, thinned, renamed and deleted; tags written straight into the databases
// (nothing tags pictures here) shown by category, one excluded through a "-" suggestion and the
// exclusion removed again under "Active Filters".
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import type { Browser, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { launchBrowser, openPage, startTarget } from './harness'
import { apiOf, makeImages, shot, type ListedItem as Listed } from './library'
import type { RunningServer } from './servers'

const PICTURES = 4

let target: RunningServer
let browser: Browser
let root = ''
let items: Listed[] = []
const api = apiOf(() => target.baseUrl)

const nameOf = (item: Listed) => item.original_filename ?? item.filename
const tile = (page: Page, item: Listed) => page.locator(`[data-image-key="${item.library_id}:${item.directory_id}:${item.id}"]`)
const listed = async () =>
  (await api<{ images?: Listed[] }>('GET', '/api/images?per_page=100&sort=filename_asc')).json?.images ?? []

function sql(database: string, statements: string): string {
  return execFileSync('sqlite3', ['-cmd', '.timeout 10000', database, statements], { encoding: 'utf8' }).trim()
}

/** Tags as the tagger would leave them: names in library.db, links in the folder's own database. */
function writeTags(): void {
  const dataDir = target.dataDir!
  const [first, second, third] = items
  sql(
    path.join(dataDir, 'library.db'),
    "INSERT INTO tags (name, category, post_count) VALUES ('red_hair', 'character', 2), ('sky', 'general', 1), ('ink_painter', 'artist', 1);",
  )
  const ids = Object.fromEntries(
    sql(path.join(dataDir, 'library.db'), "SELECT name || '=' || id FROM tags WHERE name IN ('red_hair', 'sky', 'ink_painter');")
      .split('\n')
      .map((line) => line.split('=')),
  ) as Record<string, string>
  const links = [
    [first!.id, ids.red_hair],
    [second!.id, ids.red_hair],
    [first!.id, ids.ink_painter],
    [third!.id, ids.sky],
  ]
  sql(
    path.join(dataDir, 'directories', `${first!.directory_id}.db`),
    links.map(([image, tag]) => `INSERT INTO image_tags (image_id, tag_id, is_manual) VALUES (${image}, ${tag}, 1);`).join('\n'),
  )
}

beforeAll(async () => {
  target = (await startTarget()).target
  browser = await launchBrowser()
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlehub-e2e-collections-'))
  makeImages(path.join(root, 'gamma'), PICTURES, 7)
  const added = await api('POST', '/api/directories', { path: path.join(root, 'gamma') })
  if (added.status >= 300) throw new Error(`POST /api/directories answered ${added.status}`)
  const deadline = Date.now() + 120_000
  while ((items = await listed()).length < PICTURES) {
    if (Date.now() > deadline) throw new Error(`the scan did not list ${PICTURES} pictures within 120 s`)
    await new Promise((r) => setTimeout(r, 250))
  }
  writeTags()
}, 240_000)

afterAll(async () => {
  await browser?.close()
  await target?.stop()
  if (root) fs.rmSync(root, { recursive: true, force: true })
})

async function openGallery(): Promise<{ page: Page; problems: string[] }> {
  const opened = await openPage(browser, `${target.baseUrl}/?sort=filename_asc`)
  await opened.page.locator('[data-image-id]').first().waitFor({ timeout: 90_000 })
  return opened
}

describe('collections and tags against the real program', () => {
  it('makes a collection from the picker, opens it from the sidebar, thins, renames and deletes it', async () => {
    const [first, second] = items
    const { page, problems } = await openGallery()

    await tile(page, first!).click()
    await page.getByRole('button', { name: 'Add to collection' }).click()
    await page.getByPlaceholder('New collection...').fill('  Trip  ')
    await page.getByRole('button', { name: 'Create', exact: true }).click()
    await page.getByText('Created & added!').waitFor({ timeout: 90_000 })
    await page.keyboard.press('Escape')
    await page.locator('.lightbox').waitFor({ state: 'detached' })

    await tile(page, second!).click()
    await page.getByRole('button', { name: 'Add to collection' }).click()
    await page.getByRole('button', { name: 'Trip (1)' }).click()
    await page.getByText('Added!', { exact: true }).waitFor({ timeout: 90_000 })
    await shot(page, 'collection-picker.png')
    await page.keyboard.press('Escape')
    await page.locator('.lightbox').waitFor({ state: 'detached' })

    await page.getByRole('link', { name: 'View all' }).click()
    const card = page.locator('.collection-card', { hasText: 'Trip' })
    await card.getByText('2 items').waitFor({ timeout: 90_000 })
    await shot(page, 'collections-page.png')

    await card.click()
    await page.getByRole('heading', { name: 'Trip (2 items)' }).waitFor({ timeout: 90_000 })
    await expect.poll(() => page.locator('.collection-detail-page [data-image-id]').count()).toBe(2)
    await page.locator('.collection-detail-page [data-image-id]').first().click()
    await page.getByRole('button', { name: 'Remove from this collection' }).click()
    await page.getByRole('heading', { name: 'Trip (1 items)' }).waitFor({ timeout: 90_000 })
    await page.keyboard.press('Escape')
    await expect.poll(() => page.locator('.collection-detail-page [data-image-id]').count()).toBe(1)

    await page.locator('.collection-title').click()
    await page.getByLabel('Collection name').fill('Trip abroad')
    await page.getByRole('button', { name: 'Save' }).click()
    await page.getByRole('heading', { name: 'Trip abroad (1 items)' }).waitFor({ timeout: 90_000 })
    await shot(page, 'collection-detail.png')

    await page.goto(`${target.baseUrl}/collections?media_type=image`)
    page.once('dialog', (dialog) => void dialog.accept())
    await page.getByRole('button', { name: 'Delete Trip abroad' }).click()
    await page.locator('.collection-card', { hasText: 'Trip abroad' }).waitFor({ state: 'detached', timeout: 90_000 })
    const left = await api<{ collections: unknown[] }>('GET', '/api/collections')
    expect(left.json.collections).toEqual([])
    expect((await listed()).map(nameOf)).toEqual(items.map(nameOf))
    expect(problems).toEqual([])
    await page.close()
  }, 240_000)

  it('shows the tags by category, excludes one through a "-" suggestion and removes the exclusion', async () => {
    const { page, problems } = await openGallery()
    const headings = page.locator('.tags-category h3')
    await expect.poll(() => headings.allTextContents(), { timeout: 90_000 }).toEqual(['artist', 'character', 'general'])
    await page.locator('.tags-category', { hasText: 'character' }).getByRole('button', { name: /^red hair \(\d+\)$/ }).waitFor()

    await page.getByLabel('Search tags').fill('-red')
    await page.getByRole('option', { name: /^-red hair/ }).click()
    await expect.poll(() => new URL(page.url()).searchParams.get('tags')).toBe('-red_hair')
    const [first, second, third, fourth] = items
    await expect.poll(() => page.locator('[data-image-id]').count(), { timeout: 90_000 }).toBe(2)
    for (const shown of [third, fourth]) await tile(page, shown!).waitFor()
    for (const hidden of [first, second]) expect(await tile(page, hidden!).count()).toBe(0)
    await shot(page, 'tags-excluded.png')

    await page.locator('.tags-active').getByRole('button', { name: 'Remove excluded tag red hair' }).click()
    await expect.poll(() => page.locator('[data-image-id]').count(), { timeout: 90_000 }).toBe(PICTURES)
    expect(new URL(page.url()).searchParams.get('tags')).toBeNull()
    expect(problems).toEqual([])
    await page.close()
  }, 240_000)
})
