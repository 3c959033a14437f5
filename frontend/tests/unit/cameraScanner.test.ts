import { afterEach, describe, expect, it, vi } from 'vitest'
import { scanWithCamera } from '../../src/pairing/cameraScanner'

describe('camera QR reader', () => {
  afterEach(() => {
    vi.unstubAllGlobals()
    vi.restoreAllMocks()
  })

  it('goes on with the next frame when reading one fails, and stops the camera once it has a code', async () => {
    const stop = vi.fn()
    vi.stubGlobal('navigator', {
      mediaDevices: { getUserMedia: vi.fn(async () => ({ getTracks: () => [{ stop }] })) },
    })
    vi.spyOn(HTMLMediaElement.prototype, 'play').mockResolvedValue(undefined)
    vi.spyOn(HTMLMediaElement.prototype, 'readyState', 'get').mockReturnValue(4)
    vi.spyOn(HTMLVideoElement.prototype, 'videoWidth', 'get').mockReturnValue(1280)
    let calls = 0
    vi.stubGlobal(
      'BarcodeDetector',
      class {
        detect() {
          calls += 1
          if (calls === 1) throw new Error('frame not ready')
          return Promise.resolve([{ rawValue: '{"displayName":"Desk"}' }])
        }
      },
    )
    await expect(scanWithCamera('t')).resolves.toBe('{"displayName":"Desk"}')
    expect(calls).toBe(2)
    expect(stop).toHaveBeenCalledOnce()
    expect(document.querySelector('.qr-scanner-overlay')).toBeNull()
  })
})
