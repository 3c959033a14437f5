// The Addons settings tab: one card per add-on of the catalogue with its status and its actions.
// The settings page keeps this tab created, so it loads when the page opens and polls, while
// something is in progress, until the page closes.
import type { AxiosRequestConfig } from 'axios'
import { useCallback, useEffect, useRef, useState } from 'react'
import '../../styles/settings.css'
import { clear_addon_cache } from '../../api/addonStatus'
import {
  cancelAddonInstall,
  getAddons,
  installAddon,
  probeAddon,
  startAddon,
  stopAddon,
  uninstallAddon,
  updateAddon,
} from '../../api/routes'
import { dispatchPageEvent, PAGE_EVENT } from '../../lib/pageEvents'
import { AddonMessage } from './AddonMessage'
import {
  actionErrorText,
  backendLabel,
  formatAddonBytes,
  isTransitional,
  progressPercent,
  readinessOf,
  statusBadge,
  statusOf,
  type AddonAction,
  type AddonStatusRecord,
} from './addonsModel'

export const ADDON_POLL_MS = 2_000

const LICENSE_BODY = { accepted_license: true }

// The card itself shows why one of its actions failed; a global toast would say it a second time.
const CARD_SHOWS_ERRORS: AxiosRequestConfig = { ownErrorToast: true }

function readAddons(data: unknown): AddonStatusRecord[] {
  const list = (data as { addons?: unknown } | null)?.addons
  return Array.isArray(list) ? (list as AddonStatusRecord[]) : []
}

type Marks = Record<string, AddonAction>

function withMark(marks: Marks, id: string, action: AddonAction | undefined): Marks {
  const next = { ...marks }
  if (action) next[id] = action
  else delete next[id]
  return next
}

export default function AddonsSection() {
  const [addons, setAddons] = useState<AddonStatusRecord[]>([])
  const [loading, setLoading] = useState(true)
  const [actions, setActions] = useState<Marks>({})
  const [consent, setConsent] = useState<Record<string, boolean>>({})
  const [errors, setErrors] = useState<Record<string, string | null>>({})
  const alive = useRef(true)
  const marks = useRef<Marks>({})

  const mark = useCallback((id: string, action: AddonAction | undefined) => {
    marks.current = withMark(marks.current, id, action)
    if (alive.current) setActions(marks.current)
  }, [])
  const setError = (id: string, text: string | null) => alive.current && setErrors((e) => ({ ...e, [id]: text }))

  const reload = useCallback(async () => {
    try {
      const list = readAddons(await getAddons())
      if (alive.current) setAddons(list)
    } catch (error) {
      console.error('Failed to load addons:', error)
    }
  }, [])

  useEffect(() => {
    alive.current = true
    void reload().finally(() => alive.current && setLoading(false))
    return () => {
      alive.current = false
    }
  }, [reload])

  const polling = addons.some(isTransitional) || Object.keys(actions).length > 0
  useEffect(() => {
    if (!polling) return
    const timer = setInterval(() => {
      getAddons()
        .then((data) => {
          if (!alive.current) return
          const list = readAddons(data)
          setAddons(list)
          for (const [id, action] of Object.entries(marks.current)) {
            if (action === 'cancelling' && !list.find((a) => a.id === id)?.installation_progress) mark(id, undefined)
          }
        })
        .catch((error) => console.error('Addon poll error:', error))
    }, ADDON_POLL_MS)
    return () => clearInterval(timer)
  }, [polling, mark])

  const run = async (id: string, action: AddonAction, request: (config: AxiosRequestConfig) => Promise<unknown>) => {
    mark(id, action)
    setError(id, null)
    try {
      await request(CARD_SHOWS_ERRORS)
      await reload()
      clear_addon_cache()
      dispatchPageEvent(PAGE_EVENT.addonsChanged)
    } catch (error) {
      console.error(`Addon ${action} failed:`, error)
      setError(id, actionErrorText(error, `${action} failed`))
      // what the failure left: an error to retry or remove, or nothing installed at all
      await reload()
    } finally {
      mark(id, undefined)
    }
  }

  const cancel = async (id: string) => {
    const before = marks.current[id]
    mark(id, 'cancelling')
    try {
      await cancelAddonInstall(id, CARD_SHOWS_ERRORS)
    } catch (error) {
      console.error('Addon cancel failed:', error)
      setError(id, actionErrorText(error, 'Cancellation failed'))
      mark(id, before)
    }
  }

  const confirmThen = (question: string, work: () => void) => {
    if (window.confirm(question)) work()
  }

  if (loading) {
    return (
      <div className="addons-page">
        <h2>Addons</h2>
        <p>Loading...</p>
      </div>
    )
  }

  return (
    <div className="addons-page">
      <h2>Addons</h2>
      <p className="section-intro">Manage optional features and processing add-ons.</p>
      <div className="addon-cards">
        {addons.map((addon) => (
          <AddonCard
            key={addon.id}
            addon={addon}
            action={actions[addon.id]}
            consent={consent[addon.id] === true}
            error={errors[addon.id] ?? null}
            onConsent={(value) => setConsent((c) => ({ ...c, [addon.id]: value }))}
            onInstall={(body) => void run(addon.id, 'install', (config) => installAddon(addon.id, body, config))}
            onRepair={(body) => void run(addon.id, 'repair', (config) => updateAddon(addon.id, body, config))}
            onUninstall={(question) => {
              const go = () => void run(addon.id, 'uninstall', (config) => uninstallAddon(addon.id, {}, config))
              if (question) confirmThen(question, go)
              else go()
            }}
            onStart={() => void run(addon.id, 'start', (config) => startAddon(addon.id, config))}
            onStop={() => void run(addon.id, 'stop', (config) => stopAddon(addon.id, config))}
            onProbe={() => void run(addon.id, 'probe', (config) => probeAddon(addon.id, config))}
            onCancel={() => void cancel(addon.id)}
          />
        ))}
      </div>
    </div>
  )
}

