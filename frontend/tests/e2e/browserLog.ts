// Where Playwright writes what the browser processes print and how they ended, one file per test
// file's worker. Set before Playwright is loaded (the e2e setup file), since it reads these once.
import fs from 'node:fs'
import path from 'node:path'

const dir = path.join(process.env.BRINDLEHUB_E2E_ARTIFACTS ?? path.resolve('test-results'), 'browser-logs')

/** The error a page's pending calls end with when its browser process goes away. */
export const BROWSER_GONE = /Target page, context or browser has been closed/

export const browserLogFile = path.join(dir, `worker-${process.pid}.log`)

export function enableBrowserLog(): void {
  fs.mkdirSync(dir, { recursive: true })
  process.env.DEBUG = [process.env.DEBUG, 'pw:browser'].filter(Boolean).join(',')
  process.env.DEBUG_FILE = browserLogFile
}

/** How each browser of this worker ended so far, and the last lines the browsers wrote. */
export function browserLogTail(lines = 15): string {
  let text: string
  try {
    text = fs.readFileSync(browserLogFile, 'utf8')
  } catch {
    return `(no browser log at ${browserLogFile})`
  }
  const all = text.split('\n').filter((line) => line.trim() !== '')
  const exits = all.filter((line) => line.includes('<process did exit'))
  // the launch lines are long, and the desktop bus is absent here and every browser says so
  const quiet = (line: string) => line.includes('<process did exit') || line.includes('<launching>') || line.includes('dbus/')
  const recent = all.filter((line) => !quiet(line)).slice(-lines)
  return [...exits, ...recent].join('\n')
}
