#!/usr/bin/env node
// The gallery scrolled with the mouse wheel through 5,000 items in headless Chromium: the main
// thread's long tasks (over 50 ms, as the browser's PerformanceObserver reports them) from the
// first wheel step until the last item's tile is drawn. Each build of the front end named on the
// command line is served by a small static server that also answers the image list (pages of the
// size the page asks for, five shapes in turn) and one small PNG for every thumbnail; the builds
// take turns round by round, so all meet the same machine load.
//
// Usage: node bench/gallery_scroll.mjs [rounds] label=dist-dir [label=dist-dir ...]
//   e.g. node bench/gallery_scroll.mjs 3 before=/tmp/dist-before after=frontend/dist
// With BENCH_TRACE=dir, every round also writes a Chromium performance trace there, and the long
// tasks are broken down by what ran in them (script by function, style, layout, paint, decode).
// With BENCH_HEAP=1, every round also reports after the scroll the JS heap in use, the DOM's
// counts, the same after a forced collection, and the kinds of object that hold most of the heap.
// Chromium is driven over a bare DevTools connection that enables no domain in the page, as the
// program's window has no DevTools attached. BENCH_DRIVER=playwright drives it through Playwright
// instead (as the browser tests do, and as the figures before December 17 were taken), and
// BENCH_DRIVER=bare,playwright runs both in turn: Playwright enables DevTools' network domain in
// every page, whose record of each of the 5,000 thumbnail requests makes every major collection's
// final pause several times longer (90-260 ms of CPU against 5-27 ms without it).
// Every round also prints the main thread's major collections over 20 ms with their phases.
// BENCH_WARMUP=0 leaves out the first, unmeasured round of each build.
// Needs frontend/node_modules (npm ci) and Debian's chromium.
import { execFileSync, spawn } from 'node:child_process'
import { createRequire } from 'node:module'
import fs from 'node:fs'
import http from 'node:http'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const ROOT = path.dirname(path.dirname(fileURLToPath(import.meta.url)))
const frontendRequire = createRequire(path.join(ROOT, 'frontend', 'package.json'))
const { chromium } = frontendRequire('playwright-core')
const ROUNDS = Number(process.argv[2] ?? 3)
const BUILDS = process.argv.slice(3).map((arg) => {
  const [label, dir] = arg.includes('=') ? arg.split('=', 2) : [path.basename(arg), arg]
  return { label, dir: path.resolve(dir) }
})
if (!Number.isInteger(ROUNDS) || ROUNDS < 1 || BUILDS.length === 0) {
  console.error('usage: node bench/gallery_scroll.mjs [rounds] label=dist-dir [label=dist-dir ...]')
  process.exit(2)
}
// 'bare': a bare DevTools connection that enables no domain in the page; 'playwright': Playwright,
// which enables DevTools' network domain in every page
const DRIVERS = (process.env.BENCH_DRIVER || 'bare').split(',')
if (DRIVERS.some((d) => d !== 'playwright' && d !== 'bare')) {
  console.error('BENCH_DRIVER: playwright, bare or both, comma-separated')
  process.exit(2)
}
const PROFILE = process.env.BENCH_PROFILE === '1'
const HEAP = process.env.BENCH_HEAP === '1'
const TRACE_DIR = process.env.BENCH_TRACE ? path.resolve(process.env.BENCH_TRACE) : null
// a main-thread task as the scheduler runs it, with its wall time (dur) and its thread's CPU time (tdur)
const TASK = 'ThreadControllerImpl::RunTask'
// the tasks, and V8's collections with their phases; with BENCH_TRACE also what ran inside the tasks
const CATEGORIES = TRACE_DIR
  ? ['toplevel', 'devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8', 'disabled-by-default-v8.gc', 'disabled-by-default-cppgc']
  : ['toplevel', 'disabled-by-default-v8.gc']
const ITEMS = 5000
const SHAPES = [
  [64, 48],
  [48, 64],
  [64, 64],
  [80, 45],
  [45, 80],
]
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png', '.ico': 'image/x-icon', '.json': 'application/json', '.woff2': 'font/woff2' }

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlehub-bench-scroll-'))
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }))

function makeThumbnail() {
  const file = path.join(work, 'thumb.png')
  execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', "nullsrc=s=64x48,geq=r='X*4':g='Y*5':b='(X+Y)*2'", '-frames:v', '1', file])
  return fs.readFileSync(file)
}

