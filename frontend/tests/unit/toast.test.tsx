import { act, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { vi } from 'vitest'
import ToastContainer, { toast } from '../../src/lib/toast'

describe('toasts', () => {
  beforeEach(() => {
    vi.useFakeTimers()
  })
  afterEach(() => {
    vi.useRealTimers()
  })

  const advance = (ms: number) => act(() => void vi.advanceTimersByTime(ms))

  it('keeps errors 6 s and other kinds 4 s, then leaves over 300 ms', () => {
    render(<ToastContainer />)
    act(() => {
      toast.error('broken')
      toast.success('saved')
    })
    const [error, success] = screen.getAllByText(/broken|saved/).map((el) => el.closest('.toast')!)
    expect(error!.className).toBe('toast toast-error toast-enter')
    expect(error!.getAttribute('role')).toBe('alert')
    expect(success!.getAttribute('role')).toBe('status')

    advance(4000)
    expect(screen.getByText('saved').closest('.toast')!.className).toContain('toast-exit')
    expect(screen.getByText('broken').closest('.toast')!.className).toContain('toast-enter')
    advance(300)
    expect(screen.queryByText('saved')).toBeNull()

    advance(1700)
    expect(screen.getByText('broken').closest('.toast')!.className).toContain('toast-exit')
    advance(300)
    expect(screen.queryByText('broken')).toBeNull()
  })

  it('shows toasts oldest first, with icon and kind classes', () => {
    render(<ToastContainer />)
    act(() => {
      toast('first')
      toast.warning('second')
      toast.info('third')
    })
    const messages = [...document.querySelectorAll('.toast-message')].map((el) => el.textContent)
    expect(messages).toEqual(['first', 'second', 'third'])
    const icons = [...document.querySelectorAll('.toast-icon')].map((el) => el.textContent)
    expect(icons).toEqual(['ℹ', '⚠', 'ℹ'])
  })

  it('keeps a toast with duration 0 until it is clicked; a second click changes nothing', () => {
    render(<ToastContainer />)
    act(() => void toast('sticky', 'info', 0))
    advance(60_000)
    const el = screen.getByText('sticky').closest('.toast')!
    fireEvent.click(el)
    advance(200)
    fireEvent.click(el)
    expect(el.className).toContain('toast-exit')
    advance(100)
    expect(screen.queryByText('sticky')).toBeNull()
    expect(document.querySelector('.toast-container')).toBeNull()
  })

  it('drops a toast raised while no container is mounted', () => {
    const id = toast.info('lost')
    const { unmount } = render(<ToastContainer />)
    expect(screen.queryByText('lost')).toBeNull()
    act(() => void toast.info('shown'))
    expect(screen.getByText('shown')).toBeTruthy()
    expect(toast.info('next')).toBeGreaterThan(id)
    unmount()
  })
})
