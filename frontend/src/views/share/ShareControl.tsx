// The lightbox's share button and popover: starts and stops sharing the shown video and hands out
// the watch page's link on this machine's network address.
import '../../styles/share.css'
import { useCallback, useEffect, useRef, useState } from 'react'
import { isVideo, localServerOrigin } from '../../api/client'
import { getNetworkConfig, getShareNetworkInfo } from '../../api/routes'
import { useShareSession, type ShareSessionOptions } from './useShareSession'

export const COPIED_MS = 2000

export interface ShareItem {
  /** None for a file opened directly from disk, which cannot be shared. */
  id?: number | null
  directory_id?: number | null
  original_filename?: string | null
}

export interface NetworkInfo {
  local_ip?: string | null
  port?: number | null
  hostname?: string | null
}

/** The watch page's address: on the machine's LAN address when known, else on the page's own origin. */
export function watchLink(token: string, network: NetworkInfo | null, origin: string): string {
  const path = `/watch/${encodeURIComponent(token)}`
  if (network?.local_ip && network.port) return `http://${network.local_ip}:${network.port}${path}`
  return `${origin}${path}`
}

/**
 * True when the stored network settings keep local network access off. The server then listens on
 * loopback only (the setting is read at start), so nobody else can open a link; an answer that
 * cannot be read (a caller not allowed the settings is not on loopback) says nothing.
 */
export async function lanAccessOff(): Promise<boolean> {
  try {
    const answer = (await getNetworkConfig()) as { settings?: { local_network_enabled?: unknown } } | null
    return answer?.settings?.local_network_enabled !== true
  } catch {
    return false
  }
}

function pageOrigin(): string {
  return localServerOrigin() || window.location.origin
}

export interface ShareControlProps {
  video: HTMLVideoElement | null
  item: ShareItem
  options?: ShareSessionOptions
  copiedMs?: number
}

export default function ShareControl({ video, item, options, copiedMs = COPIED_MS }: ShareControlProps) {
  const shownAsVideo = isVideo(item.original_filename)
  const share = useShareSession(video, item.id, item.directory_id, shownAsVideo, options)
  const [open, setOpen] = useState(false)
  const [network, setNetwork] = useState<NetworkInfo | null>(null)
  // The link shows once the address is read, so it never names the page's own origin first and
  // then changes under a user who copies it at once.
  const [networkRead, setNetworkRead] = useState(false)
  const [loopbackOnly, setLoopbackOnly] = useState(false)
  const [copied, setCopied] = useState(false)
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null)

  useEffect(
    () => () => {
      if (copiedTimer.current !== null) clearTimeout(copiedTimer.current)
    },
    [],
  )

  const start = useCallback(async () => {
    setNetworkRead(false)
    if (!(await share.startSharing())) return
    const [info, off] = await Promise.all([
      getShareNetworkInfo().catch(() => null), // without it the link uses the page's own origin
      lanAccessOff(),
    ])
    if (info) setNetwork(info as NetworkInfo)
    setLoopbackOnly(off)
    setNetworkRead(true)
  }, [share])

  const copy = useCallback(
    async (link: string) => {
      try {
        await navigator.clipboard.writeText(link)
      } catch (error) {
        console.error('[Share] Failed to copy the link:', error)
        return
      }
      setCopied(true)
      if (copiedTimer.current !== null) clearTimeout(copiedTimer.current)
      copiedTimer.current = setTimeout(() => {
        copiedTimer.current = null
        setCopied(false)
      }, copiedMs)
    },
    [copiedMs],
  )

  if (!shownAsVideo) return null
  const link = share.token && networkRead ? watchLink(share.token, network, pageOrigin()) : ''
  return (
    <div className="lightbox-share-container lightbox-secondary-action">
      <button
        className={`lightbox-btn lightbox-share${share.sharing ? ' active' : ''}`}
        title={share.sharing ? 'Sharing active' : 'Share stream'}
        aria-label={share.sharing ? 'Sharing active' : 'Share stream'}
        onClick={(e) => {
          e.stopPropagation()
          setOpen((v) => !v)
        }}
      >
        <ShareIcon />
      </button>
      {open && (
        <div className="share-popover" role="dialog" aria-label="Share Stream" onClick={(e) => e.stopPropagation()}>
          <h3 className="share-popover-header">Share Stream</h3>
          {share.sharing ? (
            <>
              {link && (
                <div className="share-popover-link-row">
                  <input
                    className="share-popover-link"
                    readOnly
                    value={link}
                    aria-label="Share link"
                    onClick={(e) => e.currentTarget.select()}
                  />
                  <button className="share-popover-copy" onClick={() => void copy(link)}>
                    {copied ? 'Copied!' : 'Copy'}
                  </button>
                </div>
              )}
              {link && loopbackOnly && (
                <p className="share-popover-notice share-popover-closed" role="alert">
                  <span className="share-popover-notice-icon">⚠</span>{' '}
                  <span>
                    Others cannot open this link yet: local network access is off. Turn on Local Network Access in
                    Settings → Network and restart the program.
                  </span>
                </p>
              )}
              <p className="share-popover-notice">
                <span className="share-popover-notice-icon">⚠</span> <span>LAN only — not reachable from the internet.</span>
              </p>
              <button className="share-popover-stop" onClick={() => void share.stopSharing()}>
                Stop Sharing
              </button>
            </>
          ) : (
            <>
              <p className="share-popover-text">Generate a link to watch this video in sync with others on your network.</p>
              <button className="share-popover-start-btn" onClick={() => void start()}>
                Start Sharing
              </button>
            </>
          )}
        </div>
      )}
    </div>
  )
}

function ShareIcon() {
  return (
    <svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
      <circle cx="18" cy="5" r="3" />
      <circle cx="6" cy="12" r="3" />
      <circle cx="18" cy="19" r="3" />
      <path d="M8.6 13.5l6.8 4M15.4 6.5l-6.8 4" />
    </svg>
  )
}
