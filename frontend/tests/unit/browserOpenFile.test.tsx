import { act, fireEvent, render, screen } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import AppRoot from '../../src/AppRoot'
import ToastContainer from '../../src/lib/toast'

// the gate's own start-up is not what this is about
vi.mock('../../src/shell/StartupGate', () => ({ default: () => null }))

describe('the open-file key in a plain browser', () => {
  it.each([
    ['Ctrl+O', { ctrlKey: true, key: 'o' }],
    ['Cmd+Shift+O', { metaKey: true, key: 'O' }],
  ])('%s keeps the browser dialog shut and says why nothing opens', async (_name, init) => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    render(
      <>
        <ToastContainer />
        <AppRoot />
      </>,
    )
    // nothing is asked of a shell that is not there until the key comes
    expect(errors).not.toHaveBeenCalled()
    let kept = true
    await act(async () => {
      kept = fireEvent.keyDown(window, init)
    })
    expect(kept).toBe(false)
    // no shell to answer: a thrown error, written as one
    expect(await screen.findByText('Could not open media: Error: The desktop shell is not available')).toBeTruthy()
    expect(errors).toHaveBeenCalledWith('Failed to open direct media file:', new Error('The desktop shell is not available'))
    // a plain "o" is the page's
    expect(fireEvent.keyDown(window, { key: 'o' })).toBe(true)
    errors.mockRestore()
  })
})