function imagePage(pageNo, per) {
  const images = []
  for (let id = (pageNo - 1) * per + 1; id <= Math.min(ITEMS, pageNo * per); id++) {
    const [width, height] = SHAPES[id % SHAPES.length]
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
  return { images, page: pageNo, per_page: per, total: ITEMS, total_pages: Math.ceil(ITEMS / per) }
}

/** The build's files, the image list and thumbnails; every other API path answers 404 as a missing route. */
async function serve(dist, png) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1')
    if (url.pathname === '/api/images') {
      const body = JSON.stringify(imagePage(Number(url.searchParams.get('page') || 1), Number(url.searchParams.get('per_page') || 50)))
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(body)
      return
    }
    if (/^\/api\/images\/\d+\/thumbnail$/.test(url.pathname)) {
      res.writeHead(200, { 'Content-Type': 'image/png', 'Cache-Control': 'no-store' }).end(png)
      return
    }
    let file = path.resolve(dist, `.${decodeURIComponent(url.pathname)}`)
    if (!file.startsWith(dist + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      if (url.pathname.startsWith('/assets/') || url.pathname.startsWith('/api/')) {
        res.writeHead(404).end('Not Found')
        return
      }
      file = path.join(dist, 'index.html')
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream' })
    fs.createReadStream(file).pipe(res)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  return { base: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) }
}

/**
 * The renderer main thread's tasks in the trace: those over 50 ms of wall time and of CPU time (a
 * task the scheduler keeps waiting on a loaded machine is long on the wall only), the longest of
 * each and the CPU time of all tasks. With BENCH_TRACE, also what ran inside the long ones.
 */
function readTrace(trace) {
  const events = trace.traceEvents
  // the page's renderer is the busiest one (an empty first page may have had one of its own)
  const busy = new Map()
  for (const e of events) {
    if (e.name !== TASK || e.ph !== 'X') continue
    const at = `${e.pid}:${e.tid}`
    busy.set(at, (busy.get(at) ?? 0) + (e.dur ?? 0))
  }
  const renderers = events.filter((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
  const main = renderers.sort((a, b) => (busy.get(`${b.pid}:${b.tid}`) ?? 0) - (busy.get(`${a.pid}:${a.tid}`) ?? 0))[0]
  if (!main) throw new Error('no renderer main thread in the trace')
  const onMain = events.filter((e) => e.pid === main.pid && e.tid === main.tid && e.ph === 'X')
  const tasks = onMain.filter((e) => e.name === TASK)
  const wall = tasks.filter((t) => t.dur >= 50_000)
  const cpu = tasks.filter((t) => (t.tdur ?? 0) >= 50_000)
  const figures = {
    wallOver50: wall.length,
    wallLongest: Math.max(0, ...tasks.map((t) => t.dur)) / 1000,
    cpuOver50: cpu.length,
    cpuLongest: Math.max(0, ...tasks.map((t) => t.tdur ?? 0)) / 1000,
    cpuTotal: tasks.reduce((s, t) => s + (t.tdur ?? 0), 0) / 1000,
  }
  figures.majorGCs = majorCollections(onMain)
  if (!TRACE_DIR) return figures
  const kinds = {
    FunctionCall: 'script',
    EvaluateScript: 'script',
    TimerFire: 'script',
    FireAnimationFrame: 'script',
    EventDispatch: 'script',
    RunMicrotasks: 'script',
    UpdateLayoutTree: 'style',
    Layout: 'layout',
    Paint: 'paint',
    PrePaint: 'pre-paint',
    Layerize: 'layerize',
    Commit: 'commit',
    HitTest: 'hit-test',
    'Decode Image': 'decode',
    MajorGC: 'gc',
    MinorGC: 'gc',
  }
  const sum = {}
  for (const task of wall) {
    const end = task.ts + task.dur
    // outermost events only: one nested in an event already counted is not counted again
    let coveredTo = -1
    const inside = onMain.filter((e) => e !== task && e.ts >= task.ts && e.ts + (e.dur ?? 0) <= end).sort((a, b) => a.ts - b.ts)
    for (const e of inside) {
      const kind = kinds[e.name]
      if (!kind || e.ts < coveredTo) continue
      sum[kind] = (sum[kind] ?? 0) + e.dur / 1000
      coveredTo = e.ts + e.dur
    }
  }
  figures.wallMsByKind = Object.fromEntries(Object.entries(sum).map(([k, v]) => [k, Math.round(v)]))
  return figures
}

/**
 * The main thread's major collections over 20 ms: wall and CPU time, the V8 heap before and after, and the
 * phases inside (V8's own and the C++ heap's), each phase's time summed over its outermost events.
 */
function majorCollections(onMain) {
  return onMain
    .filter((e) => e.name === 'V8.GC_MARK_COMPACTOR' && e.dur >= 20_000)
    .map((gc) => {
      const end = gc.ts + gc.dur
      const parent = onMain.find((e) => e.name === 'MajorGC' && e.ts <= gc.ts && e.ts + e.dur >= end)
      const phases = {}
      let coveredTo = -1
      const inside = onMain.filter((e) => e !== gc && e.ts >= gc.ts && e.ts + (e.dur ?? 0) <= end && (e.dur ?? 0) > 0).sort((a, b) => a.ts - b.ts || b.dur - a.dur)
      for (const e of inside) {
        if (e.ts < coveredTo) continue
        phases[e.name] = (phases[e.name] ?? 0) + e.dur / 1000
        coveredTo = e.ts + e.dur
      }
      const top = Object.entries(phases).filter(([, ms]) => ms >= 1).sort((a, b) => b[1] - a[1])
      return {
        ms: Math.round(gc.dur / 1000),
        cpuMs: Math.round((gc.tdur ?? 0) / 1000),
        heap: parent?.args ? `, V8 heap ${(parent.args.usedHeapSizeBefore / 2 ** 20).toFixed(1)} -> ${(parent.args.usedHeapSizeAfter / 2 ** 20).toFixed(1)} MiB` : '',
        phases: Object.fromEntries(top.map(([k, v]) => [k, Math.round(v * 10) / 10])),
      }
    })
}

/**
 * With BENCH_HEAP=1: the heap after the scroll (before and after a forced collection) and, from a
 * heap snapshot, the object kinds with the most bytes (self size; the C++ heap's DOM nodes included).
 */
async function heapReport(cdp) {
  const usage = async () => {
    const { usedSize } = await cdp.send('Runtime.getHeapUsage')
    const dom = await cdp.send('Memory.getDOMCounters')
    return `JS heap ${(usedSize / 2 ** 20).toFixed(1)} MiB, ${dom.nodes} DOM nodes, ${dom.jsEventListeners} listeners`
  }
  const before = await usage()
  await cdp.send('HeapProfiler.enable')
  await cdp.send('HeapProfiler.collectGarbage')
  const after = await usage()
  const chunks = []
  const onChunk = ({ chunk }) => chunks.push(chunk)
  cdp.on('HeapProfiler.addHeapSnapshotChunk', onChunk)
  await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false })
  cdp.off('HeapProfiler.addHeapSnapshotChunk', onChunk)
  const snap = JSON.parse(chunks.join(''))
  const fields = snap.snapshot.meta.node_fields
  const types = snap.snapshot.meta.node_types[0]
  const [T, N, S] = ['type', 'name', 'self_size'].map((f) => fields.indexOf(f))
  const kinds = new Map()
  let total = 0
  for (let i = 0; i < snap.nodes.length; i += fields.length) {
    const type = types[snap.nodes[i + T]]
    const name = type === 'object' || type === 'native' || type === 'closure' ? snap.strings[snap.nodes[i + N]].split(' ').slice(0, 2).join(' ') : `(${type})`
    const k = kinds.get(name) ?? { count: 0, bytes: 0 }
    k.count++
    k.bytes += snap.nodes[i + S]
    total += snap.nodes[i + S]
    kinds.set(name, k)
  }
  const top = [...kinds].sort((a, b) => b[1].bytes - a[1].bytes).slice(0, 20)
  return (
    `  after the scroll: ${before}\n  after a forced collection: ${after}\n  snapshot ${(total / 2 ** 20).toFixed(1)} MiB; most bytes:\n` +
    top.map(([name, k]) => `    ${(k.bytes / 1024).toFixed(0).padStart(7)} KiB ${String(k.count).padStart(7)}  ${name.slice(0, 60)}`).join('\n')
  )
}

/** With BENCH_PROFILE=1: the functions that took the most time on the main thread, self and total. */
function printProfile(profile) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]))
  const parent = new Map()
  for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id)
  const self = new Map()
  const total = new Map()
  const name = (n) => `${n.callFrame.functionName || '(anonymous)'} ${path.basename(n.callFrame.url)}:${n.callFrame.lineNumber + 1}`
  profile.samples.forEach((id, i) => {
    const dt = (profile.timeDeltas[i + 1] ?? 0) / 1000
    const node = byId.get(id)
    self.set(name(node), (self.get(name(node)) ?? 0) + dt)
    const seen = new Set()
    for (let cur = id; cur !== undefined; cur = parent.get(cur)) {
      const k = name(byId.get(cur))
      if (seen.has(k)) continue
      seen.add(k)
      total.set(k, (total.get(k) ?? 0) + dt)
    }
  })
  const top = (m) => [...m].sort((a, b) => b[1] - a[1]).slice(0, 25).map(([k, v]) => `  ${v.toFixed(0).padStart(6)} ms  ${k}`).join('\n')
  console.log(`self time:\n${top(self)}\ntotal time:\n${top(total)}`)
}

