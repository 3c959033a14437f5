// The title bar against an injected desktop shell: the page's desktop API talks to a fake
// script-message handler, exactly as it will talk to the GTK shell.
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react'
import type { ComponentType } from 'react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { SHELL_EVENT } from '../../src/desktop/bridge'
import type { TitleBarProps } from '../../src/shell/TitleBar'
import { installFakeShell, type FakeShell } from './fakeShell'

let shell: FakeShell | null = null

afterEach(() => {
  shell?.remove()
  shell = null
  document.documentElement.classList.remove('desktop-app')
  document.documentElement.style.removeProperty('--title-bar-height')
  vi.useRealTimers()
})

interface Window {
  maximized: boolean
  failMaximize?: boolean
  isMaximizedReply?: Promise<boolean>
}

function shellFor(win: Window) {
  return installFakeShell((cmd) => {
    switch (cmd) {
      case 'get_app_version':
        return '2.1.0'
      case 'load_paired_server_credentials':
        return null
      case 'shell:window.is_maximized':
        return win.isMaximizedReply ?? win.maximized
      case 'shell:window.maximize':
        if (win.failMaximize) throw 'maximize refused'
        win.maximized = true
        return null
      case 'shell:window.unmaximize':
        win.maximized = false
        return null
      default:
        return null
    }
  })
}

async function loadTitleBar(): Promise<ComponentType<TitleBarProps>> {
  vi.resetModules()
  return (await import('../../src/shell/TitleBar')).default
}

function resized() {
  window.dispatchEvent(
    new CustomEvent(SHELL_EVENT, { detail: { event: 'shell:window.resized', payload: { width: 800, height: 600 } } }),
  )
}

const edges = () => [...document.body.querySelectorAll<HTMLElement>(':scope > .window-resize-handle')]
const buttonTitles = () => [...document.querySelectorAll<HTMLElement>('.title-bar-controls button')].map((b) => b.title)
const barHeight = () => document.documentElement.style.getPropertyValue('--title-bar-height')

function renderBar(TitleBar: ComponentType<TitleBarProps>, props: Partial<TitleBarProps> = {}) {
  const handlers = { onSwitchServer: vi.fn(), onOpenFile: vi.fn(), ...props }
  const view = render(<TitleBar {...handlers} />)
  return { ...view, ...handlers }
}

