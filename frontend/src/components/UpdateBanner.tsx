// The mobile app's update strip under its title bar; hidden everywhere else.
import { useCallback, useEffect, useRef, useState } from 'react'
import { checkAppUpdate, downloadAppUpdate, installAppUpdate, type AppUpdateInfo } from '../lib/appUpdate'
import { isMobileApp } from '../lib/runtime'

type Phase = 'idle' | 'checking' | 'available' | 'downloading' | 'ready' | 'error' | 'dismissed'

export const FIRST_CHECK_DELAY_MS = 5000

export default function UpdateBanner() {
  const mobile = isMobileApp()
  const [phase, setPhase] = useState<Phase>('idle')
  const [update, setUpdate] = useState<AppUpdateInfo | null>(null)
  const [progress, setProgress] = useState(0)
  const [error, setError] = useState('')
  const [note, setNote] = useState('')
  const downloaded = useRef<unknown>(null)
  const phaseRef = useRef<Phase>('idle')
  phaseRef.current = phase

  const check = useCallback(async () => {
    if (phaseRef.current === 'downloading') return
    setPhase('checking')
    try {
      const info = await checkAppUpdate()
      if (info.available) {
        setUpdate(info)
        setPhase('available')
      } else {
        setPhase('idle')
      }
    } catch (e) {
      console.warn('[UpdateBanner] check failed:', e instanceof Error ? e.message : e)
      setPhase('idle')
    }
  }, [])

  // First check 5 s after mount, armed once per mount; dropped when the phase changes before it fires.
  const firstTimer = useRef<ReturnType<typeof setTimeout> | null>(null)
  useEffect(() => {
    if (!mobile) return
    firstTimer.current = setTimeout(() => {
      firstTimer.current = null
      void check()
    }, FIRST_CHECK_DELAY_MS)
    return () => {
      if (firstTimer.current) clearTimeout(firstTimer.current)
      firstTimer.current = null
    }
  }, [mobile, check])
  useEffect(() => {
    if (phase !== 'idle' && firstTimer.current) {
      clearTimeout(firstTimer.current)
      firstTimer.current = null
    }
  }, [phase])

  useEffect(() => {
    if (!mobile) return
    const onVisible = () => {
      if (document.visibilityState !== 'visible') return
      if (phaseRef.current === 'downloading' || phaseRef.current === 'ready') return
      void check()
    }
    document.addEventListener('visibilitychange', onVisible)
    return () => document.removeEventListener('visibilitychange', onVisible)
  }, [mobile, check])

  const startUpdate = async () => {
    if (!update?.downloadUrl) return
    setPhase('downloading')
    setProgress(0)
    try {
      downloaded.current = await downloadAppUpdate(update.downloadUrl, (p) => setProgress(Math.round(p)))
      setPhase('ready')
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e))
      setPhase('error')
    }
  }

  const install = async () => {
    try {
      const ok = await installAppUpdate(downloaded.current)
      if (!ok) setNote('Please grant install permission, then tap Install again.')
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e))
      setPhase('error')
    }
  }

  if (!mobile || phase === 'idle' || phase === 'checking' || phase === 'dismissed') return null
  return (
    <div className="update-banner">
      {phase === 'available' && (
        <>
          <span className="update-banner-text">v{update?.latestVersion} available</span>
          <div className="update-banner-actions">
            <button className="update-banner-btn primary" onClick={() => void startUpdate()}>
              Update
            </button>
            <button className="update-banner-btn" onClick={() => setPhase('dismissed')}>
              Dismiss
            </button>
          </div>
        </>
      )}
      {phase === 'downloading' && (
        <>
          <span className="update-banner-text">Downloading... {progress}%</span>
          <div className="update-banner-progress">
            <div className="update-banner-progress-bar" style={{ width: `${progress}%` }} />
          </div>
        </>
      )}
      {phase === 'ready' && (
        <>
          <span className="update-banner-text">{note || 'Ready to install'}</span>
          <button className="update-banner-btn primary" onClick={() => void install()}>
            Install
          </button>
        </>
      )}
      {phase === 'error' && (
        <>
          <span className="update-banner-text update-banner-error">Update failed: {error}</span>
          <button className="update-banner-btn" onClick={() => setPhase('dismissed')}>
            Dismiss
          </button>
        </>
      )}
    </div>
  )
}
