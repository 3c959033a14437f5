import { fireEvent, render, screen, waitFor } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import AutostartSettings from '../../src/views/settings/AutostartSettings'
import DumpsterLocationSettings from '../../src/views/settings/DumpsterLocationSettings'
import { installFakeShell, type FakeShell } from './fakeShell'

let shell: FakeShell | null = null
afterEach(() => {
  shell?.remove()
  shell = null
})

describe('Dumpster Location', () => {
  it('shows the stored folder, stores what is typed and removes the key when emptied', () => {
    localStorage.setItem('tessara_dumpster_path', '/old/dump')
    render(<DumpsterLocationSettings />)
    const field = screen.getByLabelText('Dumpster Location') as HTMLInputElement
    expect(field.value).toBe('/old/dump')
    fireEvent.change(field, { target: { value: '/srv/dumpster' } })
    expect(localStorage.getItem('tessara_dumpster_path')).toBe('/srv/dumpster')
    fireEvent.change(field, { target: { value: '  ' } })
    expect(localStorage.getItem('tessara_dumpster_path')).toBeNull()
    expect(field.value).toBe('  ')
  })
})

describe('Start on system login', () => {
  it('is not offered in a browser or the phone app', () => {
    const { container, unmount } = render(<AutostartSettings />)
    expect(container.textContent).toBe('')
    unmount()
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (Linux; Android 14) Mobile')
    shell = installFakeShell()
    expect(render(<AutostartSettings />).container.textContent).toBe('')
    expect(shell.calls).toEqual([])
  })

  it('shows the entry state in the desktop window and switches it through the shell', async () => {
    let entry = false
    shell = installFakeShell((cmd) => {
      if (cmd === 'shell:autostart.is_enabled') return entry
      if (cmd === 'shell:autostart.enable') entry = true
      if (cmd === 'shell:autostart.disable') entry = false
      return null
    })
    render(<AutostartSettings />)
    const box = screen.getByLabelText('Start on system login') as HTMLInputElement
    await waitFor(() => expect(box.disabled).toBe(false))
    expect(box.checked).toBe(false)
    fireEvent.click(box)
    await waitFor(() => expect(box.checked).toBe(true))
    expect(entry).toBe(true)
    fireEvent.click(box)
    await waitFor(() => expect(box.checked).toBe(false))
    expect(shell.calls.map((c) => c.cmd)).toEqual([
      'shell:autostart.is_enabled',
      'shell:autostart.enable',
      'shell:autostart.is_enabled',
      'shell:autostart.disable',
      'shell:autostart.is_enabled',
    ])
  })

  it('says why a change failed and keeps showing the entry as it is', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    shell = installFakeShell((cmd) => {
      if (cmd === 'shell:autostart.enable') throw 'Permission denied'
      return false
    })
    render(<AutostartSettings />)
    const box = screen.getByLabelText('Start on system login') as HTMLInputElement
    await waitFor(() => expect(box.disabled).toBe(false))
    fireEvent.click(box)
    expect(await screen.findByText('Permission denied')).toBeTruthy()
    expect(box.checked).toBe(false)
  })
})