async function round(browser, build, base, n) {
  const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } })
  const page = await context.newPage()
  page.setDefaultTimeout(90_000)
  await page.addInitScript(() => {
    // the smallest tiles on a large screen: 10 columns, many tiles in view
    localStorage.setItem('tessara_tileSize', '1')
    window.__longTasks = []
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration })
    }).observe({ type: 'longtask', buffered: true })
  })
  await page.goto(`${base}/?sort=oldest`)
  await page.locator('[data-image-id]').first().waitFor()
  await page.waitForTimeout(1000) // the first page settles: what is measured is the scrolling
  const box = await page.locator('.gallery-scroll').boundingBox()
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
  const cdp = PROFILE ? await context.newCDPSession(page) : null
  if (cdp) {
    await cdp.send('Profiler.enable')
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 })
    await cdp.send('Profiler.start')
  }
  await browser.startTracing(page, { categories: CATEGORIES })
  const start = await page.evaluate(() => performance.now())
  const began = Date.now()
  let reached = false
  for (let step = 0; Date.now() - began < 150_000; step++) {
    if (step % 10 === 0 && (await page.locator(`[data-image-id="${ITEMS}"]`).count()) > 0) {
      reached = true
      break
    }
    await page.mouse.wheel(0, 600)
    await page.waitForTimeout(40)
  }
  const seconds = (Date.now() - began) / 1000
  const longTasks = await page.evaluate((from) => window.__longTasks.filter((t) => t.start >= from), start)
  if (cdp) printProfile((await cdp.send('Profiler.stop')).profile)
  const trace = (await browser.stopTracing()).toString()
  const figures = await roundFigures(build, n, trace, async () => heapReport(cdp ?? (await context.newCDPSession(page))), { seconds, reached, longTasks })
  await context.close()
  return figures
}

