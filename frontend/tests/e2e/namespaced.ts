// The real program and Chromium inside a network namespace of the test's own, where the program and
// its add-ons keep their fixed ports; the test talks to the program through Chromium's pages.
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { chromium, type Browser, type Page } from 'playwright-core'
import { FLAGS } from './harness'
import type { NamespacePair } from './netns'

export const NAMESPACED_PORT = 8790 // the namespace is the program's own
export const NAMESPACED_BASE = `http://127.0.0.1:${NAMESPACED_PORT}`

/** A JSON call made by Chromium, which shares the program's namespace (this process does not). */
export async function nsApi<T>(page: Page, method: string, route: string, body?: unknown): Promise<{ status: number; json: T }> {
  return page.evaluate(
    async ([m, r, b]) => {
      const reply = await fetch(r as string, {
        method: m as string,
        headers: b === undefined ? {} : { 'Content-Type': 'application/json' },
        body: b === undefined ? undefined : JSON.stringify(b),
      })
      const type = reply.headers.get('content-type') ?? ''
      return { status: reply.status, json: type.includes('json') ? await reply.json() : null }
    },
    [method, route, body] as const,
  ) as Promise<{ status: number; json: T }>
}

export interface NamespacedProgram {
  home: string
  browser: Browser
  log(): string
  stop(): Promise<void>
}

/**
 * The program and Chromium in the pair's host namespace, once Chromium gets the program's health
 * answer. `prepare` gets the private home and data folder before the start and returns extra
 * environment for the program.
 */
export async function startNamespaced(
  pair: NamespacePair,
  program: string,
  tag: string,
  prepare: (home: string, dataDir: string) => NodeJS.ProcessEnv,
): Promise<NamespacedProgram> {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), `brindlehub-e2e-${tag}-`))
  const extra = prepare(home, path.join(home, 'data', '.tessara'))
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_STATE_HOME: path.join(home, 'state'),
    XDG_RUNTIME_DIR: path.join(home, 'run'),
    TMPDIR: path.join(home, 'tmp'),
    TESSARA_PORT: String(NAMESPACED_PORT),
    ...extra,
  }
  delete env.DISPLAY
  delete env.WAYLAND_DISPLAY
  fs.mkdirSync(env.XDG_RUNTIME_DIR!, { mode: 0o700 })
  fs.mkdirSync(env.TMPDIR!)
  let log = ''
  const server = pair.spawnIn(pair.host, [program], env)
  server.stdout?.on('data', (d: Buffer) => (log += d.toString()))
  server.stderr?.on('data', (d: Buffer) => (log += d.toString()))
  const stop = async () => {
    if (server.exitCode === null) {
      const exited = new Promise((r) => server.once('exit', r))
      server.kill('SIGTERM')
      const timer = setTimeout(() => server.kill('SIGKILL'), 10_000)
      await exited
      clearTimeout(timer)
    }
    fs.rmSync(home, { recursive: true, force: true })
  }
  const browser = await chromium.launch({ executablePath: pair.chromiumIn(pair.host), headless: true, args: FLAGS })
  const probe = await browser.newPage()
  const deadline = Date.now() + 60_000
  for (;;) {
    if (server.exitCode !== null) throw new Error(`the program exited with ${server.exitCode}:\n${log}`)
    const status = await probe.goto(`${NAMESPACED_BASE}/health`).then((r) => r?.status() ?? 0, () => 0)
    if (status === 200) break
    if (Date.now() > deadline) throw new Error(`the program did not answer /health within 60 s:\n${log}`)
    await new Promise((r) => setTimeout(r, 250))
  }
  await probe.close()
  return {
    home,
    browser,
    log: () => log,
    stop: async () => {
      await browser.close()
      await stop()
    },
  }
}
