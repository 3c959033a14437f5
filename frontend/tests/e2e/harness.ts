// Shared pieces of the end-to-end tests: the browser, the page under test with its problems
// collected, and a probe of which server routes answer for real yet.
import path from 'node:path'
import { chromium, type Browser, type ConsoleMessage, type Page } from 'playwright-core'
import { BROWSER_GONE, browserLogTail } from './browserLog'
import { startProgram, startStaticServer, type RunningServer } from './servers'

export const CHROMIUM = '/usr/bin/chromium'
export const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
]
export const artifacts = process.env.BRINDLEHUB_E2E_ARTIFACTS ?? path.resolve('test-results')

/**
 * Headless Chromium for a test file. Should the browser process go away by itself (a crash, or a
 * signal from outside), that is reported with how it ended, the test in hand fails with
 * BROWSER_GONE (vitest.e2e.config.ts runs such a test once more), and the next page or context is
 * opened in a new browser.
 */
export async function launchBrowser(extraArgs: string[] = []): Promise<Browser> {
  let closing = false
  const launch = async () => {
    const started = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...FLAGS, ...extraArgs] })
    started.on('disconnected', () => {
      if (closing) return
      // the exit is logged as the process ends, a moment after the pipe closes
      setTimeout(() => console.error(`[e2e] the browser went away by itself:\n${browserLogTail()}`), 500)
    })
    return started
  }
  let current = await launch()
  // the test's own failure may come before the browser object has taken in the disconnection
  const inLiveBrowser = async <T>(use: (b: Browser) => Promise<T>): Promise<T> => {
    if (current.isConnected()) {
      try {
        return await use(current)
      } catch (e) {
        if (!BROWSER_GONE.test(String(e))) throw e
      }
    }
    await current.close().catch(() => undefined)
    current = await launch()
    return use(current)
  }
  const overrides: Partial<Browser> = {
    newPage: (...args) => inLiveBrowser((b) => b.newPage(...args)),
    newContext: (...args) => inLiveBrowser((b) => b.newContext(...args)),
    close: async (...args) => {
      closing = true
      await current.close(...args)
    },
  }
  return new Proxy({} as Browser, {
    get(_target, prop) {
      if (prop in overrides) return overrides[prop as keyof Browser]
      const value = Reflect.get(current, prop, current) as unknown
      return typeof value === 'function' ? (value as (...a: unknown[]) => unknown).bind(current) : value
    },
  })
}

/** The real program when BRINDLEHUB_E2E_SERVER names it, else the built files behind a static server. */
export async function startTarget(dist: string): Promise<{ target: RunningServer; real: boolean }> {
  const program = process.env.BRINDLEHUB_E2E_SERVER
  if (program) return { target: await startProgram(program), real: true }
  return { target: await startStaticServer(dist), real: false }
}

/**
 * Server routes the page calls, with the console texts the page writes when one of them is not
 * served yet (the server then answers index.html, or its router refuses the path).
 */
const ROUTE_SYMPTOMS: Record<string, string[]> = {
  '/api/images': ['Failed to load images:', 'Failed to refresh newly indexed images:'],
  '/api/images/folders': ['Failed to load folders:', 'Failed to refresh grouped folder catalog:'],
  '/api/library/events': ['EventSource', '[SSE] Connection error'],
  '/api/library/stats': [],
  '/api/tags': [],
  '/api/directories': [],
  '/api/directories/parents': ['Failed to fetch parent directories:'],
  '/api/libraries': ['Failed to fetch libraries:', '[Music] Could not read the library list:'],
  '/api/addons': ['Failed to load addon status:'],
  '/api/library/queue': [],
}

export interface RouteProbe {
  /** Route paths that do not answer as the page expects yet. */
  missing: string[]
}