/** The round's figures from its long tasks and trace (written out with BENCH_TRACE), and the heap with BENCH_HEAP. */
async function roundFigures(build, n, trace, heap, { seconds, reached, longTasks }) {
  if (TRACE_DIR) {
    fs.mkdirSync(TRACE_DIR, { recursive: true })
    fs.writeFileSync(path.join(TRACE_DIR, `${build.label}-${n}.json`), trace)
  }
  const traced = readTrace(JSON.parse(trace))
  if (HEAP) traced.heap = await heap()
  if (!reached) throw new Error(`${build.label}: item ${ITEMS} was not drawn within 150 s`)
  return {
    seconds,
    count: longTasks.length,
    longest: Math.max(0, ...longTasks.map((t) => t.duration)),
    total: longTasks.reduce((s, t) => s + t.duration, 0),
    ...traced,
  }
}

const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run']

/** A DevTools connection: send(method, params), on/off(event, handler). */
function devtools(url) {
  const WebSocket = frontendRequire('ws')
  const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 2 ** 30 })
  let next = 0
  const waiting = new Map()
  const handlers = new Map()
  ws.on('message', (data) => {
    const msg = JSON.parse(data.toString())
    if (msg.id !== undefined) {
      const [resolve, reject] = waiting.get(msg.id) ?? []
      waiting.delete(msg.id)
      if (msg.error) reject?.(new Error(`${msg.error.message} (${msg.error.code})`))
      else resolve?.(msg.result)
      return
    }
    for (const h of handlers.get(msg.method) ?? []) h(msg.params)
  })
  const api = {
    send: (method, params = {}) =>
      new Promise((resolve, reject) => {
        waiting.set(++next, [resolve, reject])
        ws.send(JSON.stringify({ id: next, method, params }))
      }),
    on: (method, h) => handlers.set(method, [...(handlers.get(method) ?? []), h]),
    off: (method, h) => handlers.set(method, (handlers.get(method) ?? []).filter((x) => x !== h)),
    close: () => ws.close(),
  }
  return new Promise((resolve, reject) => {
    ws.once('open', () => resolve(api))
    ws.once('error', reject)
  })
}

