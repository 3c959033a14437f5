import { afterEach, describe, expect, it, vi } from 'vitest'
import { invoke, listen, SHELL_EVENT } from '../../src/desktop/bridge'
import { installFakeShell, type FakeShell } from './fakeShell'

let shell: FakeShell | null = null
afterEach(() => {
  shell?.remove()
  shell = null
  vi.resetModules()
  vi.doUnmock('../../src/desktop/shell/window')
})

async function loadDesktopApi() {
  vi.resetModules()
  return import('../../src/desktop/desktopApi')
}

describe('bridge', () => {
  it('posts the per-run secret, the command and the given arguments, and resolves with the reply', async () => {
    shell = installFakeShell((cmd) => (cmd === 'get_app_version' ? '2.1.0' : null))
    expect(await invoke('get_app_version', { a: 1, skipped: undefined, kept: null })).toBe('2.1.0')
    expect(shell.calls).toEqual([{ secret: 'run-secret', cmd: 'get_app_version', args: { a: 1, kept: null } }])
  })

  it('parses a reply the shell sends as its JSON text, keeping the order of its members', async () => {
    shell = installFakeShell(() => ({ __json: '{"running":true,"port":9000,"healthy":true}' }))
    const reply = await invoke<Record<string, unknown>>('backend_status')
    expect(Object.keys(reply)).toEqual(['running', 'port', 'healthy'])
    expect(reply.port).toBe(9000)
  })

  it('rejects with the command error text, whether the shell rejects with text or an Error', async () => {
    shell = installFakeShell((cmd) => {
      if (cmd === 'a') throw 'Command a not found'
      throw new Error('"quoted failure"')
    })
    await expect(invoke('a')).rejects.toBe('Command a not found')
    await expect(invoke('b')).rejects.toBe('"quoted failure"')
  })

  it('refuses to call without a shell', async () => {
    await expect(invoke('get_app_version')).rejects.toThrow(new Error('The desktop shell is not available'))
  })

  it('delivers only the named shell event until the listener is removed', () => {
    const got: unknown[] = []
    const stop = listen('direct-file-open-requested', (e) => got.push(e.payload))
    const send = (event: string, payload: unknown) =>
      window.dispatchEvent(new CustomEvent(SHELL_EVENT, { detail: { event, payload } }))
    send('other', 1)
    send('direct-file-open-requested', { token: 't' })
    stop()
    send('direct-file-open-requested', { token: 'u' })
    expect(got).toEqual([{ token: 't' }])
  })
})

describe('desktop API', () => {
  it('is null in a browser', async () => {
    const api = await loadDesktopApi()
    expect(api.hasDesktopShell).toBe(false)
    expect(api.isDesktopApp).toBe(false)
    expect(api.getDesktopAPI()).toBeNull()
  })

  it('answers neutrally when the shell modules fail to load, except the resolution bridge', async () => {
    shell = installFakeShell()
    vi.doMock('../../src/desktop/shell/window', () => {
      throw new Error('chunk failed to load')
    })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { getDesktopAPI, nativeVideoAPI, videoControlAPI } = await loadDesktopApi()
    const api = getDesktopAPI()!
    expect(api).not.toBeNull()
    expect(await api.maximizeWindow()).toBe(false)
    expect(await api.isMaximized()).toBe(false)
    expect(await api.copyImageToClipboard('http://x/y.png')).toMatchObject({ success: false })
    expect(await api.restartBackend()).toEqual({ success: false })
    expect(await api.getVersion()).toBeNull()
    expect(await api.addDirectory()).toBeNull()
    expect(await api.acquireSvpVideoHostEpoch()).toBeNull()
    await api.minimizeWindow()
    await api.closeWindow()
    await api.quitApp()
    await api.startResizeDragging('East')
    await api.updateSvpManagerPlayback({})
    expect(typeof (await api.onWindowResized(() => {}))).toBe('function')
    expect(typeof (await api.subscribeToSvpManager({ onPaused: () => {} }))).toBe('function')
    expect(typeof (await nativeVideoAPI.subscribe({ onEvent: () => {} }))).toBe('function')
    expect(typeof (await videoControlAPI.subscribeToEvents(() => {}))).toBe('function')
    await expect(api.configureLocalVideoResolution({})).rejects.toThrow('Native video resolution bridge is unavailable')
    await expect(api.verifyLocalVideoResolution({})).rejects.toThrow(
      'Native video geometry is not ready; runtime bridge is unavailable',
    )
    expect(warn.mock.calls[0]![0]).toBe('[DesktopAPI] Failed to load desktop shell modules:')
    expect(shell.calls).toEqual([])
  })

  it('toggles maximise, picks a folder and passes clipboard failures on as replies', async () => {
    let maximized = false
    shell = installFakeShell((cmd, args) => {
      switch (cmd) {
        case 'shell:window.is_maximized':
          return maximized
        case 'shell:window.maximize':
          maximized = true
          return null
        case 'shell:window.unmaximize':
          maximized = false
          return null
        case 'shell:dialog.open':
          return args.title === 'Select folder to watch' && args.directory === true ? null : '/wrong'
        case 'copy_image_to_clipboard':
          throw 'Failed to decode image'
        default:
          throw `Command ${cmd} not found`
      }
    })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const { getDesktopAPI } = await loadDesktopApi()
    const api = getDesktopAPI()!
    expect(await api.maximizeWindow()).toBe(true)
    expect(await api.maximizeWindow()).toBe(false)
    expect(maximized).toBe(false)
    expect(await api.addDirectory()).toBeNull()
    expect(await api.copyImageToClipboard('http://x/y.png')).toEqual({ success: false, error: 'Failed to decode image' })
    expect(await api.restartBackend()).toEqual({ success: false, error: 'Command backend_restart not found' })
  })

  it('passes shell events to the interpolation subscribers until unsubscribed', async () => {
    shell = installFakeShell()
    const { getDesktopAPI } = await loadDesktopApi()
    const paused: unknown[] = []
    const stop = await getDesktopAPI()!.subscribeToSvpManager({ onPaused: (p) => paused.push(p) })
    const send = (payload: unknown) =>
      window.dispatchEvent(new CustomEvent(SHELL_EVENT, { detail: { event: 'svp-manager-set-paused', payload } }))
    send(true)
    stop()
    send(false)
    expect(paused).toEqual([true])
  })
})
