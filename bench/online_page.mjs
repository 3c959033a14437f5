#!/usr/bin/env node
// The online sources page in headless Chromium: the time from pressing "Browse" until all 60 grid
// pictures have loaded through the program's asset route, against a plain page on the scripted board
// that loads the same 60 files straight from the board, in the same browser run.
//
// Usage: node bench/online_page.mjs [build dir] [rounds]
// Needs the Release build (brindlehub, tests/board_fixture) and frontend/node_modules (npm ci).
import { execFileSync, spawn } from 'node:child_process'
import { createRequire } from 'node:module'
import fs from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import readline from 'node:readline'
import { fileURLToPath } from 'node:url'

const ROOT = path.dirname(path.dirname(fileURLToPath(import.meta.url)))
const BUILD = path.resolve(ROOT, process.argv[2] ?? 'build')
const ROUNDS = Number(process.argv[3] ?? 15)
const COUNT = 60
const { chromium } = createRequire(path.join(ROOT, 'frontend', 'package.json'))('playwright-core')

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlehub-bench-online-'))
const children = []

function stopAll() {
  for (const child of children) if (child.exitCode === null) child.kill('SIGTERM')
}
process.on('exit', () => {
  stopAll()
  fs.rmSync(work, { recursive: true, force: true })
})

/** 60 different 256x256 JPEG thumbnails, as boards serve them. */
function makeThumbnails(dir) {
  fs.mkdirSync(dir)
  execFileSync('ffmpeg', [
    '-loglevel', 'error',
    '-f', 'lavfi',
    '-i', "nullsrc=s=256x256:r=1,geq=r='mod(X*3+N*37,256)':g='mod(Y*5+N*11,256)':b='mod(X+Y+N*53,256)'",
    '-frames:v', String(COUNT), '-q:v', '4',
    path.join(dir, 't%03d.jpg'),
  ])
  return fs.readdirSync(dir).sort().map((name) => path.join(dir, name))
}

// The plain page: on "Load" it adds the same 60 pictures from the board and notes when all are in.
const PLAIN_PAGE = `<!doctype html><meta charset="utf-8"><title>plain</title>
<button id="go">Load</button><div id="grid"></div>
<script>
const files = JSON.parse('{files}')
document.getElementById('go').onclick = () => {
  const t0 = performance.now()
  let left = files.length
  for (const f of files) {
    const img = new Image()
    img.width = 160
    img.onload = () => { if (--left === 0) window.__elapsed = performance.now() - t0 }
    img.src = f
    document.getElementById('grid').appendChild(img)
  }
}
</script>`

async function startBoard(files) {
  const routes = {}
  const images = files.map((file, i) => {
    const name = `/media/${path.basename(file)}`
    routes[name] = { headers: { 'Content-Type': 'image/jpeg' }, body_file: file }
    return { id: 1000 + i, tags: ['bench', `n${i}`], url: name, thumbnail_url: name, width: 256, height: 256 }
  })
  routes['/images'] = { headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ images, total: COUNT }) }
  routes['/plain.html'] = {
    headers: { 'Content-Type': 'text/html; charset=utf-8' },
    body: PLAIN_PAGE.replace('{files}', JSON.stringify(images.map((i) => i.url))),
  }
  const script = path.join(work, 'board.json')
  fs.writeFileSync(script, JSON.stringify({ routes }))
  const child = spawn(path.join(BUILD, 'tests', 'board_fixture'), [script], { stdio: ['pipe', 'pipe', 'inherit'] })
  children.push(child)
  const line = await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once('line', resolve))
  return JSON.parse(line).url.replace(/\/$/, '')
}

async function freePort() {
  const probe = net.createServer()
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve))
  const { port } = probe.address()
  await new Promise((resolve) => probe.close(resolve))
  return port
}

