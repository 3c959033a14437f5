// Settings: the watched directories of every library, adding folders and parent folders, their
// switches, and the single and bulk maintenance jobs.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react'
import '../../styles/settings.css'
import { useAddonStatus } from '../../api/addonStatus'
import { onEventStreamReconnect, subscribeToLibraryEvents } from '../../api/client'
import {
  addDirectory,
  addParentDirectory,
  bulkDeleteDirectories,
  bulkRepairDirectories,
  clearDirectoryTagQueue,
  fetchDirectories,
  fetchLibraries,
  invalidateDirectoriesCache,
  listParentDirectories,
  pruneDirectory,
  removeDirectory,
  removeParentDirectory,
  repairDirectoryPaths,
  scanDirectory,
  tagUntagged,
  updateDirectory,
  updateDirectoryPath,
} from '../../api/routes'
import { getDesktopAPI } from '../../desktop/desktopApi'
import { coalesced } from '../../lib/coalesced'
import { counted } from '../../lib/counted'
import { readDumpsterPath } from '../../lib/storage'
import DirectoryMetadataPanel from './DirectoryMetadataPanel'
import LibraryControls from './LibraryControls'
import {
  autoTagFor,
  changesDirectoryCounts,
  countsText,
  directoryKey,
  displayName,
  errorText,
  errorTextWithMessage,
  FLAG_SWITCHES,
  groupByLibrary,
  lastPathComponent,
  libraryIdOf,
  mountedLibrary,
  primaryUuid,
  PRIMARY,
  pruneConfirmText,
  readPickedFolder,
  removeAllConfirmText,
  removeOneConfirmText,
  repairLines,
  showsPictures,
  type FlagField,
  type LibraryEntry,
  type MediaChoice,
  type ParentFolder,
  type PickedFolder,
  type WatchedDirectory,
} from './watchDirectoriesModel'

type Job = 'scan' | 'repair' | 'prune' | 'path' | 'remove'

/** How long library events gather before the list is read again: one read per burst of imports. */
export const EVENT_RELOAD_DELAY_MS = 1000
/**
 * The list is also read again this often while the section is shown in a visible page: songs the
 * watcher indexes and items deleted elsewhere change the counts without any event.
 */
export const SLOW_RELOAD_MS = 5_000
type Notice = { text: string; kind: 'success' | 'error' | 'info' }
type PendingAdd = PickedFolder & { parent: boolean }

const JOB_LABELS: Record<Job, [idle: string, running: string]> = {
  scan: ['Rescan', 'Scanning...'],
  repair: ['Repair', 'Repairing...'],
  prune: ['Prune', 'Pruning...'],
  path: ['Edit Path', 'Relocating...'],
  remove: ['Remove', 'Removing...'],
}

function sameList(a: readonly WatchedDirectory[], b: readonly WatchedDirectory[]): boolean {
  return a.length === b.length && JSON.stringify(a) === JSON.stringify(b)
}

function readList<T>(data: unknown, key: string): T[] {
  const list = (data as Record<string, unknown> | null)?.[key]
  return Array.isArray(list) ? (list as T[]) : []
}

