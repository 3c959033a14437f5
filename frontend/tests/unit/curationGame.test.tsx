import { fireEvent, render, screen, waitFor } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { clear_addon_cache } from '../../src/api/addonStatus'
import { localDateKey, readCurationGoal } from '../../src/lib/storage'
import ToastContainer from '../../src/lib/toast'
import { shownProgress } from '../../src/views/gallery/useCurationGame'
import CurationGoalSettings from '../../src/views/settings/CurationGoalSettings'
import { makeItem, renderGallery, serveLibrary, setUpGalleryPage, tileIds, type Item } from './galleryFixture'
import { server } from './msw'

type GameItem = Item & { is_favorite?: boolean; present?: boolean }

/** A library whose list route honours the favourite filters, and the curation routes over it. */
function serveGame(items: GameItem[]) {
  const lib = serveLibrary(items)
  lib.addons = [{ id: 'curation-game', installed: true }]
  const state = {
    items,
    listQueries: [] as URLSearchParams[],
    favorites: [] as unknown[],
    discards: [] as unknown[],
    restores: [] as unknown[],
    unfavorites: [] as number[],
    hold: null as Promise<void> | null,
  }
  const find = (id: number) => state.items.find((i) => i.id === id)!
  server.use(
    http.get('/api/images', ({ request }) => {
      const q = new URL(request.url).searchParams
      state.listQueries.push(q)
      let list = state.items.filter((i) => i.present !== false)
      if (q.get('exclude_favorites') === 'true') list = list.filter((i) => !i.is_favorite)
      if (q.get('favorites_only') === 'true') list = list.filter((i) => i.is_favorite)
      const per = Number(q.get('per_page'))
      return HttpResponse.json({ images: list.slice(0, per), total: list.length })
    }),
    http.patch('/api/images/:id/favorite', async ({ params, request }) => {
      const body = (await request.json()) as { is_favorite: boolean }
      state.favorites.push({ id: Number(params.id), ...body })
      if (state.hold) await state.hold
      find(Number(params.id)).is_favorite = body.is_favorite
      return HttpResponse.json({ success: true })
    }),
    http.post('/api/images/:id/curation-discard', async ({ params, request }) => {
      state.discards.push({ id: Number(params.id), ...((await request.json()) as object) })
      find(Number(params.id)).present = false
      return HttpResponse.json({ success: true })
    }),
    http.post('/api/images/:id/curation-restore', async ({ params, request }) => {
      state.restores.push({ id: Number(params.id), ...((await request.json()) as object) })
      find(Number(params.id)).present = true
      return HttpResponse.json({ success: true })
    }),
    http.post('/api/images/curation/unfavorite', async ({ request }) => {
      const body = (await request.json()) as { items: Array<{ image_id: number }> }
      state.unfavorites.push(body.items.length)
      for (const { image_id } of body.items) find(image_id).is_favorite = false
      return HttpResponse.json({ updated: body.items.length })
    }),
  )
  return state
}

const shown = () => document.querySelector('.lightbox')?.getAttribute('aria-label') ?? null
const key = (k: string) => fireEvent.keyDown(window, { key: k })
/** A key pressed once the game takes decisions again (keys sent while it is busy are ignored). */
async function pressIdle(k: string) {
  await waitFor(() => expect(document.querySelector('.curation-discard[disabled]')).toBeNull())
  key(k)
}

async function launch() {
  fireEvent.click(await screen.findByRole('button', { name: 'Open Curation Game' }))
}

beforeEach(() => {
  setUpGalleryPage()
  clear_addon_cache()
})
afterEach(() => vi.useRealTimers())

