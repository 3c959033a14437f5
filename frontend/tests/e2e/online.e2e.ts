// The Fediverse & Nodes tab in headless Chromium against the real program, with two scripted boards
// on loopback (one of each provider family, registered as local nodes) and a watched folder: sources
// and an account are added and probed, both boards browsed with every picture coming through the
// program's asset route, a post viewed, a WebM original played, one post imported, a publication
// queued and delivered to the board, and an offline board answered from the browse cache.
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import type { Browser, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { fileRoute, jsonRoute, boardProgram, makePicture, makeWebm, startBoard, type RunningBoard } from './boards'
import { launchBrowser, openPage, startTarget } from './harness'
import { apiOf, shot } from './library'
import type { RunningServer } from './servers'
import { program } from './program'

const fixture = boardProgram(program)

let target: RunningServer
let browser: Browser
let root = ''
let node: RunningBoard
let booru: RunningBoard

const api = apiOf(() => target.baseUrl)

/** The didedurarive node: three stills with thumbnail and sample, one clip, uploads accepted. */
async function startNode(media: string, dir: string): Promise<RunningBoard> {
  const routes: Record<string, ReturnType<typeof jsonRoute>> = {}
  const images = []
  for (const id of [101, 102, 103]) {
    for (const [suffix, size] of [['', '320x240'], ['-s', '240x180'], ['-t', '96x72']] as const) {
      const file = path.join(media, `${id}${suffix}.png`)
      makePicture(file, size, id * 3 + suffix.length)
      routes[`/media/${id}${suffix}.png`] = fileRoute(file, 'image/png')
    }
    images.push({
      id,
      tags: ['sky', `still_${id}`],
      url: `/media/${id}.png`,
      sample_url: `/media/${id}-s.png`,
      thumbnail_url: `/media/${id}-t.png`,
      width: 320,
      height: 240,
    })
  }
  const clip = path.join(media, '104.webm')
  makeWebm(clip)
  makePicture(path.join(media, '104-t.png'), '96x72', 104 * 3)
  routes['/media/104.webm'] = fileRoute(clip, 'video/webm', true)
  routes['/media/104-t.png'] = fileRoute(path.join(media, '104-t.png'), 'image/png')
  images.push({ id: 104, tags: ['clip'], url: '/media/104.webm', thumbnail_url: '/media/104-t.png', duration: 2, width: 320, height: 240 })
  routes['/images'] = jsonRoute({ images, total: images.length })
  routes['/api/client/v1/capabilities'] = jsonRoute({ capabilities: { publish: true } })
  routes['/api/client/v1/publications'] = {
    status: 201,
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ state: 'published', remote_post_id: '501', receipt: { canonical_url: '{base_url}/images/501' } }),
  }
  return startBoard(fixture, dir, 'node', routes)
}

/** The danbooru-family board: two posts, read only. */
async function startBooru(media: string, dir: string): Promise<RunningBoard> {
  const routes: Record<string, ReturnType<typeof jsonRoute>> = {}
  const posts = []
  for (const id of [201, 202]) {
    for (const [suffix, size] of [['', '320x240'], ['-t', '96x72']] as const) {
      const file = path.join(media, `${id}${suffix}.png`)
      makePicture(file, size, id * 3 + suffix.length)
      routes[`/f/${id}${suffix}.png`] = fileRoute(file, 'image/png')
    }
    posts.push({ id, rating: 'g', tag_string: `field tree_${id}`, file_url: `/f/${id}.png`, preview_file_url: `/f/${id}-t.png` })
  }
  routes['/posts.json'] = jsonRoute(posts)
  return startBoard(fixture, dir, 'booru', routes)
}

beforeAll(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlehub-e2e-online-'))
  const media = path.join(root, 'media')
  fs.mkdirSync(media)
  node = await startNode(media, path.join(root, 'boards'))
  booru = await startBooru(media, path.join(root, 'boards'))
  target = (await startTarget()).target
  browser = await launchBrowser(['--autoplay-policy=no-user-gesture-required'])
  const folder = path.join(root, 'imports')
  fs.mkdirSync(folder)
  const added = await api('POST', '/api/directories', { path: folder })
  if (added.status >= 300) throw new Error(`POST /api/directories answered ${added.status}`)
}, 240_000)

afterAll(async () => {
  await browser?.close()
  await target?.stop()
  await node?.stop()
  await booru?.stop()
  if (root) fs.rmSync(root, { recursive: true, force: true })
})

