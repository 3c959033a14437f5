// The family lock in the gallery sidebar: shown while family mode is enabled; locks with one click,
// unlocks with the PIN. Lock changes made elsewhere arrive on the library event stream.
import { useEffect, useRef, useState } from 'react'
import { subscribeToLibraryEvents } from '../../api/client'
import { getFamilyModeStatus, lockFamilyMode, unlockFamilyMode } from '../../api/routes'
import { LockIcon } from '../../components/icons'
import { noteFamilyLock } from '../../lib/familyLock'

export interface FamilyLockControlProps {
  /** The lock as first read, and after every change (own or announced); `changed` is false for the first read. */
  onLockState(locked: boolean, changed: boolean): void
  /** The library event stream; a page that already reads it passes its own to avoid a second connection. */
  subscribe?: (onEvent: (data: unknown) => void) => () => void
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

export default function FamilyLockControl({ onLockState, subscribe = subscribeToLibraryEvents }: FamilyLockControlProps) {
  const [enabled, setEnabled] = useState(false)
  const [locked, setLocked] = useState<boolean | null>(null)
  const [formOpen, setFormOpen] = useState(false)
  const [pin, setPin] = useState('')
  const [busy, setBusy] = useState(false)
  const [wrong, setWrong] = useState(false)
  const report = useRef(onLockState)
  report.current = onLockState
  const known = useRef<boolean | null>(null)

  const take = (next: boolean) => {
    const first = known.current === null
    noteFamilyLock(next, !first)
    if (!first && known.current === next) return
    known.current = next
    setLocked(next)
    if (!next) setFormOpen(false)
    report.current(next, !first)
  }

  useEffect(() => {
    let live = true
    // The lock itself is taken from the first read only; afterwards the events are newer than any read.
    const readStatus = (first: boolean) =>
      getFamilyModeStatus()
        .then((data: unknown) => {
          if (!live || !isRecord(data)) return
          setEnabled(data.enabled === true)
          if (first && typeof data.is_locked === 'boolean') take(data.is_locked)
        })
        .catch((error: unknown) => console.warn('[FamilyLock] Failed to read family mode:', error))
    void readStatus(true)
    let stop = () => {}
    try {
      stop = subscribe((event) => {
        if (!isRecord(event) || event.type !== 'family_mode' || !isRecord(event.data)) return
        if (typeof event.data.is_locked === 'boolean') take(event.data.is_locked)
        // Switching family mode off also arrives here; the switch itself is only in the status.
        void readStatus(false)
      })
    } catch (error) {
      console.warn('[FamilyLock] Library events are unavailable:', error)
    }
    return () => {
      live = false
      stop()
    }
  }, [subscribe])

  if (!enabled || locked === null) return null

  const lock = async () => {
    setBusy(true)
    try {
      await lockFamilyMode()
      take(true)
    } catch (error) {
      console.error('[FamilyLock] Failed to lock:', error)
    } finally {
      setBusy(false)
    }
  }

  const unlock = async () => {
    if (!pin) return
    setBusy(true)
    setWrong(false)
    try {
      await unlockFamilyMode(pin)
      setPin('')
      take(false)
    } catch {
      setWrong(true)
    } finally {
      setBusy(false)
    }
  }

  const cancel = () => {
    setFormOpen(false)
    setPin('')
    setWrong(false)
  }

  if (!locked) {
    return (
      <div className="family-lock">
        <button className="family-lock-btn" title="Click to enable family mode" disabled={busy} onClick={() => void lock()}>
          <LockIcon open />
        </button>
      </div>
    )
  }
  return (
    <div className="family-lock locked">
      <button className="family-lock-btn active" title="Family mode is active — click to unlock" onClick={() => setFormOpen(true)}>
        <LockIcon /> Family Mode
      </button>
      {formOpen && (
        <form
          className="family-unlock-form"
          onSubmit={(e) => {
            e.preventDefault()
            void unlock()
          }}
          onKeyDown={(e) => {
            if (e.key === 'Escape') cancel()
          }}
        >
          <input
            type="password"
            placeholder="PIN"
            maxLength={20}
            autoFocus
            value={pin}
            onChange={(e) => setPin(e.target.value)}
          />
          <button type="submit" disabled={!pin || busy}>
            Unlock
          </button>
          <button type="button" aria-label="Cancel" onClick={cancel}>
            ✕
          </button>
          {wrong && <span className="family-unlock-error">Wrong PIN</span>}
        </form>
      )}
    </div>
  )
}