/** Chromium of its own with a DevTools port, and connections to the browser and its page. */
async function launchBare() {
  const profile = fs.mkdtempSync(path.join(work, 'profile-'))
  const proc = spawn('/usr/bin/chromium', [...CHROMIUM_ARGS, `--user-data-dir=${profile}`, '--remote-debugging-port=0', '--window-size=1920,1080', 'about:blank'], { stdio: 'ignore' })
  const exited = new Promise((resolve) => proc.once('exit', resolve))
  let port = null
  for (let i = 0; i < 600 && port === null; i++) {
    await new Promise((resolve) => setTimeout(resolve, 100))
    try {
      port = fs.readFileSync(path.join(profile, 'DevToolsActivePort'), 'utf8').split('\n')[0]
    } catch {
      // not written yet
    }
  }
  const close = async () => {
    proc.kill()
    await exited
    fs.rmSync(profile, { recursive: true, force: true })
  }
  if (port === null) {
    await close()
    throw new Error('Chromium opened no DevTools port within 60 s')
  }
  const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json()
  const version = await (await fetch(`http://127.0.0.1:${port}/json/version`)).json()
  const page = await devtools(targets.find((t) => t.type === 'page').webSocketDebuggerUrl)
  const browser = await devtools(version.webSocketDebuggerUrl)
  return {
    page,
    browser,
    close: async () => {
      page.close()
      browser.close()
      await close()
    },
  }
}

/** The same round as round() over bare DevTools connections: no domain is enabled in the page. */
async function bareRound(chrome, build, base, n) {
  const { page, browser } = chrome
  const evaluate = async (expression) => {
    const { result, exceptionDetails } = await page.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true })
    if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text)
    return result.value
  }
  const waitFor = async (expression, what) => {
    for (const began = Date.now(); Date.now() - began < 90_000; ) {
      if (await evaluate(expression).catch(() => false)) return
      await new Promise((resolve) => setTimeout(resolve, 100))
    }
    throw new Error(`${build.label}: ${what} within 90 s`)
  }
  await page.send('Emulation.setDeviceMetricsOverride', { width: 1920, height: 1080, deviceScaleFactor: 1, mobile: false })
  // the smallest tiles on a large screen, set on a page of the origin that is not the gallery
  await page.send('Page.navigate', { url: `${base}/api/none` })
  await waitFor(`location.pathname === '/api/none' && document.readyState === 'complete'`, 'no blank page')
  await evaluate(`localStorage.setItem('tessara_tileSize', '1')`)
  await page.send('Page.navigate', { url: `${base}/?sort=oldest` })
  await waitFor(`document.querySelector('[data-image-id]') !== null`, 'no tile')
  await new Promise((resolve) => setTimeout(resolve, 1000)) // the first page settles
  await evaluate(`window.__longTasks = []; new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration })
  }).observe({ type: 'longtask' })`)
  const box = await evaluate(`(() => { const r = document.querySelector('.gallery-scroll').getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 } })()`)
  await page.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: box.x, y: box.y })
  if (PROFILE) {
    await page.send('Profiler.enable')
    await page.send('Profiler.setSamplingInterval', { interval: 200 })
    await page.send('Profiler.start')
  }
  const events = []
  browser.on('Tracing.dataCollected', ({ value }) => {
    for (const e of value) events.push(e)
  })
  const complete = new Promise((resolve) => browser.on('Tracing.tracingComplete', resolve))
  await browser.send('Tracing.start', { traceConfig: { includedCategories: CATEGORIES }, transferMode: 'ReportEvents' })
  const began = Date.now()
  let reached = false
  for (let step = 0; Date.now() - began < 150_000; step++) {
    if (step % 10 === 0 && (await evaluate(`document.querySelector('[data-image-id="${ITEMS}"]') !== null`))) {
      reached = true
      break
    }
    await page.send('Input.dispatchMouseEvent', { type: 'mouseWheel', x: box.x, y: box.y, deltaX: 0, deltaY: 600 })
    await new Promise((resolve) => setTimeout(resolve, 40))
  }
  const seconds = (Date.now() - began) / 1000
  const longTasks = await evaluate('window.__longTasks')
  if (PROFILE) printProfile((await page.send('Profiler.stop')).profile)
  await browser.send('Tracing.end')
  await complete
  return roundFigures(build, n, JSON.stringify({ traceEvents: events }), () => heapReport(page), { seconds, reached, longTasks })
}

