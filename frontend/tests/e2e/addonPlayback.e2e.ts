// The subtitle and SVP settings tabs against the real program, and generated subtitles in the
// viewer: the program, its whisper-subtitles sidecar (fixed port) and Chromium inside a network
// namespace of the test's own, with the sidecar's faster-whisper stand-in on the venv's path.
import { execFileSync, type ChildProcess } from 'node:child_process'
import fs from 'node:fs'
import net from 'node:net'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import type { Browser, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { launchBrowser, openPage, startTarget } from './harness'
import { apiOf, shot } from './library'
import { namespacePairFor } from './netns'
import { NAMESPACED_BASE, nsApi, startNamespaced as startIn, type NamespacedProgram } from './namespaced'
import { bundlePage } from './pages/build'
import type { RunningServer } from './servers'
import { program } from './program'

const here = path.dirname(fileURLToPath(import.meta.url))
const WHISPER_STANDINS = path.resolve(here, '../../../sidecars/whisper-subtitles/tests/standins')
const SVP_STANDINS = path.resolve(here, '../../../sidecars/svp/tests/standins')
const SOURCE_WHEEL = path.resolve(here, '../../../sidecars/test_support/source_wheel.py')
/** The program with the add-on installer's test seams, built beside the tests of the C++ suites. */
const INSTALL_PROGRAM = path.join(path.dirname(program), 'tests', 'brindlehub-addon-test')

/** Marks an add-on installed the way the program sees it: its environment exists. */
function fakeInstall(dataDir: string, addonId: string): void {
  fs.mkdirSync(path.join(dataDir, 'addons', addonId, 'venv'), { recursive: true })
}

describe('the subtitle and SVP settings tabs', () => {
  let target: RunningServer
  let browser: Browser
  const api = apiOf(() => target.baseUrl)

  beforeAll(async () => {
    target = (await startTarget()).target
    browser = await launchBrowser()
  }, 240_000)
  afterAll(async () => {
    await browser?.close()
    await target?.stop()
  })

  it('shows only the hint with nothing installed, then saves a changed model size of the installed add-on', async () => {
    const first = await openPage(browser, `${target.baseUrl}/settings/addon-settings`)
    await first.page.getByText('Install a configurable add-on from Addons to manage its settings here.').waitFor()
    expect(await first.page.getByRole('tab').count()).toBe(0)
    expect(first.problems).toEqual([])
    await first.page.close()

    fakeInstall(target.dataDir!, 'whisper-subtitles')
    fakeInstall(target.dataDir!, 'svp')
    const { page, problems } = await openPage(browser, `${target.baseUrl}/settings/addon-settings`)
    await page.getByRole('tab', { name: 'Whisper Subtitles' }).click()
    await page.getByText('faster-whisper: Installed').waitFor()
    expect(await page.getByRole('tab').allTextContents()).toEqual(['Whisper Subtitles', 'SVP'])
    const save = page.getByRole('button', { name: 'Save Changes' })
    expect(await save.isDisabled()).toBe(true)
    await page.getByLabel('Model size').selectOption('small')
    await page.getByLabel('Subtitle style').selectOption('outline_background')
    await page.getByRole('slider', { name: 'Background opacity' }).waitFor()
    await shot(page, 'addon-settings-whisper.png', true)
    await save.click()
    await expect.poll(async () => (await api<{ model_size?: string }>('GET', '/api/settings/whisper')).json.model_size).toBe('small')
    await expect.poll(() => save.isDisabled()).toBe(true)
    const stored = (await api<Record<string, unknown>>('GET', '/api/settings/whisper')).json
    expect(stored).toMatchObject({ model_size: 'small', subtitle_style: 'outline_background', language: 'ja', task: 'translate' })
    expect(stored).not.toHaveProperty('temperature')

    await page.getByRole('tab', { name: 'SVP' }).click()
    await page.getByText('Installed: Yes').waitFor()
    expect(await page.getByLabel('Preset').locator('option').allTextContents()).toEqual(['Animation', 'Balanced', 'Fast', 'Film', 'Maximum', 'Quality'])
    await page.getByLabel('Preset').selectOption('film')
    await page.getByText('Optimized for live-action film').waitFor()
    await page.getByLabel('Enable interpolated playback').check()
    await shot(page, 'addon-settings-svp.png', true)
    await page.getByRole('button', { name: 'Save Changes' }).click()
    await expect
      .poll(async () => (await api<Record<string, unknown>>('GET', '/api/settings/svp')).json)
      .toMatchObject({ enabled: true, preset: 'film', custom_super: null, custom_analyse: null, custom_smooth: null })
    expect(problems, target.output()).toEqual([])
    await page.close()
  })
})

// ---- generated subtitles in the viewer ----

const BASE = NAMESPACED_BASE
const pair = namespacePairFor('live subtitle checks')

/** Asks `read` every half second until `done` holds of its answer; throws with the last one after `ms`. */
async function until<T>(read: () => Promise<T>, done: (value: T) => boolean, ms: number, what: string): Promise<T> {
  const deadline = Date.now() + ms
  for (;;) {
    const value = await read()
    if (done(value)) return value
    if (Date.now() > deadline) throw new Error(`${what}: still ${JSON.stringify(value)} after ${ms} ms`)
    await new Promise((r) => setTimeout(r, 500))
  }
}

/** The cues of the viewer's "Whisper Subtitles" text track (live or from its track element). */
function cueTexts(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const video = document.querySelector('.lightbox video') as HTMLVideoElement | null
    if (!video) return []
    return Array.from(video.textTracks)
      .filter((t) => t.label === 'Whisper Subtitles')
      .flatMap((t) => Array.from(t.cues ?? []).map((c) => (c as VTTCue).text))
  })
}

