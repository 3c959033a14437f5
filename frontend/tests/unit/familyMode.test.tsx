import { act, fireEvent, render, screen, waitFor } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { __clientTesting } from '../../src/api/client'
import { toast } from '../../src/lib/toast'
import FamilyLockControl from '../../src/views/gallery/FamilyLockControl'
import FamilyModeSection from '../../src/views/settings/FamilyModeSection'
import { FakeEventSource } from './fakeBrowser'
import { server } from './msw'

interface Status {
  enabled: boolean
  auto_lock_on_start: boolean
  has_pin: boolean
  is_locked: boolean
}

/** A fake family-mode server; records every change request. */
function serve(status: Partial<Status> = {}, answers: { configure?: Response; unlock?: () => Response } = {}) {
  const state = {
    status: { enabled: true, auto_lock_on_start: true, has_pin: false, is_locked: false, ...status } as Status,
    sent: [] as Array<{ path: string; body: unknown }>,
  }
  server.use(
    http.get('/api/settings/family-mode', () => HttpResponse.json(state.status)),
    http.post('/api/settings/family-mode', async ({ request }) => {
      const body = (await request.json()) as Record<string, unknown>
      state.sent.push({ path: '/api/settings/family-mode', body })
      if (answers.configure) return answers.configure.clone()
      if (typeof body.enabled === 'boolean') state.status.enabled = body.enabled
      if (typeof body.auto_lock_on_start === 'boolean') state.status.auto_lock_on_start = body.auto_lock_on_start
      if (typeof body.pin === 'string') state.status.has_pin = true
      return HttpResponse.json({
        auto_lock_on_start: state.status.auto_lock_on_start,
        enabled: state.status.enabled,
        pin_hash: state.status.has_pin ? '$argon2id$v=19$m=19456,t=2,p=1$x$y' : null,
      })
    }),
    http.post('/api/settings/family-mode/lock', () => {
      state.sent.push({ path: '/api/settings/family-mode/lock', body: null })
      state.status.is_locked = true
      return HttpResponse.json({ is_locked: true, success: true })
    }),
    http.post('/api/settings/family-mode/unlock', async ({ request }) => {
      const body = await request.json()
      state.sent.push({ path: '/api/settings/family-mode/unlock', body })
      if (answers.unlock) return answers.unlock()
      state.status.is_locked = false
      return HttpResponse.json({ is_locked: false, success: true })
    }),
  )
  return state
}

beforeEach(() => {
  __clientTesting.reset(Date.now() - 20_000)
  FakeEventSource.install()
})
afterEach(() => vi.restoreAllMocks())

describe('the family mode settings section', () => {
  it('shows nothing until read, then the switch and, once enabled, the PIN controls', async () => {
    const fake = serve({ enabled: false })
    const { container } = render(<FamilyModeSection />)
    expect(container.textContent).toBe('')
    await screen.findByText('Family Mode')
    screen.getByText('Hide non-family-safe directories when locked. Auto-locks on app restart.')
    expect(screen.queryByText('Auto-lock on app start')).toBeNull()
    fireEvent.click(screen.getByLabelText('Enable family mode'))
    await screen.findByText('Auto-lock on app start')
    expect(fake.sent).toEqual([{ path: '/api/settings/family-mode', body: { enabled: true } }])
    expect(screen.getByLabelText('Set PIN').getAttribute('placeholder')).toBe('Set PIN (min 4 chars)')
    screen.getByRole('button', { name: 'Set' })
    fireEvent.click(screen.getByLabelText('Auto-lock on app start'))
    await waitFor(() => expect(fake.sent.at(-1)?.body).toEqual({ auto_lock_on_start: false }))
  })

  it('keeps the PIN button disabled under 4 characters and warns without a request', async () => {
    const fake = serve()
    const warn = vi.spyOn(toast, 'warning')
    render(<FamilyModeSection />)
    const field = (await screen.findByLabelText('Set PIN')) as HTMLInputElement
    const button = screen.getByRole('button', { name: 'Set' }) as HTMLButtonElement
    fireEvent.change(field, { target: { value: '123' } })
    expect(button.disabled).toBe(true)
    fireEvent.keyDown(field, { key: 'Enter' })
    expect(warn).toHaveBeenCalledWith('PIN must be at least 4 characters')
    expect(fake.sent).toEqual([])

    fireEvent.change(field, { target: { value: '1234' } })
    expect(button.disabled).toBe(false)
    fireEvent.click(button)
    await waitFor(() => expect(fake.sent).toEqual([{ path: '/api/settings/family-mode', body: { pin: '1234' } }]))
    // The answer's pin_hash turns the field into "Change PIN", emptied.
    const changed = (await screen.findByLabelText('Change PIN')) as HTMLInputElement
    expect(changed.value).toBe('')
    expect(changed.getAttribute('placeholder')).toBe('New PIN (min 4 chars)')
    screen.getByRole('button', { name: 'Update' })
  })

  it('reports a refused change with the answer detail', async () => {
    serve({}, { configure: HttpResponse.json({ detail: 'Family mode configuration is only accessible from localhost' }, { status: 403 }) })
    const error = vi.spyOn(toast, 'error')
    render(<FamilyModeSection />)
    fireEvent.click(await screen.findByLabelText('Enable family mode'))
    await waitFor(() =>
      expect(error).toHaveBeenCalledWith('Failed to save: Family mode configuration is only accessible from localhost'),
    )
    expect((screen.getByLabelText('Enable family mode') as HTMLInputElement).checked).toBe(true)
  })
})

