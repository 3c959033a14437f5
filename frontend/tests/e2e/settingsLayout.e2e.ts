// The settings page's tabs in headless Chromium against the real program: every tab's content
// keeps the same distance from the section list beside it.
import type { Browser, Page } from 'playwright-core'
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

const TABS = ['Watch Directories', 'General', 'Video', 'Network', 'Servers', 'Fediverse & Nodes', 'Mobile', 'Data', 'Addons', 'Add-on Settings', 'Tasks']

/** How far the shown tab's leftmost text or control sits from the left edge of the content area. */
function contentInset(page: Page): Promise<number> {
  return page.locator('.settings-content').evaluate((content) => {
    const lefts: number[] = []
    const texts = document.createTreeWalker(content, NodeFilter.SHOW_TEXT)
    for (let node = texts.nextNode(); node; node = texts.nextNode()) {
      if (!node.textContent?.trim()) continue
      const range = document.createRange()
      range.selectNodeContents(node)
      const box = range.getBoundingClientRect()
      if (box.width > 0) lefts.push(box.left)
    }
    for (const control of content.querySelectorAll('input, select, textarea, button, table')) {
      const box = control.getBoundingClientRect()
      if (box.width > 0) lefts.push(box.left)
    }
    return Math.min(...lefts) - content.getBoundingClientRect().left
  })
}

describe('the settings tabs', () => {
  it('set their content 16 px from the section list, every one', async () => {
    const { page, problems } = await openPage(browser, `${target.baseUrl}/settings`)
    const insets: Record<string, number> = {}
    for (const name of TABS) {
      await page.locator('.settings-sections').getByRole('button', { name, exact: true }).click()
      await page.locator(`.settings-section-btn.active`, { hasText: name }).waitFor()
      // once the tab has drawn something, and its loading line is gone
      await expect.poll(async () => Number.isFinite(await contentInset(page))).toBe(true)
      await expect.poll(() => page.locator('.settings-content .spinner').count()).toBe(0)
      insets[name] = Math.round(await contentInset(page))
      await shot(page, `settings-tab-${name.toLowerCase().replace(/[^a-z]+/g, '-')}.png`)
    }
    expect(insets).toEqual(Object.fromEntries(TABS.map((name) => [name, 16])))
    expect(problems).toEqual([])
    await page.close()
  })
})
