// What a failed browser test leaves behind: for each page it still has open, a screenshot, the
// address, what the page reported as wrong, the requests still unanswered (event streams stay in
// that list for good) and the text it showed. openPage registers its pages; the setup file prints the
// report after a failed test. Loads no Playwright code: the setup file runs before Playwright is
// loaded.
import fs from 'node:fs'
import path from 'node:path'
import type { Page, Request } from 'playwright-core'

export const artifacts = process.env.BRINDLEHUB_E2E_ARTIFACTS ?? path.resolve('test-results')

interface Watched {
  problems: readonly string[]
  /** Requests sent and not yet answered in full or failed, with when they were sent. */
  waiting: Map<Request, { url: string; since: number }>
}

const openPages = new Map<Page, Watched>()

/** Keeps `page`, its `problems` and its unanswered requests for the report until the page closes. */
export function reportOnFailure(page: Page, problems: readonly string[]): void {
  const waiting: Watched['waiting'] = new Map()
  page.on('request', (r) => waiting.set(r, { url: `${r.method()} ${r.url()}`, since: Date.now() }))
  page.on('requestfinished', (r) => waiting.delete(r))
  page.on('requestfailed', (r) => waiting.delete(r))
  openPages.set(page, { problems, waiting })
  page.once('close', () => openPages.delete(page))
}

/** `work`'s value, or `late` once `ms` have passed: a page of a browser that went away never answers. */
function within<T>(work: Promise<T>, ms: number, late: T): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined
  const bound = new Promise<T>((resolve) => (timer = setTimeout(() => resolve(late), ms)))
  return Promise.race([work, bound]).finally(() => clearTimeout(timer))
}

const failed = (what: string) => (error: unknown) => `${what}: ${error instanceof Error ? error.message : String(error)}`

/**
 * The report on every page still open, with a screenshot of each in the artifacts; empty without one.
 * A page is reported once, at the first failure while it is open.
 */
export async function reportOpenPages(testName: string): Promise<string> {
  const slug = testName.replace(/[^\w-]+/g, '-').slice(0, 80)
  const lines: string[] = []
  let n = 0
  const pages = [...openPages]
  openPages.clear()
  for (const [page, { problems, waiting }] of pages) {
    n += 1
    const file = path.join(artifacts, `failed-${slug}-${n}.png`)
    fs.mkdirSync(artifacts, { recursive: true })
    const shot = await within(
      page.screenshot({ path: file, fullPage: true }).then(() => file, failed('no screenshot')),
      15_000,
      'no screenshot within 15 s',
    )
    const text = await within(
      page.locator('body').innerText({ timeout: 10_000 }).catch(failed('no text')),
      15_000,
      'no text within 15 s',
    )
    lines.push(
      `page ${n}: ${page.url()}`,
      `  screenshot: ${shot}`,
      `  problems: ${problems.length === 0 ? 'none' : problems.join('\n    ')}`,
      `  unanswered requests: ${
        waiting.size === 0
          ? 'none'
          : [...waiting.values()].map((w) => `${w.url} (sent ${((Date.now() - w.since) / 1000).toFixed(1)} s ago)`).join('\n    ')
      }`,
      `  text: ${text.slice(0, 2_000).replace(/\n+/g, ' | ')}`,
    )
  }
  return lines.join('\n')
}