describe('title bar', () => {
  it('is absent in a browser and on a Mac desktop, with no bar height', async () => {
    const Browser = await loadTitleBar()
    const { container, unmount } = renderBar(Browser)
    expect(container.innerHTML).toBe('')
    expect(barHeight()).toBe('0px')
    unmount()

    shell = shellFor({ maximized: false })
    vi.spyOn(navigator, 'platform', 'get').mockReturnValue('MacIntel')
    const Mac = await loadTitleBar()
    const mac = renderBar(Mac)
    expect(mac.container.innerHTML).toBe('')
    expect(barHeight()).toBe('0px')
    expect(document.documentElement.classList.contains('desktop-app')).toBe(false)
  })

  it('draws the desktop chrome with five caption buttons, the version and the window class', async () => {
    const win: Window = { maximized: false }
    let answer!: (v: boolean) => void
    win.isMaximizedReply = new Promise((resolve) => (answer = resolve))
    shell = shellFor(win)
    const TitleBar = await loadTitleBar()
    const { onOpenFile } = renderBar(TitleBar)

    expect(buttonTitles()).toEqual(['Open video file (Ctrl+O)', 'Quit (fully exit app)', 'Minimize to tray', 'Maximize', 'Close'])
    expect(barHeight()).toBe('32px')
    expect(document.documentElement.classList.contains('desktop-app')).toBe(true)
    expect(document.querySelector('.title-bar-drag')!.hasAttribute('data-brindlehub-drag-region')).toBe(true)
    await waitFor(() => expect(screen.getByText('v2.1.0')).toBeTruthy())

    // undecided until the first answer: no edges yet
    expect(edges()).toHaveLength(0)
    await act(async () => answer(false))
    await waitFor(() => expect(edges()).toHaveLength(8))
    expect(edges().map((e) => e.className)).toEqual([
      'window-resize-handle north',
      'window-resize-handle south',
      'window-resize-handle east',
      'window-resize-handle west',
      'window-resize-handle north-east',
      'window-resize-handle north-west',
      'window-resize-handle south-east',
      'window-resize-handle south-west',
    ])
    expect(edges().every((e) => e.getAttribute('aria-hidden') === 'true')).toBe(true)

    fireEvent.click(screen.getByTitle('Open video file (Ctrl+O)'))
    expect(onOpenFile).toHaveBeenCalledTimes(1)
    fireEvent.click(screen.getByTitle('Quit (fully exit app)'))
    fireEvent.click(screen.getByTitle('Minimize to tray'))
    fireEvent.click(screen.getByTitle('Close'))
    await waitFor(() =>
      expect(shell!.calls.map((c) => c.cmd)).toEqual(expect.arrayContaining(['quit_app', 'shell:window.minimize', 'shell:window.close'])),
    )
  })

  it('offers the paired-server switch as a sixth button once a server is saved', async () => {
    localStorage.setItem('tessara_servers', JSON.stringify([{ id: 's1', name: 'Den', url: 'http://192.168.1.5:8790' }]))
    shell = shellFor({ maximized: false })
    const TitleBar = await loadTitleBar()
    const { onSwitchServer } = renderBar(TitleBar)
    await waitFor(() => expect(buttonTitles()).toHaveLength(6))
    expect(buttonTitles()[0]).toBe('Switch paired server')
    fireEvent.click(screen.getByTitle('Switch paired server'))
    expect(onSwitchServer).toHaveBeenCalledTimes(1)
  })

  it('toggles maximised and re-queries once after a burst of resizes', async () => {
    const win: Window = { maximized: false }
    shell = shellFor(win)
    const TitleBar = await loadTitleBar()
    renderBar(TitleBar)
    await waitFor(() => expect(edges()).toHaveLength(8))

    fireEvent.click(screen.getByTitle('Maximize'))
    await waitFor(() => expect(screen.getByTitle('Restore')).toBeTruthy())
    expect(edges()).toHaveLength(0)
    expect(shell.commands('shell:window.maximize')).toHaveLength(1)

    // restored from outside (the window manager): only the last resize of a burst asks, 80 ms later
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    win.maximized = false
    const queries = () => shell!.commands('shell:window.is_maximized').length
    const before = queries()
    resized()
    await act(() => vi.advanceTimersByTimeAsync(50))
    resized()
    resized()
    await act(() => vi.advanceTimersByTimeAsync(79))
    expect(queries()).toBe(before)
    await act(() => vi.advanceTimersByTimeAsync(1))
    expect(queries()).toBe(before + 1)
    vi.useRealTimers()
    await waitFor(() => expect(screen.getByTitle('Maximize')).toBeTruthy())
    expect(edges()).toHaveLength(8)
  })

  it('starts a resize drag only on a primary press while not maximised', async () => {
    shell = shellFor({ maximized: false })
    const TitleBar = await loadTitleBar()
    renderBar(TitleBar)
    await waitFor(() => expect(edges()).toHaveLength(8))
    const northEast = document.body.querySelector('.window-resize-handle.north-east')!
    fireEvent.mouseDown(northEast, { button: 2 })
    fireEvent.mouseDown(northEast, { button: 0 })
    await waitFor(() => expect(shell!.commands('shell:window.start_resize_dragging')).toHaveLength(1))
    expect(shell.commands('shell:window.start_resize_dragging')[0]!.args).toEqual({ direction: 'NorthEast' })
  })

  it('offers Maximize again when the toggle fails', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    shell = shellFor({ maximized: false, failMaximize: true })
    const TitleBar = await loadTitleBar()
    renderBar(TitleBar)
    await waitFor(() => expect(edges()).toHaveLength(8))
    fireEvent.click(screen.getByTitle('Maximize'))
    await waitFor(() => expect(errors).toHaveBeenCalledWith('[DesktopAPI] maximizeWindow failed:', 'maximize refused'))
    expect(screen.getByTitle('Maximize')).toBeTruthy()
    expect(edges()).toHaveLength(8)
  })

  it('stops listening when unmounted', async () => {
    shell = shellFor({ maximized: false })
    const TitleBar = await loadTitleBar()
    const { unmount } = renderBar(TitleBar)
    await waitFor(() => expect(edges()).toHaveLength(8))
    unmount()
    expect(edges()).toHaveLength(0)
    const before = shell.commands('shell:window.is_maximized').length
    resized()
    await new Promise((r) => setTimeout(r, 120))
    expect(shell.commands('shell:window.is_maximized')).toHaveLength(before)
  })

  it('shows the slim mobile bar with its server switch whatever the saved list holds', async () => {
    shell = shellFor({ maximized: false })
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (Linux; Android 14) Mobile')
    const TitleBar = await loadTitleBar()
    const { onSwitchServer, container } = renderBar(TitleBar)
    const bar = container.querySelector('.title-bar')!
    expect(bar.className).toBe('title-bar mobile')
    expect(bar.querySelector('[data-brindlehub-drag-region]')).toBeNull()
    expect(buttonTitles()).toEqual(['Switch Server'])
    expect(barHeight()).toBe('calc(44px + var(--safe-top))')
    fireEvent.click(screen.getByTitle('Switch Server'))
    expect(onSwitchServer).toHaveBeenCalledTimes(1)
    expect(edges()).toHaveLength(0)
  })
})
