// The General tab's blocks as drawn in headless Chromium: each block's heading and first control
// start at the same distance from the content's edge, so no block sits flush against it.
import type { Browser } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { launchBrowser, openPage, startTarget } from './harness'
import { shot } from './library'
import type { RunningServer } from './servers'

let target: RunningServer
let browser: Browser

beforeAll(async () => {
  target = (await startTarget()).target
  browser = await launchBrowser()
}, 240_000)

afterAll(async () => {
  await browser?.close()
  await target?.stop()
})

describe('the General tab', () => {
  it('indents every block alike', async () => {
    const { page, problems } = await openPage(browser, `${target.baseUrl}/settings/general`)
    const headings = ['Interface', 'Family Mode', 'Dumpster Location']
    for (const name of headings) await page.getByRole('heading', { name, exact: true }).waitFor()
    await shot(page, 'general-tab.png')
    const content = await page.locator('[data-kept="general"]').boundingBox()
    const insets: Record<string, number> = {}
    for (const name of headings) {
      const box = await page.getByRole('heading', { name, exact: true }).boundingBox()
      insets[name] = Math.round(box!.x - content!.x)
    }
    expect(insets).toEqual({ Interface: 16, 'Family Mode': 16, 'Dumpster Location': 16 })
    expect(problems).toEqual([])
    await page.close()
  }, 240_000)
})
