// The Tasks tab in headless Chromium against the real program: a folder added through the API while
// the tab is open shows its import's live progress from the real event stream, then the finished
// counts, and "Clear Completed" empties the list.
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import type { Browser } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { launchBrowser, openPage, startTarget } from './harness'
import { apiOf, makeImages, shot } from './library'
import type { RunningServer } from './servers'

// Distinct pictures only: the generated colour ramps repeat after 256 frames.
const IMAGES = 240

let target: RunningServer
let browser: Browser
let root = ''

const api = apiOf(() => target.baseUrl)

interface QueueSummary {
  by_status: Record<string, number>
}

beforeAll(async () => {
  target = (await startTarget()).target
  browser = await launchBrowser()
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlehub-e2e-tasks-'))
  makeImages(path.join(root, 'holiday'), IMAGES, 7)
}, 240_000)

afterAll(async () => {
  await browser?.close()
  await target?.stop()
  if (root) fs.rmSync(root, { recursive: true, force: true })
})

describe('the Tasks tab against the real program', () => {
  it('follows a folder import live, shows it finished and clears it', async () => {
    const { page, problems } = await openPage(browser, `${target.baseUrl}/settings/tasks`, { height: 600 })
    await page.getByText('No tasks found').waitFor()

    // Every progress text the import's group row shows, however briefly: the import may outrun polling.
    await page.evaluate(() => {
      const seen: string[] = ((window as unknown as { __progress: string[] }).__progress = [])
      new MutationObserver(() => {
        for (const el of document.querySelectorAll('tr.task-group .task-progress-text')) {
          const text = `${el.closest('tr')?.getAttribute('data-group-key')} ${el.textContent}`
          if (seen[seen.length - 1] !== text) seen.push(text)
        }
      }).observe(document.body, { subtree: true, childList: true, characterData: true })
    })
    const progressSeen = () => page.evaluate(() => (window as unknown as { __progress: string[] }).__progress)

    const added = await api<{ id: number }>('POST', '/api/directories', { path: path.join(root, 'holiday'), show_images: true })
    expect(added.status).toBe(200)
    await page.locator('tr.task-group', { hasText: 'holiday' }).first().waitFor()

    await expect
      .poll(async () => (await api<QueueSummary>('GET', '/api/library/queue')).json.by_status.completed ?? 0, { timeout: 120_000 })
      .toBe(2)

    // The group row's key is the one the events carry, so their progress landed on it.
    const tasks = await api<{ tasks: Array<{ task_type: string; payload: { library_id: string } }> }>(
      'GET',
      '/api/library/queue/tasks?limit=200&offset=0',
    )
    const imports = tasks.json.tasks.find((t) => t.task_type === 'complete_directory_imports')
    const key = `${imports!.payload.library_id}::complete_directory_imports::${added.json.id}`
    const seen = await progressSeen()
    const live = seen.filter((s) => s.startsWith(`${key} `)).map((s) => s.slice(key.length + 1))
    expect(live.length, seen.join('\n')).toBeGreaterThan(0)
    expect(live.every((t) => /^\d+\/\d+$/.test(t)), live.join(', ')).toBe(true)
    expect(live.some((t) => t.endsWith(`/${IMAGES}`) && t !== `${IMAGES}/${IMAGES}`), live.join(', ')).toBe(true)

    // Finished: the bar gives way to the counts, on the rows and in the totals.
    await page.locator('.stat-completed', { hasText: '2 completed' }).waitFor()
    await expect.poll(() => page.locator('tr.task-group .task-progress').count()).toBe(0)
    await expect.poll(() => page.locator('tr.task-group', { hasText: '1 done' }).count()).toBe(2)
    await shot(page, 'tasks-finished.png', true)

    // The clear takes finished rows whose completion second has passed (times are kept to the second).
    await page.waitForTimeout(1_100)
    await page.getByRole('button', { name: 'Clear Completed' }).click()
    await page.getByText('No tasks found').waitFor()
    await page.locator('.stat-completed', { hasText: '0 completed' }).waitFor()
    expect(problems, target.output()).toEqual([])
    await page.close()
  })
})
