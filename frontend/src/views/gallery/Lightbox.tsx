// The full-size viewer opened from the gallery: one item at a time with its favourite, delete,
// copy, paste and adjustment actions, a diagnosis when a picture fails, and the curation controls.
import { useCallback, useEffect, useRef, useState, type MouseEvent as ReactMouseEvent, type ReactNode } from 'react'
import { getLocalMediaUrl, getMediaUrl } from '../../api/client'
import { reportDirectFileStage } from '../../direct/directFiles'
import {
  applyImageAdjustments,
  deleteImage,
  discardImagePreview,
  previewImageAdjustments,
  toggleFavorite,
  type AdjustmentValues,
} from '../../api/routes'
import type { CurationGoal } from '../../lib/storage'
import { toast } from '../../lib/toast'
import {
  AdjustmentCoordinator,
  cssAdjustmentFilter,
  gammaExponent,
  isZeroAdjustment,
  withTimestamp,
  ZERO_ADJUSTMENT,
} from './adjustments'
import { isVideoItem, itemKey, type MediaItem } from './galleryModel'
import {
  CHECKING_REASON,
  copyItemImage,
  diagnoseMediaFailure,
  diagnosisContext,
  itemFileHash,
  pasteClipboardImage,
  toItemLocator,
  type ItemAddress,
  type MediaDiagnosis,
} from './itemActions'
import CollectionPicker from './CollectionPicker'
import { handleCastKey } from '../cast'
import { useAutoAdvance } from './player/autoAdvance'
import { useViewerExtras } from './player/useViewerExtras'
import VideoPlayer, { type PlayerHandle, type PlayerRoute, type PlayerSlots } from './player/VideoPlayer'

export { frameIndexAt, TimelinePreview } from './player/TimelinePreview'

export const COPY_NOTICE_MS = 1500
export const DELETE_FOCUS_DELAY_MS = 10

export interface CurationLastAction {
  kind: 'keep' | 'discard'
  item: MediaItem
  countedDate: string | null
}

export interface CurationModeProps {
  busy: boolean
  processed: number
  remaining: number
  lastAction: CurationLastAction | null
  goal: CurationGoal
  progress: number
  onKeep(): void
  onDiscard(): void
  onUndo(): void
}

export interface LightboxProps {
  images: MediaItem[]
  currentIndex: number
  total: number
  onClose(): void
  onNav(delta: number): void
  onTagClick?(tag: string): void
  /** Changed fields of an item; called without arguments after a paste, which changes no shown item. */
  onImageUpdate?(locator?: ItemAddress, changes?: Partial<MediaItem>): void
  onSidebarHover?(hovering: boolean): void
  sidebarOpen?: boolean
  onDelete?(locator: ItemAddress): void
  /** Given only by the collection page: takes the open item out of that collection. */
  onRemoveFromCollection?(): void
  curationMode?: CurationModeProps | null
  /** Share, cast, picker, overlay and toast pieces shown with a video. */
  videoSlots?: PlayerSlots
  /** While the video plays on another device: the bar shows and drives that. */
  videoRoute?: PlayerRoute | null
  onVideoPlayer?(handle: PlayerHandle | null): void
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error)
}

function typingTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false
  if (target.tagName === 'TEXTAREA' || target.isContentEditable) return true
  if (target.tagName !== 'INPUT') return false
  const type = (target as HTMLInputElement).type
  return !['checkbox', 'radio', 'button', 'submit', 'range'].includes(type)
}

interface ExactPreview {
  preview_url: string
  adjustment_hash?: string | null
  preview_key?: string | null
  source_file_hash?: string | null
  [extra: string]: unknown
}

