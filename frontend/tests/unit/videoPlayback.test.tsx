import { fireEvent, render, screen, waitFor } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { __clientTesting } from '../../src/api/client'
import VideoPlaybackSection from '../../src/views/settings/VideoPlaybackSection'
import { readVideoPlaybackPrefs } from '../../src/views/settings/videoPlayback'
import { server } from './msw'

beforeEach(() => __clientTesting.reset(Date.now() - 20_000))

describe('the video playback section', () => {
  it('reads the section, posts each change and shows the answer', async () => {
    const sent: unknown[] = []
    let section = { auto_advance_enabled: false, auto_advance_delay: 5, desktop_player_mode: 'react' }
    server.use(
      http.get('/api/settings/video-playback', () => HttpResponse.json(section)),
      http.post('/api/settings/video-playback', async ({ request }) => {
        const body = (await request.json()) as Record<string, unknown>
        sent.push(body)
        const delay = typeof body.auto_advance_delay === 'number' ? Math.min(30, Math.max(1, body.auto_advance_delay)) : undefined
        section = { ...section, ...body, ...(delay !== undefined ? { auto_advance_delay: delay } : {}) }
        return HttpResponse.json(section)
      }),
    )
    const { container } = render(<VideoPlaybackSection />)
    expect(container.textContent).toBe('')
    await screen.findByText('Video Playback')
    expect(screen.queryByLabelText('Countdown delay (seconds)')).toBeNull()
    fireEvent.click(screen.getByLabelText('Auto-advance to next video when current one ends'))
    const delay = (await screen.findByLabelText('Countdown delay (seconds)')) as HTMLInputElement
    expect(sent).toEqual([{ auto_advance_enabled: true }])
    fireEvent.change(delay, { target: { value: '45' } })
    await waitFor(() => expect(delay.value).toBe('30'))
    fireEvent.change(delay, { target: { value: '' } })
    await waitFor(() => expect(sent.at(-1)).toEqual({ auto_advance_delay: 5 }))
    expect(sent[1]).toEqual({ auto_advance_delay: 45 })
  })
})

describe('the player read of the section', () => {
  it('takes the stored values, and auto-advance off with 5 seconds when the read fails', async () => {
    expect(await readVideoPlaybackPrefs(async () => ({ auto_advance_enabled: true, auto_advance_delay: 12 }))).toEqual({
      autoAdvance: true,
      delay: 12,
    })
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(
      await readVideoPlaybackPrefs(async () => {
        throw new Error('offline')
      }),
    ).toEqual({ autoAdvance: false, delay: 5 })
    expect(await readVideoPlaybackPrefs(async () => 'not json')).toEqual({ autoAdvance: false, delay: 5 })
  })
})
