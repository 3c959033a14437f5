import { act, render } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import UpdateBanner from '../../src/components/UpdateBanner'
import * as appUpdate from '../../src/lib/appUpdate'
import { installFakeShell } from './fakeShell'

afterEach(() => vi.useRealTimers())

describe('update banner', () => {
  it('never shows in a browser', async () => {
    vi.useFakeTimers()
    const check = vi.spyOn(appUpdate, 'checkAppUpdate')
    const { container } = render(<UpdateBanner />)
    await act(async () => void vi.advanceTimersByTime(10_000))
    expect(container.innerHTML).toBe('')
    expect(check).not.toHaveBeenCalled()
  })

  it('checks 5 s after mount in the mobile app and stays hidden with no update', async () => {
    vi.useFakeTimers()
    const ua = vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (Linux; Android 14)')
    const shell = installFakeShell()
    try {
      const check = vi.spyOn(appUpdate, 'checkAppUpdate')
      const { container } = render(<UpdateBanner />)
      await act(async () => void vi.advanceTimersByTime(4_999))
      expect(check).not.toHaveBeenCalled()
      await act(async () => void vi.advanceTimersByTime(1))
      expect(check).toHaveBeenCalledTimes(1)
      expect(await check.mock.results[0]!.value).toEqual({ available: false, currentVersion: '2.1.0', latestVersion: '2.1.0' })
      expect(container.innerHTML).toBe('')
    } finally {
      shell.remove()
      ua.mockRestore()
    }
  })
})