/** A venv for a sidecar that sees Debian's packages and the test's stand-ins first. */
function standinVenv(dataDir: string, addonId: string, standins: string): void {
  const venv = path.join(dataDir, 'addons', addonId, 'venv')
  execFileSync('/usr/bin/python3', ['-m', 'venv', '--system-site-packages', '--without-pip', venv])
  const lib = fs.readdirSync(path.join(venv, 'lib')).find((d) => d.startsWith('python3'))!
  fs.writeFileSync(path.join(venv, 'lib', lib, 'site-packages', 'test_standins.pth'), `${standins}\n`)
}

/** The SVP add-on with the stand-in vspipe and empty plugin libraries; the program's environment for it. */
function svpStandins(home: string, dataDir: string): NodeJS.ProcessEnv {
  standinVenv(dataDir, 'svp', SVP_STANDINS)
  const plugins = path.join(home, 'plugins')
  fs.mkdirSync(plugins)
  for (const lib of ['libsvpflow1.so', 'libsvpflow2.so']) fs.writeFileSync(path.join(plugins, lib), '')
  return { TESSARA_VSPIPE: path.join(SVP_STANDINS, 'vspipe'), TESSARA_SVP_PLUGIN_PATH: plugins }
}

/** A 24 fps H.264/AAC clip of `seconds` with a moving picture of `size` and a tone. */
function makeFilm(file: string, size: string, seconds: number): void {
  execFileSync('ffmpeg', [
    '-v', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=24:duration=${seconds}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${seconds}`,
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-preset', 'ultrafast', '-c:a', 'aac', '-shortest',
    file,
  ])
}

/** Watches `folder` and waits until the program lists `count` items. */
async function watchFolder(page: Page, folder: string, count: number): Promise<void> {
  expect((await nsApi(page, 'POST', '/api/directories', { path: folder, name: 'Videos' })).status).toBe(200)
  await until(
    async () => (await nsApi<{ images?: unknown[] }>(page, 'GET', '/api/images?per_page=10')).json.images?.length ?? 0,
    (n) => n === count,
    60_000,
    'the clip listed',
  )
}

/**
 * Pauses the open viewer's video at its start. The viewer starts a video playing once its source has
 * loaded, so the pause waits for that start: a pause before it would be undone, and the clip would
 * play on to its end while the test waits.
 */
async function holdAtStart(page: Page): Promise<void> {
  await page.waitForFunction(
    () => {
      const video = document.querySelector<HTMLVideoElement>('.lightbox video')
      return video !== null && video.currentSrc !== '' && video.readyState >= 1 && !video.paused
    },
    undefined,
    { timeout: 90_000 },
  )
  await page.evaluate(() => {
    const video = document.querySelector('.lightbox video') as HTMLVideoElement
    video.pause()
    video.currentTime = 0
  })
}

/**
 * Holds the stand-in's first model build, and with it the whole generation, until `release`. The
 * add-on sends a subscriber only the events that follow its subscription, so without the hold a
 * short clip can be finished before the viewer's event stream is open, and the viewer never hears
 * of it. The returned environment goes to the program, whose sidecars inherit it.
 */
function holdModel(home: string): { env: NodeJS.ProcessEnv; release: () => void } {
  const gate = path.join(home, 'gate')
  fs.mkdirSync(gate)
  fs.writeFileSync(path.join(gate, 'model'), '')
  return { env: { FAKE_WHISPER_GATE: gate }, release: () => fs.rmSync(path.join(gate, 'model'), { force: true }) }
}

/** Releases the held model once the viewer's subtitle event stream has answered: the relay answers only after the add-on has subscribed it. */
function releaseOnEventStream(page: Page, release: () => void): Promise<void> {
  return page
    .waitForResponse((r) => new URL(r.url()).pathname.startsWith('/api/settings/whisper/events/'), { timeout: 240_000 })
    .then(release)
}

/** The program and Chromium in the test's namespace. */
const startNamespaced = (prepare: (home: string, dataDir: string) => NodeJS.ProcessEnv, executable = program) =>
  startIn(pair!, executable, 'addon-playback', prepare)

afterAll(() => pair?.remove())

describe.skipIf(!pair)('generated subtitles in the viewer', () => {
  let running: NamespacedProgram | undefined
  let videos = ''
  let releaseModel = () => {}
  const serverLog = () => running?.log() ?? ''

  beforeAll(async () => {
    running = await startNamespaced((home, data) => {
      standinVenv(data, 'whisper-subtitles', WHISPER_STANDINS)
      const held = holdModel(home)
      releaseModel = held.release
      videos = path.join(home, 'videos')
      fs.mkdirSync(videos)
      // a watched clip with a tone the stand-in names in its cues
      execFileSync('ffmpeg', [
        '-v', 'error', '-y',
        '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=16000:duration=6',
        '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=10:duration=6',
        '-shortest', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-preset', 'ultrafast', '-c:a', 'aac',
        path.join(videos, 'tone.mp4'),
      ])
      return held.env
    })
    const probe = await running.browser.newPage()
    await probe.goto(`${BASE}/health`)
    await watchFolder(probe, videos, 1)
    // two-second chunks make several cues of the six-second clip
    expect((await nsApi(probe, 'POST', '/api/settings/whisper', { chunk_duration: 2 })).status).toBe(200)
    expect((await nsApi(probe, 'POST', '/api/addons/whisper-subtitles/start')).status).toBe(200)
    await until(
      async () => (await nsApi<{ status?: { running?: boolean } }>(probe, 'GET', '/api/settings/whisper')).json.status?.running,
      (on) => on === true,
      120_000,
      'the subtitle add-on running',
    )
    await probe.close()
  }, 240_000)

  afterAll(async () => {
    await running?.stop()
  })

  async function openClip(page: Page) {
    await page.locator('[data-image-id]').first().click({ timeout: 90_000 })
    // from the start, so the finished subtitles are kept beside the clip
    await holdAtStart(page)
  }

  it('generates live cues with C, stops on close, and shows the cached file when the clip opens again', async () => {
    const page = await running!.browser.newPage({ viewport: { width: 1280, height: 800 } })
    const problems: string[] = []
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`))
    await page.goto(`${BASE}/videos`)
    await openClip(page)
    const generate = page.waitForRequest((r) => r.url().endsWith('/api/settings/whisper/generate'))
    const following = releaseOnEventStream(page, releaseModel)
    await page.keyboard.press('c')
    const sent = (await generate).postDataJSON() as Record<string, unknown>
    expect(sent).toEqual({ file_path: path.join(videos, 'tone.mp4'), language: 'ja', task: 'translate', start_position: 0 })
    await page.locator('.subtitle-badge', { hasText: /^Subtitles: \d+%$/ }).waitFor({ timeout: 90_000 })
    await following
    await expect.poll(() => cueTexts(page), { timeout: 120_000 }).not.toEqual([])
    expect((await cueTexts(page))[0]).toMatch(/^tone \d+ Hz$/)
    // show the first cue on a paused frame
    await page.evaluate(() => {
      const video = document.querySelector('.lightbox video') as HTMLVideoElement
      const track = Array.from(video.textTracks).find((t) => t.label === 'Whisper Subtitles')!
      const cue = track.cues![0]!
      video.currentTime = (cue.startTime + cue.endTime) / 2
    })
    await page.waitForTimeout(500)
    await shot(page, 'viewer-whisper-cue.png')
    // the generation finishes (the badge goes), then closing the viewer stops the add-on's streams
    await page.locator('.subtitle-badge').waitFor({ state: 'detached', timeout: 120_000 })
    const stop = page.waitForRequest((r) => r.url().endsWith('/api/settings/whisper/stop'))
    await page.keyboard.press('Escape')
    await stop
    expect(await page.evaluate(() => document.getElementById('whisper-subtitle-style'))).toBeNull()

    await openClip(page)
    const cached = page.waitForResponse((r) => r.url().endsWith('/api/settings/whisper/generate'))
    await page.keyboard.press('c')
    const answer = (await (await cached).json()) as { cached?: boolean; completed?: boolean; vtt_url?: string }
    expect([answer.cached, answer.completed]).toEqual([true, true])
    const track = page.locator('.lightbox video track[data-whisper]')
    await track.waitFor({ state: 'attached' })
    expect(await track.getAttribute('src')).toBe(`${BASE}${answer.vtt_url}`)
    await expect.poll(() => cueTexts(page), { timeout: 90_000 }).not.toEqual([])
    expect(fs.readdirSync(videos).sort()).toEqual(['tone.ja.translated.vtt', 'tone.ja.translated.vtt.tessara.json', 'tone.mp4'])
    expect(problems, serverLog()).toEqual([])
    await page.close()
  }, 300_000)
})