interface CardProps {
  addon: AddonStatusRecord
  action: AddonAction | undefined
  consent: boolean
  error: string | null
  onConsent(value: boolean): void
  onInstall(body?: typeof LICENSE_BODY): void
  onRepair(body?: typeof LICENSE_BODY): void
  /** With a question, only after the user confirms it. */
  onUninstall(question: string | null): void
  onStart(): void
  onStop(): void
  onProbe(): void
  onCancel(): void
}

function AddonCard(props: CardProps) {
  const { addon, action, error } = props
  const { key, reason } = statusOf(addon)
  const readiness = readinessOf(addon)
  const restoration = addon.installation === 'managed_bundle'
  const name = addon.name ?? addon.id
  const showReadiness =
    readiness !== null && key !== 'error' && key !== 'stopping' && (restoration || key !== 'repairing')
  const badge = showReadiness
    ? { label: readiness.label, className: `addon-status ${readiness.badge}` }
    : statusBadge(key)
  const progress = restoration ? addon.installation_progress : undefined

  return (
    <div className="addon-card" data-addon={addon.id}>
      <div className="addon-card-header">
        <h3>{name}</h3>
        <span className={badge.className}>{badge.label}</span>
      </div>
      <p className="addon-description">{addon.description}</p>
      {showReadiness ? (
        <>
          <p className="addon-backend">
            {readiness.active
              ? `Active backend: ${backendLabel(readiness.active)}`
              : `Preferred backend: ${backendLabel(readiness.configured)}`}
          </p>
          {readiness.reason && <AddonMessage className="addon-reason" text={readiness.reason} />}
        </>
      ) : (
        reason && <AddonMessage className="addon-reason" text={reason} />
      )}
      {restoration && addon.installed !== true && !action && !progress && (
        <div className="addon-consent">
          <label className="checkbox-row">
            <input type="checkbox" checked={props.consent} onChange={(e) => props.onConsent(e.target.checked)} />
            I accept the {addon.license ?? 'AGPL-3.0-only'} add-on license.
          </label>
          <a href={addon.source_url} target="_blank" rel="noopener noreferrer">
            View source
          </a>
        </div>
      )}
      {progress && <ProgressBlock progress={progress} />}
      {error && <AddonMessage className="addon-error error-text" text={error} alert />}
      {addon.port != null && <p className="addon-port">Port {addon.port}</p>}
      <div className="addon-actions">
        {restoration ? <RestorationButtons {...props} name={name} /> : <SidecarButtons {...props} name={name} />}
      </div>
    </div>
  )
}

