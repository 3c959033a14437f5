// The Add-on Settings section in headless Chromium against the real program: the WD14 text sidecar
// tab imports, absorbs and exports tag files of a watched folder, the Auto Tagger tab downloads a
// model from a fake model hub on loopback, then saves it as the tagger's model, and an install
// whose package index cannot be reached leaves the add-on as it was, its card leading with pip's
// error and keeping pip's whole output inside its bounds.
import fs from 'node:fs'
import http from 'node:http'
import type { AddressInfo } from 'node:net'
import os from 'node:os'
import path from 'node:path'
import type { Browser } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { artifacts, launchBrowser, openPage, startTarget } from './harness'
import { apiOf, makeImages, shot } from './library'
import type { RunningServer } from './servers'

let target: RunningServer
let browser: Browser
let hub: http.Server
let root = ''
const hubRequests: string[] = []

const api = apiOf(() => target.baseUrl)
const HUB_FILES: Record<string, string> = {
  '/SmilingWolf/wd-eva02-large-tagger-v3/resolve/main/model.onnx': 'fake onnx weights '.repeat(4096),
  '/SmilingWolf/wd-eva02-large-tagger-v3/resolve/main/selected_tags.csv': 'tag_id,name,category,count\n0,sunset,0,1\n',
}

beforeAll(async () => {
  hub = http.createServer((req, res) => {
    hubRequests.push(req.url ?? '')
    const body = HUB_FILES[req.url ?? '']
    if (body === undefined) {
      res.writeHead(404).end()
      return
    }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': Buffer.byteLength(body) }).end(body)
  })
  await new Promise<void>((resolve) => hub.listen(0, '127.0.0.1', resolve))
  // pip's index: a loopback port nothing listens on (taken and given back), and no other source.
  // pip keeps its default retries: each refused connection fails at once, so they cost only their
  // back-off (about 10 s), and its output is as long as a user would see it.
  const closed = http.createServer()
  await new Promise<void>((resolve) => closed.listen(0, '127.0.0.1', resolve))
  const indexPort = (closed.address() as AddressInfo).port
  await new Promise((r) => closed.close(r))
  const programEnv: Record<string, string | undefined> = {
    TESSARA_MODEL_HUB_URL: `http://127.0.0.1:${(hub.address() as AddressInfo).port}`,
    PIP_INDEX_URL: `http://127.0.0.1:${indexPort}/simple/`,
    PIP_FIND_LINKS: undefined,
    PIP_CONFIG_FILE: '/dev/null',
    PIP_NO_CACHE_DIR: '1',
    PIP_DISABLE_PIP_VERSION_CHECK: '1',
    PIP_NO_INPUT: '1',
  }
  const saved = Object.fromEntries(Object.keys(programEnv).map((k) => [k, process.env[k]]))
  const assign = (values: Record<string, string | undefined>) => {
    for (const [k, v] of Object.entries(values)) {
      if (v === undefined) delete process.env[k]
      else process.env[k] = v
    }
  }
  assign(programEnv)
  try {
    target = (await startTarget()).target
  } finally {
    assign(saved)
  }
  browser = await launchBrowser()
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlehub-e2e-addon-settings-'))
}, 240_000)

afterAll(async () => {
  await browser?.close()
  await target?.stop()
  if (hub) await new Promise((r) => hub.close(r))
  if (root) fs.rmSync(root, { recursive: true, force: true })
})

