import { act, fireEvent, render, screen, waitFor } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { readCreateDropFile } from '../../src/desktop/createDrops'
import DirectFileViewer from '../../src/direct/DirectFileViewer'
import { resetStartupMediaFileForTests, toDirectFileItem } from '../../src/direct/directFiles'
import ToastContainer from '../../src/lib/toast'
import { installFakeShell, type FakeShell } from './fakeShell'

function record(name: string, token: string, extra: Record<string, unknown> = {}) {
  return {
    id: -42,
    filename: name,
    original_filename: name,
    file_path: `/media/${name}`,
    url: `/api/direct-files/${token}`,
    direct_file_token: token,
    direct_file: true,
    svp: false,
    muted: false,
    video_fps: null,
    video_width: null,
    video_height: null,
    ...extra,
  }
}

let shell: FakeShell
let startup: unknown = null
let picks: unknown[] = []

beforeEach(() => {
  resetStartupMediaFileForTests()
  startup = null
  picks = []
  shell = installFakeShell((cmd) => {
    if (cmd === 'take_startup_media_file') return startup
    if (cmd === 'pick_direct_media_file') return picks.shift() ?? null
    return null
  })
})
afterEach(() => shell.remove())

const released = () => shell.commands('release_direct_media_file').map((c) => c.args.token)
const stages = () => shell.commands('report_direct_file_stage').map((c) => String(c.args.stage))

describe('direct-file viewer', () => {
  it('shows the start-up file once and releases each token once when it stops being shown', async () => {
    startup = record('still.png', 'tok-1')
    picks = [record('next.png', 'tok-2')]
    const { container, unmount } = render(<DirectFileViewer />)
    await screen.findByRole('dialog', { name: 'still.png' })
    expect(container.querySelector('img')?.getAttribute('src')).toContain('/api/direct-files/tok-1')
    // No library actions for a file outside the library.
    expect(screen.queryByRole('button', { name: /delete/i })).toBeNull()
    expect(screen.queryByRole('button', { name: /adjust/i })).toBeNull()

    fireEvent.keyDown(window, { key: 'O', ctrlKey: true })
    await screen.findByRole('dialog', { name: 'next.png' })
    await waitFor(() => expect(released()).toEqual(['tok-1']))

    fireEvent.keyDown(window, { key: 'Escape' })
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull())
    fireEvent.keyDown(window, { key: 'Escape' })
    unmount()
    await waitFor(() => expect(released()).toEqual(['tok-1', 'tok-2']))
    expect(shell.commands('take_startup_media_file')).toHaveLength(1)
  })

  it('reports video stages with the jump back from 12.5 s', async () => {
    startup = record('clip.webm', 'tok-v')
    const { container } = render(<DirectFileViewer />)
    await screen.findByRole('dialog', { name: 'clip.webm' })
    const video = container.querySelector('video')!
    let position = 0
    Object.defineProperty(video, 'currentTime', { get: () => position, set: (v: number) => (position = v), configurable: true })
    fireEvent(video, new Event('loadstart'))
    for (const t of [0, 0.5, 12.5, 0.2]) {
      position = t
      fireEvent(video, new Event('timeupdate'))
    }
    await waitFor(() => expect(stages().some((s) => s.startsWith('time-reset-from-12.500 ready='))).toBe(true))
    const sent = stages()
    expect(sent[0]).toMatch(/^loadstart ready=\d+ network=\d+ time=0\.000 duration=NaN paused=(true|false) loop=false$/)
    expect(sent.filter((s) => s.startsWith('time-advanced'))).toHaveLength(1)
    expect(sent.find((s) => s.startsWith('time-advanced'))).toContain('time=0.500')
  })

  it('refuses a picked record without a token with the error toast', async () => {
    picks = [record('bad.png', '', { direct_file_token: undefined })]
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    render(
      <>
        <ToastContainer />
        <DirectFileViewer />
      </>,
    )
    await act(async () => {
      window.dispatchEvent(new Event('tessara-open-file'))
    })
    expect(await screen.findByText('Could not open media: Error: Invalid direct media file request')).toBeTruthy()
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(errors).toHaveBeenCalledWith('Failed to open direct media file:', expect.any(Error))
    errors.mockRestore()
  })

  it('opens a record a later start sends and drops an invalid one', async () => {
    render(<DirectFileViewer />)
    await waitFor(() => expect(shell.commands('take_startup_media_file')).toHaveLength(1))
    const send = (payload: unknown) =>
      act(async () => {
        window.dispatchEvent(new CustomEvent('brindlehub-shell-event', { detail: { event: 'direct-file-open-requested', payload } }))
      })
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    await waitFor(async () => {
      await send(record('second.png', 'tok-s'))
      expect(screen.getByRole('dialog', { name: 'second.png' })).toBeTruthy()
    })
    await send({ ...record('broken.png', 'tok-b'), direct_file: false })
    expect(screen.getByRole('dialog', { name: 'second.png' })).toBeTruthy()
    errors.mockRestore()
  })

  it('checks records as the viewer needs them', () => {
    const item = toDirectFileItem(record('a.png', 't', { original_filename: '' }))
    expect(item).toMatchObject({ original_filename: 'a.png', directory_id: null, library_id: null, is_local_direct_file: true, tags: [] })
    for (const bad of [{ id: 0 }, { url: '' }, { file_path: undefined }, { direct_file: 'yes' }])
      expect(() => toDirectFileItem(record('a.png', 't', bad))).toThrow('Invalid direct media file request')
  })
})

describe('drop reads', () => {
  it('turns the Base64 reply into bytes', async () => {
    shell.remove()
    shell = installFakeShell((cmd, args) =>
      cmd === 'read_create_drop_file' && args.path === '/d/w.json' ? { name: 'w.json', mime: 'application/json', bytes: 'e30K' } : null,
    )
    const file = await readCreateDropFile('/d/w.json')
    expect(file.name).toBe('w.json')
    expect(file.mime).toBe('application/json')
    expect(Array.from(file.bytes)).toEqual([123, 125, 10])
  })
})