const png = makeThumbnail()
const servers = []
for (const build of BUILDS) servers.push(await serve(build.dir, png))
// every build with every driver, in turn
const RUNS = BUILDS.flatMap((build, server) =>
  DRIVERS.map((driver) => ({ label: DRIVERS.length > 1 ? `${build.label} (${driver})` : build.label, driver, server })),
)
const launch = () => chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS })
/**
 * One round in a browser of its own. A round that fails (a renderer that crashed on a starved
 * machine, or a trace that never comes back) is reported and run once more.
 */
async function measured(i, n) {
  const run = RUNS[i]
  for (let attempt = 1; ; attempt++) {
    const browser = run.driver === 'bare' ? await launchBare() : await launch()
    let timer
    try {
      return await Promise.race([
        (run.driver === 'bare' ? bareRound : round)(browser, run, servers[run.server].base, n),
        new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error('no result within 300 s')), 300_000)
        }),
      ])
    } catch (error) {
      console.log(`${run.label} round ${n}: ${String(error).split('\n')[0]}`)
      if (attempt === 2) throw error
    } finally {
      clearTimeout(timer)
      await browser.close().catch(() => undefined)
    }
  }
}
const results = RUNS.map(() => [])
const load = () => os.loadavg().map((l) => l.toFixed(1)).join(' / ')
console.log(`load average at the start (1 / 5 / 15 min): ${load()}`)
// one warm-up of each (none with BENCH_WARMUP=0), then the builds take turns
if (process.env.BENCH_WARMUP !== '0') for (let i = 0; i < RUNS.length; i++) await measured(i, 'warm-up')
for (let n = 1; n <= ROUNDS; n++) {
  for (let i = 0; i < RUNS.length; i++) {
    const r = await measured(i, n)
    results[i].push(r)
    const kinds = r.wallMsByKind ? `; in them (ms): ${JSON.stringify(r.wallMsByKind)}` : ''
    console.log(
      `${RUNS[i].label} round ${n}: observed ${r.count} long tasks, longest ${r.longest.toFixed(0)} ms; ` +
        `main-thread tasks over 50 ms CPU ${r.cpuOver50}, longest ${r.cpuLongest.toFixed(0)} ms CPU, ${r.cpuTotal.toFixed(0)} ms CPU in all; ` +
        `${r.seconds.toFixed(1)} s${kinds}`,
    )
    for (const gc of r.majorGCs ?? []) console.log(`  major GC ${gc.ms} ms (${gc.cpuMs} ms CPU)${gc.heap}; ${JSON.stringify(gc.phases)}`)
    if (r.heap) console.log(r.heap)
  }
}
for (const s of servers) await s.close()
console.log(`load average at the end (1 / 5 / 15 min): ${load()}`)
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2
}
console.log('| build | observed long tasks (over 50 ms), per round | longest observed | tasks over 50 ms of CPU time | longest task, CPU time | major GCs over 20 ms, CPU ms each | main-thread CPU time, median | scroll time, median |')
console.log('|---|---|---|---|---|---|---|---|')
RUNS.forEach((build, i) => {
  const rs = results[i]
  const each = (f) => rs.map(f).join(', ')
  console.log(
    `| ${build.label} | ${each((r) => r.count)} | ${each((r) => `${r.longest.toFixed(0)} ms`)} | ${each((r) => r.cpuOver50)} | ${each((r) => `${r.cpuLongest.toFixed(0)} ms`)} | ${rs.map((r) => r.majorGCs.map((g) => g.cpuMs).join(' ') || '-').join('; ')} | ${median(rs.map((r) => r.cpuTotal)).toFixed(0)} ms | ${median(rs.map((r) => r.seconds)).toFixed(1)} s |`,
  )
})
