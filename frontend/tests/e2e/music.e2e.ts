// The music page in headless Chromium against the real program, with 130 tagged FLAC songs made
// here (13 albums of 10, several artists and genres, covers on every other album) in a folder added
// through the API: browsing and paging, playing an album over the real file route, the queue and
// related songs, favourites and a collection made in the sidebar.
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import type { Browser, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { artifacts, launchBrowser, openPage, startTarget } from './harness'
import type { RunningServer } from './servers'

const ALBUMS = 13
const PER_ALBUM = 10
const TOTAL = ALBUMS * PER_ALBUM
const GENRES = ['Rock', 'Jazz', 'Folk', 'Ambient']
// Long enough that no song ends by itself while a check runs.
const SECONDS = 30

let target: RunningServer
let browser: Browser
let libraryRoot = ''
/** The library made for the tests; rejects with why it could not be made. */
let library: Promise<void>

const albumTitle = (a: number) => `Album ${String.fromCharCode(65 + a)}`
const songTitle = (a: number, t: number) => `Song ${String.fromCharCode(65 + a)}${String(t + 1).padStart(2, '0')}`

function shot(page: Page, name: string) {
  fs.mkdirSync(artifacts, { recursive: true })
  return page.screenshot({ path: path.join(artifacts, name) })
}

/** One tone encoded once, then copied into every song with its own tags in a single ffmpeg run. */
function makeSongs(root: string): void {
  const cover = path.join(root, 'cover.png')
  const tone = path.join(root, 'tone.flac')
  execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=s=64x64', '-frames:v', '1', cover])
  execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-t', String(SECONDS), '-i', 'sine=frequency=440:sample_rate=8000', '-c:a', 'flac', tone])
  const args = ['-loglevel', 'error', '-i', tone, '-i', cover]
  for (let a = 0; a < ALBUMS; a++) {
    const dir = path.join(root, albumTitle(a))
    fs.mkdirSync(dir, { recursive: true })
    for (let t = 0; t < PER_ALBUM; t++) {
      args.push('-map', '0:a', '-c:a', 'copy')
      if (a % 2 === 0) args.push('-map', '1:v', '-c:v', 'copy', '-disposition:v', 'attached_pic')
      args.push(
        '-metadata', `title=${songTitle(a, t)}`,
        '-metadata', `artist=Artist ${a % 5}`,
        '-metadata', `album=${albumTitle(a)}`,
        '-metadata', `genre=${GENRES[a % GENRES.length]}`,
        '-metadata', `date=${1990 + a}`,
        '-metadata', `track=${t + 1}`,
        path.join(dir, `${String(t + 1).padStart(2, '0')}.flac`),
      )
    }
  }
  execFileSync('ffmpeg', args)
  fs.rmSync(cover)
  fs.rmSync(tone)
}

async function api(route: string, init?: RequestInit): Promise<any> {
  const response = await fetch(`${target.baseUrl}${route}`, init)
  const type = response.headers.get('content-type') ?? ''
  if (!response.ok || !type.includes('json')) {
    throw new Error(`${init?.method ?? 'GET'} ${route} answered ${response.status} ${type}: ${(await response.text()).slice(0, 500)}`)
  }
  return response.json()
}

async function makeLibrary(): Promise<void> {
  libraryRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlehub-e2e-music-'))
  makeSongs(libraryRoot)
  await api('/api/directories', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ path: libraryRoot, show_images: false, show_videos: false, show_music: true }),
  })
  const deadline = Date.now() + 120_000
  for (;;) {
    const reply = await api('/api/music/tracks?per_page=1')
    if ((reply.total ?? 0) >= TOTAL) return
    if (Date.now() > deadline) throw new Error(`the scan listed ${reply.total} of ${TOTAL} songs after 120 s`)
    await new Promise((r) => setTimeout(r, 250))
  }
}

