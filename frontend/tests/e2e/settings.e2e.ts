// The Watch Directories settings section in headless Chromium against the real program: adding a
// folder through an injected shell's folder picker, switches, repair, relocation, removal, parent
// folders and bulk removal, each checked on the server; and an entry's counts following the scan
// and a file arriving while the section stays open.
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import type { Browser, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { answerTo, launchBrowser, openPage, openWithPicker, pickNext, startTarget } from './harness'
import { apiOf, makeImages, shot, type ListedItem } from './library'
import type { RunningServer } from './servers'

let target: RunningServer
let browser: Browser
let root = ''

interface Directory {
  id: number
  name: string
  path: string
  image_count: number
  music_count: number | null
  show_images: boolean
  show_videos: boolean
  show_music: boolean
  lan_visible: boolean
}

const api = apiOf(() => target.baseUrl)

async function directories(): Promise<Directory[]> {
  const reply = await api<{ directories: Directory[] }>('GET', '/api/directories')
  return reply.json?.directories ?? []
}

/** A call that must succeed: anything but 200 fails with the server's answer. */
async function must(method: string, route: string, body?: unknown): Promise<void> {
  const answer = await api(method, route, body)
  expect(answer.status, `${method} ${route}: ${JSON.stringify(answer.json)}`).toBe(200)
}

async function emptyLibrary(): Promise<void> {
  const ids = (await directories()).map((d) => d.id)
  for (const id of ids) await must('DELETE', `/api/directories/${id}?keep_images=false`)
}

/** A page with a stand-in desktop shell whose folder picker answers `pickNext`. */
const openWithShell = () => openWithPicker(browser, `${target.baseUrl}/settings`)

const entry = (page: Page, name: string) =>
  page.locator('li.directory-entry', { has: page.locator('.directory-name', { hasText: new RegExp(`^${name}$`) }) })

beforeAll(async () => {
  target = (await startTarget()).target
  browser = await launchBrowser()
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlehub-e2e-settings-'))
  makeImages(path.join(root, 'holiday'), 6, 1)
  makeImages(path.join(root, 'shows', 'one'), 2, 2)
  makeImages(path.join(root, 'shows', 'two'), 2, 3)
  makeImages(path.join(root, 'more', 'a'), 1, 4)
  makeImages(path.join(root, 'more', 'b'), 1, 5)
  const mixed = path.join(root, 'mixed')
  makeImages(mixed, 8, 6)
  execFileSync('ffmpeg', [
    '-loglevel', 'error',
    '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=10:duration=1',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p',
    path.join(mixed, 'clip.mp4'),
  ])
  execFileSync('ffmpeg', [
    '-loglevel', 'error',
    '-f', 'lavfi', '-t', '1', '-i', 'sine=frequency=440:sample_rate=8000',
    '-c:a', 'flac', '-metadata', 'title=Tone', '-metadata', 'artist=Tester',
    path.join(mixed, 'tone.flac'),
  ])
  makeImages(path.join(root, 'arriving'), 1, 7)
  // a music-only folder with three songs and a cover, three more songs with a cover to copy in later,
  // and a folder of twelve pictures to delete from
  makeSongs(path.join(root, 'album'), ['one', 'two', 'three'])
  makeSongs(path.join(root, 'album-more'), ['four', 'five', 'six'])
  makeImages(path.join(root, 'dozen'), 12, 8)
}, 240_000)

/** Short MP3s named `{name}.mp3` and a cover.jpg in `dir`. */
function makeSongs(dir: string, names: string[]): void {
  fs.mkdirSync(dir, { recursive: true })
  for (const [i, name] of names.entries()) {
    execFileSync('ffmpeg', [
      '-loglevel', 'error',
      '-f', 'lavfi', '-t', '1', '-i', `sine=frequency=${330 + 110 * i}:sample_rate=22050`,
      '-c:a', 'libmp3lame', '-b:a', '32k', '-metadata', `title=${name}`, '-metadata', 'artist=Tester',
      path.join(dir, `${name}.mp3`),
    ])
  }
  execFileSync('ffmpeg', [
    '-loglevel', 'error',
    '-f', 'lavfi', '-i', 'testsrc=size=64x64:rate=1', '-frames:v', '1',
    path.join(dir, 'cover.jpg'),
  ])
}

afterAll(async () => {
  await browser?.close()
  await target?.stop()
  if (root) fs.rmSync(root, { recursive: true, force: true })
})

describe('the Watch Directories section against the real program', () => {
  it('warns in a plain tab that the picker needs the desktop window', async () => {
    const { page, problems } = await openPage(browser, `${target.baseUrl}/settings`)
    await page.getByText('No directories added yet. Add a folder to get started!').waitFor()
    await shot(page, 'settings-empty.png', true)
    await page.getByText('+ Add Directory').click()
    await page.getByText('Directory picker only available in desktop app').waitFor()
    expect(problems, target.output()).toEqual([])
    await page.close()
  })

  it('adds a folder through the picker, flips LAN, repairs, relocates and removes it', async () => {
    const folder = path.join(root, 'holiday')
    const { page, problems } = await openWithShell()
    await pickNext(page, folder)
    await page.getByText('+ Add Directory').click()
    const dialog = page.getByRole('dialog', { name: 'Media types' })
    await dialog.getByLabel('Images').check()
    await dialog.getByLabel('Music').uncheck()
    await dialog.getByText('Add & scan').click()
    await entry(page, 'holiday').getByText('✓ Active').waitFor()
    expect(await entry(page, 'holiday').textContent()).toContain(folder)
    const [added] = await directories()
    expect(added).toMatchObject({ show_images: true, show_videos: false, show_music: false })

    // once the scan ran, a reload shows the items
    await expect.poll(async () => (await directories())[0]?.image_count, { timeout: 90_000 }).toBe(6)
    await page.reload()
    await entry(page, 'holiday').getByText('6 gallery items').waitFor()

    const lan = entry(page, 'holiday').getByRole('button', { name: 'LAN' })
    const wasVisible = added!.lan_visible
    expect(await lan.getAttribute('aria-pressed')).toBe(String(wasVisible))
    await lan.click()
    await expect.poll(async () => (await directories())[0]?.lan_visible).toBe(!wasVisible)
    await shot(page, 'settings-entries.png', true)

    page.on('dialog', (d) => void d.accept())
    await answerTo(page, 'POST', /^\/api\/directories\/\d+\/repair$/, () =>
      entry(page, 'holiday').getByRole('button', { name: 'Repair', exact: true }).click(),
    )
    await page.getByText(/Repair complete:\s*6 files OK/).waitFor()

    const moved = path.join(root, 'holiday-moved')
    fs.renameSync(folder, moved)
    await pickNext(page, moved)
    await answerTo(page, 'PATCH', /^\/api\/directories\/\d+\/path$/, () =>
      entry(page, 'holiday').getByRole('button', { name: 'Edit Path', exact: true }).click(),
    )
    await page.getByText(/Directory relocated\.\s*6 file references updated\./).waitFor()
    expect((await directories())[0]?.path).toBe(moved)

    await answerTo(page, 'DELETE', /^\/api\/directories\/\d+$/, () =>
      entry(page, 'holiday').getByRole('button', { name: 'Remove', exact: true }).click(),
    )
    await page.getByText('No directories added yet. Add a folder to get started!').waitFor()
    expect(await directories()).toEqual([])
    expect(problems, target.output()).toEqual([])
    await page.close()
  })

  it('adds a parent folder, stops watching it and keeps the children, then removes two at once', async () => {
    await emptyLibrary()
    const { page, problems } = await openWithShell()
    await pickNext(page, path.join(root, 'shows'))
    await page.getByText('+ Add Parent Directory').click()
    const dialog = page.getByRole('dialog', { name: 'Media types' })
    await dialog.getByLabel('Images').check()
    // the parent folders are read again once the parent is added
    await answerTo(page, 'GET', /^\/api\/directories\/parents$/, () =>
      answerTo(page, 'POST', /^\/api\/directories\/add-parent$/, () => dialog.getByText('Add & scan').click()),
    )
    await page.getByText('Added 2 directories, skipped 0 existing').waitFor()
    const parents = page.getByRole('region', { name: 'Parent Directories' })
    await parents.getByText('2 subdirectories').waitFor()
    await entry(page, 'one').waitFor()
    await entry(page, 'two').waitFor()
    await shot(page, 'settings-parents.png', true)
    await parents.getByRole('button', { name: 'Stop Watching' }).click()
    await page.getByText('Stopped watching parent directory (2 directories kept)').waitFor()
    await expect.poll(() => parents.count()).toBe(0)
    expect((await directories()).map((d) => d.name).sort()).toEqual(['one', 'two'])

    const bulkDeletes: string[] = []
    page.on('request', (r) => {
      if (r.url().endsWith('/api/directories/bulk-delete')) bulkDeletes.push(r.postData() ?? '')
    })
    page.on('dialog', (d) => void d.accept())
    await entry(page, 'one').getByRole('checkbox').check()
    await entry(page, 'two').getByRole('checkbox').check()
    await page.getByRole('toolbar', { name: 'Bulk actions' }).getByText('2 selected').waitFor()
    await shot(page, 'settings-bulk-bar.png', true)
    await answerTo(page, 'POST', /^\/api\/directories\/bulk-delete$/, () =>
      page.getByRole('toolbar', { name: 'Bulk actions' }).getByRole('button', { name: 'Remove All', exact: true }).click(),
    )
    await page.getByText('No directories added yet. Add a folder to get started!').waitFor()
    expect(bulkDeletes).toHaveLength(1)
    expect(await directories()).toEqual([])
    expect(problems, target.output()).toEqual([])
    await page.close()
  })

  it('reloads without a directory removed behind its back when a switch is pressed', async () => {
    await emptyLibrary()
    for (const name of ['a', 'b']) {
      await must('POST', '/api/directories', { path: path.join(root, 'more', name), show_images: true, show_videos: true })
    }
    const { page, problems } = await openWithShell()
    await entry(page, 'a').waitFor()
    await entry(page, 'b').waitFor()
    // a page out of view reads the list by itself no more, so the entry stays until the switch's reload
    await page.evaluate(() => Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' }))
    const gone = (await directories()).find((d) => d.name === 'a')!
    await must('DELETE', `/api/directories/${gone.id}?keep_images=false`)
    await entry(page, 'a').getByRole('button', { name: 'Public' }).click()
    await expect.poll(() => entry(page, 'a').count()).toBe(0)
    await entry(page, 'b').waitFor()
    // the refused PATCH of the removed directory and its log line are the expected errors
    const expected = (p: string) =>
      p.includes(`/api/directories/${gone.id}`) || p.includes('Failed to update:') || p.includes('status of 404')
    expect(problems.filter((p) => !expected(p)), target.output()).toEqual([])
    await page.close()
  })

  it('shows a new folder\'s counts once its scan imported it, and a file arriving later, without leaving', async () => {
    await emptyLibrary()
    const folder = path.join(root, 'mixed')
    const { page, problems } = await openWithShell()
    await page.getByText('No directories added yet. Add a folder to get started!').waitFor()
    // a reload of the page would drop the mark
    await page.evaluate(() => ((window as unknown as { __kept?: boolean }).__kept = true))
    await pickNext(page, folder)
    await page.getByText('+ Add Directory').click()
    const dialog = page.getByRole('dialog', { name: 'Media types' })
    await dialog.getByLabel('Images').check()
    await dialog.getByLabel('Videos').check()
    await dialog.getByLabel('Music').check()
    await answerTo(page, 'POST', /^\/api\/directories$/, () => dialog.getByText('Add & scan').click())
    await entry(page, 'mixed').getByText('✓ Active').waitFor()

    // eight pictures and a clip are gallery items, the tone a song: the server counts them, and the
    // entry follows while the section stays open
    await expect.poll(async () => {
      const [added] = await directories()
      return `${added?.image_count} · ${added?.music_count}`
    }).toBe('9 · 1')
    await entry(page, 'mixed').getByText('9 gallery items · 1 song', { exact: true }).waitFor()
    await page.getByText('1 directory', { exact: true }).waitFor()
    await shot(page, 'settings-counts-after-scan.png', true)

    fs.renameSync(path.join(root, 'arriving', 'img-7-001.png'), path.join(folder, 'img-7-001.png'))
    await entry(page, 'mixed').getByText('10 gallery items · 1 song', { exact: true }).waitFor()
    expect(await page.evaluate(() => (window as unknown as { __kept?: boolean }).__kept)).toBe(true)
    expect(problems, target.output()).toEqual([])
    await page.close()
  })

  it('follows songs the watcher indexes into a music-only folder and items deleted elsewhere, without leaving', async () => {
    await emptyLibrary()
    const album = path.join(root, 'album')
    const dozen = path.join(root, 'dozen')
    await must('POST', '/api/directories', { path: dozen, show_images: true, show_videos: true, show_music: false })
    const { page, problems } = await openWithShell()
    await entry(page, 'dozen').waitFor()
    // a plain picked path presets Music only
    await pickNext(page, album)
    await page.getByText('+ Add Directory').click()
    await answerTo(page, 'POST', /^\/api\/directories$/, () =>
      page.getByRole('dialog', { name: 'Media types' }).getByText('Add & scan').click(),
    )
    await entry(page, 'album').getByText('3 songs', { exact: true }).waitFor()
    await entry(page, 'dozen').getByText('12 gallery items', { exact: true }).waitFor()

    // songs and a cover copied in: the watcher indexes the songs, which no event announces
    for (const name of fs.readdirSync(path.join(root, 'album-more'))) {
      fs.copyFileSync(path.join(root, 'album-more', name), path.join(album, name === 'cover.jpg' ? 'cover-2.jpg' : name))
    }
    await expect.poll(async () => (await directories()).find((d) => d.name === 'album')?.music_count).toBe(6)
    await entry(page, 'album').getByText('6 songs', { exact: true }).waitFor()

    // three items deleted through the API, as another window would
    const folder = (await directories()).find((d) => d.name === 'dozen')!
    const listed = await api<{ images: ListedItem[] }>('GET', `/api/images?per_page=100&directory_id=${folder.id}`)
    expect(listed.json.images).toHaveLength(12)
    for (const item of listed.json.images.slice(0, 3)) {
      await must(
        'DELETE',
        `/api/images/${item.id}?delete_file=false&directory_id=${item.directory_id}&library_id=${encodeURIComponent(item.library_id)}`,
      )
    }
    await expect.poll(async () => (await directories()).find((d) => d.name === 'dozen')?.image_count).toBe(9)
    await entry(page, 'dozen').getByText('9 gallery items', { exact: true }).waitFor()
    expect(await entry(page, 'album').textContent()).toContain('6 songs')
    expect(problems, target.output()).toEqual([])
    await page.close()
  })
})