async function startProgram() {
  const port = await freePort()
  const home = path.join(work, 'home')
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_STATE_HOME: path.join(home, 'state'),
    XDG_RUNTIME_DIR: path.join(home, 'run'),
    TESSARA_PORT: String(port),
  }
  delete env.DISPLAY
  delete env.WAYLAND_DISPLAY
  fs.mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 })
  const child = spawn(path.join(BUILD, 'brindlehub'), [], { env, stdio: 'ignore' })
  children.push(child)
  const base = `http://127.0.0.1:${port}`
  for (const deadline = Date.now() + 60_000; ; ) {
    if (child.exitCode !== null) throw new Error(`the program exited with ${child.exitCode}`)
    try {
      if ((await fetch(`${base}/health`)).ok) return base
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error('the program did not answer /health within 60 s')
    await new Promise((r) => setTimeout(r, 100))
  }
}

/** Milliseconds from pressing "Browse" until every grid picture has loaded, in a fresh context. */
async function appRound(browser, base) {
  const context = await browser.newContext({ viewport: { width: 1600, height: 3200 } })
  const page = await context.newPage()
  await page.goto(`${base}/settings/fediverse`)
  await page.getByText('Remote media stays remote').waitFor()
  // The source list has arrived once "Browse" is enabled.
  await page.waitForFunction(() => {
    const b = document.querySelector('form[aria-label="Remote search"] button')
    return b && !b.disabled
  })
  const elapsed = await page.evaluate(
    (count) =>
      new Promise((resolve) => {
        const t0 = performance.now()
        document.querySelector('form[aria-label="Remote search"] button').click()
        const check = () => {
          const imgs = [...document.querySelectorAll('.remote-grid img')]
          if (imgs.length === count && imgs.every((i) => i.complete && i.naturalWidth > 0)) resolve(performance.now() - t0)
          else setTimeout(check, 1)
        }
        check()
      }),
    COUNT,
  )
  await context.close()
  return elapsed
}

async function plainRound(browser, board) {
  const context = await browser.newContext({ viewport: { width: 1600, height: 3200 } })
  const page = await context.newPage()
  await page.goto(`${board}/plain.html`)
  await page.click('#go')
  const elapsed = await (await page.waitForFunction(() => window.__elapsed, null, { timeout: 60_000 })).jsonValue()
  await context.close()
  return elapsed
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2
}
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil((p / 100) * xs.length) - 1)]

try {
  const files = makeThumbnails(path.join(work, 'thumbs'))
  const board = await startBoard(files)
  const base = await startProgram()
  const created = await fetch(`${base}/api/online/sources`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({
      display_name: 'Bench Node',
      base_url: board,
      provider_family: 'didedurarive',
      policy_profile: 'unrestricted',
      allow_local_network: true,
    }),
  })
  if (!created.ok) throw new Error(`POST /api/online/sources answered ${created.status}: ${await created.text()}`)
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
  })
  // One warm-up of each, then alternating rounds so both see the same machine load.
  await plainRound(browser, board)
  await appRound(browser, base)
  const app = []
  const plain = []
  for (let i = 0; i < ROUNDS; i++) {
    plain.push(await plainRound(browser, board))
    app.push(await appRound(browser, base))
  }
  await browser.close()
  const line = (name, xs) =>
    `| ${name} | ${median(xs).toFixed(1)} ms | ${pct(xs, 90).toFixed(1)} ms | ${Math.min(...xs).toFixed(1)} ms |`
  console.log(`rounds: ${ROUNDS}, pictures: ${COUNT} (256x256 JPEG, ${Math.round(fs.statSync(files[0]).size / 1024)} KiB each)`)
  console.log('| page | median | p90 | min |')
  console.log('|---|---|---|---|')
  console.log(line('"Browse" to 60 pictures through the program', app))
  console.log(line('plain page, 60 pictures from the board', plain))
  const ratio = median(app) / median(plain)
  console.log(`ratio of medians: ${ratio.toFixed(2)}x (target <= 1.5x: ${ratio <= 1.5 ? 'met' : 'not met'})`)
  console.log(`load average: ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`)
} finally {
  stopAll()
}
