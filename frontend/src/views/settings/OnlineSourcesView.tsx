// The "Fediverse & Nodes" settings tab: remote sources and their accounts, browsing a source with the
// remote viewer and import, and the publication history. It exists only while its tab is shown, so
// every visit starts from the server's lists; nothing is kept in browser storage.
import { useCallback, useEffect, useRef, useState } from 'react'
import '../../styles/online.css'
import {
  browseRemoteSource,
  createPublication,
  createRemoteConnection,
  createRemoteSource,
  deleteRemoteConnection,
  deleteRemoteSource,
  deliverPublication,
  fetchDirectories,
  getPublications,
  getRemoteConnections,
  getRemoteSources,
  importRemoteItem,
  probeRemoteSource,
} from '../../api/routes'
import BrowseSection from './online/BrowseSection'
import PublishingSection from './online/PublishingSection'
import SourcesSection from './online/SourcesSection'
import {
  EMPTY_ACCOUNT_FORM,
  EMPTY_SOURCE_FORM,
  errorNotice,
  importKind,
  parseImageId,
  type AccountForm,
  type LocalDirectory,
  type PublicationEntry,
  type RemoteConnection,
  type RemoteItem,
  type RemotePage,
  type RemoteSource,
  type SourceForm,
} from './online/onlineModel'

export type OnlineSection = 'browse' | 'sources' | 'publishing'

const SECTIONS: ReadonlyArray<[OnlineSection, string]> = [
  ['browse', 'Browse'],
  ['sources', 'Sources'],
  ['publishing', 'Publishing'],
]

const listOf = <T,>(answer: unknown, key: string): T[] => {
  const list = (answer as Record<string, unknown> | null)?.[key]
  return Array.isArray(list) ? (list as T[]) : []
}