function ProgressBlock({ progress }: { progress: NonNullable<AddonStatusRecord['installation_progress']> }) {
  const percent = progressPercent(progress)
  const total = progress.total_bytes
  const sized = typeof total === 'number' && total > 0
  return (
    <div className="addon-progress" aria-live="polite">
      <span className="addon-progress-stage">{(progress.stage ?? '').replaceAll('_', ' ')}</span>{' '}
      <span className="addon-progress-bytes">
        {sized ? `${formatAddonBytes(progress.completed_bytes)} / ${formatAddonBytes(total)}` : 'Preparing'}
      </span>
      {percent === null ? (
        <progress className="addon-progress-bar" max={100} />
      ) : (
        <progress className="addon-progress-bar" max={100} value={percent} />
      )}
      {progress.package && <span className="addon-progress-package">{progress.package}</span>}
    </div>
  )
}

function RestorationButtons(props: CardProps & { name: string }) {
  const { addon, action, name } = props
  const readiness = readinessOf(addon)
  const transitional = readiness?.transitional === true
  const progress = addon.installation_progress
  const buttons = []
  if (progress && (!action || action === 'install' || action === 'repair' || action === 'cancelling')) {
    buttons.push(
      <button key="cancel" disabled={action === 'cancelling'} onClick={props.onCancel}>
        {action === 'cancelling' ? 'Cancelling...' : 'Cancel installation'}
      </button>,
    )
  }
  const busyWithChange = action === 'install' || action === 'repair' || action === 'cancelling'
  if (addon.installed === true && !progress && !busyWithChange) {
    const verifying = action === 'probe' || transitional
    buttons.push(
      <button key="probe" disabled={Boolean(action) || verifying} onClick={props.onProbe}>
        {verifying ? 'Verifying...' : 'Verify runtime'}
      </button>,
      <button key="repair" disabled={Boolean(action) || transitional} onClick={() => props.onRepair(LICENSE_BODY)}>
        Repair
      </button>,
      <button key="uninstall" className="danger-btn" disabled={Boolean(action)} onClick={() => props.onUninstall(`Uninstall ${name}?`)}>
        {action === 'uninstall' ? 'Removing...' : 'Uninstall'}
      </button>,
    )
  }
  if (addon.installed !== true && !action && !progress) {
    buttons.push(
      <button key="install" className="primary-btn" disabled={!props.consent || transitional} onClick={() => props.onInstall(LICENSE_BODY)}>
        Install LADA
      </button>,
    )
    if (!readiness || readiness.status !== 'not_installed') {
      buttons.push(
        <button
          key="remove"
          disabled={transitional}
          onClick={() => props.onUninstall(`Remove the incomplete ${name} installation?`)}
        >
          Remove incomplete install
        </button>,
      )
    }
  }
  return <>{buttons}</>
}

function SidecarButtons(props: CardProps & { name: string }) {
  const { addon, action, name } = props
  const { key } = statusOf(addon)
  const busy = Boolean(action)
  const label = (which: AddonAction, idle: string, running: string) => (action === which ? running : idle)
  if (key === 'not_installed') {
    return (
      <button className="primary-btn" disabled={busy} onClick={() => props.onInstall()}>
        {label('install', 'Install', 'Installing...')}
      </button>
    )
  }
  if (key === 'installed' || key === 'stopped') {
    const uninstall = (question: string | null) => (
      <button key="uninstall" className="danger-btn" disabled={busy} onClick={() => props.onUninstall(question)}>
        {label('uninstall', 'Uninstall', 'Removing...')}
      </button>
    )
    if (addon.requires_start !== true) return uninstall(null)
    return (
      <>
        <button className="primary-btn" disabled={busy} onClick={props.onStart}>
          {label('start', 'Start', 'Starting...')}
        </button>
        <button disabled={busy} onClick={() => props.onRepair()}>
          {label('repair', 'Repair', 'Updating...')}
        </button>
        {uninstall(`Uninstall ${name}? This will remove its virtual environment.`)}
      </>
    )
  }
  if (key === 'running') {
    return (
      <button disabled={busy} onClick={props.onStop}>
        {label('stop', 'Stop', 'Stopping...')}
      </button>
    )
  }
  if (key === 'starting') {
    return (
      <button disabled>
        <span className="spinner small" aria-hidden="true" /> Starting...
      </button>
    )
  }
  if (key === 'error') {
    return (
      <>
        <button disabled={busy} onClick={props.onStart}>
          Retry
        </button>
        <button className="danger-btn" disabled={busy} onClick={() => props.onUninstall(`Uninstall ${name}?`)}>
          {label('uninstall', 'Uninstall', 'Removing...')}
        </button>
      </>
    )
  }
  return null
}
