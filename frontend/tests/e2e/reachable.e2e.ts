// What lies below a window's bottom, reached the way a person reaches it: the wheel over the column
// and the paging keys, then a press at the spot the control shows on screen. A script's click would
// scroll any element into view, even inside a box no person can scroll, so nothing here is clicked
// before it has been seen wholly inside the window. In headless Chromium against the real program,
// in a browser at 1280×720 and in the desktop window (its title bar included) at its default size.
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import type { Browser, Locator, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { answerTo, launchBrowser, openPage, startTarget, type Opened } from './harness'
import { apiOf, makeImages, shot } from './library'
import type { RunningServer } from './servers'

let target: RunningServer
let browser: Browser
let root = ''

const api = apiOf(() => target.baseUrl)

const FOLDERS = ['alpha', 'bravo', 'charlie', 'delta']
// Every one of them fails (no tagger is installed), so every row offers its details.
const TAGGED = 40
const COLLECTIONS = 30

interface WindowSize {
  name: string
  width: number
  height: number
  /** Drawn as in the desktop window: its title bar takes the top of the same window size. */
  desktop: boolean
}

// The desktop window opens at 1280×800 and can be made as small as 800×600.
const WINDOWS: WindowSize[] = [
  { name: 'a browser at 1280×720', width: 1280, height: 720, desktop: false },
  { name: 'the desktop window at its default 1280×800', width: 1280, height: 800, desktop: true },
]
const SMALLEST_WINDOW: WindowSize = { name: 'the smallest desktop window', width: 800, height: 600, desktop: true }
const NARROW_BROWSER: WindowSize = { name: 'a browser at 1024×700', width: 1024, height: 700, desktop: false }

// Titles as long as real ones get, in a music-only folder of their own.
const SONGS = [
  'Variations on a Theme by a Half-Remembered Composer (Live)',
  'Nocturne for the Last Train Home, Second Movement (2011 Mix)',
  'What the Lighthouse Keeper Said to the Sea (Extended Version)',
]

/** One short tone copied into a FLAC per title, all by one artist on one album. */
function makeSongs(dir: string): void {
  fs.mkdirSync(dir, { recursive: true })
  const tone = path.join(dir, '..', 'tone.flac')
  execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-t', '3', '-i', 'sine=frequency=440:sample_rate=8000', '-c:a', 'flac', tone])
  const args = ['-loglevel', 'error', '-i', tone]
  SONGS.forEach((title, i) =>
    args.push(
      '-map', '0:a', '-c:a', 'copy',
      '-metadata', `title=${title}`,
      '-metadata', 'artist=The Philharmonic Orchestra of the Northern Provinces',
      '-metadata', 'album=Recordings from the Old Concert Hall',
      '-metadata', `track=${i + 1}`,
      path.join(dir, `${i + 1}.flac`),
    ),
  )
  execFileSync('ffmpeg', args)
  fs.rmSync(tone)
}

/** The desktop shell as the page sees it; its HTTP client is the test's own fetch. */
function installShellStandIn(port: number) {
  const w = window as unknown as Record<string, unknown>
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
            case 'shell:http.fetch': {
              const init = { method: String(args.method), headers: args.headers as Record<string, string>, body: args.body as string | undefined }
              const reply = await fetch(String(args.url), init)
              return { status: reply.status, body: await reply.text() }
            }
            default:
              return null
          }
        },
      },
    },
  }
}

function open(win: WindowSize, route: string, before?: (page: Page) => unknown): Promise<Opened> {
  return openPage(browser, `${target.baseUrl}${route}`, {
    width: win.width,
    height: win.height,
    before: async (page) => {
      if (win.desktop) await page.addInitScript(installShellStandIn, Number(new URL(target.baseUrl).port))
      await before?.(page)
    },
  })
}

/**
 * Whether the element is wholly inside the window and nothing clips or covers it there: points near
 * its four corners (inside any rounded corner) are the element itself where a press would land.
 */
function wholly(element: Locator): Promise<boolean> {
  return element.evaluate((el) => {
    const box = el.getBoundingClientRect()
    if (box.width < 4 || box.height < 4) return false
    if (box.top < 0 || box.left < 0 || box.bottom > window.innerHeight || box.right > window.innerWidth) return false
    const inset = Math.min(8, box.width / 4, box.height / 4)
    const points: Array<[number, number]> = [
      [box.left + inset, box.top + inset],
      [box.right - inset, box.top + inset],
      [box.left + inset, box.bottom - inset],
      [box.right - inset, box.bottom - inset],
    ]
    return points.every(([x, y]) => {
      const hit = document.elementFromPoint(x, y)
      return !!hit && (el === hit || el.contains(hit))
    })
  })
}

