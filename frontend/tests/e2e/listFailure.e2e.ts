// A list whose first load fails, in headless Chromium against the real program: the connection
// goes away for the list request and the page's event streams (as when the machine's network
// changes), the view says the load failed and offers Retry instead of an empty library, and once
// the connection is back the event streams open again and the list loads by itself. The same for
// the images, the folders, music and the collections; Retry loads a list whose request failed once.
// A list the server refuses with an answer says the server's reason and promises no reload. Each
// test admits only the problems its own failures bring: those requests, and the page's log of them.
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

/** The failures a test makes: the paths it fails, how, and the lines the page logs for them. */
interface Caused {
  paths: string[]
  /** The status they are answered with; without one their connection fails. */
  status?: number
  /** The page's log lines for these failures, as they begin. */
  logs: string[]
}

interface ConsoleError {
  text: string
  /** Where it came from: a resource that failed to load is reported at its own address. */
  url: string
}

/** Opens `url` with `route` set up first, and keeps the console errors with where they came from. */
async function openFailing(url: string, route: (page: Page) => Promise<unknown>) {
  const errors: ConsoleError[] = []
  const opened = await openPage(browser, url, {
    before: async (p: Page) => {
      p.on('console', (m) => {
        if (m.type() === 'error') errors.push({ text: m.text(), url: m.location().url })
      })
      await route(p)
    },
  })
  return { ...opened, errors }
}

/** Problems the page reports that the test did not cause itself. */
function unexpected(problems: string[], errors: ConsoleError[], caused: Caused): string[] {
  const ours = (url: string) => caused.paths.includes(new URL(url).pathname)
  const resourceFailure =
    caused.status === undefined
      ? 'Failed to load resource: net::ERR_INTERNET_DISCONNECTED'
      : `Failed to load resource: the server responded with a status of ${caused.status} `
  // the console's text of a failed resource does not say which: each of ours admits one
  let resources = errors.filter((e) => e.text.startsWith(resourceFailure) && ours(e.url)).length
  return problems.filter((p) => {
    if (p.startsWith('request failed: ')) return !(caused.status === undefined && ours(p.slice('request failed: '.length)))
    const answered = /^HTTP (\d+): (.*)$/s.exec(p)
    if (answered) return !(Number(answered[1]) === caused.status && ours(answered[2]!))
    if (p.startsWith(`console: ${resourceFailure}`) && resources > 0) {
      resources--
      return false
    }
    return !(p.startsWith('console: ') && caused.logs.some((log) => p.startsWith(`console: ${log}`)))
  })
}

const LOST = 'AxiosError: Network Error'
/** The page's event streams going away: each attempt logs once. */
const STREAM_LOST = '[SSE] Connection error: Event'

const LISTS = [
  {
    name: 'images',
    address: '/',
    route: '/api/images',
    heading: 'Could not load the images',
    logs: [`Failed to load images: ${LOST}`],
    loaded: (page: Page) => expect.poll(() => page.locator('[data-image-id] img.loaded').count()).toBe(PICTURES),
  },
  {
    name: 'folders',
    address: '/?group=folders',
    route: '/api/images/folders',
    heading: 'Could not load the folders',
    logs: [`Failed to load folders: ${LOST}`],
    loaded: (page: Page) => page.locator('[data-folder-path]').first().waitFor(),
  },
  {
    name: 'music',
    address: '/music',
    route: '/api/music/albums',
    heading: 'Could not load the albums',
    // the view shows the failure and logs nothing itself
    logs: [],
    loaded: (page: Page) => page.getByText('No albums found').waitFor(),
  },
  {
    name: 'collections',
    address: '/collections',
    route: '/api/collections',
    heading: 'Could not load the collections',
    // the page's list and the sidebar's
    logs: [`Failed to load collections: ${LOST}`, `Failed to load the sidebar's collections: ${LOST}`],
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
    const { page, problems, errors } = await openFailing(`${target.baseUrl}${list.address}`, async (p: Page) => {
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
    })
    const failure = alert(page)
    await failure.waitFor()
    expect(await failure.textContent()).toBe(`${list.heading}It loads again by itself when the connection comes back, or now with Retry.Retry`)
    expect(await failure.getByRole('button', { name: 'Retry' }).isEnabled()).toBe(true)
    expect(await page.getByText(/^No (images|folders|albums) found$|^No collections yet$/).count()).toBe(0)
    await shot(page, `list-load-failed-${list.name}.png`)

    const asked = listRequests.length
    offline = false
    await list.loaded(page)
    expect(listRequests.length).toBeGreaterThan(asked)
    expect(await alert(page).count()).toBe(0)
    await shot(page, `list-load-recovered-${list.name}.png`)
    expect(unexpected(problems, errors, { paths: [list.route, '/api/library/events'], logs: [...list.logs, STREAM_LOST] })).toEqual([])
    await page.unrouteAll({ behavior: 'ignoreErrors' })
    await page.close()
  })

  it('Retry loads a list whose request failed once', async () => {
    let failures = 1
    const { page, problems, errors } = await openFailing(`${target.baseUrl}/`, (p: Page) =>
      p.route(
        (url) => url.pathname === '/api/images',
        (route) => (failures-- > 0 ? route.abort('internetdisconnected') : route.fallback()),
      ),
    )
    await alert(page).getByRole('button', { name: 'Retry' }).click()
    await LISTS[0]!.loaded(page)
    expect(await alert(page).count()).toBe(0)
    expect(unexpected(problems, errors, { paths: ['/api/images'], logs: LISTS[0]!.logs })).toEqual([])
    await page.unrouteAll({ behavior: 'ignoreErrors' })
    await page.close()
  })

  it("a list the server refuses says the server's reason and promises no reload; Retry loads it", async () => {
    let refusing = true
    const reason = 'The library database is busy'
    const { page, problems, errors } = await openFailing(`${target.baseUrl}/`, (p: Page) =>
      p.route(
        (url) => url.pathname === '/api/images',
        (route) =>
          refusing
            ? route.fulfill({ status: 503, contentType: 'application/json', body: JSON.stringify({ detail: reason }) })
            : route.fallback(),
      ),
    )
    const failure = alert(page)
    await failure.waitFor()
    expect(await failure.textContent()).toBe(`Could not load the images${reason}Retry asks the server again.Retry`)
    await shot(page, 'list-load-refused.png')
    refusing = false
    await failure.getByRole('button', { name: 'Retry' }).click()
    await LISTS[0]!.loaded(page)
    expect(await alert(page).count()).toBe(0)
    const caused = { paths: ['/api/images'], status: 503, logs: ['Failed to load images: AxiosError: Request failed with status code 503'] }
    expect(unexpected(problems, errors, caused)).toEqual([])
    await page.unrouteAll({ behavior: 'ignoreErrors' })
    await page.close()
  })
})
