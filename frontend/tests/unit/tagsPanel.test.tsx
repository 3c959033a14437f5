import { act, fireEvent, render, screen, waitFor } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { __clientTesting } from '../../src/api/client'
import TagsPanel, { CATEGORY_COLORS, groupTags, type PanelTag } from '../../src/views/gallery/TagsPanel'
import { FakeEventSource } from './fakeBrowser'
import { location, makeItem, renderGallery, serveLibrary, setUpGalleryPage } from './galleryFixture'
import { server } from './msw'

const pause = (ms: number) => act(() => new Promise((r) => setTimeout(r, ms)))

/** Autocomplete over `names`; records each term; `hold` delays the answer for a term. */
function serveSearch(names: string[], hold: Record<string, Promise<void>> = {}) {
  const terms: string[] = []
  server.use(
    http.get('/api/tags/autocomplete', async ({ request }) => {
      const q = new URL(request.url).searchParams
      const term = q.get('q') ?? ''
      terms.push(term)
      expect(q.get('limit')).toBe('10')
      if (hold[term]) await hold[term]
      if (term === 'zz') return HttpResponse.json({ detail: 'x' }, { status: 500 })
      return HttpResponse.json(names.filter((n) => n.includes(term)).slice(0, 10).map((name, i) => ({ name, category: 'general', post_count: 100 - i })))
    }),
  )
  return terms
}

function renderPanel(active: string[] = [], tags: PanelTag[] = []) {
  __clientTesting.reset(Date.now() - 20_000)
  const onTagClick = vi.fn()
  const view = render(<TagsPanel tags={tags} activeTags={active} onTagClick={onTagClick} />)
  const box = screen.getByPlaceholderText('Search tag or -tag...')
  return { onTagClick, box, view }
}

const options = () => screen.queryAllByRole('option').map((o) => o.textContent)

describe('tag search', () => {
  it.each([
    ['b', []],
    ['-b', []],
    [' b ', []],
    ['bl', ['bl']],
    ['-bl', ['bl']],
  ])('typing %j requests %j', async (typed, expected) => {
    const terms = serveSearch(['blue_eyes'])
    const { box } = renderPanel()
    fireEvent.change(box, { target: { value: typed } })
    await pause(400)
    expect(terms).toEqual(expected)
  })

  it('waits for the typing to settle, shows "-" before suggestions and hands it over', async () => {
    const terms = serveSearch(['blue_eyes', 'blue_sky'])
    const { box, onTagClick } = renderPanel()
    fireEvent.change(box, { target: { value: '-b' } })
    fireEvent.change(box, { target: { value: '-bl' } })
    fireEvent.change(box, { target: { value: '-blu' } })
    await waitFor(() => expect(options()).toEqual(['-blue eyes (100)', '-blue sky (99)']))
    expect(terms).toEqual(['blu'])
    fireEvent.click(screen.getAllByRole('option')[1]!)
    expect(onTagClick).toHaveBeenCalledWith('-blue_sky')
    expect((box as HTMLInputElement).value).toBe('')
    expect(options()).toEqual([])
  })

  it('drops active names (an excluded tag hides only the excluded form) and shows at most 8', async () => {
    const names = Array.from({ length: 12 }, (_, i) => `tag_${String(i).padStart(2, '0')}`)
    serveSearch(names)
    const { box } = renderPanel(['-tag_00', 'tag_01'])
    fireEvent.change(box, { target: { value: 'tag' } })
    await waitFor(() => expect(options().length).toBe(8))
    expect(options()[0]).toBe('tag 00 (100)')
    expect(options().some((o) => o!.startsWith('tag 01'))).toBe(false)
  })

  it('ignores a stale answer and logs a failed search', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {})
    let release: () => void = () => {}
    serveSearch(['alpha', 'also'], { al: new Promise<void>((r) => (release = r)) })
    const { box } = renderPanel()
    fireEvent.change(box, { target: { value: 'al' } })
    await pause(300)
    fireEvent.change(box, { target: { value: 'also' } })
    await waitFor(() => expect(options()).toEqual(['also (100)']))
    release()
    await pause(100)
    expect(options()).toEqual(['also (100)'])
    fireEvent.change(box, { target: { value: 'zz' } })
    await waitFor(() => expect(log.mock.calls.some((c) => c[0] === 'Tag search failed:')).toBe(true))
    await waitFor(() => expect(options()).toEqual([]))
  })

  it('arrow keys wrap, Enter takes the highlight, Escape clears', async () => {
    serveSearch(['red', 'reddish', 'redhead'])
    const { box, onTagClick } = renderPanel()
    fireEvent.change(box, { target: { value: 're' } })
    await waitFor(() => expect(options().length).toBe(3))
    const selected = () => screen.getAllByRole('option').findIndex((o) => o.getAttribute('aria-selected') === 'true')
    fireEvent.keyDown(box, { key: 'ArrowUp' })
    expect(selected()).toBe(2)
    fireEvent.keyDown(box, { key: 'ArrowDown' })
    expect(selected()).toBe(0)
    fireEvent.keyDown(box, { key: 'ArrowDown' })
    fireEvent.keyDown(box, { key: 'Enter' })
    expect(onTagClick).toHaveBeenLastCalledWith('reddish')
    fireEvent.change(box, { target: { value: 're' } })
    await waitFor(() => expect(options().length).toBe(3))
    fireEvent.keyDown(box, { key: 'Escape' })
    expect((box as HTMLInputElement).value).toBe('')
    expect(options()).toEqual([])
  })

  it('Enter before suggestions arrive hands over the normalised text', () => {
    serveSearch([])
    const { box, onTagClick } = renderPanel()
    fireEvent.change(box, { target: { value: '  Blue   Eyes ' } })
    fireEvent.keyDown(box, { key: 'Enter' })
    expect(onTagClick).toHaveBeenCalledWith('blue_eyes')
  })
})

