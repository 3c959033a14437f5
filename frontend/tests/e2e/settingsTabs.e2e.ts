// The Data tab, the library controls of Watch Directories and the Addons tab in headless Chromium
// against the real program, each step checked on the server.
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import type { Browser, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { launchBrowser, openPage, openWithPicker, pickNext, startTarget } from './harness'
import { apiOf, makeImages, shot } from './library'
import type { RunningServer } from './servers'

const WAIT = { timeout: 90_000 }

let target: RunningServer
let browser: Browser
let root = ''

const api = apiOf(() => target.baseUrl)

interface Library {
  uuid: string
  name: string
  path: string
  mounted: boolean
}

async function libraries(): Promise<Library[]> {
  return (await api<{ libraries: Library[] }>('GET', '/api/libraries')).json?.libraries ?? []
}

beforeAll(async () => {
  target = (await startTarget()).target
  browser = await launchBrowser()
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlehub-e2e-tabs-'))
  makeImages(path.join(root, 'trip'), 3, 7)
  fs.mkdirSync(path.join(root, 'plain'))
}, 240_000)

afterAll(async () => {
  await browser?.close()
  await target?.stop()
  if (root) fs.rmSync(root, { recursive: true, force: true })
})

const tab = (page: Page, name: string) => page.locator('.library-tabs').getByRole('tab', { name, exact: true })

describe('settings tabs against the real program', () => {
  it('the Data tab loads once with the page and shows both moves disabled', async () => {
    // Watched from before the one load, so that no read can pass unseen however the browser's
    // events interleave on a busy machine.
    const overviewReads: string[] = []
    const { page, problems } = await openPage(browser, `${target.baseUrl}/settings`, {
      before: (p) => p.on('request', (r) => new URL(r.url()).pathname === '/api/settings/migration' && overviewReads.push(r.url())),
    })
    await page.locator('.mode-badge').waitFor({ state: 'attached', ...WAIT })
    await page.getByText('No directories added yet. Add a folder to get started!').waitFor(WAIT)
    expect(await page.locator('.migration-settings').isVisible()).toBe(false)

    await page.locator('.settings-sections').getByRole('button', { name: 'Data', exact: true }).click()
    const mode = (await api<{ current_mode: string }>('GET', '/api/settings/migration')).json.current_mode
    const badge = page.locator('.mode-badge')
    expect([await badge.textContent(), await badge.getAttribute('class')]).toEqual(['System', `mode-badge ${mode}`])
    await page.getByText('Not available (run from portable installation)').waitFor()
    const options = page.locator('.migration-option')
    expect(await options.evaluateAll((els) => els.map((e) => e.className))).toEqual([
      'migration-option disabled',
      'migration-option disabled',
    ])
    expect(await page.locator('.migration-option button').count()).toBe(0)
    for (const text of [
      'Run BrindleHub from a portable installation to enable this option.',
      'No data in system location to migrate.',
      'No data in portable location to migrate.',
    ]) {
      await page.getByText(text).waitFor()
    }
    expect(await page.locator('.migration-notes li').count()).toBe(6)
    await shot(page, 'settings-data.png', true)
    expect(overviewReads).toHaveLength(1)
    expect(problems, target.output()).toEqual([])
    await page.close()
  })

  it('creates a library, adds a folder to it, unmounts, mounts and removes it', async () => {
    const { page, problems } = await openWithPicker(browser, `${target.baseUrl}/settings`)
    const questions: string[] = []
    page.on('dialog', (d) => {
      questions.push(d.message())
      void d.accept()
    })
    const home = path.join(root, 'second')
    await page.getByRole('button', { name: '+', exact: true }).click()
    await page.getByPlaceholder('Path to folder containing library.db').fill(home)
    await page.getByLabel('Create new empty library at this path').check()
    await page.getByRole('button', { name: 'Create Library' }).click()
    await tab(page, 'second').waitFor(WAIT)
    const created = (await libraries()).find((l) => l.name === 'second')!
    expect(created).toMatchObject({ path: home, mounted: true })
    expect(fs.existsSync(path.join(home, 'library.db'))).toBe(true)

    await tab(page, 'second').click()
    expect(await page.getByLabel('Add directories to library').inputValue()).toBe(created.uuid)
    const trip = path.join(root, 'trip')
    await pickNext(page, trip)
    await page.getByText('+ Add Directory').click()
    const dialog = page.getByRole('dialog', { name: 'Media types' })
    await dialog.getByLabel('Images').check()
    await dialog.getByText('Add & scan').click()
    await page.locator('li.directory-entry', { hasText: trip }).waitFor(WAIT)
    const listed = await api<{ directories: Array<{ path: string; library_id: string }> }>('GET', '/api/directories')
    expect(listed.json.directories.filter((d) => d.path === trip).map((d) => d.library_id)).toEqual([created.uuid])

    await page.locator('.library-row').getByRole('button', { name: 'Unmount' }).click()
    await tab(page, 'second (offline)').waitFor(WAIT)
    await page.getByText('This library is not mounted. Mount it to manage directories.').waitFor()
    expect(await page.getByLabel('Add directories to library').inputValue()).toBe('primary')
    expect((await libraries()).find((l) => l.uuid === created.uuid)?.mounted).toBe(false)
    await shot(page, 'settings-library-offline.png', true)

    await page.locator('.library-offline-notice').getByRole('button', { name: 'Mount Library' }).click()
    await tab(page, 'second').waitFor(WAIT)
    expect((await libraries()).find((l) => l.uuid === created.uuid)?.mounted).toBe(true)
    await page.locator('li.directory-entry', { hasText: trip }).waitFor(WAIT)

    await page.locator('.library-row').getByRole('button', { name: 'Remove' }).click()
    await page.getByText('No directories in this library yet.').waitFor(WAIT)
    expect(questions).toEqual(['Remove this library? (Files will not be deleted)'])
    expect(await page.locator('.library-tabs [aria-selected="true"]').count()).toBe(0)
    expect((await libraries()).map((l) => l.uuid)).not.toContain(created.uuid)
    expect(fs.existsSync(path.join(home, 'library.db'))).toBe(true)
    expect(problems, target.output()).toEqual([])

    // registering a folder that holds no library.db keeps the form and shows the server's detail
    const plain = path.join(root, 'plain')
    await page.getByRole('button', { name: '+', exact: true }).click()
    await page.getByPlaceholder('Path to folder containing library.db').fill(plain)
    await page.getByRole('button', { name: 'Mount Library' }).click()
    await page.getByText(`No library.db found at: ${plain}`).waitFor(WAIT)
    expect(await page.getByPlaceholder('Path to folder containing library.db').inputValue()).toBe(plain)
    await shot(page, 'settings-library-error.png', true)
    expect(problems.every((p) => /\b400\b|Library action failed/.test(p)), problems.join('\n')).toBe(true)
    await page.close()
  })

  it('the Addons tab lists the catalogue and installs and uninstalls the Curation Game', async () => {
    const { page, problems } = await openPage(browser, `${target.baseUrl}/settings/addons`)
    await page.getByText('Manage optional features and processing add-ons.').waitFor(WAIT)
    expect(await page.locator('.addon-card').count()).toBe(9)
    const game = page.locator('.addon-card[data-addon="curation-game"]')
    const badge = game.locator('.addon-status')
    expect(await game.locator('h3').textContent()).toBe('Curation Game')
    expect(await badge.textContent()).toBe('Not Installed')
    await shot(page, 'settings-addons.png', true)

    await game.getByRole('button', { name: 'Install', exact: true }).click()
    await game.locator('.addon-status', { hasText: /^Installed$/ }).waitFor({ timeout: 90_000 })
    const status = async () =>
      (await api<{ addons: Array<{ id: string; installed: boolean }> }>('GET', '/api/addons')).json.addons.find(
        (a) => a.id === 'curation-game',
      )?.installed
    expect(await status()).toBe(true)

    await game.getByRole('button', { name: 'Uninstall', exact: true }).click()
    await game.locator('.addon-status', { hasText: /^Not Installed$/ }).waitFor({ timeout: 90_000 })
    expect(await status()).toBe(false)
    expect(problems, target.output()).toEqual([])
    await page.close()
  })
})
