// A list whose first load fails, in headless Chromium against the real program: the connection
// goes away for the list request and the page's event streams (as when the machine's network
// changes), the view says the load failed and offers Retry instead of an empty library, and once
// the connection is back the event streams open again and the list loads by itself. The same for
// the images, the folders, music and the collections; Retry loads a list whose request failed once.
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import type { Browser, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { launchBrowser, openPage, startTarget } from './harness'
import { apiOf, makeImages, shot } from './library'
import type { RunningServer } from './servers'

const PICTURES = 3

let target: RunningServer
let browser: Browser
let root = ''
const api = apiOf(() => target.baseUrl)

beforeAll(async () => {
  target = (await startTarget()).target
  browser = await launchBrowser()
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlehub-e2e-listfail-'))
  makeImages(path.join(root, 'pictures'), PICTURES, 5)
  const added = await api('POST', '/api/directories', { path: path.join(root, 'pictures') })
  expect(added.status, JSON.stringify(added.json)).toBeLessThan(300)
  const made = await api('POST', '/api/collections', { name: 'Holidays', description: null, media_type: 'image' })
  expect(made.status, JSON.stringify(made.json)).toBeLessThan(300)
  const deadline = Date.now() + 120_000
  while (((await api<{ total?: number }>('GET', '/api/images?per_page=1')).json?.total ?? 0) < PICTURES) {
    if (Date.now() > deadline) throw new Error(`the program did not list its ${PICTURES} pictures within 120 s`)
    await new Promise((r) => setTimeout(r, 250))
  }
}, 240_000)

afterAll(async () => {
  await browser?.close()
  await target?.stop()
  if (root) fs.rmSync(root, { recursive: true, force: true })
})

const alert = (page: Page) => page.locator('main').getByRole('alert').filter({ hasText: 'Could not load the' })

/** What the page reports of the failures the test made: the list request, the event streams going away. */
const CAUSED = ['/api/library/events', '[SSE] Connection error', 'Failed to load', '[Music]', 'Network Error', 'ERR_INTERNET_DISCONNECTED']

/** Problems the page reports that the test did not cause itself. */
function unexpected(problems: string[], failed: string): string[] {
  return problems.filter((p) => !p.includes(failed) && !CAUSED.some((c) => p.includes(c)))
}

const LISTS = [
  {
    name: 'images',
    address: '/',
    route: '/api/images',
    heading: 'Could not load the images',
    loaded: (page: Page) => expect.poll(() => page.locator('[data-image-id] img.loaded').count()).toBe(PICTURES),
  },
  {
    name: 'folders',
    address: '/?group=folders',
    route: '/api/images/folders',
    heading: 'Could not load the folders',
    loaded: (page: Page) => page.locator('[data-folder-path]').first().waitFor(),
  },
  {
    name: 'music',
    address: '/music',
    route: '/api/music/albums',
    heading: 'Could not load the albums',
    loaded: (page: Page) => page.getByText('No albums found').waitFor(),
  },
  {
    name: 'collections',
    address: '/collections',
    route: '/api/collections',
    heading: 'Could not load the collections',
    // the sidebar's list of collections as well
    loaded: async (page: Page) => {
      await page.locator('.collection-card', { hasText: 'Holidays' }).waitFor()
      await page.locator('.sidebar-collections a', { hasText: 'Holidays' }).waitFor()
    },
  },
]

describe('a list whose first load fails', () => {
  it.each(LISTS)('$name: shows the failure, then loads by itself once the event stream is back', async (list) => {
    let offline = true
    const listRequests: string[] = []
    const { page, problems } = await openPage(browser, `${target.baseUrl}${list.address}`, {
      before: async (p: Page) => {
        await p.route(
          (url) => url.pathname === list.route,
          (route) => {
            listRequests.push(route.request().url())
            return offline ? route.abort('internetdisconnected') : route.fallback()
          },
        )
        await p.route(
          (url) => url.pathname === '/api/library/events',
          (route) => (offline ? route.abort('internetdisconnected') : route.fallback()),
        )
      },
    })
    const failure = alert(page)
    await failure.waitFor()
    expect(await failure.textContent()).toContain(list.heading)
    expect(await failure.getByRole('button', { name: 'Retry' }).isEnabled()).toBe(true)
    expect(await page.getByText(/^No (images|folders|albums) found$|^No collections yet$/).count()).toBe(0)
    await shot(page, `list-load-failed-${list.name}.png`)

    const asked = listRequests.length
    offline = false
    await list.loaded(page)
    expect(listRequests.length).toBeGreaterThan(asked)
    expect(await alert(page).count()).toBe(0)
    await shot(page, `list-load-recovered-${list.name}.png`)
    expect(unexpected(problems, list.route)).toEqual([])
    await page.unrouteAll({ behavior: 'ignoreErrors' })
    await page.close()
  })

  it('Retry loads a list whose request failed once', async () => {
    let failures = 1
    const { page, problems } = await openPage(browser, `${target.baseUrl}/`, {
      before: (p: Page) =>
        p.route(
          (url) => url.pathname === '/api/images',
          (route) => (failures-- > 0 ? route.abort('internetdisconnected') : route.fallback()),
        ),
    })
    await alert(page).getByRole('button', { name: 'Retry' }).click()
    await LISTS[0]!.loaded(page)
    expect(await alert(page).count()).toBe(0)
    expect(unexpected(problems, '/api/images')).toEqual([])
    await page.unrouteAll({ behavior: 'ignoreErrors' })
    await page.close()
  })
})
