// The creation studio end to end in headless Chromium: the real program with its creation add-on
// (installed by the test, not running), the stand-in backend serving the stand-in studio editor on
// loopback, the setup tab, a prompt run to a saved library image, the prompt kept when the view opens
// again, and the image's workflow loaded back.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process'
import fs from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import type { Browser, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { answerTo, launchBrowser, openPage } from './harness'
import { apiOf, shot } from './library'
import { startProgram, type RunningServer } from './servers'
import { program } from './program'

const REPO = path.resolve(__dirname, '../../..')
const BACKEND = path.join(REPO, 'tests/support/studio_editor_backend.py')
const PROMPT = 'a red lighthouse on a cliff at dusk'

let target: RunningServer
let browser: Browser
let backend: ChildProcess | null = null
let backendUrl = ''
let backendLog = ''
let root = ''
const api = apiOf(() => target.baseUrl)

/** Starts the stand-in backend; resolves with its address once it listens. */
function startBackend(scratch: string): Promise<string> {
  const child = spawn('/usr/bin/python3', [BACKEND, '--scratch', scratch, '--run-delay', '1.5'], { stdio: ['ignore', 'pipe', 'pipe'] })
  backend = child
  child.stderr?.on('data', (d: Buffer) => (backendLog += d.toString()))
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the stand-in backend did not start:\n${backendLog}`)), 60_000)
    let out = ''
    child.stdout?.on('data', (d: Buffer) => {
      out += d.toString()
      const line = out.split('\n')[0]
      if (!out.includes('\n') || !line) return
      clearTimeout(timer)
      resolve(`http://127.0.0.1:${JSON.parse(line).port}`)
    })
    child.once('exit', (code) => reject(new Error(`the stand-in backend exited with ${code}:\n${backendLog}`)))
  })
}

/** The add-on counts as installed once its environment exists: one that sees Debian's packages. */
function installAddon(dataDir: string): void {
  const venv = path.join(dataDir, 'addons', 'brindle-create', 'venv')
  fs.mkdirSync(path.dirname(venv), { recursive: true })
  const made = spawnSync('/usr/bin/python3', ['-m', 'venv', '--system-site-packages', '--without-pip', venv], { encoding: 'utf8' })
  if (made.status !== 0) throw new Error(`venv creation failed: ${made.stderr}`)
}

/** The add-on always listens on its own fixed port: a copy of it that another program started (another
 *  run of this suite on the machine) makes the start fail, so that is said first. */
const ADDON_PORT = 18009
function portHeld(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1')
    socket.once('connect', () => (socket.destroy(), resolve(true)))
    socket.once('error', () => resolve(false))
  })
}

beforeAll(async () => {
  if (await portHeld(ADDON_PORT)) {
    throw new Error(`127.0.0.1:${ADDON_PORT}, the creation add-on's fixed port, is already held by another program on this machine (another run of these tests?)`)
  }
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlehub-e2e-studio-'))
  backendUrl = await startBackend(path.join(root, 'scratch'))
  target = await startProgram(program, installAddon)
  browser = await launchBrowser()
}, 240_000)

afterAll(async () => {
  await browser?.close()
  await target?.stop()
  if (backend && backend.exitCode === null) {
    const exited = new Promise((r) => backend!.once('exit', r))
    backend.kill('SIGTERM')
    await exited
  }
  if (root) fs.rmSync(root, { recursive: true, force: true })
})

describe('the creation studio against the real program', () => {
  it('starts the add-on, generates and saves an image, and loads its workflow back', async () => {
    const { page, problems } = await openPage(browser, `${target.baseUrl}/settings/addon-settings`, { width: 1400, height: 900 })
    try {
      await run(page, problems)
    } catch (error) {
      await shot(page, 'studio-failure.png').catch(() => {})
      // what the page, the add-on's record and the program said meanwhile
      const addon = await api('GET', '/api/addons/brindle-create').catch((e: Error) => e.message)
      console.error(
        `[e2e] the page's problems:\n${problems.join('\n')}\n[e2e] the add-on: ${JSON.stringify(addon)}\n` +
          `[e2e] the program's output:\n${target.output()}`,
      )
      throw error
    } finally {
      await page.close()
    }
  }, 600_000)
})

