// The Network tab in headless Chromium against a freshly installed real program: its defaults, a
// port test on a port this test holds, and a saved change that the server then reports. Gateway
// discovery is left to the namespace test: pressed here it would search the machine's real LAN.
import net from 'node:net'
import type { Browser } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { launchBrowser, openPage, startTarget } from './harness'
import { apiOf, shot } from './library'
import type { RunningServer } from './servers'

let target: RunningServer
let browser: Browser
let held: net.Server | undefined

const api = apiOf(() => target.baseUrl)

beforeAll(async () => {
  target = (await startTarget()).target
  browser = await launchBrowser()
}, 240_000)

afterAll(async () => {
  await browser?.close()
  await target?.stop()
  await new Promise<void>((resolve) => (held ? held.close(() => resolve()) : resolve()))
})

describe('the Network tab against the real program', () => {
  it('shows a fresh install, tests a port in use and saves a change the server then reports', async () => {
    // On every address, as the port test itself binds.
    held = net.createServer()
    await new Promise<void>((resolve) => held!.listen(0, '0.0.0.0', resolve))
    const port = (held.address() as net.AddressInfo).port

    const { page, problems } = await openPage(browser, `${target.baseUrl}/settings/network`)
    await page.getByRole('heading', { name: 'Network Access', exact: true }).waitFor()
    const localAccess = page.getByLabel('Enable local network access')
    const localPort = page.getByLabel('Local Port:')
    const save = page.getByRole('button', { name: 'Save Changes' })
    expect(await localAccess.isChecked()).toBe(false)
    expect(await page.getByLabel('Allow settings access from LAN').isDisabled()).toBe(true)
    expect(await localPort.inputValue()).toBe('8790')
    expect(await page.getByLabel('Public Port:').inputValue()).toBe('8791')
    expect(await page.getByLabel('Require authentication for:').inputValue()).toBe('local_network')
    expect(await save.isDisabled()).toBe(true)

    await localPort.fill(String(port))
    await page.getByRole('button', { name: 'Test Port' }).first().click()
    await page.getByText('Port unavailable: Address already in use (os error 98)').waitFor()

    await localAccess.check()
    expect(await save.isEnabled()).toBe(true)
    await save.click()
    await page.getByText('Restart required for changes to take effect').waitFor()
    const stored = await api<{ settings: Record<string, unknown> }>('GET', '/api/network')
    expect(stored.json.settings).toMatchObject({ local_network_enabled: true, local_port: port, public_port: 8791 })
    // the page reloaded what it saved: nothing left to save
    await expect.poll(() => save.isDisabled()).toBe(true)
    await shot(page, 'network-saved.png', true)

    // A browser cannot restart the server: the notice stays and the user is told to do it.
    await page.getByRole('button', { name: 'Restart Now' }).click()
    await page.getByText('Please restart the application manually for changes to take effect.').waitFor()
    expect(await page.getByText('Restart required for changes to take effect').isVisible()).toBe(true)
    expect(problems, target.output()).toEqual([])
    await page.close()
  })
})
