// The gallery in headless Chromium against the real program with a library made here: a folder of
// generated images added through the API, paged in as the grid scrolls, narrowed by a filter and
// grouped by folders. Also: the desktop title bar with an injected shell, and the long tasks of
// scrolling through 5,000 items (reported, not asserted: bench/gallery_scroll.mjs measures them).
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import type { Browser, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { answerTo, artifacts, launchBrowser, openPage, startTarget } from './harness'
import type { RunningServer } from './servers'

const FOLDERS = [
  { name: 'alpha', count: 70, size: '64x48' },
  { name: 'beta', count: 40, size: '72x54' },
  { name: 'gamma', count: 20, size: '48x64' },
]
const TOTAL = FOLDERS.reduce((n, f) => n + f.count, 0)

let target: RunningServer
let browser: Browser
let libraryRoot = ''
/** The library made for the tests; rejects with why it could not be made. */
let library: Promise<void>

function shot(page: Page, name: string) {
  fs.mkdirSync(artifacts, { recursive: true })
  return page.screenshot({ path: path.join(artifacts, name) })
}

/** Small PNGs, every one different: colour ramps shifted by the frame number and the folder. */
function generateImages(root: string): void {
  FOLDERS.forEach((folder, seed) => {
    const dir = path.join(root, folder.name)
    fs.mkdirSync(dir, { recursive: true })
    const ramp = `r='mod(X*4+N*37+${seed * 80},256)':g='mod(Y*5+N*11,256)':b='mod((X+Y)*2+N*53,256)'`
    execFileSync('ffmpeg', [
      '-loglevel', 'error',
      '-f', 'lavfi',
      '-i', `nullsrc=s=${folder.size}:r=1,geq=${ramp}`,
      '-frames:v', String(folder.count),
      path.join(dir, `${folder.name}-%03d.png`),
    ])
  })
}

async function json(response: Response): Promise<unknown> {
  const type = response.headers.get('content-type') ?? ''
  if (!response.ok || !type.includes('json')) {
    throw new Error(`${response.url} answered ${response.status} ${type}: ${(await response.text()).slice(0, 500)}`)
  }
  return response.json()
}

async function makeLibrary(): Promise<void> {
  libraryRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlehub-e2e-library-'))
  generateImages(libraryRoot)
  await json(
    await fetch(`${target.baseUrl}/api/directories`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ path: libraryRoot }),
    }),
  )
  // the first scan runs in the background: wait (bounded) until every image is listed
  const deadline = Date.now() + 120_000
  for (;;) {
    const reply = (await json(await fetch(`${target.baseUrl}/api/images?per_page=1`))) as { total?: number }
    if ((reply.total ?? 0) >= TOTAL) return
    if (Date.now() > deadline) throw new Error(`the scan listed ${reply.total} of ${TOTAL} images after 120 s`)
    await new Promise((r) => setTimeout(r, 250))
  }
}

beforeAll(async () => {
  target = (await startTarget()).target
  browser = await launchBrowser()
  library = makeLibrary()
  // made before the tests start; a failure fails each test that needs the library, with its reason
  await library.catch(() => undefined)
}, 240_000)

afterAll(async () => {
  await browser?.close()
  await target?.stop()
  if (libraryRoot) fs.rmSync(libraryRoot, { recursive: true, force: true })
})

const tiles = (page: Page) => page.locator('[data-image-id]')

/**
 * Steps the grid down a screen at a time, collecting the locator keys of the tiles drawn on the way
 * (the grid draws only the tiles near the visible part), until `count` were seen or time is up.
 */
async function collectKeys(page: Page, count: number, ms: number): Promise<Set<string>> {
  const seen = new Set<string>()
  const deadline = Date.now() + ms
  for (;;) {
    const keys = await tiles(page).evaluateAll((els) => els.map((e) => e.getAttribute('data-image-key') ?? ''))
    for (const key of keys) seen.add(key)
    if (seen.size >= count || Date.now() > deadline) return seen
    await page.evaluate(() => {
      const el = document.querySelector<HTMLElement>('.gallery-scroll')
      if (el) el.scrollTop += el.clientHeight
    })
    await page.waitForTimeout(150)
  }
}

/** Scrolls down with the mouse wheel, as a user does, until the tile of `id` is drawn or time is up. */
async function wheelToTile(page: Page, id: number, ms: number): Promise<boolean> {
  const box = await page.locator('.gallery-scroll').boundingBox()
  if (!box) return false
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
  const deadline = Date.now() + ms
  for (let step = 0; ; step++) {
    if (step % 10 === 0 && (await page.locator(`[data-image-id="${id}"]`).count()) > 0) return true
    if (Date.now() > deadline) return false
    await page.mouse.wheel(0, 600)
    await page.waitForTimeout(40)
  }
}