// Generous waits: the machine running this may be loaded many times over.
const WAIT = 90_000

const notice = (page: Page) => page.getByRole('status')

async function expectNotice(page: Page, text: string | RegExp) {
  await expect.poll(() => notice(page).textContent(), { timeout: WAIT }).toMatch(text)
}

/** Every grid picture has loaded; answers their addresses. */
async function gridLoaded(page: Page, count: number): Promise<string[]> {
  const grid = page.locator('.remote-grid img')
  await expect.poll(() => grid.count(), { timeout: WAIT }).toBe(count)
  await expect
    .poll(() => grid.evaluateAll((imgs) => imgs.filter((i) => (i as HTMLImageElement).complete && (i as HTMLImageElement).naturalWidth > 0).length), {
      timeout: WAIT,
    })
    .toBe(count)
  return grid.evaluateAll((imgs) => imgs.map((i) => new URL((i as HTMLImageElement).src).pathname))
}

async function addSource(page: Page, name: string, provider: string, url: string) {
  const form = page.getByRole('form', { name: 'Add source' })
  await form.getByLabel('Name').fill(name)
  await form.getByLabel('Provider').selectOption(provider)
  await form.getByLabel('HTTPS base URL').fill(url)
  await form.getByLabel('Allow a node on my local network').check()
  await form.getByRole('button', { name: 'Save source' }).click()
  await expectNotice(page, 'Source saved. Probe it before relying on its capabilities.')
  // A second save shows the same notice as the first, so the notice alone does not say this save has
  // finished: the saved source becoming the selected one does (the account form names it).
  const selected = page.getByRole('form', { name: 'Connect account' }).getByLabel('Source')
  await expect.poll(() => selected.evaluate((s) => (s as HTMLSelectElement).selectedOptions[0]?.textContent), { timeout: WAIT }).toBe(name)
}

const row = (page: Page, name: string) => page.locator('li.online-row', { has: page.getByText(name, { exact: true }) })