/**
 * Which way the element lies from the part of its scrolling box that shows (1 below, -1 above) and
 * how far it must move to show wholly.
 */
function whereIs(element: Locator): Promise<{ way: 1 | -1; distance: number }> {
  return element.evaluate((el) => {
    let shown = { top: 0, bottom: window.innerHeight }
    for (let box = el.parentElement; box; box = box.parentElement) {
      const { overflowY } = getComputedStyle(box)
      if (overflowY === 'auto' || overflowY === 'scroll') {
        const r = box.getBoundingClientRect()
        shown = { top: Math.max(r.top, 0), bottom: Math.min(r.bottom, window.innerHeight) }
        break
      }
    }
    const r = el.getBoundingClientRect()
    return r.top < shown.top
      ? { way: -1 as const, distance: Math.ceil(shown.top - r.top) + 4 }
      : { way: 1 as const, distance: Math.ceil(r.bottom - shown.bottom) + 4 }
  })
}

/** Resolves once no box on the page has moved for a few frames: a step's scroll has landed. */
function settled(page: Page): Promise<void> {
  return page.evaluate(
    () =>
      new Promise<void>((resolve) => {
        const offsets = () => {
          let text = ''
          for (const el of document.querySelectorAll('*')) if (el.scrollTop) text += `${el.scrollTop},`
          return text
        }
        let last = offsets()
        let quiet = 0
        const tick = () => {
          const now = offsets()
          quiet = now === last ? quiet + 1 : 0
          last = now
          if (quiet >= 5) resolve()
          else requestAnimationFrame(tick)
        }
        requestAnimationFrame(tick)
      }),
  )
}

/** One move of a person towards an element `distance` px away in direction `way`. */
type Step = (page: Page, way: 1 | -1, distance: number) => Promise<void>

/** The wheel turned over the middle of `area`, a notch or two at most, less as the element nears. */
const wheelOver =
  (area: string): Step =>
  async (page, way, distance) => {
    const box = await page.locator(area).first().boundingBox()
    if (!box) throw new Error(`${area} is not shown`)
    await page.mouse.move(box.x + box.width / 2, box.y + Math.min(box.height, page.viewportSize()!.height - box.y) / 2)
    await page.mouse.wheel(0, way * Math.min(240, distance))
  }

/** A paging key: `down` towards an element below, `up` towards one above. */
const keys =
  (down: string, up: string): Step =>
  (page, way) =>
    page.keyboard.press(way > 0 ? down : up)

/** Repeats `step` as a person would until the element is wholly on screen; fails when it never is. */
async function reach(page: Page, element: Locator, step: Step, what: string): Promise<void> {
  await element.waitFor({ state: 'attached' })
  for (let i = 0; i < 60; i++) {
    if (await wholly(element)) return
    const { way, distance } = await whereIs(element)
    await step(page, way, distance)
    await settled(page)
  }
  const where = await element.evaluate((el) => {
    const b = el.getBoundingClientRect()
    return `${Math.round(b.left)},${Math.round(b.top)} ${Math.round(b.width)}×${Math.round(b.height)} in ${window.innerWidth}×${window.innerHeight}`
  })
  throw new Error(`${what} was never wholly on screen (it stays at ${where})`)
}

/** A press of the mouse where the element shows. */
async function pressOnScreen(page: Page, element: Locator): Promise<void> {
  const box = (await element.boundingBox())!
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2)
}

interface ReachCase {
  name: string
  route: string
  /** Runs once the page has loaded; ends on the screen the person is about to page through. */
  run(page: Page): Promise<void>
}