export default function WatchDirectoriesSection() {
  const [dirs, setDirs] = useState<WatchedDirectory[] | null>(null)
  const [libraries, setLibraries] = useState<LibraryEntry[] | null>(null)
  const [parents, setParents] = useState<ParentFolder[]>([])
  // Where new folders go ("primary" or a uuid), and which library the lists show (null: all).
  const [destination, setDestination] = useState<string>(PRIMARY)
  const [filter, setFilter] = useState<string | null>(null)
  const [selected, setSelected] = useState<Set<string>>(new Set())
  const [jobs, setJobs] = useState<Record<string, Job>>({})
  const [bulkRunning, setBulkRunning] = useState(false)
  const [tagging, setTagging] = useState<Set<string>>(new Set())
  const [notice, setNotice] = useState<Notice | null>(null)
  const [pending, setPending] = useState<PendingAdd | null>(null)
  const [adding, setAdding] = useState(false)
  const [metadataFor, setMetadataFor] = useState<WatchedDirectory | null>(null)
  const addons = useAddonStatus()
  const alive = useRef(true)

  useEffect(() => {
    alive.current = true
    return () => {
      alive.current = false
    }
  }, [])

  // Reads may overlap (an action's and an event's): only the latest one started is shown. An answer
  // equal to the list shown leaves it as it is, so the regular re-reads re-render nothing.
  const listRead = useRef(0)
  const loadDirectories = useCallback(async (fresh = false) => {
    const read = ++listRead.current
    try {
      const data = await fetchDirectories(null, null, fresh)
      if (alive.current && read === listRead.current) {
        const next = readList<WatchedDirectory>(data, 'directories')
        setDirs((current) => (current !== null && sameList(current, next) ? current : next))
      }
    } catch (error) {
      console.error('Failed to fetch directories:', error)
      if (alive.current) setDirs((current) => current ?? [])
    }
  }, [])

  const loadParents = useCallback(async () => {
    try {
      const data = await listParentDirectories()
      if (alive.current) setParents(readList<ParentFolder>(data, 'parents'))
    } catch (error) {
      console.error('Failed to fetch parent directories:', error)
    }
  }, [])

  const loadLibraries = useCallback(async () => {
    try {
      const data = await fetchLibraries()
      if (alive.current) setLibraries(readList<LibraryEntry>(data, 'libraries'))
    } catch (error) {
      console.error('Failed to fetch libraries:', error)
    }
  }, [])

  useEffect(() => {
    void loadDirectories()
    void loadParents()
    void loadLibraries()
  }, [loadDirectories, loadParents, loadLibraries])

  // A destination that is no longer listed as mounted gives way to the primary library.
  useEffect(() => {
    if (libraries === null || destination === PRIMARY) return
    if (!libraries.some((l) => libraryIdOf(l) === destination && l.mounted !== false)) setDestination(PRIMARY)
  }, [libraries, destination])

  const afterLibraryChange = useCallback(async () => {
    await loadLibraries()
    invalidateDirectoriesCache()
    await loadDirectories()
  }, [loadLibraries, loadDirectories])

  // The counts follow the library while the section is open: a folder's scan, its imports and files
  // arriving in it are announced on the event stream, and each burst of announcements costs one read
  // of the list (past the client's short-lived cache, which still holds the read the add made). What
  // no event announces (songs the watcher indexes, deletions, another window's work) is caught by a
  // slow re-read while the page is visible and by a read when the page comes back into view. Every
  // trigger goes through the same gathered read, so the list is read once a second at most.
  useEffect(() => {
    const list = coalesced(() => loadDirectories(true), EVENT_RELOAD_DELAY_MS)
    const parents = coalesced(loadParents, EVENT_RELOAD_DELAY_MS)
    const stops = [list.cancel, parents.cancel]
    try {
      stops.push(
        subscribeToLibraryEvents((event) => {
          if ((event as { type?: unknown } | null)?.type === 'directory_added') {
            list.request()
            parents.request()
          } else if (changesDirectoryCounts(event)) {
            list.request()
          }
        }),
      )
    } catch {
      // Without the event stream the section still works; it only misses outside changes.
    }
    // a stream that was down may have missed announcements
    stops.push(onEventStreamReconnect(() => list.request()))

    const visible = () => document.visibilityState !== 'hidden'
    const poll = setInterval(() => {
      if (visible()) list.request()
    }, SLOW_RELOAD_MS)
    const onVisibility = () => {
      if (visible()) list.request()
    }
    const onFocus = () => list.request()
    document.addEventListener('visibilitychange', onVisibility)
    window.addEventListener('focus', onFocus)
    stops.push(() => {
      clearInterval(poll)
      document.removeEventListener('visibilitychange', onVisibility)
      window.removeEventListener('focus', onFocus)
    })
    return () => stops.forEach((stop) => stop())
  }, [loadDirectories, loadParents])

  const primary = primaryUuid(libraries)
  const inFilter = useCallback(
    (libraryId: string | null | undefined) => {
      if (filter === null) return true
      const id = libraryId || PRIMARY
      return id === filter || (filter === PRIMARY && id === primary) || (id === PRIMARY && filter === primary)
    },
    [filter, primary],
  )
  const shown = useMemo(() => (dirs ?? []).filter((d) => inFilter(d.library_id)), [dirs, inFilter])
  const shownParents = useMemo(() => parents.filter((p) => inFilter(p.library_id)), [parents, inFilter])
  const chosen = useMemo(() => shown.filter((d) => selected.has(directoryKey(d))), [shown, selected])

  const say = (text: string, kind: Notice['kind'] = 'info') => alive.current && setNotice({ text, kind })
  const setJob = (key: string, job: Job | null) =>
    setJobs((current) => {
      const next = { ...current }
      if (job) next[key] = job
      else delete next[key]
      return next
    })

  // ---- adding ----

  const pick = async (parent: boolean) => {
    // Without a library list (a server without mounted libraries) everything goes to the primary one.
    if (libraries !== null && !mountedLibrary(libraries, destination)) {
      const prefix = parent ? 'Failed to add parent directory: ' : 'Failed to add directory: '
      say(`${prefix}Select a mounted destination library`, 'error')
      return
    }
    const desktop = getDesktopAPI()
    if (!desktop) {
      say('Directory picker only available in desktop app', 'error')
      return
    }
    let answer: unknown
    try {
      answer = await desktop.addDirectory()
    } catch (error) {
      say(`${parent ? 'Failed to add parent directory: ' : 'Failed to add directory: '}${errorText(error)}`, 'error')
      return
    }
    const folder = readPickedFolder(answer)
    if (folder) setPending({ ...folder, parent })
  }

  const confirmAdd = async () => {
    if (!pending) return
    const target = destination
    const options = {
      recursive: true,
      auto_tag: autoTagFor(pending, pending.choice),
      show_images: pending.choice.images,
      show_videos: pending.choice.videos,
      show_music: pending.choice.music,
      library_id: target,
    }
    setAdding(true)
    try {
      if (pending.parent) {
        const reply = await addParentDirectory(pending.path, options)
        say(String(reply?.message ?? ''), 'success')
        void loadParents()
      } else {
        await addDirectory(pending.path, { name: pending.name, ...options })
      }
      setPending(null)
      void loadDirectories()
    } catch (error) {
      say(`Failed to add directory: ${errorText(error)}`, 'error')
    } finally {
      if (alive.current) setAdding(false)
    }
  }

  // ---- parents ----

  const removeParent = async (parent: ParentFolder, removeChildren: boolean) => {
    try {
      const reply = await removeParentDirectory(parent.path, removeChildren, parent.library_id)
      say(String(reply?.message ?? ''), 'success')
    } catch (error) {
      say(`Failed to remove parent: ${errorTextWithMessage(error)}`, 'error')
    }
    void loadParents()
    void loadDirectories()
  }

  // ---- switches ----

  const flip = async (dir: WatchedDirectory, field: FlagField) => {
    const value = !dir[field]
    const key = directoryKey(dir)
    setDirs((list) => list?.map((d) => (directoryKey(d) === key ? { ...d, [field]: value } : d)) ?? list)
    // A read under way, or one started before the server took the change, would flip the switch back
    // until the next read: its answer is set aside.
    listRead.current++
    try {
      await updateDirectory(dir.id, { [field]: value }, dir.library_id)
      listRead.current++
    } catch (error) {
      console.error('Failed to update:', error)
      void loadDirectories()
    }
  }

  const toggleTag = async (dir: WatchedDirectory) => {
    const key = directoryKey(dir)
    const setActive = (on: boolean) =>
      setTagging((current) => {
        const next = new Set(current)
        if (on) next.add(key)
        else next.delete(key)
        return next
      })
    if (tagging.has(key)) {
      setActive(false)
      try {
        await clearDirectoryTagQueue(dir.id)
      } catch (error) {
        console.error('Failed to clear the tag queue:', error)
      }
      return
    }
    setActive(true)
    try {
      await tagUntagged(dir.id)
    } catch (error) {
      console.error('Failed to start tagging:', error)
      setActive(false)
    }
  }

  // ---- single jobs ----

  const run = async (dir: WatchedDirectory, job: Job, work: () => Promise<void>) => {
    const key = directoryKey(dir)
    setJob(key, job)
    try {
      await work()
    } finally {
      if (alive.current) setJob(key, null)
    }
  }

  const rescan = (dir: WatchedDirectory) =>
    run(dir, 'scan', async () => {
      try {
        await scanDirectory(dir.id, dir.library_id)
      } catch (error) {
        say(`Scan failed: ${errorTextWithMessage(error)}`, 'error')
      }
    })

  const repair = (dir: WatchedDirectory) =>
    run(dir, 'repair', async () => {
      try {
        const reply = await repairDirectoryPaths(dir.id, dir.library_id)
        say(`Repair complete:\n${repairLines(reply ?? {})}`, 'success')
      } catch (error) {
        say(`Repair failed: ${errorTextWithMessage(error)}`, 'error')
      }
    })

  const prune = (dir: WatchedDirectory) => {
    const dumpster = readDumpsterPath()
    if (!window.confirm(pruneConfirmText([dir], dumpster))) return
    return run(dir, 'prune', async () => {
      try {
        const reply = await pruneDirectory(dir.id, dumpster, dir.library_id)
        say(`Pruned ${reply?.moved ?? 0} images to:\n${reply?.dumpster_path ?? ''}`, 'success')
      } catch (error) {
        say(`Prune failed: ${errorTextWithMessage(error)}`, 'error')
      }
    })
  }

  const editPath = async (dir: WatchedDirectory) => {
    const desktop = getDesktopAPI()
    if (!desktop) {
      say('Directory picker only available in desktop app', 'error')
      return
    }
    await run(dir, 'path', async () => {
      let picked: PickedFolder | null = null
      try {
        picked = readPickedFolder(await desktop.addDirectory())
      } catch (error) {
        say(`Failed to relocate directory: ${errorText(error)}`, 'error')
        return
      }
      if (!picked || picked.path === dir.path) return
      const question = `Move directory from:\n${dir.path}\n\nto:\n${picked.path}\n\nThis will update all file references.`
      if (!window.confirm(question)) return
      try {
        const reply = await updateDirectoryPath(dir.id, picked.path, dir.library_id)
        say(`Directory relocated.\n${reply?.files_updated ?? 0} file references updated.`, 'success')
      } catch (error) {
        say(`Failed to relocate directory: ${errorTextWithMessage(error)}`, 'error')
      }
      void loadDirectories()
    })
  }

  const removeOne = (dir: WatchedDirectory) => {
    if (!window.confirm(removeOneConfirmText(dir))) return
    return run(dir, 'remove', async () => {
      try {
        await removeDirectory(dir.id, false, dir.library_id)
        setSelected((current) => {
          const next = new Set(current)
          next.delete(directoryKey(dir))
          return next
        })
      } catch (error) {
        say(`Remove failed: ${errorTextWithMessage(error)}`, 'error')
      }
      void loadDirectories()
    })
  }

  // ---- bulk ----

  const bulk = async (work: () => Promise<boolean>) => {
    setBulkRunning(true)
    try {
      const clear = await work()
      if (clear && alive.current) setSelected(new Set())
    } finally {
      if (alive.current) setBulkRunning(false)
    }
  }

  const rescanAll = () =>
    bulk(async () => {
      await Promise.all(
        chosen.map((dir) =>
          scanDirectory(dir.id, dir.library_id).catch((error) =>
            console.error(`Scan failed for ${directoryKey(dir)}`, error),
          ),
        ),
      )
      return true
    })

  const repairAll = () =>
    bulk(async () => {
      const totals = { valid: 0, repaired: 0, removed: 0, orphan_thumbnails: 0 }
      try {
        for (const group of groupByLibrary(chosen, primary)) {
          const extra = group.libraryId === undefined ? {} : { library_id: group.libraryId }
          const reply = await bulkRepairDirectories(group.ids, extra)
          for (const field of Object.keys(totals) as Array<keyof typeof totals>) {
            totals[field] += Number(reply?.totals?.[field] ?? 0)
          }
        }
        const orphans = totals.orphan_thumbnails > 0 ? `\n${totals.orphan_thumbnails} orphan thumbnails cleaned` : ''
        say(`Batch repair complete:\n${repairLines(totals)}${orphans}`, 'success')
      } catch (error) {
        say(`Batch repair failed: ${errorTextWithMessage(error)}`, 'error')
      }
      return false
    })

  const pruneAll = () => {
    const dumpster = readDumpsterPath()
    const targets = chosen.filter((d) => (d.image_count ?? 0) > 0)
    if (!window.confirm(pruneConfirmText(targets, dumpster))) return
    return bulk(async () => {
      let moved = 0
      for (const dir of targets) {
        try {
          const reply = await pruneDirectory(dir.id, dumpster, dir.library_id)
          moved += Number(reply?.moved ?? 0)
        } catch (error) {
          console.error(`Prune failed for ${directoryKey(dir)}`, error)
        }
      }
      say(`Pruned ${moved} images total`, 'success')
      return true
    })
  }

  const removeAll = () => {
    if (!window.confirm(removeAllConfirmText(chosen))) return
    return bulk(async () => {
      let deleted = 0
      let images = 0
      try {
        for (const group of groupByLibrary(chosen, primary)) {
          const extra = { keep_images: false, ...(group.libraryId === undefined ? {} : { library_id: group.libraryId }) }
          const reply = await bulkDeleteDirectories(group.ids, extra)
          deleted += Number(reply?.deleted ?? 0)
          images += Number(reply?.image_count ?? 0)
        }
        console.info(`[Bulk Remove] Removed ${deleted} directories with ${images} images`)
      } catch (error) {
        say(`Remove failed: ${errorTextWithMessage(error)}`, 'error')
      }
      void loadDirectories()
      return true
    })
  }

  const toggleSelected = (key: string) =>
    setSelected((current) => {
      const next = new Set(current)
      if (next.has(key)) next.delete(key)
      else next.add(key)
      return next
    })
  const selectAll = () => setSelected(new Set(shown.map(directoryKey)))

  // ---- view ----

  const filteredLibrary = filter !== null
  return (
    <div className="watch-directories">
      <p className="section-intro">Add folders to your Images, Videos, or Music library.</p>
      {notice && (
        <div className={`section-notice ${notice.kind}`} role={notice.kind === 'error' ? 'alert' : 'status'}>
          <span className="section-notice-text">{notice.text}</span>
          <button className="link-btn" aria-label="Dismiss" onClick={() => setNotice(null)}>
            ×
          </button>
        </div>
      )}

      <LibraryControls
        libraries={libraries}
        destination={destination}
        filter={filter}
        onDestination={setDestination}
        onFilter={setFilter}
        onChanged={afterLibraryChange}
      />

      <div className="directory-add-row">
        <button className="primary-btn" onClick={() => void pick(false)}>
          + Add Directory
        </button>
        <button onClick={() => void pick(true)}>+ Add Parent Directory</button>
      </div>

      {pending && (
        <MediaChoiceDialog
          pending={pending}
          adding={adding}
          onChange={(choice) => setPending({ ...pending, choice })}
          onConfirm={() => void confirmAdd()}
          onCancel={() => setPending(null)}
        />
      )}

      {shownParents.length > 0 && (
        <section className="parent-directories" aria-label="Parent Directories">
          <h3>Parent Directories</h3>
          <p className="hint">These folders are watched for new subdirectories, which are automatically added.</p>
          {shownParents.map((parent) => (
            <div key={`${parent.library_id ?? PRIMARY}:${parent.path}`} className="parent-entry">
              <div className="parent-text">
                <strong>{lastPathComponent(parent.path)}</strong>
                <span className="path">{parent.path}</span>
                <span className="counts">
                  {counted(parent.child_count, 'subdirectory', 'subdirectories')}
                  {!filteredLibrary && parent.library_name ? ` · ${parent.library_name}` : ''}
                </span>
              </div>
              <button onClick={() => void removeParent(parent, false)}>Stop Watching</button>
              <button className="danger-btn" onClick={() => void removeParent(parent, true)}>
                Remove All
              </button>
            </div>
          ))}
        </section>
      )}

      {selected.size > 0 && (
        <div className="bulk-bar" role="toolbar" aria-label="Bulk actions">
          <span>{chosen.length} selected</span>
          <button disabled={bulkRunning} onClick={selectAll}>
            Select All
          </button>
          <button disabled={bulkRunning} onClick={() => void rescanAll()}>
            Rescan All
          </button>
          <button disabled={bulkRunning} onClick={() => void repairAll()}>
            Repair All
          </button>
          <button disabled={bulkRunning} onClick={() => void pruneAll()}>
            Prune All
          </button>
          <button className="danger-btn" disabled={bulkRunning} onClick={() => void removeAll()}>
            Remove All
          </button>
          <button disabled={bulkRunning} onClick={() => setSelected(new Set())}>
            Clear
          </button>
        </div>
      )}

      {dirs === null ? (
        <p className="placeholder-text">Loading...</p>
      ) : shown.length === 0 ? (
        <p className="placeholder-text">
          {filteredLibrary ? 'No directories in this library yet.' : 'No directories added yet. Add a folder to get started!'}
        </p>
      ) : (
        <>
          <div className="directory-list-header">
            <span>{counted(shown.length, 'directory', 'directories')}</span>
            <button className="link-btn" onClick={selectAll}>
              Select All
            </button>
            <button className="link-btn" onClick={() => setSelected(new Set())}>
              Unselect All
            </button>
          </div>
          <ul className="directory-list">
            {shown.map((dir) => {
              const key = directoryKey(dir)
              const job = jobs[key]
              const busy = job !== undefined
              const label = (which: Job) => JOB_LABELS[which][job === which ? 1 : 0]
              return (
                <li key={key} className="directory-entry" data-key={key}>
                  <input
                    type="checkbox"
                    aria-label={`Select ${displayName(dir)}`}
                    checked={selected.has(key)}
                    onChange={() => toggleSelected(key)}
                  />
                  <div className="directory-text">
                    <strong className="directory-name">{dir.name}</strong>
                    <span className="path">{dir.path}</span>
                    <span className="counts">{countsText(dir)}</span>
                    {dir.path_exists === false && <span className="warning-text">Path not found</span>}
                    <span className={dir.enabled === false ? 'muted' : 'ok-text'}>
                      {dir.enabled === false ? 'Disabled' : '✓ Active'}
                    </span>
                    {showsPictures(dir) && (
                      <span className="counts">
                        Tagged: {dir.tagged_pct ?? 0}% · Favorites: {dir.favorited_count ?? 0}
                      </span>
                    )}
                  </div>
                  <div className="directory-switches">
                    {addons.isInstalled('auto-tagger') && (
                      <button
                        className="switch-btn"
                        aria-pressed={tagging.has(key)}
                        onClick={() => void toggleTag(dir)}
                      >
                        Tag
                      </button>
                    )}
                    {FLAG_SWITCHES.map((s) =>
                      'addon' in s && !addons.isInstalled(s.addon) ? null : (
                        <button
                          key={s.field}
                          className="switch-btn"
                          aria-pressed={dir[s.field] === true}
                          onClick={() => void flip(dir, s.field)}
                        >
                          {s.label}
                        </button>
                      ),
                    )}
                  </div>
                  <div className="directory-actions">
                    <button disabled={busy} onClick={() => void rescan(dir)}>
                      {label('scan')}
                    </button>
                    <button disabled={busy} onClick={() => void repair(dir)}>
                      {label('repair')}
                    </button>
                    <button disabled={busy || (dir.image_count ?? 0) === 0} onClick={() => void prune(dir)}>
                      {label('prune')}
                    </button>
                    <button disabled={busy} onClick={() => setMetadataFor(dir)}>
                      ComfyUI
                    </button>
                    <button disabled={busy} onClick={() => void editPath(dir)}>
                      {label('path')}
                    </button>
                    <button className="danger-btn" disabled={busy} onClick={() => void removeOne(dir)}>
                      {label('remove')}
                    </button>
                  </div>
                </li>
              )
            })}
          </ul>
        </>
      )}

      {metadataFor && (
        <DirectoryMetadataPanel
          directoryId={metadataFor.id}
          name={displayName(metadataFor)}
          libraryId={metadataFor.library_id ?? null}
          metadataFormat={metadataFor.metadata_format ?? null}
          onSaved={() => void loadDirectories()}
          onClose={() => setMetadataFor(null)}
        />
      )}
    </div>
  )
}