export default function Lightbox(props: LightboxProps) {
  const { images, currentIndex, total, onClose, onNav, curationMode } = props
  const item: MediaItem | undefined = images[currentIndex]
  const key = item ? itemKey(item) : ''
  const video = item ? isVideoItem(item) : false
  // A single local file outside any library: always from this machine, no library actions.
  const direct = item?.is_local_direct_file === true
  const unavailable = item !== undefined && typeof item.file_status === 'string' && item.file_status !== 'available'

  const live = useRef(props)
  live.current = props
  const extras = useViewerExtras(video && !direct && item ? item : null, props.onVideoPlayer)
  const castRef = useRef(extras.cast)
  castRef.current = extras.cast
  const subtitlesRef = useRef(extras.subtitles)
  subtitlesRef.current = extras.subtitles
  const itemRef = useRef(item)
  itemRef.current = item
  const advance = useAutoAdvance({
    watching: video && !direct,
    itemKey: key,
    canAdvance: () => !live.current.curationMode && !castRef.current.isCasting && live.current.currentIndex < live.current.total - 1,
    onAdvance: () => live.current.onNav(1),
  })
  const open = useRef(true)
  useEffect(() => {
    open.current = true
    return () => {
      open.current = false
    }
  }, [])

  // ---- busy flag shared by favourite, delete and the adjust button ----
  const busyRef = useRef(false)
  const [busy, setBusyState] = useState(false)
  const setBusy = (value: boolean) => {
    busyRef.current = value
    setBusyState(value)
  }

  // ---- favourite ----
  const [favorite, setFavorite] = useState(item?.is_favorite === true)
  const favoriteRef = useRef(favorite)
  favoriteRef.current = favorite
  useEffect(() => setFavorite(itemRef.current?.is_favorite === true), [key])

  const toggleFav = useCallback(async () => {
    const at = itemRef.current
    if (busyRef.current || !at) return
    let locator: ItemAddress
    try {
      locator = toItemLocator(at)
    } catch (error) {
      console.error('Failed to toggle favorite:', error)
      return
    }
    setBusy(true)
    const before = favoriteRef.current
    setFavorite(!before)
    try {
      const reply = (await toggleFavorite(locator.imageId, locator.directoryId, locator.libraryId)) as { is_favorite?: unknown }
      const next = reply?.is_favorite === true
      setFavorite(next)
      live.current.onImageUpdate?.(locator, { is_favorite: next })
    } catch (error) {
      setFavorite(before)
      console.error('Failed to toggle favorite:', error)
    } finally {
      setBusy(false)
    }
  }, [])

  // ---- delete ----
  const [deleteOpen, setDeleteOpen] = useState(false)
  const [deleting, setDeleting] = useState(false)
  const cancelRef = useRef<HTMLButtonElement | null>(null)
  const confirmRef = useRef<HTMLButtonElement | null>(null)
  const openDelete = useCallback(() => {
    if (busyRef.current || !itemRef.current) return
    setDeleteOpen(true)
    setTimeout(() => cancelRef.current?.focus(), DELETE_FOCUS_DELAY_MS)
  }, [])
  const confirmDelete = useCallback(async () => {
    const at = itemRef.current
    if (busyRef.current || !at) return
    let locator: ItemAddress
    try {
      locator = toItemLocator(at)
    } catch (error) {
      toast.error(`Failed to delete image: ${messageOf(error)}`)
      return
    }
    setBusy(true)
    setDeleting(true)
    try {
      await deleteImage(locator.imageId, true, locator.directoryId, locator.libraryId)
      setDeleteOpen(false)
      live.current.onDelete?.(locator)
    } catch (error) {
      toast.error(`Failed to delete image: ${messageOf(error)}`)
    } finally {
      setDeleting(false)
      setBusy(false)
    }
  }, [])

  // ---- copy and paste ----
  const [copyNotice, setCopyNotice] = useState<string | null>(null)
  useEffect(() => {
    if (copyNotice === null) return
    const t = setTimeout(() => setCopyNotice(null), COPY_NOTICE_MS)
    return () => clearTimeout(t)
  }, [copyNotice])
  const copy = useCallback(async () => {
    const at = itemRef.current
    if (!at) return
    const ok = !isVideoItem(at) && (await copyItemImage(at))
    setCopyNotice(ok ? 'Copied to clipboard!' : 'Cannot copy this file')
  }, [])
  const paste = useCallback(async () => {
    const at = itemRef.current
    if (!at || at.directory_id === null || at.directory_id === undefined) return
    const outcome = await pasteClipboardImage(at.directory_id)
    if (outcome.ok) {
      toast.success('Image pasted!')
      live.current.onImageUpdate?.()
    } else if (outcome.warning) toast.warning(outcome.message)
    else toast.error(outcome.message)
  }, [])
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null)
  useEffect(() => {
    if (!menu) return
    const close = () => setMenu(null)
    window.addEventListener('click', close)
    return () => window.removeEventListener('click', close)
  }, [menu])

  // ---- adjustments ----
  const coordinator = useRef(new AdjustmentCoordinator()).current
  const [values, setValues] = useState<AdjustmentValues>(ZERO_ADJUSTMENT)
  const [panelOpen, setPanelOpen] = useState(false)
  const [exact, setExact] = useState<{ url: string; record: ExactPreview } | null>(null)
  const exactRef = useRef(exact)
  exactRef.current = exact
  const valuesRef = useRef(values)
  valuesRef.current = values
  const [rendering, setRendering] = useState(false)
  const [applying, setApplying] = useState(false)
  const [appliedSrc, setAppliedSrc] = useState<{ key: string; url: string } | null>(null)

  useEffect(() => {
    coordinator.invalidatePreview()
    setValues(ZERO_ADJUSTMENT)
    setPanelOpen(false)
    setExact(null)
    setRendering(false)
  }, [key, coordinator])

  const moveSlider = (name: keyof AdjustmentValues, value: number) => {
    coordinator.invalidatePreview()
    setValues((v) => ({ ...v, [name]: value }))
    setExact(null)
    setRendering(false)
  }

  const render = async () => {
    const at = itemRef.current
    if (!at || rendering || isZeroAdjustment(valuesRef.current)) return
    let locator: ItemAddress
    try {
      locator = toItemLocator(at)
    } catch (error) {
      toast.error(messageOf(error))
      return
    }
    const token = coordinator.beginPreview(locator, valuesRef.current)
    setRendering(true)
    const mine = () => coordinator.ownsPreview(token) && open.current
    try {
      const reply = (await previewImageAdjustments(locator, token.values)) as ExactPreview
      if (mine()) setExact({ url: withTimestamp(getMediaUrl(reply.preview_url), Date.now()), record: reply })
    } catch (error) {
      if (mine()) toast.error(`Failed to generate preview: ${messageOf(error)}`)
    }
    if (mine()) setRendering(false)
  }

  const clearExact = async () => {
    const at = itemRef.current
    const shown = exactRef.current
    if (!at || !shown) return
    let locator: ItemAddress
    try {
      locator = toItemLocator(at)
    } catch {
      return
    }
    const token = coordinator.beginPreview(locator, valuesRef.current)
    try {
      await discardImagePreview(locator, shown.record)
    } catch (error) {
      if (coordinator.ownsPreview(token)) console.error('Failed to discard preview:', error)
    }
    if (coordinator.ownsPreview(token) && open.current) setExact(null)
  }

  const reset = () => {
    setValues(ZERO_ADJUSTMENT)
    setRendering(false)
    // clearing takes a new generation itself; without a preview the reset alone overtakes a render
    if (exactRef.current) void clearExact()
    else coordinator.invalidatePreview()
  }

  const apply = async () => {
    const at = itemRef.current
    const current = valuesRef.current
    if (!at || coordinator.isApplyInFlight() || isZeroAdjustment(current)) return
    let locator: ItemAddress
    try {
      locator = toItemLocator(at)
    } catch (error) {
      toast.error(messageOf(error))
      return
    }
    const hash = itemFileHash(at)
    if (!hash) {
      toast.error('Image metadata is missing its file hash')
      return
    }
    const applyToken = coordinator.beginApply(locator, current, hash)
    if (!applyToken) return
    const previewToken = coordinator.beginPreview(locator, current)
    const shownPreview = exactRef.current?.record ?? null
    setApplying(true)
    const discardOld = () => {
      if (shownPreview) void discardImagePreview(locator, shownPreview).catch(() => {})
    }
    try {
      const reply = (await applyImageAdjustments(locator, applyToken.values, hash)) as Record<string, unknown>
      const now = Date.now()
      const changes: Partial<MediaItem> = {
        url: typeof reply.url === 'string' ? reply.url : at.url ? withTimestamp(at.url, now) : at.url,
        thumbnail_url:
          typeof reply.thumbnail_url === 'string' ? reply.thumbnail_url : at.thumbnail_url ? withTimestamp(at.thumbnail_url, now) : at.thumbnail_url,
      }
      for (const field of ['file_hash', 'filename', 'file_size', 'width', 'height', 'file_modified_at'] as const) {
        if (reply[field] !== null && reply[field] !== undefined) (changes as Record<string, unknown>)[field] = reply[field]
      }
      if (coordinator.ownsPreview(previewToken) && open.current) {
        coordinator.invalidatePreview()
        setAppliedSrc({ key: itemKey(at), url: getMediaUrl(changes.url) })
        setExact(null)
        setValues(ZERO_ADJUSTMENT)
        setPanelOpen(false)
        live.current.onImageUpdate?.(locator, changes)
        discardOld()
      } else {
        live.current.onImageUpdate?.(locator, changes)
        discardOld()
      }
    } catch (error) {
      if (coordinator.ownsPreview(previewToken) && open.current) toast.error(`Failed to apply adjustments: ${messageOf(error)}`)
    } finally {
      coordinator.finishApply(applyToken)
      if (open.current) setApplying(false)
    }
  }

  // ---- shown source and its failure diagnosis ----
  const baseSrc = item
    ? direct
      ? getLocalMediaUrl(item.url)
      : appliedSrc && appliedSrc.key === key
        ? appliedSrc.url
        : getMediaUrl(item.url)
    : ''
  const src = exact ? exact.url : baseSrc
  const [failure, setFailure] = useState<{ src: string; diagnosis: MediaDiagnosis | null } | null>(null)
  const [retry, setRetry] = useState(0)
  const onMediaError = () => {
    const failed = src
    const at = itemRef.current
    setFailure({ src: failed, diagnosis: null })
    console.error('[Lightbox] Media failed to load', { id: at?.id, directory_id: at?.directory_id, library_id: at?.library_id, src: failed })
    void diagnoseMediaFailure(failed).then((diagnosis) =>
      setFailure((f) => (f && f.src === failed ? { src: failed, diagnosis } : f)),
    )
  }
  const shownFailure = failure && failure.src === src ? failure : null

  // ---- keys ----
  const deleteOpenRef = useRef(deleteOpen)
  deleteOpenRef.current = deleteOpen
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (typingTarget(e.target)) return
      const p = live.current
      const at = itemRef.current
      if (deleteOpenRef.current) {
        if (e.key === 'Escape') setDeleteOpen(false)
        else if (e.key === 'ArrowLeft') cancelRef.current?.focus()
        else if (e.key === 'ArrowRight') confirmRef.current?.focus()
        else if (e.key === 'Enter') {
          e.preventDefault()
          if (document.activeElement === cancelRef.current) setDeleteOpen(false)
          else void confirmDelete()
        }
        return
      }
      // while a video plays on a cast device, its keys drive the device
      if (handleCastKey(e, castRef.current)) {
        e.preventDefault()
        return
      }
      if ((e.ctrlKey || e.metaKey) && (e.key === 'c' || e.key === 'C')) {
        void copy()
        return
      }
      const curation = p.curationMode
      if (curation) {
        if (curation.busy || e.repeat) return
        if (e.key === 'Escape') p.onClose()
        else if (e.key === 'ArrowLeft' || e.key === 'd' || e.key === 'D') curation.onDiscard()
        else if (e.key === 'ArrowRight' || e.key === 'k' || e.key === 'K') curation.onKeep()
        else if ((e.key === 'Backspace' || e.key === 'u' || e.key === 'U') && curation.lastAction) curation.onUndo()
        return
      }
      if (e.key === 'Escape') p.onClose()
      else if (e.key === 'ArrowRight') p.onNav(1)
      else if (e.key === 'ArrowLeft') p.onNav(-1)
      else if ((e.key === 'c' || e.key === 'C') && !e.altKey && at && isVideoItem(at) && !at.is_local_direct_file) subtitlesRef.current.toggle()
      else if ((e.key === 'f' || e.key === 'F') && at && !isVideoItem(at) && !at.is_local_direct_file) void toggleFav()
      else if (e.key === 'Delete' && at && !isVideoItem(at) && !at.is_local_direct_file) openDelete()
    }
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [confirmDelete, copy, openDelete, toggleFav])

  if (!item) return null
  const name = item.original_filename || item.filename || ''
  const zero = isZeroAdjustment(values)
  const cssFilter = exact || zero ? null : cssAdjustmentFilter(values)
  const gamma = exact || zero || values.gamma === 0 ? null : gammaExponent(values.gamma)
  const filterStyle = [cssFilter, gamma !== null ? 'url(#lightbox-gamma)' : null].filter(Boolean).join(' ')
  const favoriteTitle = favorite ? 'Remove from favorites (F)' : 'Add to favorites (F)'
  const favoriteLabel = favorite ? 'Remove from favorites' : 'Add to favorites'
  const inCuration = Boolean(curationMode)

  const favoriteButton = (extra: string) => (
    <button
      className={`lightbox-favorite${extra}${favorite ? ' active' : ''}`}
      title={favoriteTitle}
      aria-label={favoriteLabel}
      aria-pressed={favorite}
      disabled={busy}
      onClick={() => void toggleFav()}
    >
      {favorite ? '★' : '☆'}
    </button>
  )

  let media: ReactNode
  if (unavailable) {
    const offline = item.file_status === 'drive_offline'
    media = (
      <div className="lightbox-notice" role="status">
        <h2>{offline ? 'Drive Offline' : 'File Missing'}</h2>
        <p>{offline ? 'The storage device containing this file is not connected.' : 'This file has been deleted or moved.'}</p>
      </div>
    )
  } else if (shownFailure) {
    media = (
      <div className="lightbox-notice" role="alert">
        <h2>Image Could Not Be Loaded</h2>
        <p className="lightbox-diagnosis">{shownFailure.diagnosis?.reason ?? CHECKING_REASON}</p>
        <p className="lightbox-diagnosis-context">{diagnosisContext(shownFailure.diagnosis, exact !== null, item)}</p>
        <button
          onClick={() => {
            setFailure(null)
            setRetry((n) => n + 1)
          }}
        >
          Retry
        </button>
      </div>
    )
  } else if (video) {
    media = (
      <VideoPlayer
        key={`video|${retry}`}
        item={item}
        src={src}
        onEnded={advance.onEnded}
        slots={props.videoSlots ?? extras.slots}
        route={props.videoRoute ?? extras.route}
        onHandle={extras.onHandle}
        onStage={direct ? reportDirectFileStage : undefined}
      />
    )
  } else {
    media = (
      <img
        key={`${src}|${retry}`}
        src={src}
        alt={name}
        style={filterStyle ? { filter: filterStyle } : undefined}
        onError={onMediaError}
        onClick={(e) => e.stopPropagation()}
        onContextMenu={(e: ReactMouseEvent) => {
          e.preventDefault()
          setMenu({ x: e.clientX, y: e.clientY })
        }}
      />
    )
  }

  return (
    <div className={`lightbox${extras.cast.isCasting ? ' casting-active' : ''}`} role="dialog" aria-label={name} data-image-key={key}>
      {gamma !== null && (
        <svg className="lightbox-filters" width="0" height="0" aria-hidden="true">
          <filter id="lightbox-gamma">
            <feComponentTransfer>
              <feFuncR type="gamma" amplitude="1" offset="0" exponent={String(gamma)} />
              <feFuncG type="gamma" amplitude="1" offset="0" exponent={String(gamma)} />
              <feFuncB type="gamma" amplitude="1" offset="0" exponent={String(gamma)} />
            </feComponentTransfer>
          </filter>
        </svg>
      )}
      <div className="lightbox-bar">
        {!inCuration && total > 0 && <span className="lightbox-position">{`${currentIndex + 1} / ${total}`}</span>}
        <span className="lightbox-name">{name}</span>
        {!inCuration && !direct && favoriteButton('')}
        {!video && !direct && (
          <button
            className={`lightbox-adjust${panelOpen ? ' active' : ''}`}
            title="Adjust image"
            aria-label="Adjust image"
            disabled={busy || unavailable}
            onClick={() => setPanelOpen((v) => !v)}
          >
            ◐
          </button>
        )}
        {!inCuration && !direct && (
          <button className="lightbox-delete" title={video ? 'Delete video' : 'Delete image'} aria-label={video ? 'Delete video' : 'Delete image'} disabled={busy} onClick={openDelete}>
            Delete
          </button>
        )}
        {/* a curation run hides only the favourite, delete and counter: adding to a collection stays */}
        {!direct && <CollectionPicker item={item} />}
        {!inCuration && props.onRemoveFromCollection && (
          <button
            className="lightbox-remove-collection"
            title="Remove from this collection"
            aria-label="Remove from this collection"
            onClick={props.onRemoveFromCollection}
          >
            −
          </button>
        )}
        <button className="lightbox-close" aria-label="Close" onClick={onClose}>
          ✕
        </button>
      </div>
      <div className="lightbox-body">
        <div className="lightbox-media">
          {media}
          {advance.overlay}
        </div>
        {props.sidebarOpen && (
          <aside
            className="lightbox-sidebar"
            onMouseEnter={() => props.onSidebarHover?.(true)}
            onMouseLeave={() => props.onSidebarHover?.(false)}
          >
            {(item.tags ?? []).map((tag) => (
              <button key={`${tag.category ?? ''}:${tag.name}`} className="tag-chip" onClick={() => props.onTagClick?.(tag.name)}>
                {tag.name}
              </button>
            ))}
          </aside>
        )}
      </div>
      {!inCuration && !direct && <div className="lightbox-mobile-actions">{favoriteButton(' mobile')}</div>}
      {!inCuration && (
        <>
          <button className="lightbox-nav prev" aria-label="Previous" disabled={currentIndex <= 0} onClick={() => onNav(-1)}>
            ‹
          </button>
          <button className="lightbox-nav next" aria-label="Next" disabled={currentIndex >= total - 1} onClick={() => onNav(1)}>
            ›
          </button>
        </>
      )}
      {panelOpen && !video && (
        <div className="adjust-panel" role="group" aria-label="Adjustments" onClick={(e) => e.stopPropagation()}>
          {(
            [
              ['brightness', 'Brightness', -200, 200],
              ['contrast', 'Contrast', -100, 100],
              ['gamma', 'Gamma', -100, 100],
            ] as const
          ).map(([field, label, min, max]) => (
            <label key={field} className="adjust-row">
              <span>{label}</span>
              <input
                type="range"
                min={min}
                max={max}
                step={1}
                aria-label={label}
                value={values[field]}
                disabled={applying}
                onChange={(e) => moveSlider(field, Number(e.target.value))}
              />
              <span className="adjust-value">{values[field] > 0 ? `+${values[field]}` : String(values[field])}</span>
            </label>
          ))}
          <div className="adjust-buttons">
            <button disabled={applying} onClick={reset}>
              Reset
            </button>
            {exact ? (
              <button disabled={applying} onClick={() => void clearExact()}>
                Clear Exact Preview
              </button>
            ) : (
              <button disabled={applying || rendering || zero} onClick={() => void render()}>
                {rendering ? 'Rendering...' : 'Render Exact Preview'}
              </button>
            )}
            <button className="primary" disabled={applying || zero} onClick={() => void apply()}>
              {applying ? 'Saving...' : 'Apply'}
            </button>
          </div>
        </div>
      )}
      {curationMode && <CurationControls mode={curationMode} />}
      {copyNotice && (
        <div className="lightbox-copy-notice" role="status">
          {copyNotice}
        </div>
      )}
      {menu && (
        <div className="tile-menu" role="menu" style={{ left: menu.x, top: menu.y }} onClick={(e) => e.stopPropagation()}>
          <button role="menuitem" onClick={() => (setMenu(null), void copy())}>
            Copy Image
          </button>
          <button
            role="menuitem"
            disabled={item.directory_id === null || item.directory_id === undefined}
            onClick={() => (setMenu(null), void paste())}
          >
            Paste Image
          </button>
        </div>
      )}
      {deleteOpen && (
        <div className="modal-overlay" onClick={() => setDeleteOpen(false)}>
          <div className="modal" role="alertdialog" aria-label={`Delete ${video ? 'Video' : 'Image'}?`} onClick={(e) => e.stopPropagation()}>
            <h2>{`Delete ${video ? 'Video' : 'Image'}?`}</h2>
            <p>This will permanently delete the file from your filesystem. This action cannot be undone.</p>
            <div className="modal-buttons">
              <button ref={cancelRef} onClick={() => setDeleteOpen(false)}>
                Cancel
              </button>
              <button ref={confirmRef} className="danger" disabled={deleting} onClick={() => void confirmDelete()}>
                {deleting ? 'Deleting...' : 'Delete'}
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
  )
}

function CurationControls({ mode }: { mode: CurationModeProps }) {
  const period = mode.goal.cadence === 'weekly' ? 'Weekly' : 'Daily'
  return (
    <div className="curation-controls">
      <div className="curation-status">
        <span>{`Curated ${mode.processed}`}</span>
        <span>{`${mode.remaining} queued`}</span>
        {mode.goal.enabled && <span>{`${period} goal ${mode.progress} / ${mode.goal.target}`}</span>}
      </div>
      <div className="curation-buttons">
        <button className="curation-discard" title="Discard (D or Left Arrow)" disabled={mode.busy} onClick={mode.onDiscard}>
          <span aria-hidden="true">✕</span> Discard
        </button>
        <button className="curation-undo" title="Undo last action (U)" disabled={mode.busy || !mode.lastAction} onClick={mode.onUndo}>
          ↶ Undo
        </button>
        <button className="curation-keep" title="Keep (K or Right Arrow)" disabled={mode.busy} onClick={mode.onKeep}>
          <span aria-hidden="true">★</span> Keep
        </button>
      </div>
    </div>
  )
}