// ---- C installs the missing subtitle add-on from the test's package index ----

const INDEX_PORT = 8099 // in the test's namespace, beside the program

describe.skipIf(!pair)('the subtitle add-on installed by C', () => {
  let running: NamespacedProgram | undefined
  let index: ChildProcess | undefined
  let videos = ''
  let releaseModel = () => {}

  beforeAll(async () => {
    running = await startNamespaced((home) => {
      const held = holdModel(home)
      releaseModel = held.release
      // the faster-whisper stand-in as a wheel on a package index, pinned by the add-on's lock
      const root = path.join(home, 'index')
      const digest = execFileSync('/usr/bin/python3', [SOURCE_WHEEL, root, 'faster-whisper', '1.2.1', path.join(WHISPER_STANDINS, 'faster_whisper')])
        .toString()
        .trim()
      const locks = path.join(home, 'locks')
      fs.mkdirSync(path.join(locks, 'whisper-subtitles'), { recursive: true })
      fs.writeFileSync(path.join(locks, 'whisper-subtitles', 'requirements.lock'), `faster-whisper==1.2.1 --hash=sha256:${digest}\n`)
      index = pair!.spawnIn(pair!.host, ['/usr/bin/python3', '-m', 'http.server', '--bind', '127.0.0.1', '--directory', root, String(INDEX_PORT)])
      // Debian's interpreter is the one environments are made from
      const bin = path.join(home, 'bin')
      fs.mkdirSync(bin)
      fs.symlinkSync('/usr/bin/python3', path.join(bin, 'python3'))
      videos = path.join(home, 'videos')
      fs.mkdirSync(videos)
      execFileSync('ffmpeg', [
        '-v', 'error', '-y',
        '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=16000:duration=6',
        '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=10:duration=6',
        '-shortest', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-preset', 'ultrafast', '-c:a', 'aac',
        path.join(videos, 'tone.mp4'),
      ])
      return {
        TESSARA_TEST_ADDON_LOCKS: locks,
        TESSARA_TEST_PYTHON_PATH: bin,
        PIP_INDEX_URL: `http://127.0.0.1:${INDEX_PORT}/simple/`,
        PIP_NO_CACHE_DIR: '1',
        PIP_DISABLE_PIP_VERSION_CHECK: '1',
        PIP_NO_INPUT: '1',
        PIP_CONFIG_FILE: '/dev/null',
        ...held.env,
      }
    }, INSTALL_PROGRAM)
    const probe = await running.browser.newPage()
    await probe.goto(`${BASE}/health`)
    await watchFolder(probe, videos, 1)
    expect((await nsApi(probe, 'POST', '/api/settings/whisper', { chunk_duration: 2, cache_subtitles: false })).status).toBe(200)
    await probe.close()
  }, 240_000)

  afterAll(async () => {
    index?.kill('SIGTERM')
    await running?.stop()
  })

  it('installs the add-on from the index, starts it, and the cues follow', async () => {
    const page = await running!.browser.newPage({ viewport: { width: 1280, height: 800 } })
    const problems: string[] = []
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`))
    const calls: string[] = []
    page.on('request', (r) => {
      const route = new URL(r.url()).pathname
      if (r.method() === 'POST' && route.startsWith('/api/')) calls.push(route)
    })
    await page.goto(`${BASE}/videos`)
    await page.locator('[data-image-id]').first().click({ timeout: 90_000 })
    // held at the start: generation begins where the viewer stands once the install is done
    await holdAtStart(page)
    const generate = page.waitForRequest((r) => r.url().endsWith('/api/settings/whisper/generate'), { timeout: 240_000 })
    const following = releaseOnEventStream(page, releaseModel)
    await page.keyboard.press('c')
    await page.locator('.subtitle-badge', { hasText: 'Installing faster-whisper...' }).waitFor({ timeout: 90_000 })
    expect((await generate).postDataJSON()).toMatchObject({ start_position: 0 })
    await following
    await until(() => cueTexts(page), (cues) => cues.length > 0, 240_000, 'the cues').catch(async (e: Error) => {
      const shown = await page.locator('.lightbox').innerText().catch(() => '')
      throw new Error(`${e.message}; calls ${calls.join(', ')}; page ${shown}\n${running!.log().slice(-6000)}`)
    })
    expect((await cueTexts(page))[0]).toMatch(/^tone \d+ Hz$/)
    expect(calls.filter((c) => c.startsWith('/api/settings/whisper/') || c.startsWith('/api/addons/'))).toEqual([
      '/api/settings/whisper/install',
      '/api/addons/whisper-subtitles/start',
      '/api/settings/whisper/generate',
    ])
    // pip put the index's wheel into the add-on's own environment
    const site = path.join(running!.home, 'data', '.tessara', 'addons', 'whisper-subtitles', 'venv', 'lib')
    const lib = fs.readdirSync(site).find((d) => d.startsWith('python3'))!
    expect(fs.existsSync(path.join(site, lib, 'site-packages', 'faster_whisper-1.2.1.dist-info'))).toBe(true)
    expect(problems, running!.log()).toEqual([])
    await page.close()
  }, 400_000)
})

// ---- interpolated HLS playback in the viewer ----

/** The video element's time, read in the page. */
const elementTime = (page: Page) => page.evaluate(() => (document.querySelector('.lightbox video') as HTMLVideoElement).currentTime)

describe.skipIf(!pair)('interpolated playback in the viewer', () => {
  let running: NamespacedProgram | undefined

  beforeAll(async () => {
    let videos = ''
    running = await startNamespaced((home, data) => {
      videos = path.join(home, 'videos')
      fs.mkdirSync(videos)
      makeFilm(path.join(videos, 'film.mp4'), '320x240', 20)
      return svpStandins(home, data)
    })
    const probe = await running.browser.newPage()
    await probe.goto(`${BASE}/health`)
    await watchFolder(probe, videos, 1)
    expect((await nsApi(probe, 'POST', '/api/settings/svp', { enabled: true })).status).toBe(200)
    await probe.close()
  }, 240_000)

  afterAll(async () => {
    await running?.stop()
  })

  it('plays the 24 fps clip from the SVP stream, restarts it at a seek, and stops it when the viewer closes', async () => {
    const page = await running!.browser.newPage({ viewport: { width: 1280, height: 800 } })
    const problems: string[] = []
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`))
    const plays: Array<Record<string, unknown>> = []
    page.on('request', (r) => {
      if (r.url().endsWith('/api/settings/svp/play')) plays.push(r.postDataJSON() as Record<string, unknown>)
    })
    await page.goto(`${BASE}/videos`)
    const playlist = page.waitForResponse((r) => /\/api\/settings\/svp\/stream\/[^/]+\/stream\.m3u8$/.test(r.url()) && r.status() === 200, { timeout: 150_000 })
    await page.locator('[data-image-id]').first().click({ timeout: 90_000 })
    await page.locator('.lightbox video').waitFor()
    await playlist
    expect(plays[0]).toMatchObject({ start_position: 0, target_resolution: null })
    expect(String(plays[0]!.file_path)).toMatch(/film\.mp4$/)
    await until(() => elementTime(page), (t) => t > 1, 90_000, 'the interpolated stream playing')
    expect(await page.evaluate(() => (document.querySelector('.lightbox video') as HTMLVideoElement).src)).toMatch(/^blob:/)

    const restarted = page.waitForResponse((r) => r.url().endsWith('/api/settings/svp/play') && plays.length >= 2, { timeout: 150_000 })
    await page.getByRole('slider', { name: 'Seek' }).fill('10')
    await restarted
    expect(plays[1]).toMatchObject({ start_position: 10, client_session_id: plays[0]!.client_session_id })
    expect(plays[1]!.client_transition_id as number).toBeGreaterThan(plays[0]!.client_transition_id as number)
    // the stream starts at 10 s, so the shown time is past it once it plays on
    await until(() => page.locator('.video-time').textContent(), (t) => /^0:1[1-9] \//.test(t ?? ''), 120_000, 'playing on after the seek')
    await shot(page, 'viewer-svp-after-seek.png')

    const stop = page.waitForRequest((r) => r.url().endsWith('/api/settings/svp/stop'))
    await page.keyboard.press('Escape')
    const stopBody = (await stop).postDataJSON() as Record<string, unknown>
    expect(stopBody.client_session_id).toBe(plays[0]!.client_session_id)
    expect(stopBody.client_transition_id as number).toBeGreaterThan(plays[1]!.client_transition_id as number)
    expect(problems, running!.log()).toEqual([])
    await page.close()
  }, 400_000)
})

