import { fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { __clientTesting } from '../../src/api/client'
import { fetchDirectories } from '../../src/api/routes'
import OnlineSourcesView from '../../src/views/settings/OnlineSourcesView'
import { errorNotice, remoteAssetUrl, type RemoteItem } from '../../src/views/settings/online/onlineModel'
import { installFakeShell } from './fakeShell'
import { server } from './msw'

type Answer = () => Response | Promise<Response>

interface Call {
  name: string
  params: Record<string, string>
  query: Record<string, string>
  body: unknown
}

const source = (id: string, name: string, extra: Record<string, unknown> = {}) => ({
  source_id: id,
  display_name: name,
  provider_family: 'didedurarive',
  normalized_base_url: `https://${id}.example`,
  policy_profile: 'unrestricted',
  enabled: true,
  capabilities: { upload: true },
  last_probe_at: null as string | null,
  ...extra,
})

const item = (id: string, extra: Partial<RemoteItem> = {}): RemoteItem => ({
  source_id: 'alpha',
  remote_post_id: id,
  canonical_url: `https://alpha.example/posts/${id}`,
  title: null,
  tags: [],
  duration: null,
  media: [{ kind: 'original' }],
  ...extra,
})

const publication = (n: number, state: string, extra: Record<string, unknown> = {}) => ({
  publication_id: `pub-${n}`,
  created_at: '2026-03-04T05:06:07+00:00',
  snapshot: { image_id: 100 + n },
  target: { target_id: `t-${n}`, source_id: 'alpha', state, remote_url: null, error: null, ...extra },
})

/**
 * The online routes over msw: lists kept in memory and changed by the calls the way the server
 * changes them, every call recorded, and any route's answer replaceable by name.
 */
function serveOnline() {
  const s = {
    sources: [
      source('alpha', 'Alpha Board', { last_probe_at: '2026-01-01T00:00:00+00:00' }),
      source('beta', 'Beta Booru', { provider_family: 'danbooru', capabilities: { upload: false }, policy_profile: 'safe' }),
      source('gamma', 'Gamma Off', { enabled: false }),
    ] as Array<ReturnType<typeof source>>,
    connections: { alpha: [{ connection_id: 'c-1', account_display_name: 'me', trust_state: 'unverified' }] } as Record<
      string,
      Array<{ connection_id: string; account_display_name: string | null; trust_state: string }>
    >,
    directories: [
      { id: 7, name: 'Pictures', path: '/home/u/Pictures' },
      { id: 9, name: '', path: '/srv/media' },
    ],
    publications: [] as Array<ReturnType<typeof publication>>,
    page: { items: [] as RemoteItem[], stale: false },
    override: {} as Record<string, Answer>,
    calls: [] as Call[],
  }
  const named = (name: string) => s.calls.filter((c) => c.name === name)
  const handle =
    (name: string, fallback: (call: Call) => unknown) =>
    async ({ request, params }: { request: Request; params: Record<string, string | readonly string[] | undefined> }) => {
      const text = await request.text()
      const call: Call = {
        name,
        params: params as Record<string, string>,
        query: Object.fromEntries(new URL(request.url).searchParams),
        body: text ? JSON.parse(text) : undefined,
      }
      s.calls.push(call)
      const override = s.override[name]
      if (override) return override()
      return HttpResponse.json(fallback(call) ?? {})
    }
  server.use(
    http.get('/api/online/sources', handle('sources', () => ({ sources: s.sources }))),
    http.post(
      '/api/online/sources',
      handle('create source', (c) => {
        const b = c.body as { display_name: string; provider_family: string }
        s.sources.push(source('delta', b.display_name, { provider_family: b.provider_family }))
        return { source_id: 'delta' }
      }),
    ),
    http.delete(
      '/api/online/sources/:id',
      handle('delete source', (c) => {
        s.sources = s.sources.filter((x) => x.source_id !== c.params.id)
      }),
    ),
    http.post(
      '/api/online/sources/:id/probe',
      handle('probe', (c) => {
        for (const x of s.sources) if (x.source_id === c.params.id) x.last_probe_at = '2026-02-02T00:00:00+00:00'
        for (const conn of s.connections[c.params.id!] ?? []) conn.trust_state = 'verified'
      }),
    ),
    http.get('/api/online/sources/:id/connections', handle('connections', (c) => ({ connections: s.connections[c.params.id!] ?? [] }))),
    http.post(
      '/api/online/sources/:id/connections',
      handle('create connection', (c) => {
        const b = c.body as { account_display_name: string }
        ;(s.connections[c.params.id!] ??= []).push({ connection_id: 'c-new', account_display_name: b.account_display_name, trust_state: 'unverified' })
      }),
    ),
    http.delete(
      '/api/online/sources/:id/connections/:cid',
      handle('delete connection', (c) => {
        s.connections[c.params.id!] = (s.connections[c.params.id!] ?? []).filter((x) => x.connection_id !== c.params.cid)
      }),
    ),
    http.get('/api/online/sources/:id/browse', handle('browse', () => s.page)),
    http.post('/api/online/sources/:id/items/:post/import', handle('import', () => ({ status: 'imported', image_id: 41 }))),
    http.get('/api/online/publications', handle('publications', () => ({ publications: s.publications }))),
    http.post(
      '/api/online/publications',
      handle('create publication', () => {
        s.publications.push(publication(s.publications.length + 1, 'queued'))
        return { publication_id: 'pub-new' }
      }),
    ),
    http.post('/api/online/publications/:pid/deliver', handle('deliver', () => ({ targets: [{ state: 'published', error: null }] }))),
    http.get('/api/directories', handle('directories', () => ({ directories: s.directories }))),
  )
  return { ...s, state: s, named }
}

type Fake = ReturnType<typeof serveOnline>

/** An answer held back until `release` is called. */
function gated(answer: Answer) {
  let release!: () => void
  const gate = new Promise<void>((resolve) => (release = resolve))
  return { answer: async () => (await gate, answer()), release: () => release() }
}

const notice = () => screen.queryByRole('status')?.textContent ?? ''
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement
const browseButton = () =>
  within(screen.getByRole('form', { name: 'Remote search' })).getByRole('button', { name: 'Browse' }) as HTMLButtonElement
const optionTexts = (select: HTMLElement) => Array.from((select as HTMLSelectElement).options).map((o) => o.textContent)
const browseSelect = () => screen.getByLabelText('Source') as HTMLSelectElement
const sourceRow = (name: string) =>
  screen.queryAllByRole('listitem').find((li) => li.querySelector('strong')?.textContent === name)
const section = (name: 'Browse' | 'Sources' | 'Publishing') =>
  fireEvent.click(within(screen.getByRole('navigation', { name: 'Online sections' })).getByRole('button', { name }))

/** Renders the view and waits until the three lists and the first source's connections are in. */
async function renderLoaded(fake: Fake) {
  render(<OnlineSourcesView />)
  await waitFor(() => expect(fake.named('connections').length).toBeGreaterThan(0))
  await waitFor(() => expect(fake.named('publications').length).toBe(1))
}

async function browseWith(fake: Fake, items: RemoteItem[], stale = false) {
  fake.state.page = { items, stale }
  fireEvent.click(browseButton())
  await waitFor(() => expect(browseButton().disabled).toBe(false))
}

beforeEach(() => {
  __clientTesting.reset(Date.now() - 20_000)
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

describe('online sources view: loading', () => {
  it('asks for the three lists together, stores each as it comes and the directories last', async () => {
    // A fresh cached directory list must not stand in for the server's answer.
    const fake = serveOnline()
    await fetchDirectories()
    fake.state.calls.length = 0
    const sources = gated(() => HttpResponse.json({ sources: fake.state.sources }))
    const directories = gated(() => HttpResponse.json({ directories: fake.state.directories }))
    const publications = gated(() => HttpResponse.json({ publications: [publication(1, 'queued')] }))
    fake.state.override = { sources: sources.answer, directories: directories.answer, publications: publications.answer }
    render(<OnlineSourcesView />)
    await waitFor(() => expect(fake.state.calls.map((c) => c.name).sort()).toEqual(['directories', 'publications', 'sources']))

    sources.release()
    await waitFor(() => expect(optionTexts(browseSelect())).toEqual(['Choose a source', 'Alpha Board', 'Beta Booru']))
    expect(browseSelect().value).toBe('alpha')
    publications.release()
    section('Publishing')
    await screen.findByText('Local image #101')
    const local = screen.getByLabelText('Local directory') as HTMLSelectElement
    expect(optionTexts(local)).toEqual(['Choose directory'])

    directories.release()
    await waitFor(() => expect(optionTexts(local)).toEqual(['Choose directory', 'Pictures', '/srv/media']))
    expect(local.value).toBe('7')
    expect(notice()).toBe('')
  })

  it('shows a failure and keeps the directories out; no source or directory means none chosen', async () => {
    const fake = serveOnline()
    fake.state.sources = []
    fake.state.override.publications = () => HttpResponse.json({ detail: 'Database error: locked' }, { status: 500 })
    render(<OnlineSourcesView />)
    await waitFor(() => expect(notice()).toBe('Database error: locked'))
    expect(optionTexts(browseSelect())).toEqual(['Choose a source'])
    expect(browseButton().disabled).toBe(true)
    expect(fake.named('connections')).toHaveLength(0)
    section('Publishing')
    expect(optionTexts(screen.getByLabelText('Local directory'))).toEqual(['Choose directory'])
  })

  it.each([
    ['detail first', { response: { data: { detail: 'D', error: 'E' } }, message: 'M' }, 'D'],
    ['then error', { response: { data: { error: 'E' } }, message: 'M' }, 'E'],
    ['then the message', { response: { data: 'plain text' }, message: 'Network Error' }, 'Network Error'],
    ['else a fixed text', {}, 'The request failed'],
  ])('errorNotice: %s', (_label, failure, text) => {
    expect(errorNotice(failure)).toBe(text)
  })
})

describe('remote asset addresses', () => {
  it('encode the source and post ids, keep the kind, and take the shell origin without a token', () => {
    const entry = item('p 1/x', { source_id: 'src/é' })
    expect(remoteAssetUrl(entry)).toBe('/api/online/sources/src%2F%C3%A9/items/p%201%2Fx/asset/sample')
    const shell = installFakeShell()
    try {
      expect(remoteAssetUrl(entry, 'original')).toBe(
        'http://127.0.0.1:8790/api/online/sources/src%2F%C3%A9/items/p%201%2Fx/asset/original',
      )
    } finally {
      shell.remove()
    }
  })
})

describe('online sources view: browse', () => {
  it('offers enabled sources, sends the search and clears the page on another source', async () => {
    const fake = serveOnline()
    await renderLoaded(fake)
    expect(optionTexts(browseSelect())).toEqual(['Choose a source', 'Alpha Board', 'Beta Booru'])
    expect(screen.getByText('Remote media stays remote')).toBeTruthy()
    expect(screen.getByText('Select a connected source and browse. No files are copied until you choose Import.')).toBeTruthy()
    expect(screen.getByText('Publishing supported')).toBeTruthy()

    const slow = gated(() => HttpResponse.json({ items: [], stale: false }))
    fake.state.override.browse = slow.answer
    fireEvent.change(screen.getByPlaceholderText('Search remote tags…'), { target: { value: 'blue sky' } })
    fireEvent.click(browseButton())
    await waitFor(() => expect(browseButton().disabled).toBe(true))
    slow.release()
    await screen.findByText('No remote results.')
    expect(fake.named('browse')[0]).toMatchObject({ params: { id: 'alpha' }, query: { q: 'blue sky', page: '1', per_page: '60' } })

    fireEvent.change(browseSelect(), { target: { value: 'beta' } })
    expect(screen.queryByText('No remote results.')).toBeNull()
    expect(screen.getByText('Remote media stays remote')).toBeTruthy()
    expect(screen.getByText('Read-only source')).toBeTruthy()
    expect(screen.getByText('danbooru')).toBeTruthy()

    fireEvent.change(browseSelect(), { target: { value: '' } })
    expect(browseButton().disabled).toBe(true)
  })

  it('shows the offline notice with the cached items, and a failure; a browse clears the notice first', async () => {
    const fake = serveOnline()
    await renderLoaded(fake)
    await browseWith(fake, [item('1', { tags: ['cat'] })], true)
    expect(notice()).toBe('The source is offline. Showing the most recent cached result.')
    expect(screen.getByRole('img', { name: 'cat' })).toBeTruthy()

    const slow = gated(() => HttpResponse.json({ error: 'Remote source is disabled' }, { status: 403 }))
    fake.state.override.browse = slow.answer
    fireEvent.click(browseButton())
    await waitFor(() => expect(notice()).toBe(''))
    slow.release()
    await waitFor(() => expect(notice()).toBe('Remote source is disabled'))
  })

  it('draws each card from its preview variant with its alternative text, badge and tag line', async () => {
    const fake = serveOnline()
    await renderLoaded(fake)
    const tags = ['a', 'b', 'c', 'd', 'e', 'f', 'g']
    await browseWith(fake, [
      item('p 1/x', { title: 'Sunset', tags, media: [{ kind: 'original' }, { kind: 'sample' }, { kind: 'thumbnail' }] }),
      item('2', { tags, media: [{ kind: 'original' }, { kind: 'sample' }] }),
      item('3', { media: [{ kind: 'original' }] }),
      item('4', { media: [] }),
    ])
    const imgs = screen.getAllByRole('img') as HTMLImageElement[]
    expect(imgs.map((i) => [i.alt, i.getAttribute('src'), i.getAttribute('loading')])).toEqual([
      ['Sunset', '/api/online/sources/alpha/items/p%201%2Fx/asset/thumbnail', 'lazy'],
      ['a, b, c, d, e', '/api/online/sources/alpha/items/2/asset/sample', 'lazy'],
      ['Remote post 3', '/api/online/sources/alpha/items/3/asset/original', 'lazy'],
    ])
    expect(screen.getByText('No preview')).toBeTruthy()
    expect(screen.getAllByText('Remote · Alpha Board')).toHaveLength(4)
    expect(screen.getAllByText('a b c d e f')).toHaveLength(2)
    expect(screen.getByText('Post 3')).toBeTruthy()
    expect(screen.getByText('Post 4')).toBeTruthy()
  })
})

describe('online sources view: remote viewer', () => {
  const openCard = async (fake: Fake, entry: RemoteItem) => {
    await browseWith(fake, [entry])
    fireEvent.click(screen.getByText(`Remote · Alpha Board`).closest('button')!)
    return screen.getByRole('dialog', { name: 'Remote item' })
  }

  it.each([
    ['a clip with an original plays as video', { duration: 4.5, media: [{ kind: 'original' }, { kind: 'sample' }] }, 'video', 'original'],
    ['a clip without an original shows its sample', { duration: 4.5, media: [{ kind: 'sample' }, { kind: 'thumbnail' }] }, 'img', 'sample'],
    ['a still with an original shows its sample', { media: [{ kind: 'original' }, { kind: 'sample' }] }, 'img', 'sample'],
    ['without a sample, the first variant', { media: [{ kind: 'thumbnail' }, { kind: 'original' }] }, 'img', 'thumbnail'],
  ])('%s', async (_label, extra, element, kind) => {
    const fake = serveOnline()
    await renderLoaded(fake)
    const dialog = await openCard(fake, item('9', { ...extra, tags: ['x', 'y'] } as Partial<RemoteItem>))
    const media = dialog.querySelector('.remote-viewer-media')!.firstElementChild as HTMLImageElement | HTMLVideoElement
    expect(media.tagName.toLowerCase()).toBe(element)
    expect(media.getAttribute('src')).toBe(`/api/online/sources/alpha/items/9/asset/${kind}`)
    if (element === 'video') {
      expect((media as HTMLVideoElement).controls).toBe(true)
      expect((media as HTMLVideoElement).autoplay).toBe(true)
    } else {
      expect((media as HTMLImageElement).alt).toBe('x, y')
    }
  })

  it('imports into the chosen directory with the same notice for a repeat, and stays open', async () => {
    const fake = serveOnline()
    await renderLoaded(fake)
    const dialog = await openCard(fake, item('9', { title: 'Dune', tags: ['sand', 'sky'], media: [{ kind: 'sample' }, { kind: 'thumbnail' }] }))
    const v = within(dialog)
    expect(v.getByText('Remote item')).toBeTruthy()
    expect(v.getByRole('heading', { name: 'Post 9' })).toBeTruthy()
    expect(v.getByText('sand sky')).toBeTruthy()
    expect((v.getByRole('img') as HTMLImageElement).alt).toBe('Dune')
    const link = v.getByRole('link', { name: 'Open on source ↗' })
    expect([link.getAttribute('href'), link.getAttribute('target'), link.getAttribute('rel')]).toEqual([
      'https://alpha.example/posts/9',
      '_blank',
      'noreferrer',
    ])
    const destination = v.getByLabelText('Import destination') as HTMLSelectElement
    expect(optionTexts(destination)).toEqual(['Choose watched directory', 'Pictures', '/srv/media'])
    const importButton = v.getByRole('button', { name: 'Import a local copy' }) as HTMLButtonElement
    fireEvent.change(destination, { target: { value: '' } })
    expect(importButton.disabled).toBe(true)
    fireEvent.change(destination, { target: { value: '9' } })

    fireEvent.click(importButton)
    const text = 'Imported as local image #41. The remote item itself was not modified.'
    await waitFor(() => expect(notice()).toBe(text))
    expect(fake.named('import')[0]).toMatchObject({ params: { id: 'alpha', post: '9' }, body: { kind: 'sample', directory_id: 9 } })

    fake.state.override.import = () => HttpResponse.json({ status: 'already_imported', image_id: 41 })
    fireEvent.click(importButton)
    await waitFor(() => expect(fake.named('import')).toHaveLength(2))
    await waitFor(() => expect(importButton.disabled).toBe(false))
    expect(notice()).toBe(text)

    fake.state.override.import = () => HttpResponse.json({ detail: 'Directory not found' }, { status: 404 })
    fireEvent.click(importButton)
    await waitFor(() => expect(notice()).toBe('Directory not found'))
    expect(screen.getByRole('dialog', { name: 'Remote item' })).toBeTruthy()
    fireEvent.click(v.getByRole('button', { name: '×' }))
    expect(screen.queryByRole('dialog')).toBeNull()
  })

  it('imports the original when the post has one', async () => {
    const fake = serveOnline()
    await renderLoaded(fake)
    const dialog = await openCard(fake, item('5', { media: [{ kind: 'sample' }, { kind: 'original' }] }))
    fireEvent.click(within(dialog).getByRole('button', { name: 'Import a local copy' }))
    await waitFor(() => expect(fake.named('import')[0]?.body).toEqual({ kind: 'original', directory_id: 7 }))
  })
})

describe('online sources view: sources and accounts', () => {
  it('saves a source, selects it and keeps provider, policy and the local-network choice', async () => {
    const fake = serveOnline()
    await renderLoaded(fake)
    section('Sources')
    const form = within(screen.getByRole('form', { name: 'Add source' }))
    fireEvent.change(form.getByLabelText('Name'), { target: { value: 'Home node' } })
    fireEvent.change(form.getByLabelText('Provider'), { target: { value: 'danbooru' } })
    fireEvent.change(form.getByLabelText('HTTPS base URL'), { target: { value: 'http://192.168.1.5:3000' } })
    fireEvent.change(form.getByLabelText('Content policy'), { target: { value: 'adult-hidden' } })
    fireEvent.click(form.getByLabelText('Allow a node on my local network'))
    expect(optionTexts(form.getByLabelText('Provider'))).toEqual(['Danbooru-compatible', 'DidedurArive'])
    expect(optionTexts(form.getByLabelText('Content policy'))).toEqual(['Unrestricted', 'Safe only', 'Adult content hidden'])
    fireEvent.click(form.getByRole('button', { name: 'Save source' }))

    await waitFor(() => expect(notice()).toBe('Source saved. Probe it before relying on its capabilities.'))
    expect(fake.named('create source')[0]!.body).toEqual({
      display_name: 'Home node',
      base_url: 'http://192.168.1.5:3000',
      provider_family: 'danbooru',
      policy_profile: 'adult-hidden',
      allow_local_network: true,
    })
    expect(fake.named('sources')).toHaveLength(2)
    expect((screen.getByLabelText('Source') as HTMLSelectElement).value).toBe('delta')
    expect((form.getByLabelText('Name') as HTMLInputElement).value).toBe('')
    expect((form.getByLabelText('HTTPS base URL') as HTMLInputElement).value).toBe('')
    expect((form.getByLabelText('Provider') as HTMLSelectElement).value).toBe('danbooru')
    expect((form.getByLabelText('Content policy') as HTMLSelectElement).value).toBe('adult-hidden')
    expect((form.getByLabelText('Allow a node on my local network') as HTMLInputElement).checked).toBe(true)

    fake.state.override['create source'] = () => HttpResponse.json({ error: 'Internet sources must use HTTPS' }, { status: 400 })
    fireEvent.change(form.getByLabelText('Name'), { target: { value: 'Again' } })
    fireEvent.change(form.getByLabelText('HTTPS base URL'), { target: { value: 'http://example.org' } })
    fireEvent.click(form.getByRole('button', { name: 'Save source' }))
    await waitFor(() => expect(notice()).toBe('Internet sources must use HTTPS'))
    expect((form.getByLabelText('Name') as HTMLInputElement).value).toBe('Again')
  })

  it('lists the sources with their lines; probing selects, reloads and runs beside busy work', async () => {
    const fake = serveOnline()
    fake.state.connections.beta = [{ connection_id: 'c-2', account_display_name: null, trust_state: 'unverified' }]
    await renderLoaded(fake)
    section('Sources')
    const rows = screen.getAllByRole('listitem')
    expect(rows.slice(0, 3).map((r) => r.textContent)).toEqual([
      'Alpha Boardhttps://alpha.exampleBrowse + publish · probedProbeRemove',
      'Beta Booruhttps://beta.exampleBrowse only · not probedProbeRemove',
      'Gamma Offhttps://gamma.exampleBrowse + publish · not probedProbeRemove',
    ])
    expect(optionTexts(screen.getByLabelText('Source'))).toEqual(['Choose a source', 'Alpha Board', 'Beta Booru', 'Gamma Off'])
    expect(within(rows[0]!).getByRole('button', { name: 'Remove' }).className).toContain('danger')

    // A save in flight holds the busy flag; a probe still runs.
    const slowSave = gated(() => HttpResponse.json({ source_id: 'delta' }))
    fake.state.override['create source'] = slowSave.answer
    const form = within(screen.getByRole('form', { name: 'Add source' }))
    fireEvent.change(form.getByLabelText('Name'), { target: { value: 'N' } })
    fireEvent.change(form.getByLabelText('HTTPS base URL'), { target: { value: 'https://n.example' } })
    fireEvent.click(form.getByRole('button', { name: 'Save source' }))
    await waitFor(() => expect((form.getByRole('button', { name: 'Save source' }) as HTMLButtonElement).disabled).toBe(true))

    fireEvent.click(within(rows[1]!).getByRole('button', { name: 'Probe' }))
    await waitFor(() => expect(notice()).toBe('Probe succeeded.'))
    expect(fake.named('probe')[0]!.params.id).toBe('beta')
    expect((screen.getByLabelText('Source') as HTMLSelectElement).value).toBe('beta')
    expect(screen.getByText('Browse only · probed')).toBeTruthy()
    expect(screen.getByText('Connected account')).toBeTruthy()
    expect(screen.getByText('verified · credential stored')).toBeTruthy()
    slowSave.release()
    await waitFor(() => expect((form.getByRole('button', { name: 'Save source' }) as HTMLButtonElement).disabled).toBe(false))

    // Nor does a probe itself hold the flag.
    const slowProbe = gated(() => HttpResponse.json({ detail: 'Could not resolve source host' }, { status: 503 }))
    fake.state.override.probe = slowProbe.answer
    fireEvent.click(within(screen.getAllByRole('listitem')[0]!).getByRole('button', { name: 'Probe' }))
    await waitFor(() => expect(fake.named('probe')).toHaveLength(2))
    expect((form.getByRole('button', { name: 'Save source' }) as HTMLButtonElement).disabled).toBe(false)
    slowProbe.release()
    await waitFor(() => expect(notice()).toBe('Could not resolve source host'))
  })

  it('removes a source after confirmation only, keeps the selection, and is silent on failure', async () => {
    const fake = serveOnline()
    await renderLoaded(fake)
    section('Sources')
    fireEvent.change(screen.getByLabelText('Source'), { target: { value: 'beta' } })
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false)
    const removeOf = (name: string) => within(sourceRow(name)!).getByRole('button', { name: 'Remove' })
    fireEvent.click(removeOf('Alpha Board'))
    expect(confirm).toHaveBeenCalledWith('Remove Alpha Board?')
    expect(fake.named('delete source')).toHaveLength(0)

    confirm.mockReturnValue(true)
    fireEvent.click(removeOf('Alpha Board'))
    await waitFor(() => expect(sourceRow('Alpha Board')).toBeUndefined())
    expect((screen.getByLabelText('Source') as HTMLSelectElement).value).toBe('beta')

    fireEvent.click(removeOf('Beta Booru'))
    await waitFor(() => expect((screen.getByLabelText('Source') as HTMLSelectElement).value).toBe('gamma'))

    fake.state.override['delete source'] = () => HttpResponse.json({ detail: 'Remote source not found' }, { status: 404 })
    fireEvent.click(removeOf('Gamma Off'))
    await waitFor(() => expect(fake.named('delete source')).toHaveLength(3))
    await new Promise((r) => setTimeout(r, 50))
    expect(notice()).toBe('')
    expect(sourceRow('Gamma Off')).toBeTruthy()
  })

  it('connects an account, keeps the authentication kind, and disconnects silently on failure', async () => {
    const fake = serveOnline()
    await renderLoaded(fake)
    section('Sources')
    const form = within(screen.getByRole('form', { name: 'Connect account' }))
    expect(form.getByText('The credential is sent directly to backend-owned storage and is never returned to this page.')).toBeTruthy()
    expect(form.getByText('unverified · credential stored')).toBeTruthy()
    const secret = form.getByLabelText('Credential') as HTMLInputElement
    expect([secret.type, secret.autocomplete]).toEqual(['password', 'off'])
    expect(optionTexts(form.getByLabelText('Authentication'))).toEqual(['Bearer token', 'X-API-Key header'])
    fireEvent.change(form.getByLabelText('Account label'), { target: { value: 'uploader' } })
    fireEvent.change(form.getByLabelText('Authentication'), { target: { value: 'api_key_header' } })
    fireEvent.change(secret, { target: { value: 's3cret' } })
    fireEvent.click(form.getByRole('button', { name: 'Save account' }))

    await waitFor(() =>
      expect(notice()).toBe('Account credential saved in backend-owned storage. Probe the source to verify it.'),
    )
    expect(fake.named('create connection')[0]).toMatchObject({
      params: { id: 'alpha' },
      body: { account_display_name: 'uploader', auth_kind: 'api_key_header', secret: 's3cret' },
    })
    expect(form.getByText('uploader')).toBeTruthy()
    expect(screen.queryByText('s3cret')).toBeNull()
    expect(secret.value).toBe('')
    expect((form.getByLabelText('Account label') as HTMLInputElement).value).toBe('')
    expect((form.getByLabelText('Authentication') as HTMLSelectElement).value).toBe('api_key_header')

    const disconnect = () => within(form.getByText('me').closest('li')!).getByRole('button', { name: 'Disconnect' })
    fake.state.override['delete connection'] = () => HttpResponse.json({ detail: 'nope' }, { status: 500 })
    fireEvent.click(disconnect())
    await waitFor(() => expect(fake.named('delete connection')).toHaveLength(1))
    await new Promise((r) => setTimeout(r, 50))
    expect(notice()).toBe('Account credential saved in backend-owned storage. Probe the source to verify it.')
    delete fake.state.override['delete connection']
    fireEvent.click(disconnect())
    await waitFor(() => expect(form.queryByText('me')).toBeNull())
    expect(fake.named('delete connection')[1]!.params).toEqual({ id: 'alpha', cid: 'c-1' })

    fireEvent.change(form.getByLabelText('Source'), { target: { value: '' } })
    expect((form.getByRole('button', { name: 'Save account' }) as HTMLButtonElement).disabled).toBe(true)
  })
})

describe('online sources view: late answers', () => {
  it('never lets an earlier connections answer overwrite a later one', async () => {
    const fake = serveOnline()
    const stale = gated(() => HttpResponse.json({ connections: [] }))
    let calls = 0
    fake.state.override.connections = () =>
      calls++ === 0 ? stale.answer() : HttpResponse.json({ connections: fake.state.connections.alpha })
    await renderLoaded(fake)
    section('Sources')
    const form = within(screen.getByRole('form', { name: 'Connect account' }))
    fireEvent.change(form.getByLabelText('Account label'), { target: { value: 'uploader' } })
    fireEvent.change(form.getByLabelText('Credential'), { target: { value: 'k' } })
    fireEvent.click(form.getByRole('button', { name: 'Save account' }))
    await form.findByText('uploader')
    stale.release()
    await waitFor(() => expect(calls).toBe(2))
    await new Promise((r) => setTimeout(r, 50))
    expect(form.getByText('uploader')).toBeTruthy()
  })
})

describe('online sources view: publishing', () => {
  it('offers upload sources only and needs a connection and a directory for a new publication', async () => {
    const fake = serveOnline()
    await renderLoaded(fake)
    section('Publishing')
    expect(screen.getByText('Each destination has its own durable state and receipt.')).toBeTruthy()
    expect(screen.getByText('Nothing has been published from this app.')).toBeTruthy()
    const pick = screen.getByLabelText('Publication source')
    expect(optionTexts(pick)).toEqual(['Choose a source', 'Alpha Board', 'Gamma Off'])
    expect(button('New publication').disabled).toBe(false)
    expect(button('New publication').title).toBe('')

    fireEvent.change(screen.getByLabelText('Local directory'), { target: { value: '' } })
    expect(button('New publication').disabled).toBe(true)
    fireEvent.change(screen.getByLabelText('Local directory'), { target: { value: '7' } })
    fireEvent.change(pick, { target: { value: 'gamma' } })
    await waitFor(() => expect(button('New publication').title).toBe('Connect a publishing account in Sources first'))
    expect(button('New publication').disabled).toBe(true)
  })

  it.each([['0'], ['12a'], ['-3']])('refuses %j as an image id and sends nothing', async (entered) => {
    const fake = serveOnline()
    await renderLoaded(fake)
    section('Publishing')
    const prompt = vi.spyOn(window, 'prompt').mockReturnValue(entered)
    fireEvent.click(button('New publication'))
    await waitFor(() => expect(notice()).toBe('Enter a valid local image ID.'))
    expect(prompt).toHaveBeenCalledTimes(1)
    expect(fake.named('create publication')).toHaveLength(0)
  })

  it('ends quietly on a cancelled prompt, then queues the snapshot and switches to the history', async () => {
    const fake = serveOnline()
    await renderLoaded(fake)
    section('Publishing')
    const prompt = vi.spyOn(window, 'prompt').mockReturnValueOnce(null)
    fireEvent.click(button('New publication'))
    await waitFor(() => expect(button('New publication').disabled).toBe(false))
    expect(prompt).toHaveBeenCalledWith('Local image ID to publish')
    expect(notice()).toBe('')

    fireEvent.change(screen.getByLabelText('Local directory'), { target: { value: '9' } })
    prompt.mockReturnValueOnce('12').mockReturnValueOnce('')
    fireEvent.click(button('New publication'))
    await waitFor(() =>
      expect(notice()).toBe('Publication queued with an immutable metadata snapshot. Delivery has not been implied.'),
    )
    expect(prompt).toHaveBeenLastCalledWith('Caption (optional)')
    expect(fake.named('create publication')[0]!.body).toEqual({
      snapshot: {
        library_id: 'primary',
        directory_id: 9,
        image_id: 12,
        content_sha256: null,
        caption: null,
        alt_text: null,
        content_warning: null,
        tags: [],
        rating: null,
      },
      target_source_ids: ['alpha'],
    })
    expect(screen.getByText('Local image #101')).toBeTruthy()

    prompt.mockReturnValueOnce('3').mockReturnValueOnce('Hello')
    fireEvent.click(button('New publication'))
    await waitFor(() => expect(fake.named('create publication')).toHaveLength(2))
    expect((fake.named('create publication')[1]!.body as { snapshot: { caption: string } }).snapshot.caption).toBe('Hello')
  })

  it('shows each target with its state and delivers the ones waiting', async () => {
    const fake = serveOnline()
    fake.state.publications = [
      publication(1, 'queued'),
      publication(2, 'failed_retryable', { error: { message: 'Board answered 503' } }),
      publication(3, 'published', { remote_url: 'https://alpha.example/posts/77' }),
      // A board's receipt address that is not a web address is no link.
      publication(4, 'published', { remote_url: 'javascript:alert(1)' }),
    ]
    await renderLoaded(fake)
    section('Publishing')
    const rows = screen.getAllByRole('listitem')
    expect(rows.map((r) => r.querySelector('.state-badge')!.className)).toEqual([
      'state-badge state-queued',
      'state-badge state-failed_retryable',
      'state-badge state-published',
      'state-badge state-published',
    ])
    expect(within(rows[3]!).queryByRole('link')).toBeNull()
    expect(within(rows[1]!).getByText('failed retryable')).toBeTruthy()
    expect(within(rows[1]!).getByRole('alert').textContent).toBe('Board answered 503')
    expect(within(rows[0]!).getByText('Target alpha')).toBeTruthy()
    expect(within(rows[0]!).getByText(new Date('2026-03-04T05:06:07+00:00').toLocaleString())).toBeTruthy()
    expect(rows.map((r) => within(r).queryAllByRole('button').map((b) => b.textContent))).toEqual([['Publish now'], ['Retry'], [], []])
    const receipt = within(rows[2]!).getByRole('link', { name: 'Open receipt' })
    expect([receipt.getAttribute('href'), receipt.getAttribute('target')]).toEqual(['https://alpha.example/posts/77', '_blank'])

    fake.state.override.deliver = () =>
      HttpResponse.json({ targets: [{ state: 'published', error: null }, { state: 'failed_retryable', error: { message: 'Rate limited' } }] })
    fireEvent.click(within(rows[1]!).getByRole('button', { name: 'Retry' }))
    await waitFor(() => expect(notice()).toBe('Rate limited'))
    expect(fake.named('deliver')[0]!.params.pid).toBe('pub-2')
    expect(fake.named('publications')).toHaveLength(2)

    delete fake.state.override.deliver
    fireEvent.click(within(screen.getAllByRole('listitem')[0]!).getByRole('button', { name: 'Publish now' }))
    await waitFor(() => expect(notice()).toBe('Publication delivery completed.'))

    fake.state.override.deliver = () => HttpResponse.json({ detail: 'Publication not found' }, { status: 404 })
    fireEvent.click(within(screen.getAllByRole('listitem')[0]!).getByRole('button', { name: 'Publish now' }))
    await waitFor(() => expect(notice()).toBe('Publication not found'))
  })
})
