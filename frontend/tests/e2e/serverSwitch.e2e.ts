// A server switch as a user makes it, in headless Chromium between two real programs on loopback:
// the page comes from the local program L inside a stand-in of the desktop shell and opens on L's
// gallery; the user adds the remote program R in Settings → Servers, makes it active, goes back to
// Images and sees R's pictures only; then switches back to This Device through the title bar's
// selection screen and sees L's again. A tag filter of one server is forgotten on a switch either
// way, while the sort stays; neither history Back nor the settings page's Back brings back an
// address made on the other server with its tag or collection. The shell's commands and its
// /remote proxy are the test's: a headless program has no window to set its proxy through.
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import type { Browser, Page, Route } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { launchBrowser, openPage } from './harness'
import { apiOf, makeImages, shot } from './library'
import { startProgram, type RunningServer } from './servers'
import { program } from './program'

let local: RunningServer
let remote: RunningServer
let browser: Browser
let root = ''

const LOCAL_NAMES = ['img-3-001.png', 'img-3-002.png', 'img-3-003.png', 'img-3-004.png', 'img-3-005.png', 'img-3-006.png']
const REMOTE_NAMES = ['img-9-001.png', 'img-9-002.png', 'img-9-003.png']

/** The desktop shell as the page sees it; every command goes to the test through `__shell`. */
function installShell(port: number) {
  const w = window as unknown as Record<string, unknown> & { __shell(cmd: string, args: unknown): Promise<unknown> }
  w.__BRINDLEHUB_SHELL__ = { secret: 'e2e' }
  w.webkit = {
    messageHandlers: {
      brindlehub: {
        postMessage: ({ cmd, args }: { cmd: string; args: unknown }) => {
          if (cmd === 'backend_get_port') return Promise.resolve(port)
          return w.__shell(cmd, args)
        },
      },
    },
  }
}

async function openInShell(): Promise<{ page: Page; problems: string[]; listed: string[] }> {
  let proxyUrl: string | null = null
  let credentials: unknown = null
  const listed: string[] = []
  const commands: Record<string, (args: Record<string, unknown>) => unknown> = {
    backend_health_check: () => true,
    get_app_version: () => '2.1.0',
    load_paired_server_credentials: () => credentials,
    store_paired_server_credentials: (args) => {
      credentials = args.credentials
      return null
    },
    set_remote_proxy: (args) => {
      proxyUrl = (args.url as string | null) ?? null
      return null
    },
    test_remote_server: async (args) => {
      const reply = await fetch(`${String(args.url)}/api`)
      return reply.ok ? { success: true } : { success: false, error: `Server returned ${reply.status}`, networkFailure: false }
    },
  }
  const opened = await openPage(browser, `${local.baseUrl}/`, {
    before: async (page: Page) => {
      await page.exposeFunction('__shell', (cmd: string, args: Record<string, unknown>) => commands[cmd]?.(args ?? {}) ?? null)
      await page.route(`${local.baseUrl}/remote/**`, async (r: Route) => {
        if (!proxyUrl) return r.fulfill({ status: 502, body: 'Proxy error: no remote server' })
        const incoming = new URL(r.request().url())
        // sent on by the browser itself, so event streams flow as they come
        await r.continue({ url: `${proxyUrl}${incoming.pathname.slice('/remote'.length)}${incoming.search}` })
      })
      page.on('request', (request) => {
        const url = new URL(request.url())
        if (url.pathname.endsWith('/api/images')) listed.push(url.pathname)
      })
      await page.addInitScript(installShell, Number(new URL(local.baseUrl).port))
    },
  })
  return { ...opened, listed }
}

/** The file names of the gallery's tiles once `count` tiles show their pictures, in name order. */
async function tileNames(page: Page, count: number): Promise<string[]> {
  await expect.poll(() => page.locator('[data-image-id] img.loaded').count()).toBe(count)
  expect(await page.locator('[data-image-id]').count()).toBe(count)
  const pictures = page.locator('[data-image-id] img.loaded')
  return (await pictures.evaluateAll((els) => els.map((e) => e.getAttribute('alt') ?? ''))).sort()
}

const card = (page: Page, name: string) => page.locator('.servers-settings .server-select-card', { hasText: name })