async function run(page: Page, problems: string[]) {
  {
    await page.getByRole('tab', { name: 'Brindle Create' }).click()
    await answerTo(page, 'POST', /\/api\/addons\/brindle-create\/start$/, () =>
      page.getByRole('button', { name: 'Start creator add-on' }).click(),
    )
    await page.getByText('Creator add-on is running').waitFor({ timeout: 120_000 })
    await page.getByLabel('Connect existing ComfyUI').check()
    await page.getByLabel('Backend URL').fill(backendUrl)
    await page.getByRole('button', { name: 'Connect', exact: true }).click()
    await page.getByText('Ready for image creation').waitFor({ timeout: 90_000 })
    await shot(page, 'studio-setup-tab.png', true)

    // The gallery's Create button opens the view, which connects by itself.
    await page.goto(`${target.baseUrl}/`)
    await page.locator('.create-btn').click()
    const view = page.getByRole('dialog', { name: 'Create' })
    await view.getByText('Studio connected. Describe an image to begin, or choose Edit to upload a reference.').waitFor({ timeout: 90_000 })
    const generate = view.getByRole('button', { name: 'Generate' })
    await expect.poll(() => generate.isEnabled(), { timeout: 120_000 }).toBe(true)
    await view.getByLabel('Prompt', { exact: true }).fill(PROMPT)
    await generate.click()
    await view.getByText('Image added to your studio queue.').waitFor({ timeout: 90_000 })
    await view.getByRole('img', { name: 'Generation preview' }).waitFor({ timeout: 90_000 })
    await shot(page, 'studio-view-preview.png')
    await view.locator('.studio-output').first().waitFor({ timeout: 90_000 })

    await view.getByRole('button', { name: 'Create output folder' }).click()
    await view.getByText('Created Images is ready and selected for saving.').waitFor({ timeout: 90_000 })
    await view.getByRole('button', { name: 'Save', exact: true }).first().click()
    await view.getByText(/^Image saved to .+ · Created Images\.$/).waitFor({ timeout: 90_000 })
    await shot(page, 'studio-view-saved.png')

    // The library lists the saved image, and the file carries the prompt that made it. (The listing's
    // own prompt field stays empty: the server's metadata reader does not follow this workflow's
    // linked text nodes yet.)
    type Listed = { images?: Array<{ id: number; directory_name?: string; file_path?: string }> }
    let saved: { id: number; file_path?: string } | undefined
    await expect
      .poll(
        async () => {
          const listed = (await api<Listed>('GET', '/api/images?per_page=50')).json
          saved = listed?.images?.find((i) => i.directory_name === 'Created Images')
          return saved !== undefined
        },
        { timeout: 90_000 },
      )
      .toBe(true)
    expect(fs.readFileSync(saved!.file_path!).includes(PROMPT)).toBe(true)

    // The prompt is kept: the view opened again after a reload shows it in its field.
    await view.getByRole('button', { name: 'Close' }).click()
    await page.reload()
    await page.locator('.create-btn').click()
    await expect.poll(() => view.getByLabel('Prompt', { exact: true }).inputValue(), { timeout: 120_000 }).toBe(PROMPT)
    await shot(page, 'studio-view-reopened.png')

    // Its tile's menu loads the saved workflow into a new studio session.
    await view.getByRole('button', { name: 'Close' }).click()
    await page.reload()
    const tile = page.locator(`[data-image-id="${saved!.id}"]`)
    await tile.waitFor({ timeout: 90_000 })
    await tile.click({ button: 'right' })
    await page.getByRole('menuitem', { name: 'Load workflow' }).click()
    await view.getByText('Saved workflow loaded. Review it before generating an image.').waitFor({ timeout: 120_000 })
    await expect.poll(() => view.getByLabel('Prompt', { exact: true }).inputValue(), { timeout: 90_000 }).toBe(PROMPT)
    await shot(page, 'studio-view-loaded.png')

    expect(problems, `${target.output()}\n${backendLog}`).toEqual([])
  }
}