describe('the Fediverse & Nodes tab against the real program', () => {
  it('adds, probes, browses, views, imports, publishes and falls back to the cache', async () => {
    const { page, problems } = await openPage(browser, `${target.baseUrl}/settings/fediverse`, { height: 900 })
    page.setDefaultTimeout(WAIT)
    await page.getByText('Remote media stays remote').waitFor()
    const sections = page.getByRole('navigation', { name: 'Online sections' })

    // Sources and an account.
    await sections.getByRole('button', { name: 'Sources' }).click()
    await page.getByText('No sources configured.').waitFor()
    await addSource(page, 'Home Node', 'didedurarive', node.url)
    await addSource(page, 'Field Booru', 'danbooru', booru.url)
    const account = page.getByRole('form', { name: 'Connect account' })
    await account.getByLabel('Source').selectOption({ label: 'Home Node' })
    await account.getByLabel('Account label').fill('uploader')
    await account.getByLabel('Credential').fill('node-token-1')
    await account.getByRole('button', { name: 'Save account' }).click()
    await expectNotice(page, 'Account credential saved in backend-owned storage. Probe the source to verify it.')
    await account.getByText('unverified · credential stored').waitFor()
    await expect.poll(() => row(page, 'Home Node').locator('.online-meta').textContent(), { timeout: WAIT }).toBe('Browse only · not probed')

    await row(page, 'Home Node').getByRole('button', { name: 'Probe' }).click()
    await expectNotice(page, 'Probe succeeded.')
    await expect.poll(() => row(page, 'Home Node').locator('.online-meta').textContent(), { timeout: WAIT }).toBe('Browse + publish · probed')
    await account.getByText('verified · credential stored', { exact: true }).waitFor()
    const authorised = node.requests().filter((r) => r.headers.some(([k, v]) => k.toLowerCase() === 'authorization' && v === 'Bearer node-token-1'))
    expect(authorised.map((r) => r.target.split('?')[0])).toEqual(expect.arrayContaining(['/images', '/api/client/v1/capabilities']))
    expect(await page.content()).not.toContain('node-token-1')
    await shot(page, 'online-sources.png', true)

    // Browse the node: the thumbnails come through the program's asset route.
    await sections.getByRole('button', { name: 'Browse' }).click()
    const search = page.getByRole('form', { name: 'Remote search' })
    await search.getByLabel('Source').selectOption({ label: 'Home Node' })
    await search.getByRole('button', { name: 'Browse' }).click()
    const sources = await gridLoaded(page, 4)
    expect(sources.every((p) => /^\/api\/online\/sources\/[^/]+\/items\/10[1-4]\/asset\/thumbnail$/.test(p))).toBe(true)
    expect(node.requests().filter((r) => /^\/media\/10[1-4]-t\.png$/.test(r.target))).toHaveLength(4)
    await page.getByText('Remote · Home Node').first().waitFor()

    // A still shows its sample; the clip plays its WebM original.
    await page.locator('.remote-card', { hasText: 'sky still_101' }).click()
    const viewer = page.getByRole('dialog', { name: 'Remote item' })
    await viewer.getByRole('heading', { name: 'Post 101' }).waitFor()
    const still = viewer.locator('img')
    await expect.poll(() => still.evaluate((i) => (i as HTMLImageElement).naturalWidth), { timeout: WAIT }).toBe(240)
    await shot(page, 'online-viewer.png')

    // Import a local copy into the watched folder.
    // the watched folders arrive after the dialog
    await expect
      .poll(() => viewer.getByLabel('Import destination').locator('option:checked').textContent(), { timeout: WAIT })
      .not.toBe('Choose watched directory')
    await viewer.getByRole('button', { name: 'Import a local copy' }).click()
    await expectNotice(page, /^Imported as local image #\d+\. The remote item itself was not modified\.$/)
    const imageId = Number(/#(\d+)/.exec((await notice(page).textContent())!)![1])
    const listed = await api<{ images: Array<{ id: number }> }>('GET', '/api/images?per_page=50')
    expect(listed.json.images.map((i) => i.id)).toContain(imageId)
    await viewer.getByRole('button', { name: '×' }).click()

    await page.locator('.remote-card', { hasText: 'clip' }).click()
    const video = viewer.locator('video')
    await video.waitFor()
    expect(new URL(await video.evaluate((v) => (v as HTMLVideoElement).src)).pathname).toMatch(/\/items\/104\/asset\/original$/)
    await expect.poll(() => video.evaluate((v) => (v as HTMLVideoElement).currentTime), { timeout: WAIT }).toBeGreaterThan(0)
    await shot(page, 'online-video.png')
    await viewer.getByRole('button', { name: '×' }).click()

    // The other family.
    await search.getByLabel('Source').selectOption({ label: 'Field Booru' })
    await search.getByRole('button', { name: 'Browse' }).click()
    await gridLoaded(page, 2)
    await page.getByText('field tree_201').waitFor()
    await shot(page, 'online-browse.png', true)

    // Queue a publication of the imported image through the prompts and deliver it.
    await sections.getByRole('button', { name: 'Publishing' }).click()
    await page.getByText('Nothing has been published from this app.').waitFor()
    await page.getByLabel('Publication source').selectOption({ label: 'Home Node' })
    const answers = [String(imageId), 'From the browser']
    page.on('dialog', (dialog) => void dialog.accept(answers.shift()))
    await page.getByRole('button', { name: 'New publication' }).click()
    await expectNotice(page, 'Publication queued with an immutable metadata snapshot. Delivery has not been implied.')
    const entry = page.locator('li.publication-row')
    await entry.getByText(`Local image #${imageId}`, { exact: true }).waitFor()
    expect(await entry.locator('.state-badge').textContent()).toBe('queued')
    await entry.getByRole('button', { name: 'Publish now' }).click()
    await expectNotice(page, 'Publication delivery completed.')
    await expect.poll(() => entry.locator('.state-badge').textContent(), { timeout: WAIT }).toBe('published')
    expect(await entry.getByRole('link', { name: 'Open receipt' }).getAttribute('href')).toBe(`${node.url}/images/501`)
    const upload = node.requests().find((r) => r.method === 'POST' && r.target === '/api/client/v1/publications')
    expect(upload?.headers).toContainEqual(expect.arrayContaining(['Bearer node-token-1']))
    await shot(page, 'online-publishing.png', true)
    expect(problems).toEqual([])

    // With the node gone, a browse answers its last page from the cache.
    await node.stop()
    await sections.getByRole('button', { name: 'Browse' }).click()
    await search.getByLabel('Source').selectOption({ label: 'Home Node' })
    await search.getByRole('button', { name: 'Browse' }).click()
    await expectNotice(page, 'The source is offline. Showing the most recent cached result.')
    await expect.poll(() => page.locator('.remote-card').count(), { timeout: WAIT }).toBe(4)
    await shot(page, 'online-offline.png')
  }, 300_000)
})