/** From any view: Settings → Servers → add the remote program and make it active. */
async function connectRemoteInSettings(page: Page): Promise<void> {
  await page.getByRole('link', { name: 'Settings' }).click()
  await page.getByRole('button', { name: 'Servers' }).click()
  await page.getByRole('button', { name: '+ Add Server' }).click()
  const dialog = page.getByRole('dialog', { name: 'Add Server' })
  await dialog.getByPlaceholder('192.168.1.100:8790').fill(remote.baseUrl.replace('http://', ''))
  await dialog.getByRole('button', { name: 'Test Connection' }).click()
  await dialog.getByText('Connection successful!').waitFor()
  await dialog.getByRole('button', { name: 'Save & Connect' }).click()
  await card(page, '127.0.0.1').locator('.active-badge').waitFor()
}

async function libraryOf(server: RunningServer, dir: string, seed: number, count: number): Promise<void> {
  const api = apiOf(() => server.baseUrl)
  makeImages(dir, count, seed)
  const added = await api('POST', '/api/directories', { path: dir })
  expect(added.status, JSON.stringify(added.json)).toBeLessThan(300)
  const deadline = Date.now() + 120_000
  while (((await api<{ images?: unknown[] }>('GET', '/api/images?per_page=20')).json?.images?.length ?? 0) < count) {
    if (Date.now() > deadline) throw new Error(`${server.baseUrl} did not list its ${count} pictures within 120 s`)
    await new Promise((r) => setTimeout(r, 250))
  }
}

/** A tag on the server's first picture, as the tagger would leave it (nothing tags pictures here). */
async function tagFirstPicture(server: RunningServer, tag: string): Promise<void> {
  const api = apiOf(() => server.baseUrl)
  const [first] = (await api<{ images: Array<{ id: number; directory_id: number }> }>('GET', '/api/images?per_page=1&sort=filename_asc')).json.images
  const sql = (db: string, statement: string) =>
    execFileSync('sqlite3', ['-cmd', '.timeout 10000', path.join(server.dataDir!, db), statement], { encoding: 'utf8' }).trim()
  const id = sql('library.db', `INSERT INTO tags (name, category, post_count) VALUES ('${tag}', 'general', 1) RETURNING id;`)
  sql(`directories/${first!.directory_id}.db`, `INSERT INTO image_tags (image_id, tag_id, is_manual) VALUES (${first!.id}, ${id}, 1);`)
}

beforeAll(async () => {
  ;[local, remote] = await Promise.all([startProgram(program), startProgram(program)])
  browser = await launchBrowser()
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlehub-e2e-switch-'))
  await Promise.all([libraryOf(local, path.join(root, 'near'), 3, 6), libraryOf(remote, path.join(root, 'far'), 9, 3)])
  await Promise.all([tagFirstPicture(local, 'localtag'), tagFirstPicture(remote, 'remotetag')])
  // one collection on each, under the same number
  const collection = (server: RunningServer, name: string) =>
    apiOf(() => server.baseUrl)<{ id: number }>('POST', '/api/collections', { name, description: null, media_type: 'image' })
  const made = await Promise.all([collection(local, 'Near'), collection(remote, 'Far')])
  expect(made.map((m) => m.status)).toEqual([200, 200])
  expect(made[0]!.json.id).toBe(made[1]!.json.id)
}, 240_000)

afterAll(async () => {
  await browser?.close()
  await Promise.all([local?.stop(), remote?.stop()])
  if (root) fs.rmSync(root, { recursive: true, force: true })
})

