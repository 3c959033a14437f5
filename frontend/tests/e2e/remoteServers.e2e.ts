// Settings → Servers in headless Chromium between two real programs on loopback: the page comes from
// the local program L inside a stand-in of the desktop shell, adds the remote program R by its
// address, makes it active and then shows R's library; the server is edited and removed again. The
// shell's remote-server test and the local /remote proxy are stood in for by the test (the proxy of
// the real program is set through the desktop window's command, which a headless program has not):
// the test forwards the page's /remote requests to the address the page handed to set_remote_proxy.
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
const remoteApi = apiOf(() => remote.baseUrl)

interface Proxy {
  url: string | null
  fallbackUrl: string | null
  token: string | null
}

/** The desktop shell as the page sees it; its process-side commands are answered by the test. */
function installShellStandIn(port: number) {
  const w = window as unknown as Record<string, unknown>
  const node = w as unknown as {
    __testRemote(url: string, token: string | null): Promise<unknown>
    __setProxy(args: unknown): Promise<void>
    __fetch(args: unknown): Promise<unknown>
  }
  w.__credentials = null
  w.__BRINDLEHUB_SHELL__ = { secret: 'e2e' }
  w.webkit = {
    messageHandlers: {
      brindlehub: {
        postMessage: async ({ cmd, args }: { cmd: string; args: Record<string, unknown> }) => {
          switch (cmd) {
            case 'backend_health_check':
              return true
            case 'backend_get_port':
              return port
            case 'get_app_version':
              return '2.1.0'
            case 'load_paired_server_credentials':
              return w.__credentials
            case 'store_paired_server_credentials':
              w.__credentials = args.credentials
              return null
            case 'test_remote_server':
              return node.__testRemote(String(args.url), (args.token as string | null) ?? null)
            case 'set_remote_proxy':
              return node.__setProxy(args)
            case 'shell:http.fetch':
              return node.__fetch(args)
            default:
              return null
          }
        },
      },
    },
  }
}

async function openInShell(route: string): Promise<{ page: Page; problems: string[]; proxy: Proxy }> {
  const proxy: Proxy = { url: null, fallbackUrl: null, token: null }
  const port = Number(new URL(local.baseUrl).port)
  const opened = await openPage(browser, `${local.baseUrl}${route}`, {
    before: async (page: Page) => {
      await page.exposeFunction('__testRemote', async (url: string, token: string | null) => {
        try {
          const reply = await fetch(`${url}/api`, { headers: token ? { Authorization: `Bearer ${token}` } : {} })
          if (reply.status === 401) return { success: false, error: 'Authentication required', networkFailure: false }
          if (reply.ok) return { success: true }
          return { success: false, error: `Server returned ${reply.status}`, networkFailure: false }
        } catch (e) {
          return { success: false, error: String(e), networkFailure: true }
        }
      })
      await page.exposeFunction('__setProxy', (args: Proxy) => {
        Object.assign(proxy, { url: args.url ?? null, fallbackUrl: args.fallbackUrl ?? null, token: args.token ?? null })
      })
      await page.exposeFunction('__fetch', async (args: { url: string; method: string; headers: Record<string, string>; body?: string }) => {
        const reply = await fetch(args.url, { method: args.method, headers: args.headers, body: args.body })
        return { status: reply.status, body: await reply.text() }
      })
      // The local program's /remote proxy: the request goes on to the address the page chose.
      await page.route(`${local.baseUrl}/remote/**`, async (r: Route) => {
        if (!proxy.url) return r.fulfill({ status: 502, body: 'Proxy error: no remote server' })
        const incoming = new URL(r.request().url())
        const target = `${proxy.url}${incoming.pathname.slice('/remote'.length)}${incoming.search}`
        const headers = { ...r.request().headers() }
        if (proxy.token) headers.authorization = `Bearer ${proxy.token}`
        try {
          await r.fulfill({ response: await r.fetch({ url: target, headers }) })
        } catch (e) {
          // an event stream is still open when the page closes
          if (!page.isClosed()) throw e
        }
      })
      await page.addInitScript(installShellStandIn, port)
    },
  })
  return { ...opened, proxy }
}

const card = (page: Page, name: string) => page.locator('.servers-settings .server-select-card', { hasText: name })

