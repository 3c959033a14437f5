// The studio page script inside the stand-in editor, through the whole chain: the real program, its
// creation add-on under uvicorn (studio gateway and admission, mode "existing"), and the stand-in
// backend serving the stand-in editor. They and Chromium run in a network namespace of the test's own,
// where the program and the add-on keep their fixed ports. The host is a frame in a page of the
// program's origin; messages are posted with page.evaluate.
import { execFileSync, type ChildProcess } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import readline from 'node:readline'
import type { BrowserContext, Frame, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { artifacts } from './harness'
import { NAMESPACED_BASE as BASE, nsApi, startNamespaced, type NamespacedProgram } from './namespaced'
import { namespacePairFor, type NamespacePair } from './netns'
import { program } from './program'

const REPO = path.resolve(__dirname, '../../..')
const ADDON = path.join(REPO, 'sidecars/brindle-create')
const EDITOR_BACKEND = path.join(REPO, 'tests/support/studio_editor_backend.py')
const BACKEND_PORT = 8188 // inside the namespace
const CONTROL = '/api/addons/brindle-create/api/create/'
const OTHER_ORIGIN = BASE.replace('127.0.0.1', 'localhost')
const CHANNEL = 'brindle-create-basic-v1'
const PRESET_PROMPT = 'a quiet harbour at dawn, soft light'
const FIELD_NAMES = [...fs.readFileSync(path.join(ADDON, 'assets/brindle-create.js'), 'utf8')
  .matchAll(/f\("(\w+)", "[^"]+", \[[\d, ]+\], "\w+"/g)].map((m) => m[1])

const pair = namespacePairFor('studio page checks')

/** The stand-in backend in the namespace, driven by one JSON line per command on its standard input. */
class EditorBackend {
  private answers: string[] = []
  private waiting: ((line: string) => void)[] = []
  log = ''
  private constructor(readonly child: ChildProcess) {
    readline.createInterface({ input: child.stdout! }).on('line', (line) => {
      const next = this.waiting.shift()
      if (next) next(line)
      else this.answers.push(line)
    })
    child.stderr!.on('data', (d: Buffer) => (this.log += d.toString()))
  }

  static async start(ns: NamespacePair, scratch: string): Promise<EditorBackend> {
    const child = ns.spawnIn(ns.host, ['/usr/bin/python3', EDITOR_BACKEND, String(BACKEND_PORT), ADDON, scratch],
      process.env, 'pipe')
    const backend = new EditorBackend(child)
    const exited = new Promise<string>((resolve) => child.once('exit', (code) => resolve(`exited with ${code}`)))
    let timer: NodeJS.Timeout | undefined
    const late = new Promise<string>((resolve) => (timer = setTimeout(() => resolve('no answer in 60 s'), 60_000)))
    const first = await Promise.race([backend.line(), exited, late])
    clearTimeout(timer)
    if (first !== 'ready') {
      child.kill('SIGKILL')
      throw new Error(`the stand-in backend did not start (${first}):\n${backend.log}`)
    }
    return backend
  }

  private line(): Promise<string> {
    const ready = this.answers.shift()
    return ready !== undefined ? Promise.resolve(ready) : new Promise((resolve) => this.waiting.push(resolve))
  }

  async command<T>(value: object): Promise<T> {
    this.child.stdin!.write(JSON.stringify(value) + '\n')
    return JSON.parse(await this.line())
  }

  /** Hides these node classes from the backend's node list; none restores it. */
  hide = (classes: string[]) => this.command({ hide: classes })
  prompts = () => this.command<any[]>({ prompts: true })

  async stop(): Promise<void> {
    if (this.child.exitCode !== null) return
    const exited = new Promise((r) => this.child.once('exit', r))
    this.child.stdin!.end()
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 10_000)
    await exited
    clearTimeout(timer)
  }
}

let running: NamespacedProgram | undefined
let backend: EditorBackend | undefined
let control: Page

beforeAll(async () => {
  if (!pair) return
  running = await startNamespaced(pair, program, 'studio', (home, data) => {
    // The add-on counts as installed once its environment exists; Debian's packages serve it.
    const venv = path.join(data, 'addons', 'brindle-create', 'venv')
    execFileSync('/usr/bin/python3', ['-m', 'venv', '--system-site-packages', '--without-pip', venv])
    return { TESSARA_CREATE_STATE_DIR: path.join(home, 'create-state') }
  })
  backend = await EditorBackend.start(pair, path.join(running.home, 'scratch'))
  control = await running.browser.newPage()
  await control.goto(`${BASE}/health`)
  const started = await nsApi(control, 'POST', '/api/addons/brindle-create/start')
  expect(started.status, running.log()).toBe(200)
  const configured = await nsApi(control, 'POST', `${CONTROL}config`,
    { mode: 'existing', backend_url: `http://127.0.0.1:${BACKEND_PORT}` })
  expect(configured.status, JSON.stringify(configured.json)).toBe(200)
  const deadline = Date.now() + 90_000
  let status: any = null
  while (!(status = (await nsApi<any>(control, 'GET', `${CONTROL}status`)).json)?.backend?.ready) {
    if (Date.now() > deadline) throw new Error(`the stand-in backend never became ready: ${JSON.stringify(status)}`)
    await new Promise((r) => setTimeout(r, 250))
  }
}, 240_000)

afterAll(async () => {
  await running?.stop()
  await backend?.stop()
  pair?.remove()
})

/** A new studio session; shared workspaces hand every device the same one. */
async function newSession(workspace = false): Promise<string> {
  const made = await nsApi<{ id: string }>(control, 'POST', `${CONTROL}sessions`, { workspace })
  expect(made.status, JSON.stringify(made.json)).toBe(200)
  return made.json.id
}
const studioPath = (sid: string) => `/api/create/studio/${sid}/`

let seq = 0
const request = (sid: string, action: string, payload: unknown = {}, over: object = {}) =>
  ({ channel: CHANNEL, sessionId: sid, requestId: `r${++seq}`, action, payload, ...over })

/** Posts each message to the studio frame in order and collects the replies until the last one answers. */
async function exchange(page: Page, messages: object[]): Promise<any[]> {
  return page.evaluate(([msgs, channel]) => new Promise<any[]>((resolve) => {
    const replies: any[] = []
    const last = (msgs as any[])[(msgs as any[]).length - 1].requestId
    addEventListener('message', function onReply(e) {
      if (e.data?.channel !== channel || !e.data.requestId) return
      replies.push(e.data)
      if (e.data.requestId === last) { removeEventListener('message', onReply); resolve(replies) }
    })
    const frame = (document.getElementById('studio') as HTMLIFrameElement).contentWindow!
    for (const m of msgs as any[]) frame.postMessage(m, '*')
  }), [messages, CHANNEL] as const)
}
const one = async (page: Page, message: object) => (await exchange(page, [message]))[0]

function studioFrame(page: Page): Frame | undefined {
  return page.frames().find((f) => f.url().includes('/api/create/studio/'))
}
async function statusText(page: Page) {
  return (await studioFrame(page)?.evaluate(() => document.getElementById('brindle-create-status')?.textContent ?? '')) ?? ''
}

/** A host page of `origin` framing the studio; waits until the script reports the loaded draft when `settle`. */
async function openStudio(context: BrowserContext, sid: string, origin = BASE, settle = origin === BASE): Promise<Page> {
  const page = await context.newPage()
  await page.goto(`${origin}/health`)
  await page.evaluate((src) => {
    const frame = document.createElement('iframe')
    Object.assign(frame, { id: 'studio', src, width: '1000', height: '700' })
    // Over the health text, inside the default viewport, so screenshots show the whole frame.
    frame.style.cssText = 'position: fixed; top: 0; left: 0; border: 0'
    document.body.appendChild(frame)
  }, `${BASE}${studioPath(sid)}`)
  if (settle) {
    await expect.poll(() => statusText(page), { timeout: 90_000 }).toContain('Draft is saved locally for this backend.')
  }
  return page
}

const widget = (page: Page, nodePath: number[], name: string) =>
  studioFrame(page)!.evaluate(([p, n]) => {
    let g: any = (window as any).app.graph
    let node: any = null
    for (const id of p as number[]) { node = g.getNodeById(id); g = node?.subgraph }
    return node.widgets.find((w: any) => w.name === n)?.value
  }, [nodePath, name] as const)
const presetPrompt = (page: Page) => widget(page, [1138, 1126], 'Text')

/** The draft this context keeps for the backend, parsed (null when none). */
const storedDraft = (page: Page) => studioFrame(page)!.evaluate(() => {
  const text = localStorage.getItem('bhz-create:v5:draft:' + (window as any).__BHZ_CREATE__.backendKey)
  return text === null ? null : JSON.parse(text)
})

/** Posts a file built in the host page, as the host view does, and waits for the reply. */
const postFile = (page: Page, sid: string, action: string, bytes: number[] | string, type: string, target?: string) =>
  page.evaluate(([b, t, id, a, s, tg, channel]) => new Promise<any>((resolve) => {
    addEventListener('message', function onReply(e) {
      if (e.data?.requestId === id) { removeEventListener('message', onReply); resolve(e.data) }
    })
    const file = new File([typeof b === 'string' ? b : new Uint8Array(b as number[])], 'drop', { type: t as string })
    const frameWindow = (document.getElementById('studio') as HTMLIFrameElement).contentWindow!
    frameWindow.postMessage({ channel, sessionId: s, requestId: id, action: a,
      payload: tg ? { file, target: tg } : { file } }, '*')
  }), [bytes, type, `f${++seq}`, action, sid, target ?? null, CHANNEL] as const)

describe.skipIf(!pair)('studio page script through the program and the studio gateway', () => {
  it('starts from the preset, answers only its host and applies patches as one unit', async () => {
    const context = await running!.browser.newContext()
    const sid = await newSession()
    const page = await openStudio(context, sid)
    const frame = studioFrame(page)!
    expect(await frame.evaluate(() => !!(window as any).__BHZ_CREATE_ADAPTER__)).toBe(true)
    // The add-on's base profile presets one model.
    expect(await widget(page, [1138, 1128, 1124], 'model_mode')).toBe('Single model')
    expect(await presetPrompt(page)).toBe(PRESET_PROMPT)

    const early = request(sid, 'patch', { steps: 12 })
    const bad = [request(sid, 'snapshot', {}, { sessionId: 'other' }), request(sid, 'snapshot', {}, { channel: 'x' }),
      request(sid, 'snapshot', {}, { requestId: '' }), request(sid, 'snapshot', {}, { requestId: 'x'.repeat(257) }),
      request(sid, 'explode')]
    const first = request(sid, 'snapshot')
    const replies = await exchange(page, [early, ...bad, first])
    expect(replies.map((r) => r.requestId)).toEqual([first.requestId])
    const snap = replies[0].snapshot
    expect(replies[0].ok).toBe(true)
    expect(snap.ready).toBe(true)
    expect(Object.keys(snap.fields)).toEqual(FIELD_NAMES)
    expect(snap.fields.steps).toMatchObject({ value: 8, kind: 'number', min: 1, max: 200, step: 1, available: true })
    expect(snap.fields.sampler.options).toEqual(['er_sde', 'euler', 'dpmpp_2m'])
    expect(snap.latestAvailable).toBe(false)

    const cases: [object, string][] = [
      [{ steps: 12, nope: 1 }, 'Unsupported control: nope'],
      [{ steps: 2.5 }, 'Invalid value for steps.'],
      [{ prompt: 'one', editPrompt: 'two' }, 'Prompt and edit instruction share the same workflow control. Choose one value.'],
    ]
    for (const [payload, error] of cases) {
      expect(await one(page, request(sid, 'patch', payload))).toMatchObject({ ok: false, error })
    }
    expect(await widget(page, [1014], 'steps')).toBe(8)
    expect(await one(page, request(sid, 'snapshot', { outputDestination: 'x' }))).toMatchObject(
      { ok: false, error: 'Choose a valid output destination.' })

    // The full graph merges two models, whose blend moves the fusion and embedding ratios together.
    const full = JSON.parse(fs.readFileSync(path.join(ADDON, 'workflow.json'), 'utf8'))
    expect((await one(page, request(sid, 'load-workflow', { workflow: full }))).ok).toBe(true)
    expect(await widget(page, [1138, 1128, 1124], 'model_mode')).toBe('Merge two models')
    const blend = await one(page, request(sid, 'patch', { modelBlend: 0.4 }))
    expect(blend).toMatchObject({ ok: true, snapshot: { mutationChanged: true } })
    for (const name of ['body_ratio', 'fusion_ratio', 'tmlp.', 'txtmlp.', 'tproj.']) {
      expect(await widget(page, [1138, 1128, 1124], name)).toBe(0.4)
    }
    expect(await widget(page, [1138, 1128, 1124], 'ratio_mode')).toBe('Grouped')
    expect(blend.snapshot.fields.modelBlend).toMatchObject({ value: 0.4, mixed: false })

    expect((await one(page, request(sid, 'patch', { nagStrength: 0 }))).ok).toBe(true)
    for (const id of [993, 984, 989, 983]) expect(await widget(page, [1014, id], 'nag_enabled')).toBe(false)
    expect((await one(page, request(sid, 'patch', { steps: 8 }))).snapshot.mutationChanged).toBe(false)

    // A widget callback that throws leaves the graph as it was.
    await frame.evaluate(() => {
      const node = (window as any).app.graph.getNodeById(1014)
      node.widgets.find((w: any) => w.name === 'steps').callback = () => { throw new Error('widget exploded') }
    })
    expect(await one(page, request(sid, 'patch', { steps: 20 }))).toMatchObject({ ok: false, error: 'widget exploded' })
    expect(await widget(page, [1014], 'steps')).toBe(8)
    expect(await statusText(page)).toContain('widget exploded')
    await context.close()
  }, 240_000)

  it('ignores a host of another origin on the same server', async () => {
    const context = await running!.browser.newContext()
    const sid = await newSession()
    const page = await openStudio(context, sid, OTHER_ORIGIN)
    // A cross-site frame may get no storage, so wait for the loaded graph rather than the draft notice.
    await expect.poll(() => studioFrame(page)?.evaluate(() => (window as any).app?.graph?._nodes?.length ?? 0) ?? 0,
      { timeout: 90_000 }).toBe(25)
    const answered = await page.evaluate(([s, channel]) => new Promise<boolean>((resolve) => {
      addEventListener('message', () => resolve(true))
      const frame = (document.getElementById('studio') as HTMLIFrameElement).contentWindow!
      frame.postMessage({ channel, sessionId: s, requestId: 'r', action: 'snapshot', payload: {} }, '*')
      // No event can prove a message was dropped: give the frame a generous moment to answer.
      setTimeout(() => resolve(false), 3000)
    }), [sid, CHANNEL] as const)
    expect(answered).toBe(false)
    await context.close()
  }, 240_000)

  it('loads the page again when a script of the editor is lost, up to five times', async () => {
    const startWith = async (script: string, lostTimes: number) => {
      const context = await running!.browser.newContext()
      const requests: string[] = []
      await context.route(`**/scripts/${script}`, (route) => {
        requests.push(route.request().url())
        return requests.length <= lostTimes ? route.fulfill({ status: 500, body: 'lost' }) : route.continue()
      })
      const sid = await newSession()
      return { context, requests, sid, page: await openStudio(context, sid, BASE, Number.isFinite(lostTimes)) }
    }

    // The editor's entry is not one of the modules the page script imports, so those imports
    // succeed: only the failed script itself tells that the editor never started. A module the page
    // script imports as well fails its start-up directly.
    for (const script of ['main.js', 'api.js']) {
      const once = await startWith(script, 1)
      expect(once.requests.length, script).toBeGreaterThan(1)
      expect((await one(once.page, request(once.sid, 'snapshot'))).snapshot.ready, script).toBe(true)
      await once.context.close()
    }

    // Lost every time: the page tries five more times, then says why it stopped.
    const always = await startWith('main.js', Infinity)
    await expect.poll(() => always.requests.length, { timeout: 90_000 }).toBe(6)
    await expect.poll(() => statusText(always.page), { timeout: 90_000 })
      .toContain('The editor could not load one of its scripts.')
    // No event tells that no further reload is coming: wait past the longest delay between two.
    await new Promise((resolve) => setTimeout(resolve, 12_000))
    expect(always.requests).toHaveLength(6)
    await always.context.close()
  }, 240_000)

  it('keeps a draft, runs through the editor and tells other devices about the run', async () => {
    const deviceA = await running!.browser.newContext()
    const sid = await newSession(true)
    let a = await openStudio(deviceA, sid)
    await one(a, request(sid, 'snapshot'))
    expect((await one(a, request(sid, 'patch', { prompt: 'a lighthouse in fog' }))).ok).toBe(true)
    await a.close()
    a = await openStudio(deviceA, sid)
    expect((await one(a, request(sid, 'snapshot'))).snapshot.fields.prompt.value).toBe('a lighthouse in fog')

    await backend!.hide(['BrindleToneLab'])
    try {
      expect(await one(a, request(sid, 'generate'))).toMatchObject({ ok: false,
        error: 'Missing node types: BrindleToneLab. Install the selected models and node packs before generating.' })
    } finally {
      await backend!.hide([])
    }

    expect((await one(a, request(sid, 'snapshot', { outputDestination: 'comfy' }))).ok).toBe(true)
    const run = await one(a, request(sid, 'generate'))
    expect(run.ok, run.error).toBe(true)
    const prompts = await backend!.prompts()
    const sent = prompts[prompts.length - 1]
    expect(sent.extra_data.extra_pnginfo.workflow.extra.bhz_output_destination).toBe('comfy')
    expect(run.snapshot.lastQueuedPromptIds).toHaveLength(1)
    expect(await studioFrame(a)!.evaluate(() => 'bhz_output_destination' in ((window as any).app.graph.serialize().extra ?? {}))).toBe(false)
    expect(Object.values(sent.prompt).map((n: any) => n.class_type)).toContain('BrindleEditStudio')
    expect(run.snapshot.latestAvailable).toBe(false)

    // Another device: a browser context of its own, with its own storage, starts on the shared run.
    const deviceB = await running!.browser.newContext()
    const b = await openStudio(deviceB, sid)
    expect((await one(b, request(sid, 'snapshot'))).snapshot.fields.prompt.value).toBe('a lighthouse in fog')
    await one(a, request(sid, 'patch', { prompt: 'a second run' }))
    expect((await one(a, request(sid, 'generate'))).ok).toBe(true)
    const seen = await one(b, request(sid, 'snapshot'))
    expect(seen.snapshot.latestAvailable).toBe(true)
    expect(await statusText(b)).toContain(
      'A newer run is available in this workspace. Load it from the basic controls to replace this draft.')
    expect((await one(a, request(sid, 'snapshot'))).snapshot.latestAvailable).toBe(false)
    const loaded = await one(b, request(sid, 'load-latest'))
    expect(loaded.snapshot.fields.prompt.value).toBe('a second run')
    expect(loaded.snapshot.latestAvailable).toBe(false)

    expect(await one(a, request(sid, 'patch', { editing: true }))).toMatchObject({ ok: true })
    expect(await one(a, request(sid, 'generate'))).toMatchObject({ ok: false, error: 'Upload a reference image before editing.' })
    await deviceA.close()
    await deviceB.close()
  }, 240_000)

  it('falls back to the preset for a draft that is not JSON, and starts nothing without a prefix', async () => {
    const context = await running!.browser.newContext()
    const sid = await newSession()
    let page = await openStudio(context, sid)
    await one(page, request(sid, 'snapshot'))
    await one(page, request(sid, 'patch', { prompt: 'soon replaced' }))
    const key = await studioFrame(page)!.evaluate(() => 'bhz-create:v5:draft:' + (window as any).__BHZ_CREATE__.backendKey)
    await page.close()
    const host = await context.newPage()
    await host.goto(`${BASE}/health`)
    await host.evaluate((k) => localStorage.setItem(k, '{not json'), key)
    page = await openStudio(context, sid)
    expect(await presetPrompt(page)).toBe(PRESET_PROMPT)

    // The script served by the gateway, in a page whose set-up names no studio prefix.
    const bare = await host.evaluate((src) => new Promise<unknown[]>((resolve) => {
      const frame = document.createElement('iframe')
      frame.srcdoc = `<!doctype html><body><script>window.__BHZ_CREATE__ = { sessionId: "s" }</script>
        <script src="${src}" onload="parent.postMessage('loaded', '*')"></script></body>`
      addEventListener('message', (e) => {
        if (e.data !== 'loaded') return
        const w = frame.contentWindow as any
        resolve([w.__BHZ_CREATE_ADAPTER__ ?? null, w.document.getElementById('brindle-create-status')])
      })
      document.body.appendChild(frame)
    }), `${BASE}${studioPath(sid)}brindle-create.js`)
    expect(bare).toEqual([null, null])
    await context.close()
  }, 240_000)

  it('saves edits on its own and on leaving, and pans and zooms a cached picture of the graph', async () => {
    const context = await running!.browser.newContext()
    // Time flows until the page is up; then it moves only when the test says so.
    await context.clock.install()
    const sid = await newSession()
    let page = await openStudio(context, sid)
    const frame = studioFrame(page)!
    await one(page, request(sid, 'snapshot'))
    await context.clock.pauseAt((await frame.evaluate(() => Date.now())) + 1000)
    const setSteps = (value: number) => frame.evaluate((v) => {
      const node = (window as any).app.graph.getNodeById(1014)
      node.widgets.find((w: any) => w.name === 'steps').value = v
    }, value)
    const index = await frame.evaluate(() =>
      (window as any).app.graph.getNodeById(1014).widgets.findIndex((w: any) => w.name === 'steps'))
    const stepsOf = (draft: any) => draft?.nodes.find((n: any) => n.id === 1014)?.widgets_values[index]
    const draftSteps = async () => stepsOf(await storedDraft(page))
    // An edit made in the editor itself reaches the draft with the next save, at most 1.5 s later,
    // whenever it is made: three edits in a row, each given 1.5 s.
    for (const steps of [13, 14, 15]) {
      await setSteps(steps)
      expect(await draftSteps()).not.toBe(steps)
      await context.clock.runFor(1500)
      expect(await draftSteps()).toBe(steps)
    }

    // While the view moves, the layer shows a picture of the graph: no graph draw until it settles.
    const draws = () => frame.evaluate(() => (window as any).app.canvas.drawWidths.slice() as number[])
    const start = (await draws()).length
    const move = (change: string) => frame.evaluate((c) => {
      const canvas = (window as any).app.canvas
      if (c === 'pan') canvas.ds.offset[0] += 7
      else canvas.ds.scale *= 1.1
      canvas.setDirty(true, true)
    }, change)
    await frame.evaluate(() => { (window as any).app.canvas.dragging_canvas = true })
    for (let i = 0; i < 8; i++) {
      await move('pan')
      await context.clock.runFor(20)
    }
    await frame.evaluate(() => { (window as any).app.canvas.dragging_canvas = false })
    await move('zoom')
    await context.clock.runFor(20)
    expect((await draws()).length).toBe(start)
    await context.clock.runFor(250)
    expect((await draws()).length).toBe(start)
    // 300 ms after the last movement one full redraw; about 2 s later one larger picture for the next move.
    await context.clock.runFor(100)
    expect((await draws()).slice(start)).toEqual([1200])
    await context.clock.runFor(2000)
    expect((await draws()).slice(start)).toEqual([1200, 1800])

    // Leaving the page saves at once; the next visit starts from it.
    await setSteps(17)
    await page.goto(`${BASE}/health`)
    const kept = await page.evaluate(() =>
      Object.entries(localStorage).filter(([k]) => k.startsWith('bhz-create:v5:draft:')).map(([, v]) => JSON.parse(v)))
    expect(kept.map(stepsOf)).toEqual([17])
    await context.clock.resume()
    page = await openStudio(context, sid)
    expect((await one(page, request(sid, 'snapshot'))).snapshot.fields.steps.value).toBe(17)
    await context.close()
  }, 240_000)

  it('loads workflows and images from files, once per page, and draws plug-ins within their budget', async () => {
    const context = await running!.browser.newContext()
    const sid = await newSession()
    const page = await openStudio(context, sid)
    const frame = studioFrame(page)!
    await frame.locator('#brindle-create-status').screenshot({ path: path.join(artifacts, 'studio-status-normal.png') })
    // A file dropped before the host has spoken stays on the page; afterwards the host hears of it.
    const dropEvents = () => page.evaluate(() => (window as any).dropEvents?.length ?? 0)
    await page.evaluate(() => {
      ;(window as any).dropEvents = []
      addEventListener('message', (e) => { if (e.data?.event === 'file-drop') (window as any).dropEvents.push(e.data) })
    })
    const dropOnPage = () => frame.evaluate(() => {
      const dt = new DataTransfer()
      dt.items.add(new File(['{}'], 'x.json', { type: 'application/json' }))
      document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }))
    })
    await dropOnPage()
    await one(page, request(sid, 'snapshot'))
    expect(await dropEvents()).toBe(0)
    await dropOnPage()
    await expect.poll(dropEvents).toBe(1)

    const preset = JSON.parse(fs.readFileSync(path.join(ADDON, 'workflow.json'), 'utf8'))
    const padded = (length: number) => {
      const wf = { ...preset, extra: { ...preset.extra, pad: '' } }
      wf.extra.pad = 'x'.repeat(length - JSON.stringify(wf).length)
      return wf
    }
    expect((await one(page, request(sid, 'load-workflow', { workflow: padded(4_194_304) }))).ok).toBe(true)
    expect(await one(page, request(sid, 'load-workflow', { workflow: padded(4_194_305) }))).toMatchObject(
      { ok: false, error: 'This image has no valid editable workflow.' })

    expect((await one(page, request(sid, 'patch', { inpaint: true }))).snapshot.fields.inpaint.value).toBe(true)
    const image = await postFile(page, sid, 'drop-file', [...pngWithText(null)], 'image/png')
    expect(image).toMatchObject({ ok: true, snapshot: { fileImport: 'reference' } })
    // A new Reference A starts a fresh selection and turns editing on.
    expect(image.snapshot.fields).toMatchObject({ inpaint: { value: false }, editMask: { value: '' }, editing: { value: true } })
    expect(image.snapshot.fields.referenceA.value).toMatch(/^brindleref:[0-9a-f]{64}$/)
    const carried = { ...preset, extra: { ...preset.extra, brindle_workflow: { ...preset.extra.brindle_workflow, name: 'from a picture' } } }
    const recipe = await postFile(page, sid, 'drop-file', [...pngWithText(JSON.stringify(carried))], 'image/png')
    expect(recipe).toMatchObject({ ok: true, snapshot: { fileImport: 'workflow' } })
    expect(await frame.evaluate(() => (window as any).app.graph.serialize().extra.brindle_workflow.name)).toBe('from a picture')
    expect(await postFile(page, sid, 'drop-file', JSON.stringify({ something: 1 }), 'application/json')).toMatchObject(
      { ok: false, error: 'This JSON does not contain an editable workflow. Your current draft was kept.' })

    // A subject mask needs Reference B first, then binds the backend's mask document to it.
    const maskRefusal = 'Choose a mask image up to 32 MiB, matching the original Reference B dimensions.'
    expect(await postFile(page, sid, 'upload-mask', [...pngWithText(null)], 'image/png')).toMatchObject(
      { ok: false, error: 'Upload Reference B before adding its subject mask.' })
    const second = await postFile(page, sid, 'upload-reference', [...pngWithText('{"b":1}')], 'image/png', 'referenceB')
    expect(second.ok, second.error).toBe(true)
    const referenceB = second.snapshot.fields.referenceB.value
    expect(referenceB).toMatch(/^brindleref:[0-9a-f]{64}$/)
    expect(await postFile(page, sid, 'upload-mask', 'not an image', 'text/plain')).toMatchObject({ ok: false, error: maskRefusal })
    const masked = await postFile(page, sid, 'upload-mask', [...pngWithText(null)], 'image/png')
    expect(masked.ok, masked.error).toBe(true)
    expect(masked.snapshot.fields).toMatchObject({ maskBMode: { value: 'Saved mask' }, useReferenceB: { value: true } })
    expect(JSON.parse(masked.snapshot.fields.maskBData.value)).toEqual({ version: 1, image: referenceB,
      source: referenceB.split(':')[1], mask: expect.stringMatching(/^brindlemask:[0-9a-f]{64}$/), width: 1, height: 1 })

    // Injected a second time, the script adds no second adapter.
    await frame.evaluate(() => new Promise((resolve) => {
      const s = document.createElement('script')
      s.src = 'brindle-create.js'
      s.onload = resolve
      document.head.appendChild(s)
    }))
    expect(await frame.evaluate(() => (window as any).app.extensions.filter((e: any) => e.name === 'BrindleCreate.Studio').length)).toBe(1)

    // A plug-in for a type registered before it is patched once, and dropped after five failures.
    const renderer = await frame.evaluate(async () => {
      const ui = (window as any).BrindleUI
      const canvas = (window as any).app.canvas
      let calls = 0
      ui.plugins.Note = { name: 'failing', render() { calls++; throw new Error('render failed') } }
      const first = ui.patchExistingNodes()
      const second = ui.patchExistingNodes()
      for (let i = 0; i < 8; i++) {
        await new Promise((r) => setTimeout(r, 60))
        canvas.draw(true, true)
      }
      // Without its plug-in the note is drawn by the editor alone: its own body and title.
      const written: string[] = []
      const fillText = CanvasRenderingContext2D.prototype.fillText
      CanvasRenderingContext2D.prototype.fillText = function (text: string, ...rest: [number, number]) {
        written.push(String(text))
        return fillText.call(this, text, ...rest)
      }
      await new Promise((r) => setTimeout(r, 60))
      canvas.draw(true, true)
      CanvasRenderingContext2D.prototype.fillText = fillText
      const notes = (window as any).app.graph._nodes.filter((n: any) => n.type === 'Note').map((n: any) => String(n.title))
      return { first, second, calls, status: ui.pluginMeta.failing?.status, kept: 'Note' in ui.plugins, version: ui.version,
        notesDrawn: notes.length > 0 && notes.every((t: string) => written.includes(t)) }
    })
    expect(renderer).toEqual({ first: 1, second: 0, calls: 5, status: 'error', kept: false, version: '0.1.0-bhz',
      notesDrawn: true })

    // The status bar in both styles, and its preset button.
    await one(page, request(sid, 'patch', { prompt: 'changed here' }))
    const bar = frame.locator('#brindle-create-status')
    expect(await bar.getAttribute('role')).toBe('status')
    expect(await bar.getAttribute('aria-live')).toBe('polite')
    expect(await bar.locator('.brindle-create-title').textContent()).toBe('Brindle Create \u00b7 v5')
    await one(page, request(sid, 'patch', { steps: 2.5 }))
    await bar.screenshot({ path: path.join(artifacts, 'studio-status-error.png') })
    await bar.getByRole('button', { name: 'Load setup preset' }).click()
    await expect.poll(() => presetPrompt(page)).toBe(PRESET_PROMPT)
    await context.close()
  }, 240_000)
})

/** A 1x1 PNG, with a "workflow" text chunk when given. */
function pngWithText(workflow: string | null): Buffer {
  const chunk = (type: string, data: Buffer) => {
    const len = Buffer.alloc(4)
    len.writeUInt32BE(data.length)
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data])
    const crc = Buffer.alloc(4)
    crc.writeUInt32BE(crc32(body))
    return Buffer.concat([len, body, crc])
  }
  const ihdr = Buffer.from([0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0])
  const idat = Buffer.from('789c63f8cfc0000003010100c9fe92ef', 'hex')
  const parts = [Buffer.from('89504e470d0a1a0a', 'hex'), chunk('IHDR', ihdr)]
  if (workflow !== null) parts.push(chunk('tEXt', Buffer.concat([Buffer.from('workflow\0', 'latin1'), Buffer.from(workflow, 'utf8')])))
  parts.push(chunk('IDAT', idat), chunk('IEND', Buffer.alloc(0)))
  return Buffer.concat(parts)
}
function crc32(bytes: Buffer): number {
  let c = ~0
  for (const b of bytes) {
    c ^= b
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1))
  }
  return ~c >>> 0
}
