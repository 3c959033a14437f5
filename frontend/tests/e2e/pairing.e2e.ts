// Desktop pairing end to end in headless Chromium between two real programs on loopback, each with
// its own data folder: A is the desktop asking for a credential, B the host that grants it. Page D
// (from A) shows the pairing QR; page P (from B, the signed-in phone) is handed what zbarimg reads
// from D's screenshot, authorises B, and D redeems the grant. Both pages run in a stand-in of the
// desktop shell whose remote-server test makes the real request.
import { execFileSync } from 'node:child_process'
import { readFileSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import type { Browser, Locator, Page, Response } from 'playwright-core'
import QRCode from 'qrcode'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { artifacts, launchBrowser, openPage, type Opened } from './harness'
import { apiOf, shot } from './library'
import { readQr, readQrFile } from './qr'
import { startProgram, type RunningServer } from './servers'
import { program } from './program'

const OWNER = { username: 'owner', password: 'Pairing-Pass-1!' }

let desktop: RunningServer
let host: RunningServer
let browser: Browser

const hostApi = apiOf(() => host.baseUrl)

interface StandIn {
  port: number
  /** Saved servers without their secrets, and the protected store holding those. */
  servers: Array<Record<string, unknown>>
  credentials: Record<string, { token?: string }>
  /** Offer the companion application's QR scanner; the test answers its scans. */
  scanner: boolean
}

/** The desktop shell as the page sees it; the protected store lives in `window.__credentials`. */
function installShellStandIn(cfg: StandIn) {
  const w = window as unknown as Record<string, unknown>
  w.__credentials = cfg.credentials
  localStorage.setItem('tessara_servers', JSON.stringify(cfg.servers))
  w.__BRINDLEHUB_SHELL__ = { secret: 'e2e' }
  w.webkit = {
    messageHandlers: {
      brindlehub: {
        postMessage: async ({ cmd, args }: { cmd: string; args: Record<string, unknown> }) => {
          switch (cmd) {
            case 'backend_health_check':
              return true
            case 'backend_get_port':
              return cfg.port
            case 'get_app_version':
              return '2.1.0'
            case 'load_paired_server_credentials':
              return w.__credentials
            case 'store_paired_server_credentials':
              w.__credentials = args.credentials
              return null
            case 'shell:http.fetch': {
              const init = { method: String(args.method), headers: args.headers as Record<string, string>, body: args.body as string | undefined }
              const reply = await fetch(String(args.url), init)
              return { status: reply.status, body: await reply.text() }
            }
            case 'test_remote_server': {
              const headers: Record<string, string> = args.token ? { Authorization: `Bearer ${String(args.token)}` } : {}
              try {
                const reply = await fetch(`${String(args.url)}/api`, { headers })
                if (reply.status === 401) return { success: false, error: 'Authentication required', networkFailure: false }
                if (reply.ok) return { success: true }
                return { success: false, error: `Server returned ${reply.status}`, networkFailure: false }
              } catch (e) {
                return { success: false, error: String(e), networkFailure: true }
              }
            }
            default:
              return null
          }
        },
      },
    },
  }
  if (cfg.scanner) w.AndroidQrScanner = { scan: (id: string) => (w.__scanId = id) }
}

function withStandIn(cfg: StandIn) {
  return { scale: 2, before: (page: Page) => page.addInitScript(installShellStandIn, cfg) }
}

const isCreate = (r: Response) => r.request().method() === 'POST' && r.url().endsWith('/api/device-pairing/desktop-sessions')

/** D's pairing QR for a fresh session: the create answer and what a scanner reads from the screenshot. */
async function showPairingQr(page: Page, name: string, shotName: string): Promise<{ answer: string; scanned: string }> {
  await page.getByLabel('Desktop name').fill(name)
  const created = page.waitForResponse(isCreate)
  await page.getByRole('button', { name: /pairing QR code|New QR code/ }).click()
  const answer = await (await created).text()
  expect((await created).status(), answer).toBe(200)
  const qr = page.getByTestId('pairing-qr')
  // the drawing arrives after the element; the element stays while React redraws it
  await qr.locator('svg').waitFor()
  return { answer, scanned: await readQr(qr, shotName) }
}

/** What the camera scan shows when a QR was not read: the reader's overlay, the video, and whether
 *  zbarimg finds the code in the frame the page sees now (kept among the artifacts). */
async function cameraState(page: Page): Promise<string> {
  const state = await page
    .evaluate(() => {
      const video = document.querySelector<HTMLVideoElement>('.qr-scanner-overlay video')
      if (!video) return { overlay: false }
      const canvas = document.createElement('canvas')
      canvas.width = video.videoWidth
      canvas.height = video.videoHeight
      let frame = ''
      if (canvas.width > 0) {
        canvas.getContext('2d')?.drawImage(video, 0, 0)
        frame = canvas.toDataURL('image/png')
      }
      return { overlay: true, readyState: video.readyState, width: video.videoWidth, height: video.videoHeight, paused: video.paused, frame }
    })
    .catch((error: Error) => ({ overlay: false, error: error.message }))
  const { frame, ...shown } = state as { frame?: string }
  let read = 'the camera gave no frame'
  if (frame) {
    const file = path.join(artifacts, 'pairing-camera-frame.png')
    writeFileSync(file, Buffer.from(frame.slice(frame.indexOf(',') + 1), 'base64'))
    try {
      const text = readQrFile(file)
      read = `zbarimg reads the frame (${text.length} characters, kept as ${file}): the page's reader fails on a code the camera shows`
    } catch {
      read = `zbarimg finds no code in the frame (kept as ${file}): the camera does not show a readable code`
    }
  }
  return `camera scan: ${JSON.stringify(shown)}; ${read}`
}

/**
 * Films `picture` (centred on a white 1280x720 frame, kept as `{name}.y4m`) with Chromium's fake
 * camera and opens B's page in a browser that has it, on the server selection (one saved server,
 * none chosen) where Scan QR starts the camera reader; `use` gets the page once the scan started.
 */
async function scanWithCamera(picture: string, name: string, use: (p: Opened) => Promise<void>): Promise<void> {
  const clip = path.join(artifacts, `${name}.y4m`)
  execFileSync('ffmpeg', [
    '-loglevel', 'error', '-y',
    '-i', picture,
    '-vf', 'pad=1280:720:(ow-iw)/2:(oh-ih)/2:white,format=yuv420p,loop=9:1:0',
    '-frames:v', '10',
    clip,
  ])
  const camera = await launchBrowser([
    '--use-fake-device-for-media-stream',
    '--use-fake-ui-for-media-stream',
    `--use-file-for-fake-video-capture=${clip}`,
  ])
  try {
    const p = await openPage(
      camera,
      `${host.baseUrl}/`,
      withStandIn({
        port: Number(new URL(host.baseUrl).port),
        servers: [{ id: 'host-b', name: 'Host B', url: host.baseUrl }],
        credentials: {},
        scanner: false,
      }),
    )
    await p.page.getByRole('button', { name: 'Scan QR', exact: true }).click()
    await use(p)
  } finally {
    await camera.close()
  }
}

/** Waits for what the page shows once the camera reader has read the code; else fails with why not. */
async function untilRead(p: Opened, shown: Locator): Promise<void> {
  await shown.waitFor({ timeout: 120_000 }).catch(async (error: Error) => {
    throw new Error(`${error.message}\n${await cameraState(p.page)}\n${p.problems.join('\n')}\n${host.output()}`)
  })
}

beforeAll(async () => {
  ;[desktop, host] = await Promise.all([startProgram(program), startProgram(program)])
  browser = await launchBrowser()
}, 240_000)

afterAll(async () => {
  await browser?.close()
  await Promise.all([desktop?.stop(), host?.stop()])
})

describe('desktop pairing between two real programs', () => {
  it('pairs the desktop through a QR read from pixels, a grant from the host and the exchange', async () => {
    const owner = await hostApi('POST', '/api/users', { ...OWNER, can_write: true })
    expect(owner.status, JSON.stringify(owner.json)).toBe(200)
    const login = await hostApi<{ token: string }>('POST', '/api/users/login', OWNER)
    expect(login.status, JSON.stringify(login.json)).toBe(200)
    const desktopPort = Number(new URL(desktop.baseUrl).port)
    const hostPort = Number(new URL(host.baseUrl).port)

    const d = await openPage(
      browser,
      `${desktop.baseUrl}/settings/mobile`,
      withStandIn({ port: desktopPort, servers: [], credentials: {}, scanner: false }),
    )
    const { answer, scanned } = await showPairingQr(d.page, 'Studio Desktop', 'pairing-desktop-qr.png')
    const request = JSON.parse(answer) as { displayName: string; callbackUrls: string[] }
    expect(scanned).toBe(JSON.stringify(request))
    // local-network access is off on A: its only callback is its loopback address
    expect(request.callbackUrls).toEqual([`http://127.0.0.1:${desktopPort}`])

    const p = await openPage(
      browser,
      `${host.baseUrl}/`,
      withStandIn({
        port: hostPort,
        servers: [{ id: 'host-b', name: 'Host B', url: host.baseUrl }],
        credentials: { 'host-b': { token: login.json.token } },
        scanner: true,
      }),
    )
    await p.page.getByRole('button', { name: 'Scan QR' }).click()
    const scanId = await (await p.page.waitForFunction(() => (window as unknown as { __scanId?: string }).__scanId)).jsonValue()
    await p.page.evaluate(
      ([id, text]) =>
        (window as unknown as { __tessaraQrScannerResolve(id: string, content: string): void }).__tessaraQrScannerResolve(id!, text!),
      [scanId, scanned],
    )
    const dialog = p.page.locator('.desktop-authorization')
    await dialog.getByText('Studio Desktop asks for access.').waitFor()
    await dialog.getByRole('button', { name: 'Authorize', exact: true }).click()
    await dialog.getByText('Authorized', { exact: true }).waitFor()
    await shot(p.page, 'pairing-host-authorized.png')

    const delivery = d.page.locator('.pairing-deliveries li')
    await delivery.getByRole('button', { name: 'Confirm' }).waitFor({ timeout: 90_000 })
    await delivery.getByRole('button', { name: 'Confirm' }).click()
    await delivery.getByText('Connected', { exact: true }).waitFor()
    await d.page.getByText('No desktop has been authorized yet.').waitFor()
    await shot(d.page, 'pairing-desktop-connected.png', true)

    // D's store: B under its library id, with the new credential and device id
    const saved = await d.page.evaluate(() => ({
      credentials: (window as unknown as { __credentials: Record<string, { token?: string }> }).__credentials,
      servers: JSON.parse(localStorage.getItem('tessara_servers') ?? '[]') as Array<Record<string, unknown>>,
    }))
    expect(saved.servers).toHaveLength(1)
    const paired = saved.servers[0]!
    expect(paired).toMatchObject({ url: `http://127.0.0.1:${hostPort}` })
    expect(paired.token ?? null).toBeNull()
    const token = saved.credentials[paired.id as string]?.token
    expect(token).toBeTruthy()
    const devices = await hostApi<{ devices: Array<{ deviceId: string; displayName: string; revokedAt: string | null }> }>(
      'GET',
      '/api/device-pairing/devices',
    )
    expect(devices.json.devices).toContainEqual(
      expect.objectContaining({ deviceId: paired.deviceId, displayName: 'Studio Desktop', revokedAt: null }),
    )

    // the credential holds on B until B revokes the device
    expect((await hostApi('POST', '/api/users/verify', { token })).status).toBe(200)
    expect((await hostApi('DELETE', `/api/device-pairing/devices/${paired.deviceId as string}`)).status).toBe(200)
    expect((await hostApi('POST', '/api/users/verify', { token })).status).toBe(401)

    expect(d.problems, desktop.output()).toEqual([])
    expect(p.problems, host.output()).toEqual([])
    await d.page.close()
    await p.page.close()
  }, 240_000)

  it('reads the pairing QR from the camera when the host offers no scanner', { timeout: 240_000 }, async () => {
    const desktopPort = Number(new URL(desktop.baseUrl).port)
    const d = await openPage(
      browser,
      `${desktop.baseUrl}/settings/mobile`,
      withStandIn({ port: desktopPort, servers: [], credentials: {}, scanner: false }),
    )
    const { answer } = await showPairingQr(d.page, 'Camera Desktop', 'pairing-camera-qr.png')
    // The code alone at its drawn size (sharp edges), as the camera films it.
    const picture = path.join(artifacts, 'pairing-camera-code.png')
    await d.page.getByTestId('pairing-qr').locator('svg').screenshot({ path: picture, scale: 'css' })
    await scanWithCamera(picture, 'pairing-camera', async (p) => {
      const dialog = p.page.locator('.desktop-authorization')
      await untilRead(p, dialog.getByText('Camera Desktop asks for access.', { exact: true }))
      // the request read is this session's: the same key fingerprint as the desktop shows
      expect(JSON.parse(answer)).toMatchObject({ displayName: 'Camera Desktop' })
      await dialog.getByText(`Reachable at http://127.0.0.1:${desktopPort}`).waitFor()
      const shown = await d.page.getByLabel('Key fingerprint').textContent()
      expect(await dialog.locator('.pairing-fingerprint').textContent()).toBe(`Fingerprint: ${shown}`)
      await shot(p.page, 'pairing-camera-dialog.png')
      expect(p.problems, host.output()).toEqual([])
    })
    await d.page.close()
  })

  // The library's decoder finds this code (an expired session's, so the page refuses it once read)
  // only when the frame is turned round; drawn as the desktop page draws its codes.
  it('reads a dense pairing code that its decoder finds only turned round', { timeout: 240_000 }, async () => {
    const code = readFileSync(path.join(import.meta.dirname, 'fixtures', 'dense-pairing-code.json'), 'utf8')
    const svg = await QRCode.toString(code, { type: 'svg', errorCorrectionLevel: 'L', margin: 4, width: 480 })
    const page = await browser.newPage()
    await page.setContent(`<div style="background:#fff;width:max-content">${svg}</div>`)
    const picture = path.join(artifacts, 'pairing-dense-code.png')
    await page.locator('svg').screenshot({ path: picture, scale: 'css' })
    await page.close()
    await scanWithCamera(picture, 'pairing-dense', async (p) => {
      await untilRead(p, p.page.getByText('This desktop authorization QR is invalid or expired', { exact: true }))
      // what the page says of the refused code is the one problem
      expect(p.problems).toEqual([expect.stringMatching(/^console: Scan error: .*This desktop authorization QR is invalid or expired/)])
    })
  })
})