describe('the Add-on Settings section against the real program', () => {
  it('imports, absorbs and exports WD14 tag files, and names the gate once the add-on is gone', async () => {
    const folder = path.join(root, 'tagged')
    makeImages(folder, 3, 7)
    fs.writeFileSync(path.join(folder, 'img-7-001.txt'), 'sunset, beach_day')
    fs.writeFileSync(path.join(folder, 'img-7-002.txt'), Buffer.from([0x74, 0x61, 0x67, 0xff]))
    expect((await api('POST', '/api/directories', { path: folder })).status).toBe(200)
    await expect
      .poll(async () => (await api<{ directories: Array<{ image_count?: number }> }>('GET', '/api/directories')).json.directories[0]?.image_count, {
        timeout: 90_000,
      })
      .toBe(3)
    // Installed from the Addons tab, the add-on's settings tab appears in Add-on Settings.
    const { page, problems } = await openPage(browser, `${target.baseUrl}/settings/addons`)
    page.on('dialog', (d) => void d.accept())
    const card = page.locator('.addon-card[data-addon="wd14-sidecar"]')
    await card.getByRole('button', { name: 'Install', exact: true }).click()
    await card.locator('.addon-status', { hasText: /^Installed$/ }).waitFor({ timeout: 90_000 })
    await page.getByRole('button', { name: 'Add-on Settings' }).click()
    await page.getByRole('tab', { name: 'WD14 Text Sidecars' }).click()
    const row = page.getByRole('checkbox', { name: 'tagged' })
    await row.check()
    await page.getByText('1 of 1 selected (maximum 100)').waitFor()

    await page.getByRole('button', { name: 'Import', exact: true }).click()
    await page.getByText(/^Import complete\. \d+ succeeded, \d+ skipped, and 1 failed\.$/).waitFor({ timeout: 90_000 })
    const attention = page.locator('.wd14-attention li')
    expect(await attention.count()).toBe(1)
    expect(await attention.first().textContent()).toContain('Failed Read')
    expect(await attention.first().textContent()).toContain('img-7-002.txt')
    await shot(page, 'addon-settings-wd14-import.png', true)

    await page.getByRole('button', { name: 'Absorb', exact: true }).click()
    await page.getByText(/^Absorb complete\./).waitFor({ timeout: 90_000 })
    expect(fs.existsSync(path.join(folder, 'img-7-001.txt'))).toBe(false)

    await page.getByRole('checkbox', { name: 'Overwrite existing sidecars during Export' }).check()
    await page.getByRole('button', { name: 'Export', exact: true }).click()
    await page.getByText(/^Export complete\./).waitFor({ timeout: 90_000 })
    const exported = fs.readFileSync(path.join(folder, 'img-7-001.txt'), 'utf8')
    expect(exported).toContain('sunset')
    expect(exported).toContain('beach')
    await shot(page, 'addon-settings-wd14-export.png', true)

    expect((await api('POST', '/api/addons/wd14-sidecar/uninstall')).status).toBe(200)
    await page.getByRole('button', { name: 'Import', exact: true }).click()
    await page.getByText('Import failed: Install WD14 Text Sidecars before running sidecar operations').first().waitFor()
    await shot(page, 'addon-settings-wd14-uninstalled.png', true)
    // The refused import is the one expected failure (the browser reports it twice).
    const refused = (p: string) => p.includes('/api/settings/wd14-sidecar/import') || p.includes('status of 503')
    expect(problems.filter((p) => !refused(p)), target.output()).toEqual([])
    await page.close()
  })

  it("an install that cannot reach the package index leaves the add-on not installed, saying why once: pip's error first, its whole output inside the card", async () => {
    const { page, problems } = await openPage(browser, `${target.baseUrl}/settings/addons`)
    const card = page.locator('.addon-card[data-addon="age-detector"]')
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/addons/age-detector/install'), { timeout: 240_000 })
    await card.getByRole('button', { name: 'Install', exact: true }).click()
    const answer = await answered
    expect(answer.status()).toBe(500)
    const detail = ((await answer.json()) as { detail: string }).detail
    expect(detail).toMatch(/^Failed to install addon 'age-detector': pip install failed: WARNING: Retrying /)
    const errors = detail.split('\n').filter((line) => line.startsWith('ERROR: '))
    expect(errors.at(-1)).toBe('ERROR: No matching distribution found for uvicorn[standard]')

    await card.locator('.addon-status', { hasText: /^Not Installed$/ }).waitFor({ timeout: 90_000 })
    const alert = card.getByRole('alert')
    expect(await alert.locator('.addon-message-lead').textContent()).toBe(
      ["Failed to install addon 'age-detector': pip install failed:", ...errors].join('\n'),
    )
    // the reason once on the whole page (no toast repeats it), as the server wrote it, and no copy
    // with its kind in front
    expect(await page.getByText("Failed to install addon 'age-detector'").filter({ visible: true }).count()).toBe(1)
    expect(await page.getByText('Internal error').count()).toBe(0)
    // inside the card and no taller than a few lines; then all of pip's output behind Show details,
    // in a box of its own height
    const inside = () =>
      card.evaluate((el) => {
        const box = el.getBoundingClientRect()
        const parts = [...el.querySelectorAll('*')].map((e) => e.getBoundingClientRect())
        return parts.every((r) => r.right <= box.right + 0.5 && r.bottom <= box.bottom + 0.5)
      })
    const column = (await page.locator('.addon-card:not([data-addon="age-detector"])').first().boundingBox())!.width
    const folded = (await card.boundingBox())!
    expect(await inside()).toBe(true)
    expect(folded.width).toBeCloseTo(column, 0)
    expect(folded.height).toBeLessThan(400)
    await alert.getByText('Show details').click()
    const whole = alert.locator('pre')
    expect(await whole.textContent()).toBe(detail)
    const opened = (await card.boundingBox())!
    expect(await inside()).toBe(true)
    expect(opened.width).toBeCloseTo(column, 0)
    expect(opened.height).toBeLessThan(folded.height + 300)
    expect(await whole.evaluate((el) => el.scrollHeight > el.clientHeight)).toBe(true)
    await page.screenshot({ path: path.join(artifacts, 'addon-settings-install-failed-details.png'), clip: opened })
    await alert.getByText('Show details').click()
    const buttons = card.getByRole('button')
    expect(await buttons.allTextContents()).toEqual(['Install'])
    expect(await buttons.first().isEnabled()).toBe(true)
    expect(fs.existsSync(path.join(target.dataDir!, 'addons', 'age-detector'))).toBe(false)
    await card.scrollIntoViewIfNeeded()
    await shot(page, 'addon-settings-install-failed.png')
    await page.screenshot({ path: path.join(artifacts, 'addon-settings-install-failed-card.png'), clip: (await card.boundingBox())! })

    // the refused install, as the browser and the page's own log report it
    const refused = (p: string) =>
      p.includes('/api/addons/age-detector/install') || p.includes('status of 500') || p.includes('Addon install failed:')
    expect(problems.filter((p) => !refused(p)), target.output()).toEqual([])
    await page.close()
  })

  it('downloads a tagger model from the hub, then chooses and saves it', async () => {
    // The tagger's environment stands in for an installed tagger; no tagger process runs.
    fs.mkdirSync(path.join(target.dataDir!, 'addons', 'auto-tagger', 'venv'), { recursive: true })
    const { page, problems } = await openPage(browser, `${target.baseUrl}/settings/addon-settings`)
    await page.getByRole('tab', { name: 'Auto Tagger' }).click()
    const row = page.locator('[data-model="eva02-large-v3"]')
    await row.getByRole('button', { name: 'Download' }).click()
    await row.getByText('Downloaded', { exact: true }).waitFor({ timeout: 90_000 })
    expect(hubRequests.filter((r) => r.includes('eva02'))).toEqual(Object.keys(HUB_FILES))
    const modelDir = path.join(target.dataDir!, 'models', 'tagger', 'eva02-large-v3')
    expect(fs.readFileSync(path.join(modelDir, 'model.onnx'), 'utf8')).toBe(Object.values(HUB_FILES)[0])
    expect(fs.readdirSync(modelDir).sort()).toEqual(['model.onnx', 'selected_tags.csv'])

    await page.getByRole('radio', { name: 'EVA02 Large V3' }).check()
    await shot(page, 'addon-settings-auto-tagger.png', true)
    await page.getByRole('button', { name: 'Save Auto Tagger settings' }).click()
    await expect.poll(async () => (await api<{ model?: string }>('GET', '/api/settings/auto-tagger')).json.model).toBe('eva02-large-v3')
    // No tagger runs, so its health (through the add-on proxy) is refused and the tab says so.
    await page.getByText(/^Runtime status unavailable: /).first().waitFor()
    const health = (p: string) => p.includes('/api/addons/auto-tagger/api/health') || p.includes('status of 503')
    expect(problems.filter((p) => !health(p)), target.output()).toEqual([])
    await page.close()
  })
})
