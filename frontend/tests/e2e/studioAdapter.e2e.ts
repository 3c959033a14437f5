// The studio page script inside the stand-in editor, framed by a host page of the same origin.
// A small loopback server plays the studio gateway: it serves the editor, the add-on files and the
// few backend routes the script calls, and records what the page queues.
import { createHash } from 'node:crypto'
import { readFileSync } from 'node:fs'
import http from 'node:http'
import type { AddressInfo } from 'node:net'
import path from 'node:path'
import type { Browser, Frame, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { artifacts, launchBrowser } from './harness'

const REPO = path.resolve(__dirname, '../../..')
const ADDON = path.join(REPO, 'sidecars/brindle-create')
const EDITOR = path.join(REPO, 'tests/support/studio_editor/scripts')
const PREFIX = '/api/create/studio/s1/'
const SESSION = 's1'
const NODE_INFO = JSON.parse(readFileSync(path.join(REPO, 'tests/support/studio_object_info.json'), 'utf8'))
const FIELD_NAMES = [...readFileSync(path.join(ADDON, 'assets/brindle-create.js'), 'utf8')
  .matchAll(/f\("(\w+)", "[^"]+", \[[\d, ]+\], "\w+"/g)].map((m) => m[1])
const MODELS: Record<string, string[]> = {
  diffusion_models: ['krea2_turbo_bf16.safetensors', 'finepornV4INT8NVFP4BF16_v4.safetensors'],
  text_encoders: ['qwen3vl_4b_fp8_scaled.safetensors'],
  vae: ['qwen-image/qwen_image_vae.safetensors'],
  upscale_models: ['4x_NickelbackFS_72000_G.pth'],
  sams: ['sam_vit_b_01ec64.pth'],
  ultralytics: ['bbox/face_yolov8m.pt'],
  loras: ['krea2/Krea2_NSFW_Aesthetics_V1.safetensors'],
}

interface Gateway {
  url: string
  other: string
  prompts: any[]
  latest: { revision: number; workflow: unknown }
  hiddenClasses: Set<string>
  close(): Promise<void>
}

function studioIndex(backendKey: string) {
  const config = JSON.stringify({ prefix: PREFIX, sessionId: SESSION, backendKey, profile: 'workflow' })
  return `<!doctype html><html><head><base href="${PREFIX}"><title>Editor</title>
<script>window.__BHZ_CREATE__ = ${config};</script>
<link rel="stylesheet" href="brindle-create.css"><script src="brindle-create.js"></script>
<script type="module">import { app } from "./scripts/app.js"; app.setup();</script>
</head><body></body></html>`
}

async function startGateway(): Promise<Gateway> {
  const state = { prompts: [] as any[], latest: { revision: 0, workflow: null as unknown }, hiddenClasses: new Set<string>() }
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url ?? '/', 'http://x')
    const send = (status: number, body: unknown, type = 'application/json') => {
      res.writeHead(status, { 'content-type': type, 'cache-control': 'no-store' })
      res.end(typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body))
    }
    const chunks: Buffer[] = []
    for await (const c of req) chunks.push(c as Buffer)
    const body = Buffer.concat(chunks)
    if (url.pathname === '/') {
      const target = url.searchParams.get('studio') ?? PREFIX
      return send(200, `<!doctype html><html><body><iframe id="studio" src="${target}" width="1000" height="700"></iframe></body></html>`, 'text/html')
    }
    if (!url.pathname.startsWith(PREFIX)) return send(404, { detail: 'Not found' })
    const route = url.pathname.slice(PREFIX.length)
    if (route === '') {
      const html = studioIndex(url.searchParams.get('backend') ?? 'b1')
      return send(200, url.searchParams.has('noprefix') ? html.replace(`"prefix":"${PREFIX}",`, '') : html, 'text/html')
    }
    if (route === 'brindle-create.js') return send(200, readFileSync(path.join(ADDON, 'assets', route)), 'text/javascript')
    if (route === 'brindle-create.css') return send(200, readFileSync(path.join(ADDON, 'assets', route)), 'text/css')
    if (route === 'workflow.json') return send(200, readFileSync(path.join(ADDON, 'workflow.json')))
    if (route.startsWith('scripts/')) return send(200, readFileSync(path.join(EDITOR, path.basename(route))), 'text/javascript')
    if (route === 'object_info') {
      return send(200, Object.fromEntries(Object.entries(NODE_INFO).filter(([k]) => !state.hiddenClasses.has(k))))
    }
    if (route.startsWith('models/')) return send(200, MODELS[route.slice(7)] ?? [])
    if (route === 'bhz/workflow') {
      if (state.latest.revision === 0) return send(404, { detail: 'No workflow' })
      return send(200, url.searchParams.get('revision_only') ? { revision: state.latest.revision } : state.latest)
    }
    if (route === 'prompt' && req.method === 'POST') {
      const run = JSON.parse(body.toString())
      state.prompts.push(run)
      const workflow = run.extra_data?.extra_pnginfo?.workflow
      state.latest = { revision: state.latest.revision + 1, workflow }
      return send(200, { prompt_id: `p${state.prompts.length}`, number: state.prompts.length, node_errors: {},
        bhz_workflow_revision: state.latest.revision })
    }
    if (route === 'brindle/edit-studio/reference' && req.method === 'POST') {
      return send(200, { reference: 'brindleref:' + createHash('sha256').update(body).digest('hex') })
    }
    return send(404, { detail: 'Not found' })
  })
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r))
  const port = (server.address() as AddressInfo).port
  return Object.assign(state, {
    url: `http://127.0.0.1:${port}`,
    other: `http://localhost:${port}`,
    close: () => new Promise<void>((r) => server.close(() => r())),
  })
}

