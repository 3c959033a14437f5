// The Mobile settings tab in headless Chromium against the real program: both QR codes it draws are
// read back from screenshots with zbarimg and must carry exactly the text the server answered.
import type { Browser, Response } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { launchBrowser, openPage, startTarget } from './harness'
import { shot } from './library'
import { readQr } from './qr'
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

const isCreate = (r: Response) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/device-pairing/desktop-sessions'

describe('the Mobile tab against the real program', () => {
  it('draws the connection QR and the pairing QR so that a scanner reads the server answers exactly', async () => {
    let connectAnswer: Promise<string> | undefined
    const { page, problems } = await openPage(browser, `${target.baseUrl}/settings/mobile`, {
      scale: 2,
      before: (p) => {
        connectAnswer = p.waitForResponse((r) => new URL(r.url()).pathname === '/api/network/qr-data').then((r) => r.text())
      },
    })
    const connect = JSON.parse(await connectAnswer!) as { local: string | null }
    if (connect.local) {
      const qr = page.getByTestId('connect-qr')
      // the drawing arrives after the element; the element stays while React redraws it
      await qr.locator('svg').waitFor()
      expect(await readQr(qr, 'mobile-connect-qr.png')).toBe(JSON.stringify(connect))
      await page.getByText(`Local: ${connect.local}`).waitFor()
    } else {
      // without a default route the server has no LAN address to offer, and the page says why
      await page.getByText('Enable local network access in Network settings to generate this legacy mobile-connect QR.').waitFor()
    }

    await page.getByLabel('Desktop name').fill('Studio Desktop')
    const created = page.waitForResponse(isCreate)
    await page.getByRole('button', { name: 'Show pairing QR code' }).click()
    const answer = await (await created).text()
    expect((await created).status(), answer).toBe(200)
    const record = JSON.parse(answer) as { displayName: string; callbackUrls: string[]; expiresAt: number }
    expect(record.displayName).toBe('Studio Desktop')
    const qr = page.getByTestId('pairing-qr')
    // the drawing arrives after the element; the element stays while React redraws it
    await qr.locator('svg').waitFor()
    expect(await readQr(qr, 'mobile-pairing-qr.png')).toBe(JSON.stringify(record))
    await page.getByText(/Expires in \d+ s/).waitFor()
    await shot(page, 'mobile-tab.png', true)
    expect(problems, target.output()).toEqual([])
    await page.close()
  })
})