interface MediaChoiceProps {
  pending: PendingAdd
  adding: boolean
  onChange(choice: MediaChoice): void
  onConfirm(): void
  onCancel(): void
}

const MEDIA_TYPES: Array<[keyof MediaChoice, string]> = [
  ['images', 'Images'],
  ['videos', 'Videos'],
  ['music', 'Music'],
]

function MediaChoiceDialog({ pending, adding, onChange, onConfirm, onCancel }: MediaChoiceProps) {
  const { choice, allowed } = pending
  const limited = allowed !== null && MEDIA_TYPES.some(([type]) => !allowed[type])
  const any = choice.images || choice.videos || choice.music
  return (
    <div className="modal-overlay">
      <div className="modal media-choice" role="dialog" aria-label="Media types">
        <h3>
          Include {pending.parent ? 'subfolders' : 'folder'} in libraries
        </h3>
        <p className="path">{pending.path}</p>
        {MEDIA_TYPES.map(([type, label]) => (
          <label key={type} className="checkbox-row">
            <input
              type="checkbox"
              checked={choice[type]}
              disabled={allowed !== null && !allowed[type]}
              onChange={(e) => onChange({ ...choice, [type]: e.target.checked })}
            />
            {label}
          </label>
        ))}
        {limited && <p className="hint">To include another media type, choose the folder again and allow access.</p>}
        <p className="hint">
          Only selected media types will be indexed. Music cover images stay out of Images when Images is off.
        </p>
        <div className="modal-actions">
          <button className="primary-btn" disabled={!any || adding} onClick={onConfirm}>
            {adding ? 'Adding…' : 'Add & scan'}
          </button>
          <button onClick={onCancel} disabled={adding}>
            Cancel
          </button>
        </div>
      </div>
    </div>
  )
}