describe('switching the active server', () => {
  it('shows the new server library in the gallery after a switch in Settings and through the title bar', async () => {
    const { page, problems, listed } = await openInShell()
    expect(await tileNames(page, 6)).toEqual(LOCAL_NAMES)

    await connectRemoteInSettings(page)

    const before = listed.length
    await page.getByRole('link', { name: 'Images' }).click()
    expect(await tileNames(page, 3)).toEqual(REMOTE_NAMES)
    expect(listed.slice(before)).toContain('/remote/api/images')
    expect(await page.getByText('Failed to load').count()).toBe(0)
    await shot(page, 'server-switch-remote-gallery.png')

    // the title bar reads the saved servers when it is mounted: a reload shows its switch
    await page.reload()
    expect(await tileNames(page, 3)).toEqual(REMOTE_NAMES)
    await page.getByTitle('Switch paired server').click()
    const local = page.locator('.server-select-card.local-server')
    await local.getByRole('button', { name: 'Connect' }).click()
    expect(await tileNames(page, 6)).toEqual(LOCAL_NAMES)
    expect(await page.getByText('Failed to load').count()).toBe(0)
    await shot(page, 'server-switch-back-to-local.png')
    expect(problems).toEqual([])
    await page.unrouteAll({ behavior: 'ignoreErrors' })
    await page.close()
  }, 240_000)

  it("forgets a filter naming the old server's tags on a switch, in Settings and through the title bar; the sort stays", async () => {
    const { page, problems } = await openInShell()
    expect(await tileNames(page, 6)).toEqual(LOCAL_NAMES)
    const activeFilters = page.locator('.tags-active')
    const sort = page.getByLabel('Sort By')
    await sort.selectOption('filename_asc')
    await page.getByRole('button', { name: /^localtag \(\d+\)$/ }).click()
    expect(await tileNames(page, 1)).toEqual([LOCAL_NAMES[0]])
    await activeFilters.getByRole('button', { name: 'Remove tag localtag' }).waitFor()

    await connectRemoteInSettings(page)
    await page.getByRole('link', { name: 'Images' }).click()
    expect(await tileNames(page, 3)).toEqual(REMOTE_NAMES)
    expect(await activeFilters.count()).toBe(0)
    expect(await sort.inputValue()).toBe('filename_asc')

    // the remote server's own tag, then back to This Device through the title bar's selection screen
    await page.getByRole('button', { name: /^remotetag \(\d+\)$/ }).click()
    expect(await tileNames(page, 1)).toEqual([REMOTE_NAMES[0]])
    await page.reload()
    expect(await tileNames(page, 1)).toEqual([REMOTE_NAMES[0]])
    await page.getByTitle('Switch paired server').click()
    await page.locator('.server-select-card.local-server').getByRole('button', { name: 'Connect' }).click()
    expect(await tileNames(page, 6)).toEqual(LOCAL_NAMES)
    expect(await activeFilters.count()).toBe(0)
    expect(await sort.inputValue()).toBe('filename_asc')
    expect(new URL(page.url()).search).toBe('?sort=filename_asc')
    await shot(page, 'server-switch-filters-forgotten.png')
    expect(problems).toEqual([])
    await page.unrouteAll({ behavior: 'ignoreErrors' })
    await page.close()
  }, 240_000)

  it("Back after a switch in Settings reaches the old gallery address without the old server's tag; nothing of it is saved again", async () => {
    const { page, problems } = await openInShell()
    expect(await tileNames(page, 6)).toEqual(LOCAL_NAMES)
    await page.getByLabel('Sort By').selectOption('filename_asc')
    await page.getByRole('button', { name: /^localtag \(\d+\)$/ }).click()
    expect(await tileNames(page, 1)).toEqual([LOCAL_NAMES[0]])
    expect(new URL(page.url()).searchParams.get('tags')).toBe('localtag')

    await connectRemoteInSettings(page)
    await page.getByRole('link', { name: 'Images' }).click()
    expect(await tileNames(page, 3)).toEqual(REMOTE_NAMES)
    // Back through the settings page to the address made on This Device
    for (const at of ['/settings/servers', '/settings']) {
      await page.goBack()
      await page.waitForURL((url) => url.pathname === at)
    }
    await page.goBack()
    await page.waitForURL((url) => url.pathname === '/')
    expect(await tileNames(page, 3)).toEqual(REMOTE_NAMES)
    expect(new URL(page.url()).search).toBe('?sort=filename_asc')
    expect(await page.locator('.tags-active').count()).toBe(0)
    expect(await page.getByText('No images found').count()).toBe(0)
    await shot(page, 'server-switch-history-back.png')

    // a fresh load of the gallery opens with what was saved: the sort, not the old tag
    await page.goto(`${local.baseUrl}/`)
    expect(await tileNames(page, 3)).toEqual(REMOTE_NAMES)
    expect(new URL(page.url()).search).toBe('?sort=filename_asc')
    expect(problems).toEqual([])
    await page.unrouteAll({ behavior: 'ignoreErrors' })
    await page.close()
  }, 240_000)

  it("Settings' Back after a switch from a collection opens the collections list, not the new server's collection of that number", async () => {
    const { page, problems } = await openInShell()
    await page.locator('.sidebar-collections a', { hasText: 'Near' }).click()
    await page.locator('.collection-title', { hasText: 'Near' }).waitFor()

    await connectRemoteInSettings(page)
    await page.getByRole('button', { name: '← Back' }).click()
    await page.locator('.collection-card', { hasText: 'Far' }).waitFor()
    expect(new URL(page.url()).pathname).toBe('/collections')
    expect(await page.locator('.collection-title').count()).toBe(0)
    await shot(page, 'server-switch-settings-back-collections.png')
    expect(problems).toEqual([])
    await page.unrouteAll({ behavior: 'ignoreErrors' })
    await page.close()
  }, 240_000)
})
