import { render, screen } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { describe, expect, it } from 'vitest'
import { formatDataSize } from '../../src/lib/bytes'
import DataSection from '../../src/views/settings/DataSection'
import { server } from './msw'

function serveOverview(reply: () => Response) {
  const seen: string[] = []
  server.use(
    http.all('/api/*', ({ request }) => {
      seen.push(`${request.method} ${new URL(request.url).pathname}`)
      return reply()
    }),
  )
  return seen
}

describe('the Data tab', () => {
  it('draws the overview this server answers: System badge, both options disabled, the notes', async () => {
    const seen = serveOverview(() => HttpResponse.json({ current_mode: 'per_directory', status: 'idle', errors: [] }))
    const { container } = render(<DataSection />)
    expect(container.querySelector('.migration-settings.loading')?.textContent).toBe('Loading...')

    const badge = await screen.findByText('System')
    expect(badge.className).toBe('mode-badge per_directory')
    expect(screen.getByText('Not available (run from portable installation)')).toBeTruthy()

    const options = [...container.querySelectorAll('.migration-option')]
    expect(options.map((o) => o.className)).toEqual(['migration-option disabled', 'migration-option disabled'])
    expect(container.querySelectorAll('.migration-option button')).toHaveLength(0)
    expect(options[0]!.textContent).toContain('Run BrindleHub from a portable installation to enable this option.')
    expect(options[0]!.textContent).toContain('No data in system location to migrate.')
    expect(options[1]!.textContent).toContain('No data in portable location to migrate.')
    expect(container.querySelector('.error-message')).toBeNull()

    expect([...container.querySelectorAll('.migration-notes li')].map((li) => li.textContent)).toEqual([
      'Migration copies your database, thumbnails, settings, and cached data.',
      'Your original image files are NOT moved - they stay in your watch directories.',
      'You can select which watch directories to include.',
      'Import vs Migration: If the destination already has data, selected directories will be imported (merged) into the existing database. Duplicate images are automatically skipped.',
      'After migration/import, restart BrindleHub to use the new data location.',
      'You can delete the source data after verifying the migration was successful.',
    ])
    expect(container.querySelector('.migration-notes strong')?.textContent).toBe('Import vs Migration:')
    expect(seen).toEqual(['GET /api/settings/migration'])
  })

  it('enables an option only from the keys that allow it, with the data badges', async () => {
    serveOverview(() =>
      HttpResponse.json({
        current_mode: 'portable',
        system_path: '/home/u/.brindlehub',
        portable_path: '/opt/bh/data',
        system_has_data: true,
        portable_has_data: true,
        system_data_size: 1536,
        portable_data_size: 1048576,
      }),
    )
    const { container } = render(<DataSection />)
    expect((await screen.findByText('Portable')).className).toBe('mode-badge portable')
    expect(screen.getByText('1.5 KB data')).toBeTruthy()
    expect(screen.getByText('1 MB data')).toBeTruthy()
    expect([...container.querySelectorAll('.migration-option')].map((o) => o.className)).toEqual([
      'migration-option',
      'migration-option',
    ])
    expect(screen.getByText('Portable location has existing data. Selected directories will be merged.')).toBeTruthy()
    expect(screen.getByText('System location has existing data. Selected directories will be merged.')).toBeTruthy()
    expect(container.textContent).not.toContain('to migrate.')
  })

  it('a failed request replaces the tab with the error', async () => {
    serveOverview(() => HttpResponse.error())
    const { container } = render(<DataSection />)
    const error = await screen.findByText(/^Failed to load migration info: /)
    expect(error.textContent).toBe('Failed to load migration info: Network Error')
    expect(error.className).toBe('migration-settings error')
    expect(container.querySelectorAll('.migration-option')).toHaveLength(0)
  })

  it.each([
    [0, '0 B'],
    [512, '512 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [5 * 1024 ** 3, '5 GB'],
  ])('writes %d bytes as %s', (bytes, text) => expect(formatDataSize(bytes)).toBe(text))
})