let gateway: Gateway
let browser: Browser

beforeAll(async () => {
  gateway = await startGateway()
  browser = await launchBrowser()
})
afterAll(async () => {
  await browser?.close()
  await gateway?.close()
})

let seq = 0
const request = (action: string, payload: unknown = {}, over: object = {}) =>
  ({ channel: 'brindle-create-basic-v1', sessionId: SESSION, requestId: `r${++seq}`, action, payload, ...over })

/** Posts each message to the studio frame in order and collects the replies until the last one answers. */
async function exchange(page: Page, messages: object[]): Promise<any[]> {
  return page.evaluate((msgs: any[]) => new Promise<any[]>((resolve) => {
    const replies: any[] = []
    const last = msgs[msgs.length - 1].requestId
    addEventListener('message', function onReply(e) {
      if (e.data?.channel !== 'brindle-create-basic-v1' || !e.data.requestId) return
      replies.push(e.data)
      if (e.data.requestId === last) { removeEventListener('message', onReply); resolve(replies) }
    })
    const frame = (document.getElementById('studio') as HTMLIFrameElement).contentWindow!
    for (const m of msgs) frame.postMessage(m, '*')
  }), messages)
}
const one = async (page: Page, message: object) => (await exchange(page, [message]))[0]

function studioFrame(page: Page): Frame {
  return page.frames().find((f) => f.url().includes(PREFIX))!
}
async function statusText(page: Page) {
  return studioFrame(page).evaluate(() => document.getElementById('brindle-create-status')?.textContent ?? '')
}
async function openStudio(page: Page, backend = 'b1') {
  await page.goto(`${gateway.url}/?studio=${encodeURIComponent(PREFIX + '?backend=' + backend)}`)
  await expect.poll(() => statusText(page), { timeout: 30_000 }).toContain('Draft is saved locally for this backend.')
}
const widget = (page: Page, nodePath: number[], name: string) =>
  studioFrame(page).evaluate(([p, n]) => {
    let g: any = (window as any).app.graph
    let node: any = null
    for (const id of p as number[]) { node = g.getNodeById(id); g = node?.subgraph }
    return node.widgets.find((w: any) => w.name === n)?.value
  }, [nodePath, name] as const)