// ---- the bounded-session player on a test-only page ----

/** One request line to the interpolation manager's socket, and its reply line. */
function managerRequest(socket: string, request: unknown): Promise<string> {
  return new Promise((resolve, reject) => {
    const client = net.createConnection(socket)
    let reply = ''
    client.on('connect', () => client.write(`${JSON.stringify(request)}\n`))
    client.on('data', (d) => {
      reply += d.toString()
      if (reply.includes('\n')) {
        client.end()
        resolve(reply.trim())
      }
    })
    client.on('error', reject)
  })
}

interface SessionPage {
  open(filePath: string, start: number): Promise<string>
  seek(position: number): Promise<number>
  close(): Promise<void>
  time(): number
  ranges(): Array<[number, number]>
  element(): unknown
  state: { errors: string[] }
}
declare const window: Window & { svpSession: SessionPage }

describe.skipIf(!pair)('the bounded-session player on its test page', () => {
  let running: NamespacedProgram | undefined
  let clip = ''
  let script = ''

  beforeAll(async () => {
    const bundled = bundlePage(path.join(here, 'pages', 'svpSessionPage.ts'))
    running = await startNamespaced((home, data) => {
      const videos = path.join(home, 'videos')
      fs.mkdirSync(videos)
      clip = path.join(videos, 'session.mp4')
      // long enough that the session still runs when the test seeks (an ended one refuses seeks)
      makeFilm(clip, '160x120', 240)
      // the graph the manager hands over: every frame twice
      fs.mkdirSync(path.join(home, 'graphs'))
      script = path.join(home, 'graphs', 'double.vpy')
      fs.writeFileSync(script, 'core.std.Interleave([video_in, video_in]).set_output()\n')
      return svpStandins(home, data)
    })
    const probe = await running.browser.newPage()
    await probe.goto(`${BASE}/health`)
    await watchFolder(probe, path.dirname(clip), 1)
    await probe.close()
    const reply = await managerRequest(path.join(running.home, 'run', 'mpvpipe'), {
      command: ['vf', 'add', `@svp:vapoursynth=${script}:4:25`],
      request_id: 1,
    })
    expect(JSON.parse(reply)).toMatchObject({ error: 'success' })
    const page = await bundled
    pageScript = page
  }, 240_000)
  let pageScript = ''

  afterAll(async () => {
    await running?.stop()
  })

  it('plays from buffered ranges at the open position, plays on after a seek, and leaves no session behind', async () => {
    const page = await running!.browser.newPage({ viewport: { width: 800, height: 600 } })
    const problems: string[] = []
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`))
    page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`))
    await page.route(`${BASE}/svp-session-test`, (route) =>
      route.fulfill({ contentType: 'text/html', body: `<!doctype html><html><body><script>${pageScript.replace(/<\/script/gi, '<\\/script')}</script></body></html>` }),
    )
    await page.goto(`${BASE}/svp-session-test`)
    await page.waitForFunction(() => 'svpSession' in window, null, { timeout: 90_000 }).catch(() => {
      throw new Error(`the test page did not start:\n${problems.join('\n')}`)
    })
    const seen: string[] = []
    page.on('response', (r) => {
      if (r.url().includes('/api/settings/svp/sessions')) seen.push(`${r.request().method()} ${r.status()} ${new URL(r.url()).pathname}${new URL(r.url()).search}`)
    })
    // on a hang, say where the session stood
    let timer: ReturnType<typeof setTimeout> | undefined
    const hung = new Promise<never>((_r, reject) => {
      timer = setTimeout(() => {
        void page
          .evaluate(() => JSON.stringify({ ...window.svpSession.state, ranges: window.svpSession.ranges(), element: window.svpSession.element() }))
          .then((state) => reject(new Error(`no session playing after 90 s: ${state}\n${seen.slice(-3).join('\n')}`)))
      }, 240_000)
    })
    const sessionId = await Promise.race([page.evaluate(([file]) => window.svpSession.open(file!, 2), [clip]), hung]).finally(() => clearTimeout(timer))
    await until(() => page.evaluate(() => window.svpSession.time()), (t) => t > 3, 120_000, 'playing past 3 s')
    const first = await page.evaluate(() => window.svpSession.ranges())
    expect(first[0]![0]).toBeGreaterThan(1.9)
    expect(first[0]![0]).toBeLessThan(2.1)

    expect(await page.evaluate(() => window.svpSession.seek(8))).toBe(2)
    await until(() => page.evaluate(() => window.svpSession.time()), (t) => t > 8.5, 120_000, 'playing on after the seek')
    const after = await page.evaluate(() => window.svpSession.ranges())
    expect(after.some(([start, end]) => start <= 8.05 && end > 8.5)).toBe(true)
    await shot(page, 'svp-session-page.png')

    await page.evaluate(() => window.svpSession.close())
    expect(await page.evaluate(() => window.svpSession.state.errors)).toEqual([])
    expect(problems).toEqual([])
    // the sidecar no longer knows the session (the browser logs this expected 404 itself)
    expect((await nsApi(page, 'GET', `/api/settings/svp/sessions/${sessionId}`)).status).toBe(404)
    await page.close()
  }, 400_000)
})