describe('tag list and active filters', () => {
  it('groups 30 tags per category in the fixed order with their colours', () => {
    const tags: PanelTag[] = [
      ...Array.from({ length: 45 }, (_, i) => ({ name: `g${i}`, category: 'general', post_count: 100 - i })),
      { name: 'pen_name', category: 'artist', post_count: 3 },
      { name: 'loose', post_count: 1 },
      { name: 'hero', category: 'character', post_count: 2 },
    ]
    expect(groupTags(tags).map((g) => [g.category, g.tags.length])).toEqual([
      ['artist', 1],
      ['character', 1],
      ['general', 30],
    ])
    const { onTagClick } = renderPanel(['hero', '-pen_name'], tags)
    const headers = screen.getAllByRole('heading', { level: 3 }).map((h) => h.textContent)
    expect(headers).toEqual(['Tags', 'Active Filters', 'artist', 'character', 'general'])
    expect(screen.getByRole('heading', { name: 'artist' }).style.color).toBe('rgb(255, 98, 164)')
    expect(CATEGORY_COLORS.meta).toBe('#78909c')
    const hero = screen.getByText('hero (2)')
    expect(hero.className).toContain('active')
    expect(screen.getByText('pen name (3)').className).not.toContain('active')
    const excluded = screen.getByRole('button', { name: 'Remove excluded tag pen name' })
    expect(excluded.title).toBe('Remove excluded tag')
    fireEvent.click(excluded)
    expect(onTagClick).toHaveBeenLastCalledWith('-pen_name')
    expect(screen.getByRole('button', { name: 'Remove tag hero' }).title).toBe('Remove tag filter')
    fireEvent.click(screen.getByText('g0 (100)'))
    expect(onTagClick).toHaveBeenLastCalledWith('g0')
  })
})

describe('in the image gallery', () => {
  beforeEach(setUpGalleryPage)

  it('asks the tag list by count and filters by a clicked tag', async () => {
    serveLibrary([makeItem(1)])
    const asked: string[] = []
    server.use(
      http.get('/api/tags', ({ request }) => {
        asked.push(new URL(request.url).search)
        return HttpResponse.json({ tags: [{ id: 1, name: 'red_hair', category: 'general', post_count: 4 }] })
      }),
    )
    renderGallery('/')
    fireEvent.click(await screen.findByText('red hair (4)'))
    await waitFor(() => expect(new URLSearchParams(location.search).get('tags')).toBe('red_hair'))
    expect(asked[0]).toBe('?page=1&per_page=100&sort=count')
    await screen.findByRole('button', { name: 'Remove tag red hair' })
  })

  it('closes the small-screen drawer when a tag is clicked', async () => {
    serveLibrary([makeItem(1)])
    server.use(http.get('/api/tags', () => HttpResponse.json({ tags: [{ id: 1, name: 'red_hair', category: 'general', post_count: 4 }] })))
    renderGallery('/')
    fireEvent.click(screen.getByRole('button', { name: 'Open menu' }))
    expect(document.querySelector('.gallery-sidebar.open')).not.toBeNull()
    fireEvent.click(await screen.findByText('red hair (4)'))
    await waitFor(() => expect(new URLSearchParams(location.search).get('tags')).toBe('red_hair'))
    expect(document.querySelector('.gallery-sidebar.open')).toBeNull()
  })

  it('in the video gallery asks for the tag list only after the lock changes', async () => {
    serveLibrary([makeItem(1)])
    const status = { auto_lock_on_start: true, enabled: true, has_pin: false, is_locked: false }
    let asked = 0
    let statusReads = 0
    server.use(
      http.get('/api/tags', () => {
        asked++
        return HttpResponse.json({ tags: [] })
      }),
      http.get('/api/settings/family-mode', () => {
        statusReads++
        return HttpResponse.json(status)
      }),
    )
    renderGallery('/videos', 'video')
    await waitFor(() => expect(statusReads).toBeGreaterThan(0))
    await waitFor(() => expect(FakeEventSource.open()).toHaveLength(1))
    await pause(50)
    expect(asked).toBe(0)
    status.is_locked = true
    act(() => FakeEventSource.open()[0]!.emit({ type: 'family_mode', data: { is_locked: true }, timestamp: 't' }))
    await waitFor(() => expect(asked).toBe(1))
  })

  it('logs a failed tag list and shows no categories', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {})
    serveLibrary([makeItem(1)])
    server.use(http.get('/api/tags', () => HttpResponse.json({ detail: 'x' }, { status: 500 })))
    renderGallery('/')
    await waitFor(() => expect(log.mock.calls.some((c) => c[0] === 'Failed to load tags:')).toBe(true))
    expect(screen.getAllByRole('heading', { level: 3 }).map((h) => h.textContent)).not.toContain('general')
  })
})