export default function OnlineSourcesView() {
  const [section, setSection] = useState<OnlineSection>('browse')
  const [sources, setSources] = useState<RemoteSource[]>([])
  const [selectedId, setSelectedIdState] = useState('')
  const [search, setSearch] = useState('')
  const [page, setPage] = useState<RemotePage | null>(null)
  const [openItem, setOpenItem] = useState<RemoteItem | null>(null)
  const [directories, setDirectories] = useState<LocalDirectory[]>([])
  const [destination, setDestination] = useState('')
  const [publications, setPublications] = useState<PublicationEntry[]>([])
  const [connections, setConnections] = useState<RemoteConnection[]>([])
  const [busy, setBusy] = useState(false)
  const [notice, setNotice] = useState('')
  const [sourceForm, setSourceForm] = useState<SourceForm>(EMPTY_SOURCE_FORM)
  const [accountForm, setAccountForm] = useState<AccountForm>(EMPTY_ACCOUNT_FORM)

  // Answers that arrive after the view is gone, for a source no longer selected, or after a later
  // request for the same list was made, are dropped: an older answer never overwrites a newer one.
  const alive = useRef(true)
  const latest = useRef({ sources: 0, connections: 0, publications: 0 })
  const selectedRef = useRef('')
  const setSelectedId = useCallback((id: string) => {
    selectedRef.current = id
    setSelectedIdState(id)
  }, [])
  useEffect(() => {
    alive.current = true
    return () => {
      alive.current = false
    }
  }, [])

  const reloadSources = useCallback(async () => {
    const ticket = ++latest.current.sources
    const list = listOf<RemoteSource>(await getRemoteSources(), 'sources')
    if (!alive.current || ticket !== latest.current.sources) return
    setSources(list)
    const previous = selectedRef.current
    setSelectedId(list.some((s) => s.source_id === previous) ? previous : list[0]?.source_id ?? '')
  }, [setSelectedId])

  const reloadConnections = useCallback(async (sourceId: string) => {
    const ticket = ++latest.current.connections
    const list = listOf<RemoteConnection>(await getRemoteConnections(sourceId), 'connections')
    if (alive.current && ticket === latest.current.connections && selectedRef.current === sourceId) setConnections(list)
  }, [])

  const reloadPublications = useCallback(async () => {
    const ticket = ++latest.current.publications
    const list = listOf<PublicationEntry>(await getPublications(), 'publications')
    if (alive.current && ticket === latest.current.publications) setPublications(list)
  }, [])

  useEffect(() => {
    const sourcesCall = reloadSources()
    const directoriesCall = fetchDirectories(undefined, undefined, true)
    const publicationsCall = reloadPublications()
    Promise.all([sourcesCall, directoriesCall, publicationsCall]).then(
      ([, answer]) => {
        if (!alive.current) return
        const list = listOf<LocalDirectory>(answer, 'directories')
        setDirectories(list)
        setDestination(list.length ? String(list[0]!.id) : '')
      },
      (failure) => {
        if (alive.current) setNotice(errorNotice(failure))
      },
    )
  }, [reloadSources, reloadPublications])

  useEffect(() => {
    if (!selectedId) {
      latest.current.connections++
      setConnections([])
      return
    }
    reloadConnections(selectedId).catch((failure) => {
      if (alive.current) setNotice(errorNotice(failure))
    })
  }, [selectedId, reloadConnections])

  /** Runs an action that holds the busy flag; its failure becomes the notice. */
  const withBusy = async (action: () => Promise<void>) => {
    setBusy(true)
    try {
      await action()
    } catch (failure) {
      if (alive.current) setNotice(errorNotice(failure))
    } finally {
      if (alive.current) setBusy(false)
    }
  }

  const chooseBrowseSource = (id: string) => {
    setSelectedId(id)
    setPage(null)
  }

  const browse = () =>
    withBusy(async () => {
      const sourceId = selectedRef.current
      if (!sourceId) return
      setNotice('')
      const answer = (await browseRemoteSource(sourceId, { q: search, page: 1, per_page: 60 })) as RemotePage
      if (!alive.current) return
      const result: RemotePage = { items: Array.isArray(answer?.items) ? answer.items : [], stale: Boolean(answer?.stale) }
      setPage(result)
      setOpenItem(null)
      if (result.stale) setNotice('The source is offline. Showing the most recent cached result.')
    })

  const importItem = (item: RemoteItem) =>
    withBusy(async () => {
      const answer = (await importRemoteItem(item.source_id, item.remote_post_id, {
        kind: importKind(item),
        directory_id: Number(destination),
      })) as { image_id?: number }
      if (alive.current) {
        setNotice(`Imported as local image #${answer?.image_id}. The remote item itself was not modified.`)
      }
    })

  const saveSource = () =>
    withBusy(async () => {
      const answer = (await createRemoteSource({ ...sourceForm })) as { source_id?: string }
      await reloadSources()
      if (!alive.current) return
      if (answer?.source_id) setSelectedId(answer.source_id)
      setSourceForm((form) => ({ ...form, display_name: '', base_url: '' }))
      setNotice('Source saved. Probe it before relying on its capabilities.')
    })

  // Probing runs beside other actions: it does not hold the busy flag.
  const probe = async (source: RemoteSource) => {
    setSelectedId(source.source_id)
    try {
      await probeRemoteSource(source.source_id)
      await reloadSources()
      await reloadConnections(source.source_id)
      if (alive.current) setNotice('Probe succeeded.')
    } catch (failure) {
      if (alive.current) setNotice(errorNotice(failure))
    }
  }

  // A failed removal or disconnection leaves the lists as they were; the request module reports it.
  const removeSource = async (source: RemoteSource) => {
    if (!window.confirm(`Remove ${source.display_name}?`)) return
    try {
      await deleteRemoteSource(source.source_id)
      await reloadSources()
    } catch {
      // reported by the request module
    }
  }

  const saveAccount = () =>
    withBusy(async () => {
      const sourceId = selectedRef.current
      if (!sourceId) return
      await createRemoteConnection(sourceId, { ...accountForm })
      await reloadConnections(sourceId)
      if (!alive.current) return
      setAccountForm((form) => ({ ...form, account_display_name: '', secret: '' }))
      setNotice('Account credential saved in backend-owned storage. Probe the source to verify it.')
    })

  const disconnect = async (connection: RemoteConnection) => {
    const sourceId = selectedRef.current
    try {
      await deleteRemoteConnection(sourceId, connection.connection_id)
      await reloadConnections(sourceId)
    } catch {
      // reported by the request module
    }
  }

  const newPublication = () =>
    withBusy(async () => {
      const entered = window.prompt('Local image ID to publish')
      if (!entered) return
      const imageId = parseImageId(entered)
      if (imageId === null) {
        setNotice('Enter a valid local image ID.')
        return
      }
      const caption = window.prompt('Caption (optional)')
      await createPublication({
        snapshot: {
          library_id: 'primary',
          directory_id: destination ? Number(destination) : 0,
          image_id: imageId,
          content_sha256: null,
          caption: caption ? caption : null,
          alt_text: null,
          content_warning: null,
          tags: [],
          rating: null,
        },
        target_source_ids: [selectedRef.current],
      })
      await reloadPublications()
      if (!alive.current) return
      setSection('publishing')
      setNotice('Publication queued with an immutable metadata snapshot. Delivery has not been implied.')
    })

  // Delivery holds the busy flag too, so a second press cannot start the same delivery twice.
  const deliver = (entry: PublicationEntry) =>
    withBusy(async () => {
      const answer = (await deliverPublication(entry.publication_id)) as {
        targets?: Array<{ error?: { message?: string } | null }>
      }
      await reloadPublications()
      if (!alive.current) return
      const failed = (answer?.targets ?? []).find((t) => t?.error?.message)
      setNotice(failed?.error?.message ?? 'Publication delivery completed.')
    })

  const selected = sources.find((s) => s.source_id === selectedId) ?? null

  return (
    <div className="online-sources">
      <header className="online-header">
        <h2>Fediverse &amp; Nodes</h2>
        <p>Browse DidedurArive and compatible remote sources. Import and publish are explicit actions.</p>
      </header>
      {notice && (
        <p className="online-notice" role="status">
          {notice}
        </p>
      )}
      <nav className="online-sections" aria-label="Online sections">
        {SECTIONS.map(([key, label]) => (
          <button
            key={key}
            type="button"
            className={section === key ? 'active' : undefined}
            aria-current={section === key ? 'page' : undefined}
            onClick={() => setSection(key)}
          >
            {label}
          </button>
        ))}
      </nav>
      {section === 'browse' && (
        <BrowseSection
          sources={sources}
          selected={selected}
          selectedId={selectedId}
          onChooseSource={chooseBrowseSource}
          search={search}
          onSearch={setSearch}
          busy={busy}
          page={page}
          onBrowse={browse}
          openItem={openItem}
          onOpen={setOpenItem}
          onClose={() => setOpenItem(null)}
          directories={directories}
          destination={destination}
          onDestination={setDestination}
          onImport={importItem}
        />
      )}
      {section === 'sources' && (
        <SourcesSection
          sources={sources}
          selectedId={selectedId}
          onChooseSource={setSelectedId}
          connections={connections}
          busy={busy}
          sourceForm={sourceForm}
          onSourceForm={setSourceForm}
          onSaveSource={saveSource}
          onProbe={probe}
          onRemove={removeSource}
          accountForm={accountForm}
          onAccountForm={setAccountForm}
          onSaveAccount={saveAccount}
          onDisconnect={disconnect}
        />
      )}
      {section === 'publishing' && (
        <PublishingSection
          sources={sources}
          selected={selected}
          selectedId={selectedId}
          onChooseSource={setSelectedId}
          connections={connections}
          directories={directories}
          destination={destination}
          onDestination={setDestination}
          busy={busy}
          publications={publications}
          onNewPublication={newPublication}
          onDeliver={deliver}
        />
      )}
    </div>
  )
}