/** Asks each route once: a JSON answer (an event stream for the events route) means it is served. */
export async function probeRoutes(baseUrl: string): Promise<RouteProbe> {
  const missing: string[] = []
  for (const route of Object.keys(ROUTE_SYMPTOMS)) {
    const events = route === '/api/library/events'
    const abort = new AbortController()
    try {
      const response = await fetch(`${baseUrl}${route}${route === '/api/images' ? '?per_page=1' : ''}`, {
        signal: abort.signal,
      })
      const type = response.headers.get('content-type') ?? ''
      const ok = response.ok && (events ? type.startsWith('text/event-stream') : type.includes('json'))
      if (!ok) missing.push(route)
    } catch {
      missing.push(route)
    } finally {
      abort.abort()
    }
  }
  return { missing }
}

function belongsToMissingRoute(url: string, probe: RouteProbe): boolean {
  let pathname: string
  try {
    pathname = new URL(url).pathname
  } catch {
    return false
  }
  return probe.missing.includes(pathname)
}

export interface Opened {
  page: Page
  /** Console errors, page errors, failed requests and error statuses not explained by a missing route. */
  problems: string[]
}

export async function openPage(
  browser: Browser,
  url: string,
  probe: RouteProbe,
  options: {
    width?: number
    height?: number
    /** Device pixels per CSS pixel: 2 gives screenshots sharp enough to read small QR modules from. */
    scale?: number
    init?: () => void
    /** Runs before the page is loaded, to watch its first requests or add scripts with arguments. */
    before?: (page: Page) => unknown
    waitUntil?: 'load' | 'networkidle'
  } = {},
): Promise<Opened> {
  const page = await browser.newPage({
    viewport: { width: options.width ?? 1280, height: options.height ?? 800 },
    deviceScaleFactor: options.scale ?? 1,
  })
  // Actions and navigations wait for what they need as long as a busy machine takes.
  page.setDefaultTimeout(90_000)
  page.setDefaultNavigationTimeout(90_000)
  if (options.init) await page.addInitScript(options.init)
  await options.before?.(page)
  const problems: string[] = []
  const symptoms = probe.missing.flatMap((route) => ROUTE_SYMPTOMS[route] ?? [])
  page.on('console', (msg: ConsoleMessage) => {
    if (msg.type() !== 'error') return
    const text = msg.text()
    if (symptoms.some((s) => text.includes(s))) return
    if (belongsToMissingRoute(msg.location().url, probe)) return
    problems.push(`console: ${text}`)
  })
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`))
  page.on('requestfailed', (request) => {
    // requests the page gives up itself (a closed event stream, a superseded image) are not failures
    if (request.failure()?.errorText === 'net::ERR_ABORTED') return
    if (!belongsToMissingRoute(request.url(), probe)) problems.push(`request failed: ${request.url()}`)
  })
  page.on('response', (response) => {
    if (response.status() >= 400 && !belongsToMissingRoute(response.url(), probe)) {
      problems.push(`HTTP ${response.status()}: ${response.url()}`)
    }
  })
  await page.goto(url, { waitUntil: options.waitUntil ?? 'load' })
  return { page, problems }
}

/** Opens `url` in a stand-in desktop shell whose folder picker answers what `pickNext` set last. */
export function openWithPicker(browser: Browser, url: string, probe: RouteProbe): Promise<Opened> {
  return openPage(browser, url, probe, {
    init: () => {
      const w = window as unknown as Record<string, unknown>
      w.__pick = null
      w.__BRINDLEHUB_SHELL__ = { secret: 'e2e' }
      w.webkit = {
        messageHandlers: {
          brindlehub: {
            postMessage: async (message: { cmd: string }) => {
              switch (message.cmd) {
                case 'backend_health_check':
                  return true
                case 'backend_get_port':
                  return Number(location.port)
                case 'get_app_version':
                  return '2.1.0'
                case 'shell:dialog.open':
                  return w.__pick
                default:
                  return null
              }
            },
          },
        },
      }
    },
  })
}

/** The folder the stand-in picker answers next. */
export const pickNext = (page: Page, folder: string) =>
  page.evaluate((f) => ((window as unknown as { __pick: string }).__pick = f), folder)