const CASES: ReachCase[] = [
  {
    name: "Network's Save Changes, pressed after a change and saved",
    route: '/settings/network',
    async run(page) {
      const publicAccess = page.getByLabel('Enable public internet access')
      await reach(page, publicAccess, wheelOver('.settings-content'), 'the public access switch')
      const wanted = !(await publicAccess.isChecked())
      await pressOnScreen(page, publicAccess)
      await expect.poll(() => publicAccess.isChecked()).toBe(wanted)
      // the focus is on the switch, inside the column
      const save = page.getByRole('button', { name: 'Save Changes' })
      await reach(page, save, keys('End', 'Home'), 'Save Changes')
      await answerTo(page, 'POST', /^\/api\/network$/, () => pressOnScreen(page, save))
      await expect.poll(() => save.isDisabled()).toBe(true)
      const stored = await api<{ settings: { public_network_enabled: boolean } }>('GET', '/api/network')
      expect(stored.json.settings.public_network_enabled).toBe(wanted)
    },
  },
  {
    name: "the fourth watched folder's Remove",
    route: '/settings',
    async run(page) {
      const fourth = page.locator('li.directory-entry').nth(3)
      await fourth.waitFor()
      const name = await fourth.locator('.directory-name').innerText()
      const remove = fourth.getByRole('button', { name: 'Remove', exact: true })
      await reach(page, remove, wheelOver('.settings-content'), `${name}'s Remove`)
      // The question names the folder; declined, so every window starts from the same four.
      const asked = new Promise<string>((resolve) =>
        page.once('dialog', (dialog) => {
          resolve(dialog.message())
          void dialog.dismiss()
        }),
      )
      await pressOnScreen(page, remove)
      expect(await asked).toContain(name)
    },
  },
  {
    name: "the last add-on card's button",
    route: '/settings/addons',
    async run(page) {
      const card = page.locator('.addon-card').last()
      await card.locator('.addon-card-header').waitFor()
      const addon = await card.getAttribute('data-addon')
      // nothing has the focus on a page just opened
      const button = card.locator('button.primary-btn, button.danger-btn').last()
      await reach(page, button, keys('PageDown', 'PageUp'), `the ${addon} card's button`)
      // install or, once installed in an earlier window, uninstall; either asks nothing further of a
      // built-in add-on or takes a yes
      page.once('dialog', (dialog) => void dialog.accept())
      await answerTo(page, 'POST', new RegExp(`^/api/addons/${addon}/(install|uninstall)$`), () => pressOnScreen(page, button))
    },
  },
  {
    name: "the last task row's Details",
    route: '/settings/tasks',
    async run(page) {
      await expect.poll(() => page.locator('tr.task-row .task-details-btn').count()).toBe(TAGGED)
      const details = page.locator('tr.task-row .task-details-btn').last()
      await reach(page, details, keys('End', 'Home'), "the last row's Details")
      await pressOnScreen(page, details)
      await expect.poll(() => details.getAttribute('aria-expanded')).toBe('true')
    },
  },
  {
    name: `${COLLECTIONS} collections, each card with its name and count`,
    route: '/collections',
    async run(page) {
      const cards = page.locator('.collection-card')
      await expect.poll(() => cards.count()).toBe(COLLECTIONS)
      for (let i = 0; i < COLLECTIONS; i++) {
        const card = cards.nth(i)
        const name = await card.locator('.collection-name').innerText()
        await reach(page, card, wheelOver('.collections-grid'), `the card of ${name}`)
        expect(await wholly(card.locator('.collection-name')), name).toBe(true)
        expect(await wholly(card.locator('.collection-count')), `${name}'s count`).toBe(true)
        // a card keeps the height of its cover, name and count
        const [cover, whole] = await Promise.all([card.locator('.collection-cover').boundingBox(), card.boundingBox()])
        expect(whole!.height, name).toBeGreaterThan(cover!.height + 30)
      }
    },
  },
]

/** Polls the server until `done`; a limit against a hang only. */
async function until(done: () => Promise<boolean>, what: string): Promise<void> {
  const deadline = Date.now() + 180_000
  while (!(await done())) {
    if (Date.now() > deadline) throw new Error(`${what}: not within 180 s`)
    await new Promise((r) => setTimeout(r, 250))
  }
}

