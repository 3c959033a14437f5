#!/usr/bin/env node
// The studio page's renderer layer while the view pans: the stand-in editor with about 300 nodes,
// panned for 5 s in headless Chromium, once with the studio page script loaded and once without it
// (the plain editor), alternating in the same browser run. Reports the graph draws during the pan
// and the drawing time per animation frame.
//
// Usage: node bench/studio_canvas.mjs [rounds] [seconds]
// Needs frontend/node_modules (npm ci) and /usr/bin/chromium.
import { createRequire } from 'node:module'
import fs from 'node:fs'
import http from 'node:http'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const ROOT = path.dirname(path.dirname(fileURLToPath(import.meta.url)))
const ROUNDS = Number(process.argv[2] ?? 3)
const SECONDS = Number(process.argv[3] ?? 5)
const NODES = 300
const { chromium } = createRequire(path.join(ROOT, 'frontend', 'package.json'))('playwright-core')
const EDITOR = path.join(ROOT, 'tests/support/studio_editor/scripts')
const SCRIPT = path.join(ROOT, 'sidecars/brindle-create/assets/brindle-create.js')
const NODE_INFO = path.join(ROOT, 'tests/support/studio_object_info.json')

const page = (withLayer) => `<!doctype html><html><head><title>Editor</title>
${withLayer ? '<script src="/brindle-create.js"></script>' : ''}
<script type="module">import { app } from "/scripts/app.js"; window.app = app; app.setup();</script>
</head><body style="margin: 0"></body></html>`

const server = http.createServer((req, res) => {
  const url = new URL(req.url ?? '/', 'http://x')
  const send = (type, body) => res.writeHead(200, { 'content-type': type, 'cache-control': 'no-store' }).end(body)
  if (url.pathname === '/with.html') return send('text/html', page(true))
  if (url.pathname === '/without.html') return send('text/html', page(false))
  if (url.pathname === '/brindle-create.js') return send('text/javascript', fs.readFileSync(SCRIPT))
  if (url.pathname === '/object_info') return send('application/json', fs.readFileSync(NODE_INFO))
  if (url.pathname.startsWith('/scripts/')) {
    return send('text/javascript', fs.readFileSync(path.join(EDITOR, path.basename(url.pathname))))
  }
  res.writeHead(404).end()
})
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
const base = `http://127.0.0.1:${server.address().port}`

/** About 300 nodes of the studio's classes on a grid, every one in view at the pan's zoom. */
function graph() {
  const types = Object.keys(JSON.parse(fs.readFileSync(NODE_INFO, 'utf8')))
  const nodes = []
  for (let i = 0; i < NODES; i++) {
    nodes.push({ id: i + 1, type: types[i % types.length], pos: [(i % 20) * 260, Math.floor(i / 20) * 260 + 40],
      size: [240, 200], flags: {}, mode: 0, inputs: [], outputs: [], properties: {}, widgets_values: [] })
  }
  return { last_node_id: NODES, last_link_id: 0, links: [], groups: [], config: {}, extra: {}, version: 0.4, nodes }
}

/** Pans the loaded page's view for `seconds` as a drag does and measures what each frame cost. */
async function pan(browser, withLayer) {
  const tab = await browser.newPage({ viewport: { width: 1200, height: 800 } })
  await tab.goto(`${base}/${withLayer ? 'with' : 'without'}.html`)
  await tab.waitForFunction(() => (window.app?.loads ?? 0) >= 1, null, { timeout: 60_000 })
  await tab.evaluate((g) => window.app.loadGraphData(g), graph())
  if (withLayer) await tab.waitForFunction(() => window.app.canvas.__brindleui_canvas === true, null, { timeout: 60_000 })
  const result = await tab.evaluate((seconds) => new Promise((resolve) => {
    const canvas = window.app.canvas
    canvas.ds.scale = 0.22
    canvas.draw(true, true) // one full picture before the drag, as the idle editor shows
    const draw = canvas.draw
    let spent = 0
    canvas.draw = function (...args) {
      const t = performance.now()
      draw.apply(this, args)
      spent += performance.now() - t
    }
    const perFrame = []
    const intervals = []
    const drawsBefore = canvas.draws
    let last = null
    const started = performance.now()
    canvas.dragging_canvas = true
    const frame = (now) => {
      if (last !== null) {
        intervals.push(now - last)
        perFrame.push(spent)
      }
      spent = 0
      last = now
      if (now - started >= seconds * 1000) {
        canvas.dragging_canvas = false
        canvas.draw = draw
        resolve({ perFrame, intervals, graphDraws: canvas.draws - drawsBefore })
        return
      }
      canvas.ds.offset[0] -= 4
      canvas.setDirty(true, true)
      requestAnimationFrame(frame)
    }
    requestAnimationFrame(frame)
  }), SECONDS)
  await tab.close()
  return result
}

const mean = (xs) => xs.reduce((a, b) => a + b, 0) / Math.max(xs.length, 1)
const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b)
  return s[Math.min(s.length - 1, Math.floor(q * s.length))] ?? 0
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--no-first-run'],
})
console.log(`load before: ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}; ${os.cpus().length} cores`)
const rows = { with: [], without: [] }
for (let round = 0; round < ROUNDS; round++) {
  for (const withLayer of [true, false]) {
    const r = await pan(browser, withLayer)
    const row = { frames: r.perFrame.length, graphDraws: r.graphDraws, drawMean: mean(r.perFrame),
      drawP95: quantile(r.perFrame, 0.95), interval: mean(r.intervals) }
    rows[withLayer ? 'with' : 'without'].push(row)
    console.log(`round ${round + 1} ${withLayer ? 'with the layer   ' : 'without the layer'}: ${row.frames} frames, ` +
      `${row.graphDraws} graph draws, drawing ${row.drawMean.toFixed(2)} ms per frame (p95 ${row.drawP95.toFixed(2)}), ` +
      `frame interval ${row.interval.toFixed(1)} ms`)
  }
}
await browser.close()
server.close()
console.log(`load after: ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`)
const median = (xs) => quantile(xs, 0.5)
const withMs = median(rows.with.map((r) => r.drawMean))
const withoutMs = median(rows.without.map((r) => r.drawMean))
console.log(`median drawing per frame: ${withMs.toFixed(2)} ms with the layer, ${withoutMs.toFixed(2)} ms without ` +
  `(${(withMs / withoutMs).toFixed(2)}x); graph draws during the pan with the layer: ` +
  `${rows.with.map((r) => r.graphDraws).join(', ')}`)