beforeAll(async () => {
  target = (await startTarget()).target
  // Media plays without a click; machines without a sound card get a silent output.
  const extra = ['--autoplay-policy=no-user-gesture-required']
  if (!fs.existsSync('/dev/snd')) extra.push('--disable-audio-output')
  browser = await launchBrowser(extra)
  const began = Date.now()
  library = makeLibrary()
  // made before the tests start; a failure fails each test, with its reason
  await library.then(
    () => console.info(`[e2e] music library made and scanned in ${Date.now() - began} ms`),
    () => undefined,
  )
}, 240_000)

afterAll(async () => {
  await browser?.close()
  await target?.stop()
  if (libraryRoot) fs.rmSync(libraryRoot, { recursive: true, force: true })
})

const cards = (page: Page) => page.locator('.music-card')
const miniTitle = (page: Page) => page.locator('.mini-player-sidebar .mini-player-title')

async function openMusic(mode: 'albums' | 'songs') {
  const opened = await openPage(browser, `${target.baseUrl}/music`)
  if (mode === 'songs') await opened.page.getByRole('tab', { name: 'Songs' }).click()
  await cards(opened.page).first().waitFor()
  return opened
}

describe('the music page against the real program', () => {
  it('browses albums with covers, pages songs to the end and restores pages and offset on return', async () => {
    await library
    const { page, problems } = await openMusic('albums')
    await expect.poll(() => cards(page).count()).toBe(ALBUMS)
    await expect.poll(() => page.locator('.music-card img').evaluateAll((imgs) => imgs.filter((i) => (i as HTMLImageElement).naturalWidth > 0).length)).toBe(7)
    await shot(page, 'music-albums.png')

    const pages: number[] = []
    page.on('request', (request) => {
      const url = new URL(request.url())
      if (url.pathname === '/api/music/tracks') pages.push(Number(url.searchParams.get('page')))
    })
    await page.getByRole('tab', { name: 'Songs' }).click()
    await expect.poll(() => page.getByText(`${TOTAL} songs`).count()).toBe(1)
    const scroller = page.locator('.music-scroll')
    await expect
      .poll(async () => {
        await scroller.evaluate((el) => (el.scrollTop = el.scrollHeight))
        return cards(page).count()
      }, { timeout: 90_000 })
      .toBe(TOTAL)
    expect(pages).toEqual([1, 2, 3])
    await scroller.evaluate((el) => (el.scrollTop = Math.floor(el.scrollHeight / 2)))
    const offset = await scroller.evaluate((el) => el.scrollTop)
    await page.waitForFunction(
      (want) => JSON.parse(sessionStorage.getItem('bhz_music_browse') ?? '{}')?.byMode?.songs?.scroll === want,
      offset,
    )
    await shot(page, 'music-songs-middle.png')

    await page.getByRole('link', { name: 'Images' }).click()
    await page.waitForURL(`${target.baseUrl}/`)
    pages.length = 0
    await page.getByRole('link', { name: 'Music' }).click()
    await expect.poll(() => cards(page).count()).toBe(TOTAL)
    expect([...pages].sort()).toEqual([1, 2, 3])
    await expect.poll(() => scroller.evaluate((el) => el.scrollTop)).toBe(offset)
    await shot(page, 'music-songs-restored.png')

    await page.getByLabel('Search music').fill('nothing matches this')
    await page.getByText('No songs found').waitFor()
    await shot(page, 'music-empty.png')
    expect(problems, target.output()).toEqual([])
    await page.close()
  })

  it('plays an album over the file route, follows album order and the queue, and fills "Up next" from related songs', async () => {
    await library
    const { page, problems } = await openMusic('albums')
    const ranges: string[] = []
    let related = 0
    page.on('request', (request) => {
      const url = new URL(request.url())
      const range = request.headers()['range']
      if (/^\/api\/music\/tracks\/\d+\/file$/.test(url.pathname) && range) ranges.push(range)
      if (/^\/api\/music\/tracks\/\d+\/related$/.test(url.pathname)) related++
    })
    await page.getByRole('button', { name: `Play ${albumTitle(0)}` }).click()
    await expect.poll(() => miniTitle(page).textContent()).toBe(songTitle(0, 0))
    await expect.poll(() => page.locator('audio.music-audio').evaluate((a) => (a as HTMLAudioElement).currentTime), { timeout: 90_000 }).toBeGreaterThan(0.5)
    expect(ranges.length).toBeGreaterThan(0)
    const src = await page.locator('audio.music-audio').getAttribute('src')
    expect(src).not.toContain('token=')

    await page.locator('.mini-player-sidebar').getByRole('button', { name: 'Next' }).click()
    await expect.poll(() => miniTitle(page).textContent()).toBe(songTitle(0, 1))

    // a song queued from the songs list plays before the album continues
    await page.getByRole('tab', { name: 'Songs' }).click()
    const queued = page.locator('.music-card', { hasText: songTitle(5, 3) })
    await page.getByLabel('Search music').fill(songTitle(5, 3))
    await queued.getByRole('button', { name: 'Play next' }).click()
    await page.locator('.mini-player-sidebar').getByRole('button', { name: 'Next' }).click()
    await expect.poll(() => miniTitle(page).textContent()).toBe(songTitle(5, 3))
    await page.locator('.mini-player-sidebar').getByRole('button', { name: 'Next' }).click()
    await expect.poll(() => miniTitle(page).textContent()).toBe(songTitle(0, 2))

    await miniTitle(page).click()
    const upNext = page.getByRole('region', { name: 'Up next' })
    await page.getByRole('dialog').getByRole('checkbox').check()
    await expect.poll(() => upNext.locator('li.up-next-related').count(), { timeout: 90_000 }).toBeGreaterThan(0)
    expect(related).toBeGreaterThan(0)
    await shot(page, 'music-player-dialog.png')
    await page.keyboard.press('Escape')
    // on a small screen the mini player sits at the bottom of the page
    await page.setViewportSize({ width: 390, height: 800 })
    await page.locator('.mini-player-mobile').waitFor({ state: 'visible' })
    // the sidebar slides away into its drawer first
    await page.waitForFunction(() => (document.querySelector('.music-sidebar')?.getBoundingClientRect().right ?? 0) <= 0)
    await shot(page, 'music-mini-player-small.png')
    expect(problems, target.output()).toEqual([])
    await page.close()
  })

  it('the heart sets the favourite; a collection made in the sidebar takes an album and a song and gives one back', async () => {
    await library
    const { page, problems } = await openMusic('songs')
    const heartSong = songTitle(2, 4)
    await page.getByLabel('Search music').fill(heartSong)
    const card = page.locator('.music-card', { hasText: heartSong })
    await card.getByRole('button', { name: 'Add to favorites' }).click()
    await card.getByRole('button', { name: 'Remove from favorites' }).waitFor()
    const favourites = await api('/api/music/tracks?favorites_only=true')
    expect(favourites.tracks.map((t: { title: string }) => t.title)).toEqual([heartSong])

    await page.getByPlaceholder('Name').fill('  Road trip  ')
    await page.getByRole('button', { name: 'Create' }).click()
    const link = page.locator('.music-collection-link', { hasText: 'Road trip' })
    await link.waitFor()
    await card.getByLabel('Add to collection').selectOption({ label: 'Road trip' })
    await page.getByLabel('Search music').fill('')
    await page.getByRole('tab', { name: 'Albums' }).click()
    await page.locator('.music-card', { hasText: albumTitle(7) }).getByLabel('Add to collection').selectOption({ label: 'Road trip' })
    await expect.poll(async () => (await api('/api/music/collections')).collections[0]?.item_count).toBe(2)

    // each mode keeps its own filters, the collection among them
    await link.click()
    await expect.poll(() => cards(page).count()).toBe(2) // the album and the song's album
    await page.getByRole('tab', { name: 'Songs' }).click()
    await link.click()
    await expect.poll(() => cards(page).count()).toBe(PER_ALBUM + 1)
    await shot(page, 'music-collection.png')
    await page.locator('.music-card', { hasText: heartSong }).getByRole('button', { name: 'Remove', exact: true }).click()
    await expect.poll(async () => (await api('/api/music/collections')).collections[0]?.item_count).toBe(1)
    await expect.poll(() => cards(page).count()).toBe(PER_ALBUM)
    expect(problems, target.output()).toEqual([])
    await page.close()
  })
})