beforeAll(async () => {
  target = (await startTarget()).target
  browser = await launchBrowser()
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlehub-e2e-reachable-'))
  FOLDERS.forEach((name, i) => makeImages(path.join(root, name), i === 0 ? TAGGED : 2, i + 1))
  const ids: number[] = []
  for (const name of FOLDERS) {
    const added = await api<{ id: number }>('POST', '/api/directories', { path: path.join(root, name), show_images: true })
    if (added.status !== 200) throw new Error(`adding ${name} answered ${added.status}`)
    ids.push(added.json.id)
  }
  makeSongs(path.join(root, 'songs'))
  const music = await api('POST', '/api/directories', { path: path.join(root, 'songs'), show_images: false, show_videos: false, show_music: true })
  if (music.status !== 200) throw new Error(`adding the music folder answered ${music.status}`)
  const items = () => api<{ total: number }>('GET', '/api/images?per_page=1').then((r) => r.json.total)
  await until(async () => (await items()) === TAGGED + 2 * (FOLDERS.length - 1), 'every picture listed')
  const songs = () => api<{ total: number }>('GET', '/api/music/tracks?per_page=1').then((r) => r.json.total)
  await until(async () => (await songs()) === SONGS.length, 'every song listed')
  expect((await api('POST', `/api/library/tag-untagged?directory_id=${ids[0]}`)).status).toBe(200)
  const failed = () => api<{ by_status: Record<string, number> }>('GET', '/api/library/queue').then((r) => r.json.by_status.failed ?? 0)
  await until(async () => (await failed()) === TAGGED, 'every tagging task failed')
  for (let i = 1; i <= COLLECTIONS; i++) {
    const made = await api('POST', '/api/collections', { name: `Trip ${i}`, media_type: 'image' })
    if (made.status !== 200) throw new Error(`creating a collection answered ${made.status}`)
  }
}, 240_000)

afterAll(async () => {
  await browser?.close()
  await target?.stop()
  if (root) fs.rmSync(root, { recursive: true, force: true })
})

for (const win of WINDOWS) {
  describe(`in ${win.name}`, () => {
    for (const c of CASES) {
      it(`reaches ${c.name}`, async () => {
        const { page, problems } = await open(win, c.route)
        await c.run(page)
        await shot(page, `reachable-${c.route.replace(/\W+/g, '-')}-${win.width}x${win.height}.png`)
        expect(problems).toEqual([])
        await page.close()
      })
    }
  })
}

describe(`in ${SMALLEST_WINDOW.name} (${SMALLEST_WINDOW.width}×${SMALLEST_WINDOW.height})`, () => {
  it('shows each of the Mobile tab’s two QR codes wholly, for a phone to scan', async () => {
    const { page, problems } = await open(SMALLEST_WINDOW, '/settings/mobile', (p) =>
      // The connection code needs a LAN address, which a machine without a default route lacks:
      // the server's own answer, given one where it has none, so the code is drawn everywhere.
      p.route('**/api/network/qr-data', async (route) => {
        const answer = await route.fetch()
        const body = (await answer.json()) as { local: string | null }
        await route.fulfill({ response: answer, json: { ...body, local: body.local ?? 'http://192.0.2.10:8790' } })
      }),
    )
    const connect = page.getByTestId('connect-qr').locator('svg')
    await reach(page, connect, wheelOver('.settings-content'), 'the connection QR code')
    await shot(page, 'reachable-connect-qr-800x600.png')

    const show = page.getByRole('button', { name: 'Show pairing QR code' })
    await reach(page, show, keys('End', 'Home'), 'Show pairing QR code')
    await answerTo(page, 'POST', /\/api\/device-pairing\/desktop-sessions$/, () => pressOnScreen(page, show))
    const pairing = page.getByTestId('pairing-qr').locator('svg')
    await reach(page, pairing, wheelOver('.settings-content'), 'the pairing QR code')
    await shot(page, 'reachable-pairing-qr-800x600.png')
    expect(problems).toEqual([])
    await page.close()
  })
})

for (const win of [NARROW_BROWSER, SMALLEST_WINDOW]) {
  describe(`in ${win.name}`, () => {
    it('shows every long song title whole in the song list', async () => {
      const { page, problems } = await open(win, '/music')
      await page.getByRole('tab', { name: 'Songs' }).click()
      const titles = page.locator('.music-card-song .music-card-title')
      await expect.poll(() => titles.count()).toBe(SONGS.length)
      for (let i = 0; i < SONGS.length; i++) {
        const title = titles.nth(i)
        await reach(page, title, wheelOver('.music-scroll'), `the title of song ${i + 1}`)
        const text = await title.innerText()
        // nothing of it cut off, sideways or below
        const cut = await title.evaluate((el) => el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1)
        expect(cut, text).toBe(false)
        expect(SONGS).toContain(text)
      }
      await shot(page, `reachable-songs-${win.width}x${win.height}.png`)
      expect(problems).toEqual([])
      await page.close()
    })
  })
}