describe('studio page script in the stand-in editor', () => {
  it('starts from the preset, answers only its host and applies patches as one unit', async () => {
    const page = await browser.newPage()
    await openStudio(page, 'fresh')
    const frame = studioFrame(page)
    expect(await frame.evaluate(() => !!(window as any).__BHZ_CREATE_ADAPTER__)).toBe(true)
    expect(await widget(page, [1138, 1128, 1124], 'model_mode')).toBe('Merge two models')

    const early = request('patch', { steps: 12 })
    const bad = [request('snapshot', {}, { sessionId: 'other' }), request('snapshot', {}, { channel: 'x' }),
      request('snapshot', {}, { requestId: '' }), request('snapshot', {}, { requestId: 'x'.repeat(257) }),
      request('explode')]
    const first = request('snapshot')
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
      const r = await one(page, request('patch', payload))
      expect(r).toMatchObject({ ok: false, error })
    }
    expect(await widget(page, [1014], 'steps')).toBe(8)
    expect((await one(page, request('snapshot', { outputDestination: 'x' })))).toMatchObject(
      { ok: false, error: 'Choose a valid output destination.' })

    const blend = await one(page, request('patch', { modelBlend: 0.4 }))
    expect(blend).toMatchObject({ ok: true, snapshot: { mutationChanged: true } })
    for (const name of ['body_ratio', 'fusion_ratio', 'tmlp.', 'txtmlp.', 'tproj.']) {
      expect(await widget(page, [1138, 1128, 1124], name)).toBe(0.4)
    }
    expect(await widget(page, [1138, 1128, 1124], 'ratio_mode')).toBe('Grouped')
    expect(blend.snapshot.fields.modelBlend).toMatchObject({ value: 0.4, mixed: false })

    expect((await one(page, request('patch', { nagStrength: 0 }))).ok).toBe(true)
    for (const id of [993, 984, 989, 983]) expect(await widget(page, [1014, id], 'nag_enabled')).toBe(false)
    expect((await one(page, request('patch', { steps: 8 }))).snapshot.mutationChanged).toBe(false)

    // A widget callback that throws leaves the graph as it was.
    await frame.evaluate(() => {
      const node = (window as any).app.graph.getNodeById(1014)
      node.widgets.find((w: any) => w.name === 'steps').callback = () => { throw new Error('widget exploded') }
    })
    const thrown = await one(page, request('patch', { steps: 20 }))
    expect(thrown).toMatchObject({ ok: false, error: 'widget exploded' })
    expect(await widget(page, [1014], 'steps')).toBe(8)
    expect(await statusText(page)).toContain('widget exploded')
    await page.close()
  })

  it('ignores a host of another origin on the same server', async () => {
    const page = await browser.newPage()
    await page.goto(`${gateway.other}/?studio=${encodeURIComponent(gateway.url + PREFIX + '?backend=other')}`)
    // A cross-site frame may get no storage, so wait for the loaded graph rather than the draft notice.
    await expect.poll(() => studioFrame(page).evaluate(() => (window as any).app?.graph?._nodes?.length ?? 0),
      { timeout: 30_000 }).toBe(25)
    const answered = await page.evaluate(() => new Promise<boolean>((resolve) => {
      addEventListener('message', () => resolve(true))
      const frame = (document.getElementById('studio') as HTMLIFrameElement).contentWindow!
      frame.postMessage({ channel: 'brindle-create-basic-v1', sessionId: 's1', requestId: 'r', action: 'snapshot', payload: {} }, '*')
      // No event can prove a message was dropped: give the frame a generous moment to answer.
      setTimeout(() => resolve(false), 3000)
    }))
    expect(answered).toBe(false)
    await page.close()
  })

  it('keeps a draft, runs through the editor and tells other devices about the run', async () => {
    const a = await browser.newPage()
    await openStudio(a, 'shared')
    await one(a, request('snapshot'))
    expect((await one(a, request('patch', { prompt: 'a lighthouse in fog' }))).ok).toBe(true)
    await a.reload()
    await expect.poll(() => statusText(a), { timeout: 30_000 }).toContain('Draft is saved locally for this backend.')
    expect((await one(a, request('snapshot'))).snapshot.fields.prompt.value).toBe('a lighthouse in fog')

    gateway.hiddenClasses.add('BrindleToneLab')
    expect(await one(a, request('generate'))).toMatchObject({ ok: false,
      error: 'Missing node types: BrindleToneLab. Install the selected models and node packs before generating.' })
    gateway.hiddenClasses.clear()

    const run = await one(a, request('generate', { outputDestination: 'comfy' }))
    expect(run.ok).toBe(true)
    const sent = gateway.prompts[gateway.prompts.length - 1]
    expect(sent.extra_data.extra_pnginfo.workflow.extra.bhz_output_destination).toBe('comfy')
    expect(run.snapshot.lastQueuedPromptIds).toContain(`p${gateway.prompts.length}`)
    expect(await studioFrame(a).evaluate(() => 'bhz_output_destination' in ((window as any).app.graph.serialize().extra ?? {}))).toBe(false)
    expect(Object.values(sent.prompt).map((n: any) => n.class_type)).toContain('BrindleEditStudio')
    expect(run.snapshot.latestAvailable).toBe(false)

    // Another device: a browser context of its own, with its own storage.
    const other = await browser.newContext()
    const b = await other.newPage()
    await openStudio(b, 'shared')
    // B started on the shared run; A runs again with another prompt.
    await one(b, request('snapshot'))
    await one(a, request('patch', { prompt: 'a second run' }))
    expect((await one(a, request('generate'))).ok).toBe(true)
    const seen = await one(b, request('snapshot'))
    expect(seen.snapshot.latestAvailable).toBe(true)
    expect(await statusText(b)).toContain('A newer run is available in this workspace.')
    expect((await one(a, request('snapshot'))).snapshot.latestAvailable).toBe(false)
    const loaded = await one(b, request('load-latest'))
    expect(loaded.snapshot.fields.prompt.value).toBe('a second run')
    expect(loaded.snapshot.latestAvailable).toBe(false)

    expect(await one(a, request('patch', { editing: true }))).toMatchObject({ ok: true })
    expect(await one(a, request('generate'))).toMatchObject({ ok: false, error: 'Upload a reference image before editing.' })
    await a.close()
    await other.close()
  })

  it('loads workflows and images from files, once per page, and draws plug-ins within their budget', async () => {
    const page = await browser.newPage()
    await openStudio(page, 'files')
    const frame = studioFrame(page)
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
    await one(page, request('snapshot'))
    expect(await dropEvents()).toBe(0)
    await dropOnPage()
    await expect.poll(dropEvents).toBe(1)

    const preset = JSON.parse(readFileSync(path.join(ADDON, 'workflow.json'), 'utf8'))
    const padded = (length: number) => {
      const wf = { ...preset, extra: { ...preset.extra, pad: '' } }
      wf.extra.pad = 'x'.repeat(length - JSON.stringify(wf).length)
      return wf
    }
    expect((await one(page, request('load-workflow', { workflow: padded(4_194_304) }))).ok).toBe(true)
    expect(await one(page, request('load-workflow', { workflow: padded(4_194_305) }))).toMatchObject(
      { ok: false, error: 'This image has no valid editable workflow.' })

    // Files are built in the host page and posted as they would be by the host view.
    const drop = (bytes: number[] | string, type: string) => page.evaluate(([b, t, id]) => new Promise<any>((resolve) => {
      addEventListener('message', function onReply(e) {
        if (e.data?.requestId === id) { removeEventListener('message', onReply); resolve(e.data) }
      })
      const file = new File([typeof b === 'string' ? b : new Uint8Array(b)], 'drop', { type: t })
      const frameWindow = (document.getElementById('studio') as HTMLIFrameElement).contentWindow!
      frameWindow.postMessage({ channel: 'brindle-create-basic-v1', sessionId: 's1', requestId: id, action: 'drop-file',
        payload: { file } }, '*')
    }), [bytes, type, `drop${++seq}`] as const)
    expect((await one(page, request('patch', { inpaint: true }))).snapshot.fields.inpaint.value).toBe(true)
    const plain = [...pngWithText(null)]
    const image = await drop(plain, 'image/png')
    expect(image).toMatchObject({ ok: true, snapshot: { fileImport: 'reference' } })
    // A new Reference A starts a fresh selection and turns editing on.
    expect(image.snapshot.fields).toMatchObject({ inpaint: { value: false }, editMask: { value: '' }, editing: { value: true } })
    expect(image.snapshot.fields.referenceA.value).toMatch(/^brindleref:[0-9a-f]{64}$/)
    const carried = { ...preset, extra: { ...preset.extra, brindle_workflow: { ...preset.extra.brindle_workflow, name: 'from a picture' } } }
    const recipe = await drop([...pngWithText(JSON.stringify(carried))], 'image/png')
    expect(recipe).toMatchObject({ ok: true, snapshot: { fileImport: 'workflow' } })
    expect(await frame.evaluate(() => (window as any).app.graph.serialize().extra.brindle_workflow.name)).toBe('from a picture')
    expect(await drop(JSON.stringify({ something: 1 }), 'application/json')).toMatchObject(
      { ok: false, error: 'This JSON does not contain an editable workflow. Your current draft was kept.' })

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
      return { first, second, calls, status: ui.pluginMeta.failing?.status, kept: 'Note' in ui.plugins, version: ui.version }
    })
    expect(renderer).toEqual({ first: 1, second: 0, calls: 5, status: 'error', kept: false, version: '0.1.0-bhz' })

    // The status bar in both styles, and its preset button.
    await one(page, request('patch', { prompt: 'changed here' }))
    const bar = frame.locator('#brindle-create-status')
    expect(await bar.getAttribute('role')).toBe('status')
    expect(await bar.getAttribute('aria-live')).toBe('polite')
    expect(await bar.locator('.brindle-create-title').textContent()).toBe('Brindle Create \u00b7 v5')
    await one(page, request('patch', { steps: 2.5 }))
    await bar.screenshot({ path: path.join(artifacts, 'studio-status-error.png') })
    await bar.getByRole('button', { name: 'Load setup preset' }).click()
    await expect.poll(() => widget(page, [1138, 1126], 'Text')).toBe('a quiet harbour at dawn, soft light')
    await page.close()
  })

  it('does nothing without a studio prefix', async () => {
    const page = await browser.newPage()
    await page.goto(`${gateway.url}/?studio=${encodeURIComponent(PREFIX + '?noprefix=1')}`)
    // The editor still sets up (its node types register) while the script stays out of the way.
    await expect.poll(() => studioFrame(page)?.evaluate(() => !!(window as any).LiteGraph?.registered_node_types?.Note) ?? false,
      { timeout: 30_000 }).toBe(true)
    expect(await studioFrame(page).evaluate(() => [(window as any).__BHZ_CREATE_ADAPTER__ ?? null,
      document.getElementById('brindle-create-status')])).toEqual([null, null])
    await page.close()
  })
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
