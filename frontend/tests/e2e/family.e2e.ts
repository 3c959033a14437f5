// Family mode and saved searches in headless Chromium against the real program: family mode
// switched on and a PIN set in Settings; in the gallery the sidebar lock hides a folder that is not
// family-safe and offers only PG and PG13; a wrong PIN shows "Wrong PIN", the right one brings the
// items back; locking takes the hidden folder's tiles off before the narrowed list arrives; a saved
// search survives a reload and restores its filters.
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import type { Browser, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it, onTestFinished } from 'vitest'
import { launchBrowser, openPage, startTarget } from './harness'
import { apiOf, makeImages, shot } from './library'
import type { RunningServer } from './servers'

const SAFE = 3
const PRIVATE = 2
const PIN = '2468'

let target: RunningServer
let browser: Browser
let root = ''
let privateDirectory = 0

const api = apiOf(() => target.baseUrl)

/** Console lines and answers a refused unlock causes on purpose. */
const expectedRefusal = (problem: string) => problem.includes('403') || problem.includes('/family-mode/unlock')

beforeAll(async () => {
  target = (await startTarget()).target
  browser = await launchBrowser()
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlehub-e2e-family-'))
  makeImages(path.join(root, 'safe'), SAFE, 1)
  makeImages(path.join(root, 'private'), PRIVATE, 2)
  await api('POST', '/api/directories', { path: path.join(root, 'safe') })
  const added = await api<{ id: number }>('POST', '/api/directories', { path: path.join(root, 'private') })
  privateDirectory = added.json.id
  expect((await api('PATCH', `/api/directories/${added.json.id}`, { family_safe: false })).status).toBe(200)
  // the first scans run in the background: wait (bounded) until every image is listed
  const deadline = Date.now() + 120_000
  while ((await api<{ total?: number }>('GET', '/api/images?per_page=1')).json.total !== SAFE + PRIVATE) {
    if (Date.now() > deadline) throw new Error(`the scans did not list ${SAFE + PRIVATE} images in 120 s`)
    await new Promise((r) => setTimeout(r, 250))
  }
}, 240_000)

afterAll(async () => {
  await browser?.close()
  await target?.stop()
  if (root) fs.rmSync(root, { recursive: true, force: true })
})

const tiles = (page: Page) => page.locator('[data-image-id]')
const ratings = (page: Page) => page.getByRole('group', { name: 'Ratings' }).getByRole('button').allTextContents()

