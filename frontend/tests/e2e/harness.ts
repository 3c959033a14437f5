// Shared pieces of the end-to-end tests: the browser, and the page under test with its problems
// collected.
import { chromium, type Browser, type ConsoleMessage, type Page, type Response } from 'playwright-core'
import { BROWSER_GONE, browserLogTail } from './browserLog'
import { reportOnFailure } from './failureReport'
import { startProgram, type RunningServer } from './servers'
import { program } from './program'

export const CHROMIUM = '/usr/bin/chromium'
export const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
]
export { artifacts } from './failureReport'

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

/** The program BRINDLEHUB_E2E_SERVER names, started on a free loopback port. */
export async function startTarget(): Promise<{ target: RunningServer }> {
  return { target: await startProgram(program) }
}

export interface Opened {
  page: Page
  /** Console errors, page errors, failed requests and error statuses, as they came. */
  problems: string[]
}

export async function openPage(
  browser: Browser,
  url: string,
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
  page.on('console', (msg: ConsoleMessage) => {
    if (msg.type() === 'error') problems.push(`console: ${msg.text()}`)
  })
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`))
  page.on('requestfailed', (request) => {
    // requests the page gives up itself (a closed event stream, a superseded image) are not failures
    if (request.failure()?.errorText === 'net::ERR_ABORTED') return
    problems.push(`request failed: ${request.url()}`)
  })
  page.on('response', (response) => {
    if (response.status() >= 400) problems.push(`HTTP ${response.status()}: ${response.url()}`)
  })
  reportOnFailure(page, problems)
  await page.goto(url, { waitUntil: options.waitUntil ?? 'load' })
  return { page, problems }
}

/**
 * Does `act` and waits for the page's `method` request to a path `route` matches; an answer that is
 * not 2xx fails with what the server said, where the page would only show an error and leave the
 * test waiting for what never comes.
 */
export async function answerTo(page: Page, method: string, route: RegExp, act: () => Promise<unknown>): Promise<Response> {
  const answer = page.waitForResponse((r) => r.request().method() === method && route.test(new URL(r.url()).pathname))
  await act()
  const response = await answer
  if (response.status() >= 300) {
    throw new Error(`${method} ${response.url()} answered ${response.status()}: ${(await response.text()).slice(0, 500)}`)
  }
  return response
}

/** Opens `url` in a stand-in desktop shell whose folder picker answers what `pickNext` set last. */
export function openWithPicker(browser: Browser, url: string): Promise<Opened> {
  return openPage(browser, url, {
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
