import { render, screen } from '@testing-library/react'
import { MemoryRouter, useLocation } from 'react-router'
import { describe, expect, it, vi } from 'vitest'
import { AppRoutes } from '../../src/shell/AppLayout'

vi.mock('../../src/views/gallery/GalleryView', () => ({
  default: ({ mediaType }: { mediaType: string }) => <p data-testid="gallery">{mediaType}</p>,
}))

function Address() {
  return <p data-testid="address">{useLocation().pathname}</p>
}

describe('top-level routes', () => {
  it('shows the image gallery for the page opened by its file name, as the desktop window opens it', () => {
    render(
      <MemoryRouter initialEntries={['/index.html']}>
        <AppRoutes onServerChange={() => {}} />
        <Address />
      </MemoryRouter>,
    )
    expect(screen.getByTestId('gallery').textContent).toBe('image')
    expect(screen.getByTestId('address').textContent).toBe('/')
  })
})