beforeAll(async () => {
  ;[local, remote] = await Promise.all([startProgram(program), startProgram(program)])
  browser = await launchBrowser()
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlehub-e2e-remote-'))
  makeImages(path.join(root, 'far'), 4, 7)
  const added = await remoteApi('POST', '/api/directories', { path: path.join(root, 'far') })
  expect(added.status, JSON.stringify(added.json)).toBeLessThan(300)
  const deadline = Date.now() + 120_000
  while (((await remoteApi<{ images?: unknown[] }>('GET', '/api/images?per_page=10')).json?.images?.length ?? 0) < 4) {
    if (Date.now() > deadline) throw new Error('the remote program did not list its 4 pictures within 120 s')
    await new Promise((r) => setTimeout(r, 250))
  }
}, 240_000)

afterAll(async () => {
  await browser?.close()
  await Promise.all([local?.stop(), remote?.stop()])
  if (root) fs.rmSync(root, { recursive: true, force: true })
})

describe('Settings → Servers between two real programs', () => {
  it('adds a server by address, loads its library, edits it and removes it', async () => {
    const { page, problems, proxy } = await openInShell('/settings/servers')
    // a fresh page has made no choice yet and shows this device's library: This Device is the active one
    await card(page, 'This Device').getByText('Active', { exact: true }).waitFor()
    expect(await card(page, 'This Device').getByRole('button', { name: 'Make Active' }).count()).toBe(0)
    const address = remote.baseUrl.replace('http://', '')

    await page.getByRole('button', { name: '+ Add Server' }).click()
    const dialog = page.getByRole('dialog', { name: 'Add Server' })
    await dialog.getByPlaceholder('192.168.1.100:8790').fill(`${address}/`)
    await dialog.getByRole('button', { name: 'Test Connection' }).click()
    await dialog.getByText('Connection successful!').waitFor()
    await dialog.getByRole('button', { name: 'Save & Connect' }).click()
    await card(page, '127.0.0.1').getByText('Active', { exact: true }).waitFor()
    expect(proxy.url).toBe(remote.baseUrl)
    await card(page, '127.0.0.1').locator('.status-dot[title="Online"]').waitFor()
    await shot(page, 'settings-servers-remote-active.png')

    // the views now load from the remote program: its pictures fill the gallery of the empty local one
    const asked: string[] = []
    page.on('request', (r) => asked.push(new URL(r.url()).pathname))
    await page.getByRole('link', { name: 'Images' }).click()
    await expect.poll(() => page.locator('[data-image-id]').count(), { timeout: 90_000 }).toBe(4)
    expect(asked).toContain('/remote/api/images')
    expect((await fetch(`${local.baseUrl}/api/images?per_page=10`).then((r) => r.json()) as { images: unknown[] }).images).toEqual([])
    await shot(page, 'settings-servers-remote-gallery.png')

    await page.getByRole('link', { name: 'Settings' }).click()
    await page.getByRole('button', { name: 'Servers' }).click()
    await card(page, '127.0.0.1').getByTitle('Edit server').click()
    const edit = page.getByRole('dialog', { name: 'Edit Server' })
    await edit.getByPlaceholder('My Server').fill('Remote Box')
    await edit.getByRole('button', { name: 'Save', exact: true }).click()
    await card(page, 'Remote Box').getByText('Active', { exact: true }).waitFor()
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('tessara_servers') ?? '[]') as Array<{ name: string; url: string }>)
    expect(stored).toMatchObject([{ name: 'Remote Box', url: remote.baseUrl }])

    await card(page, 'This Device').getByRole('button', { name: 'Make Active' }).click()
    await card(page, 'This Device').getByText('Active', { exact: true }).waitFor()
    expect(proxy.url).toBeNull()
    page.once('dialog', (d) => void d.accept())
    await card(page, 'Remote Box').getByTitle('Remove server').click()
    await card(page, 'Remote Box').waitFor({ state: 'detached' })
    expect(await page.evaluate(() => localStorage.getItem('tessara_servers'))).toBe('[]')
    await shot(page, 'settings-servers-removed.png')
    expect(problems).toEqual([])
    await page.unrouteAll({ behavior: 'ignoreErrors' })
    await page.close()
  }, 180_000)
})