describe('the gallery against the real program', () => {
  it('shows a tile per image as pages load', async () => {
    await library
    const { page, problems } = await openPage(browser, `${target.baseUrl}/`)
    const pages: number[] = []
    page.on('request', (request) => {
      const url = new URL(request.url())
      if (url.pathname === '/api/images') pages.push(Number(url.searchParams.get('page')))
    })
    await tiles(page).first().waitFor()
    await shot(page, 'gallery-first-page.png')
    const keys = await collectKeys(page, TOTAL, 60_000)
    expect(keys.size).toBe(TOTAL)
    // 1280 x 800 at tile size 3 asks 50 a page: the rest came as the grid scrolled
    expect(pages.filter((p) => p > 1)).toEqual([2, 3])
    await page.waitForTimeout(300)
    await shot(page, 'gallery-last-page.png')
    expect(problems, target.output()).toEqual([])
    await page.close()
  })

  it('narrows the list with a filter', async () => {
    await library
    const { page, problems } = await openPage(browser, `${target.baseUrl}/`)
    await tiles(page).first().waitFor()
    await page.getByRole('button', { name: /^Filters/ }).click()
    const field = page.getByPlaceholder('Search by filename...')
    await field.fill('gamma')
    await field.press('Enter')
    await page.waitForURL(/filename=gamma/)
    await expect.poll(() => tiles(page).count(), { timeout: 90_000 }).toBe(20)
    const names = await page.locator('[data-image-id] img').evaluateAll((els) => els.map((e) => e.getAttribute('alt')))
    expect(names.every((n) => n?.startsWith('gamma-'))).toBe(true)
    await shot(page, 'gallery-filtered.png')
    expect(problems, target.output()).toEqual([])
    await page.close()
  })

  it('lists folders in folder mode and opens one', async () => {
    await library
    const { page, problems } = await openPage(browser, `${target.baseUrl}/`)
    await tiles(page).first().waitFor()
    await page.getByRole('button', { name: /^Filters/ }).click()
    // the switch follows the address, which the router updates after the click: under load its
    // checked state can lag the click itself, so wait for the address and then the switch
    const groupSwitch = page.getByLabel('Group by Folders')
    await answerTo(page, 'GET', /^\/api\/images\/folders$/, () => groupSwitch.click())
    await page.waitForURL(/group=folders/)
    await expect.poll(() => groupSwitch.isChecked(), { timeout: 90_000 }).toBe(true)
    const folderTiles = page.locator('[data-folder-path]')
    await expect.poll(() => folderTiles.count(), { timeout: 90_000 }).toBe(3)
    const listed = await folderTiles.evaluateAll((els) =>
      els.map((e) => [e.querySelector('.folder-name')?.textContent, e.querySelector('.folder-count')?.textContent]),
    )
    // a folder is named by its import source: the full folder path
    expect(listed).toEqual(FOLDERS.map((f) => [path.join(libraryRoot, f.name), String(f.count)]))
    await page.waitForTimeout(300)
    await shot(page, 'gallery-folders.png')
    await folderTiles.nth(1).click()
    await page.waitForURL(/folder=/)
    await expect.poll(() => tiles(page).count(), { timeout: 90_000 }).toBe(40)
    await page.getByText('← Folders').waitFor()
    await page.locator('.breadcrumb-current', { hasText: 'beta' }).waitFor()
    await shot(page, 'gallery-folder-open.png')
    expect(problems, target.output()).toEqual([])
    await page.close()
  })
})

