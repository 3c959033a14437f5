// The General tab's blocks as drawn in headless Chromium: each block's heading and first control
// start at the same distance from the content's edge, so no block sits flush against it, and every
// checkbox stands as far from its text as the others.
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

  it('leaves the same space between every checkbox and its text', async () => {
    const { page, problems } = await openPage(browser, `${target.baseUrl}/settings/general`)
    await page.getByRole('checkbox', { name: 'Enable family mode' }).waitFor()
    const gaps = await page.locator('[data-kept="general"]').evaluate((root) => {
      const out: Record<string, number> = {}
      for (const input of root.querySelectorAll<HTMLInputElement>('label > input[type="checkbox"]')) {
        const label = input.parentElement!
        const text = [...label.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.textContent!.trim() !== '')
        if (!text || input.getBoundingClientRect().width === 0) continue
        const range = document.createRange()
        range.selectNodeContents(text)
        out[label.textContent!.trim()] = Math.round(range.getClientRects()[0]!.left - input.getBoundingClientRect().right)
      }
      return out
    })
    expect(gaps).toEqual({ 'Show "Continue Watching" panel': 8, 'Enable family mode': 8 })
    expect(problems).toEqual([])
    await page.close()
  }, 240_000)
})