describe('family mode and saved searches against the real program', () => {
  it('enables family mode and sets a PIN in Settings', async () => {
    const { page, problems } = await openPage(browser, `${target.baseUrl}/settings/general`)
    await page.getByText('Hide non-family-safe directories when locked. Auto-locks on app restart.').waitFor()
    // the box shows the server's answer, so it turns once the change is stored
    await page.getByLabel('Enable family mode').click()
    const field = page.getByLabel('Set PIN')
    await field.fill(PIN)
    await page.getByRole('button', { name: 'Set', exact: true }).click()
    await page.getByLabel('Change PIN').waitFor()
    expect(await page.getByLabel('Change PIN').inputValue()).toBe('')
    await shot(page, 'family-settings.png')
    expect((await api('GET', '/api/settings/family-mode')).json).toEqual({
      auto_lock_on_start: true,
      enabled: true,
      has_pin: true,
      is_locked: false,
    })
    expect(problems, target.output()).toEqual([])
    await page.close()
  })

  it('locks from the gallery sidebar, refuses a wrong PIN and unlocks with the right one', async () => {
    const { page, problems } = await openPage(browser, `${target.baseUrl}/`, {
      init: () => localStorage.setItem('filtersExpanded', 'true'),
    })
    await expect.poll(() => tiles(page).count(), { timeout: 90_000 }).toBe(SAFE + PRIVATE)
    expect(await ratings(page)).toEqual(['PG', 'PG13', 'R', 'X', 'XXX'])

    await page.getByTitle('Click to enable family mode').click()
    await page.getByTitle('Family mode is active — click to unlock').waitFor()
    await expect.poll(() => tiles(page).count(), { timeout: 90_000 }).toBe(SAFE)
    await expect.poll(() => ratings(page)).toEqual(['PG', 'PG13'])
    await shot(page, 'family-locked.png')

    await page.getByTitle('Family mode is active — click to unlock').click()
    await page.getByPlaceholder('PIN').fill('0000')
    await page.getByRole('button', { name: 'Unlock' }).click()
    await page.getByText('Wrong PIN').waitFor()
    expect(await tiles(page).count()).toBe(SAFE)

    await page.getByPlaceholder('PIN').fill(PIN)
    await page.getByRole('button', { name: 'Unlock' }).click()
    await page.getByTitle('Click to enable family mode').waitFor()
    await expect.poll(() => tiles(page).count(), { timeout: 90_000 }).toBe(SAFE + PRIVATE)
    expect(problems.filter((p) => !expectedRefusal(p)), target.output()).toEqual([])
    await page.close()
  })

  it('takes the hidden folder off at once when locking, while the narrowed list is still on its way', async () => {
    // list answers asked for after the click are held until the checks are done
    let holding = false
    const held: Array<() => void> = []
    let lockAnswered = false
    const hiddenAsked: string[] = []
    const releaseAll = () => held.splice(0).forEach((release) => release())
    // whatever happens, the tests after this one find the list answered and the lock open
    onTestFinished(async () => {
      holding = false
      releaseAll()
      await api('POST', '/api/settings/family-mode/unlock', { pin: PIN })
    })
    const { page, problems } = await openPage(browser, `${target.baseUrl}/`, {
      before: async (p: Page) => {
        await p.route(
          (url) => url.pathname === '/api/images',
          async (route) => {
            if (holding) await new Promise<void>((resolve) => held.push(resolve))
            await route.continue()
          },
        )
        p.on('response', (r) => {
          if (new URL(r.url()).pathname === '/api/settings/family-mode/lock') lockAnswered = true
        })
        p.on('request', (r) => {
          const url = new URL(r.url())
          if (lockAnswered && url.pathname.startsWith('/api/images/') && url.searchParams.get('directory_id') === String(privateDirectory)) {
            hiddenAsked.push(r.url())
          }
        })
      },
    })
    const hiddenTiles = page.locator(`[data-image-key*=":${privateDirectory}:"]`)
    await expect.poll(() => tiles(page).count(), { timeout: 90_000 }).toBe(SAFE + PRIVATE)
    expect(await hiddenTiles.count()).toBe(PRIVATE)

    holding = true
    await page.getByTitle('Click to enable family mode').click()
    await page.getByTitle('Family mode is active — click to unlock').waitFor()
    await expect.poll(() => lockAnswered).toBe(true)
    await expect.poll(() => hiddenTiles.count()).toBe(0)
    await shot(page, 'family-locking.png')

    holding = false
    releaseAll()
    await expect.poll(() => tiles(page).count(), { timeout: 90_000 }).toBe(SAFE)
    expect(await hiddenTiles.count()).toBe(0)
    expect(hiddenAsked).toEqual([])
    expect(problems, target.output()).toEqual([])
    await page.close()
  })

  it('keeps a saved search across a reload and restores its filters', async () => {
    const { page, problems } = await openPage(browser, `${target.baseUrl}/`, {
      init: () => localStorage.setItem('filtersExpanded', 'true'),
    })
    await expect.poll(() => tiles(page).count(), { timeout: 90_000 }).toBe(SAFE + PRIVATE)
    await page.getByLabel('Sort By').selectOption('oldest')
    await page.getByRole('button', { name: 'Save', exact: true }).click()
    const name = page.getByPlaceholder('Search name...')
    await name.fill('Oldest first')
    await name.press('Enter')
    const list = page.getByLabel('Saved searches')
    await list.getByText('Oldest first').waitFor()

    await page.reload()
    await list.getByText('Oldest first').waitFor()
    await page.getByRole('button', { name: 'Clear' }).click()
    await expect.poll(() => page.getByLabel('Sort By').inputValue()).toBe('newest')
    await list.getByText('Oldest first').click()
    await expect.poll(() => page.getByLabel('Sort By').inputValue()).toBe('oldest')
    expect(new URL(page.url()).searchParams.get('sort')).toBe('oldest')
    await shot(page, 'saved-search.png')
    const stored = (await api<{ searches: Array<{ name: string; filters: Record<string, unknown> }> }>('GET', '/api/settings/saved-searches')).json
    expect(stored.searches).toHaveLength(1)
    expect(stored.searches[0]).toMatchObject({ name: 'Oldest first', filters: { media_type: 'image', sort: 'oldest' } })
    expect(problems, target.output()).toEqual([])
    await page.close()
  })
})