describe('the desktop window chrome with an injected shell', () => {
  it('draws the title bar and drives the window through the shell', async () => {
    const { page, problems } = await openPage(browser, `${target.baseUrl}/`, {
      init: () => {
        const w = window as unknown as Record<string, unknown>
        const calls: string[] = []
        let maximized = false
        w.__shellCalls = calls
        w.__BRINDLEHUB_SHELL__ = { secret: 'e2e' }
        w.webkit = {
          messageHandlers: {
            brindlehub: {
              postMessage: async (message: { cmd: string }) => {
                calls.push(message.cmd)
                switch (message.cmd) {
                  case 'backend_health_check':
                    return true
                  case 'backend_get_port':
                    return Number(location.port)
                  case 'get_app_version':
                    return '2.1.0'
                  case 'shell:window.is_maximized':
                    return maximized
                  case 'shell:window.maximize':
                    maximized = true
                    return null
                  case 'shell:window.unmaximize':
                    maximized = false
                    return null
                  default:
                    return null
                }
              },
            },
          },
        }
      },
    })
    await page.locator('.title-bar').waitFor()
    await page.getByText('v2.1.0').waitFor()
    await expect.poll(() => page.locator('body > .window-resize-handle').count()).toBe(8)
    expect(await page.locator('.title-bar-controls button').count()).toBe(5)
    expect(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--title-bar-height').trim())).toBe('32px')
    await page.getByRole('heading', { name: 'Images', exact: true }).waitFor()
    await shot(page, 'title-bar.png')
    await page.getByTitle('Maximize').click()
    await page.getByTitle('Restore').waitFor()
    expect(await page.locator('.window-resize-handle').count()).toBe(0)
    await page.getByTitle('Close').click()
    await expect
      .poll(() => page.evaluate(() => (window as unknown as { __shellCalls: string[] }).__shellCalls))
      .toEqual(expect.arrayContaining(['backend_health_check', 'shell:window.maximize', 'shell:window.close']))
    expect(problems, target.output()).toEqual([])
    await page.close()
  })
})

describe('scrolling through a large library', () => {
  it('appends pages of 5,000 items; long tasks are measured and reported', async () => {
    const ITEMS = 5000
    const png = fs.readFileSync(path.join(libraryRoot, 'alpha', 'alpha-001.png'))
    const shapes = [
      [64, 48],
      [48, 64],
      [64, 64],
      [80, 45],
      [45, 80],
    ] as const
    // a large screen at the smallest tiles: 10 columns, 120 items a page, many tiles in view
    const { page, problems } = await openPage(browser, `${target.baseUrl}/?sort=oldest`, {
      width: 1920,
      height: 1080,
      init: () => {
        localStorage.setItem('tessara_tileSize', '1')
        const w = window as unknown as { __longTasks: Array<{ start: number; duration: number }> }
        w.__longTasks = []
        new PerformanceObserver((list) => {
          for (const e of list.getEntries()) w.__longTasks.push({ start: e.startTime, duration: e.duration })
        }).observe({ type: 'longtask', buffered: true })
      },
    })
    await page.route(/\/api\/images\/\d+\/thumbnail/, (route) => route.fulfill({ body: png, contentType: 'image/png' }))
    await page.route(/\/api\/images\?/, (route) => {
      const q = new URL(route.request().url()).searchParams
      const pageNo = Number(q.get('page'))
      const per = Number(q.get('per_page'))
      const images = []
      for (let id = (pageNo - 1) * per + 1; id <= Math.min(ITEMS, pageNo * per); id++) {
        const [width, height] = shapes[id % shapes.length]!
        const query = `directory_id=1&library_id=perf&file_hash=h${id}`
        images.push({
          id,
          directory_id: 1,
          library_id: 'perf',
          filename: `perf-${id}.png`,
          width,
          height,
          rating: 'pg',
          is_favorite: id % 17 === 0,
          file_status: 'available',
          thumbnail_url: `/api/images/${id}/thumbnail?${query}`,
          url: `/api/images/${id}/file?${query}`,
        })
      }
      return route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({ images, page: pageNo, per_page: per, total: ITEMS, total_pages: Math.ceil(ITEMS / per) }),
      })
    })
    await page.reload()
    await tiles(page).first().waitFor()
    await page.waitForTimeout(1000) // the first page settles: what is measured is the scrolling
    const start = await page.evaluate(() => performance.now())
    const began = Date.now()
    const reached = (await wheelToTile(page, ITEMS, 150_000)) ? ITEMS : 0
    const seconds = (Date.now() - began) / 1000
    const longTasks = await page.evaluate(
      (from) =>
        (window as unknown as { __longTasks: Array<{ start: number; duration: number }> }).__longTasks.filter(
          (t) => t.start >= from,
        ),
      start,
    )
    const worst = longTasks.reduce((m, t) => Math.max(m, t.duration), 0)
    const report = {
      items: reached,
      pageSize: await page.evaluate(() => {
        const last = performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/images?')).at(-1)
        return last ? Number(new URL(last.name).searchParams.get('per_page')) : null
      }),
      seconds: Math.round(seconds * 10) / 10,
      longTasksOver50ms: longTasks.length,
      longestTaskMs: Math.round(worst),
    }
    console.log(`[e2e] scrolling ${ITEMS} items: ${JSON.stringify(report)}`)
    fs.mkdirSync(artifacts, { recursive: true })
    fs.writeFileSync(path.join(artifacts, 'scroll-long-tasks.json'), JSON.stringify({ report, longTasks }, null, 2))
    await shot(page, 'gallery-5000.png')
    expect(reached).toBe(ITEMS)
    expect(problems, target.output()).toEqual([])
    await page.close()
  }, 240_000)
})