describe('the family lock control', () => {
  it('is hidden while family mode is off', async () => {
    const fake = serve({ enabled: false })
    const onLockState = vi.fn()
    const { container } = render(<FamilyLockControl onLockState={onLockState} />)
    await waitFor(() => expect(onLockState).toHaveBeenCalledWith(false, false))
    expect(container.textContent).toBe('')
    expect(fake.sent).toEqual([])
  })

  it('locks with one click and reports every change, own or announced', async () => {
    const fake = serve()
    const onLockState = vi.fn()
    render(<FamilyLockControl onLockState={onLockState} />)
    fireEvent.click(await screen.findByTitle('Click to enable family mode'))
    await screen.findByTitle('Family mode is active — click to unlock')
    expect(fake.sent).toEqual([{ path: '/api/settings/family-mode/lock', body: null }])
    expect(onLockState.mock.calls).toEqual([
      [false, false],
      [true, true],
    ])
    // Unlocked elsewhere: the event stream tells.
    fake.status.is_locked = false
    act(() => FakeEventSource.open()[0]!.emit({ type: 'family_mode', data: { is_locked: false }, timestamp: 't' }))
    await screen.findByTitle('Click to enable family mode')
    expect(onLockState).toHaveBeenLastCalledWith(false, true)
  })

  it.each([
    ['403', () => HttpResponse.json({ detail: 'Invalid PIN' }, { status: 403 })],
    ['429', () => HttpResponse.json({ detail: 'Too many incorrect PIN attempts. Try again in 15 seconds.' }, { status: 429 })],
    ['400', () => HttpResponse.json({ detail: 'No PIN has been configured for family mode' }, { status: 400 })],
  ])('shows "Wrong PIN" for a %s refusal', async (_status, unlock) => {
    const fake = serve({ is_locked: true }, { unlock })
    const onLockState = vi.fn()
    render(<FamilyLockControl onLockState={onLockState} />)
    fireEvent.click(await screen.findByRole('button', { name: /Family Mode/ }))
    const unlockButton = screen.getByRole('button', { name: 'Unlock' }) as HTMLButtonElement
    expect(unlockButton.disabled).toBe(true)
    const field = screen.getByPlaceholderText('PIN') as HTMLInputElement
    expect(field.maxLength).toBe(20)
    fireEvent.change(field, { target: { value: '9999' } })
    fireEvent.click(unlockButton)
    await screen.findByText('Wrong PIN')
    expect(fake.sent).toEqual([{ path: '/api/settings/family-mode/unlock', body: { pin: '9999' } }])
    expect(onLockState.mock.calls).toEqual([[true, false]])
  })

  it('unlocks with the right PIN and cancels with Escape', async () => {
    serve({ is_locked: true })
    const onLockState = vi.fn()
    render(<FamilyLockControl onLockState={onLockState} />)
    fireEvent.click(await screen.findByTitle('Family mode is active — click to unlock'))
    fireEvent.keyDown(screen.getByPlaceholderText('PIN'), { key: 'Escape' })
    expect(screen.queryByPlaceholderText('PIN')).toBeNull()
    fireEvent.click(screen.getByTitle('Family mode is active — click to unlock'))
    fireEvent.change(screen.getByPlaceholderText('PIN'), { target: { value: '1234' } })
    fireEvent.click(screen.getByRole('button', { name: 'Unlock' }))
    await screen.findByTitle('Click to enable family mode')
    expect(onLockState).toHaveBeenLastCalledWith(false, true)
  })
})