describe('curation game', () => {
  it('starts from the loaded non-favourites, then asks page 1 of the run query', async () => {
    const game = serveGame([{ ...makeItem(1), is_favorite: true }, makeItem(2), makeItem(3)])
    renderGallery('/?sort=oldest')
    await waitFor(() => expect(tileIds()).toEqual([1, 2, 3]))
    await launch()
    await waitFor(() => expect(shown()).toBe('img-2.png'))
    // the first item shows from the loaded page; the run's own query may still be on its way
    await waitFor(() => expect(game.listQueries.at(-1)?.get('exclude_favorites')).toBe('true'))
    const q = game.listQueries.at(-1)!
    expect([q.get('exclude_favorites'), q.get('favorites_only'), q.get('page'), q.get('per_page'), q.get('sort')]).toEqual([
      'true',
      null, // false is the route's default and the query writer leaves it out
      '1',
      '50',
      'oldest',
    ])
    expect(await screen.findByText('2 queued')).toBeTruthy()
    // the run hides the favourite, delete and counter, and nothing else of the bar
    expect(screen.queryByTitle('Add to favorites (F)')).toBeNull()
    expect(screen.queryByTitle('Delete image')).toBeNull()
    expect(document.querySelector('.lightbox-position')).toBeNull()
    expect(screen.getByTitle('Add to collection')).toBeTruthy()
    expect(screen.getByTitle('Adjust image')).toBeTruthy()
  })

  it('keeps then undoes: the item is back in front, not a favourite, and today is uncounted', async () => {
    const game = serveGame([makeItem(1), makeItem(2)])
    renderGallery('/?sort=oldest')
    await waitFor(() => expect(tileIds()).toEqual([1, 2]))
    await launch()
    await waitFor(() => expect(shown()).toBe('img-1.png'))
    await pressIdle('k')
    await waitFor(() => expect(shown()).toBe('img-2.png'))
    expect(screen.getByText('Curated 1')).toBeTruthy()
    const today = localDateKey(new Date())
    expect(JSON.parse(localStorage.getItem('tessara_curation_progress')!)).toEqual({ [today]: 1 })
    await pressIdle('u')
    await waitFor(() => expect(shown()).toBe('img-1.png'))
    await pressIdle('u')
    await new Promise((r) => setTimeout(r, 50))
    expect(game.favorites).toEqual([
      { id: 1, is_favorite: true, directory_id: 1, library_id: 'L' },
      { id: 1, is_favorite: false, directory_id: 1, library_id: 'L' },
    ])
    expect(screen.getByText('Curated 0')).toBeTruthy()
    expect(JSON.parse(localStorage.getItem('tessara_curation_progress')!)).toEqual({ [today]: 0 })
  })

  it('undoes only the last of two decisions; a discard sends no dumpster when none is set', async () => {
    const game = serveGame([makeItem(1), makeItem(2), makeItem(3)])
    renderGallery('/?sort=oldest')
    await waitFor(() => expect(tileIds()).toEqual([1, 2, 3]))
    await launch()
    await waitFor(() => expect(shown()).toBe('img-1.png'))
    await pressIdle('d')
    await waitFor(() => expect(shown()).toBe('img-2.png'))
    await pressIdle('ArrowLeft')
    await waitFor(() => expect(shown()).toBe('img-3.png'))
    await pressIdle('U')
    await waitFor(() => expect(shown()).toBe('img-2.png'))
    await pressIdle('U')
    await new Promise((r) => setTimeout(r, 50))
    expect(shown()).toBe('img-2.png')
    expect(game.discards[0]).toEqual({ id: 1, directory_id: 1, library_id: 'L', dumpster_path: null })
    expect(game.restores).toEqual([{ id: 2, directory_id: 1, library_id: 'L' }])
  })

  it('ignores Escape while a decision is being sent', async () => {
    const game = serveGame([makeItem(1), makeItem(2)])
    let release!: () => void
    game.hold = new Promise((r) => (release = r))
    renderGallery('/?sort=oldest')
    await waitFor(() => expect(tileIds()).toEqual([1, 2]))
    await launch()
    await waitFor(() => expect(shown()).toBe('img-1.png'))
    await pressIdle('ArrowRight')
    await waitFor(() => expect(game.favorites).toHaveLength(1))
    key('Escape')
    key('k')
    release()
    await waitFor(() => expect(shown()).toBe('img-2.png'))
    expect(game.favorites).toHaveLength(1)
    await pressIdle('Escape')
    await waitFor(() => expect(shown()).toBeNull())
  })

  it('completes, then unfavourites the matching items in pages of 400 and runs again', async () => {
    const favourites: GameItem[] = Array.from({ length: 450 }, (_, i) => ({ ...makeItem(i + 10), is_favorite: true }))
    const game = serveGame([makeItem(1), ...favourites])
    render(<ToastContainer />)
    renderGallery('/?sort=oldest')
    await waitFor(() => expect(tileIds()).toContain(1))
    await launch()
    await waitFor(() => expect(shown()).toBe('img-1.png'))
    await pressIdle('k')
    expect(await screen.findByRole('heading', { name: 'No more images left to curate' })).toBeTruthy()
    expect(screen.getByText(`Unfavorite all ${(451).toLocaleString()} matching items and start another curation run?`)).toBeTruthy()
    fireEvent.click(screen.getByRole('button', { name: 'Unfavorite & Run Again' }))
    await waitFor(() => expect(shown()).not.toBeNull())
    expect(game.unfavorites).toEqual([400, 51])
    expect(screen.getByText('Curated 0')).toBeTruthy()
  })
})

describe('curation goal', () => {
  it('counts the week from Monday on a Sunday', () => {
    localStorage.setItem(
      'tessara_curation_progress',
      JSON.stringify({ '2026-12-06': 9, '2026-12-07': 1, '2026-12-10': 2, '2026-12-13': 4, '2026-12-14': 8 }),
    )
    const sunday = new Date(2026, 11, 13, 22, 0)
    expect(shownProgress({ enabled: true, cadence: 'weekly', target: 5 }, sunday)).toBe(7)
    expect(shownProgress({ enabled: true, cadence: 'daily', target: 5 }, sunday)).toBe(4)
  })

  it.each([
    ['0', 50],
    ['x', 50],
    ['7.9', 7],
    ['0.5', 1],
    ['-3', 1],
  ])('stores the target %s as %i', (entered, stored) => {
    const changed = vi.fn()
    window.addEventListener('tessara-curation-goal-changed', changed)
    render(<CurationGoalSettings />)
    fireEvent.click(screen.getByLabelText('Track a curation goal'))
    fireEvent.change(screen.getByLabelText('Period'), { target: { value: 'weekly' } })
    fireEvent.change(screen.getByLabelText('Target items'), { target: { value: entered } })
    fireEvent.click(screen.getByRole('button', { name: 'Save' }))
    expect(readCurationGoal()).toEqual({ enabled: true, cadence: 'weekly', target: stored })
    expect(screen.getByRole('button', { name: 'Saved' })).toBeTruthy()
    expect(changed).toHaveBeenCalledTimes(1)
    window.removeEventListener('tessara-curation-goal-changed', changed)
  })
})
