// The navigation strip at the top of the sidebars: Images, Videos, Music and the Settings link.
import { Link, useLocation } from 'react-router'
import type { ReactNode } from 'react'
import { ImageIcon, MusicIcon, SettingsIcon, VideoIcon } from '../components/icons'
import { readText, SESSION_KEY } from '../lib/storage'

export type NavKey = 'image' | 'video' | 'music'

const ENTRIES: Array<{ key: NavKey; label: string; path: string; icon: ReactNode }> = [
  { key: 'image', label: 'Images', path: '/', icon: <ImageIcon /> },
  { key: 'video', label: 'Videos', path: '/videos', icon: <VideoIcon /> },
  { key: 'music', label: 'Music', path: '/music', icon: <MusicIcon /> },
]

/** The entry the location belongs to, or null. */
export function currentNavKey(pathname: string, search: string): NavKey | null {
  if (pathname.startsWith('/collections')) {
    return new URLSearchParams(search).get('media_type') === 'video' ? 'video' : 'image'
  }
  if (pathname === '/videos' || pathname.startsWith('/videos/')) return 'video'
  if (pathname === '/music' || pathname.startsWith('/music/')) return 'music'
  if (pathname === '/') return 'image'
  return null
}

/** The last gallery address of a kind when it is the entry's own path on this origin, else the plain path. */
export function galleryLink(kind: 'image' | 'video', path: string, origin: string = window.location.origin): string {
  const stored = readText(SESSION_KEY.galleryUrl(kind), sessionStorage)
  if (!stored) return path
  try {
    const url = new URL(stored, origin)
    if (url.origin === origin && url.pathname === path) return `${path}${url.search}`
  } catch {
    // an unreadable value is ignored
  }
  return path
}

/** Where the settings page goes back to: only gallery, music and collection addresses, else "/". */
export function settingsBackTarget(returnTo: unknown): string {
  if (typeof returnTo !== 'string') return '/'
  if (returnTo === '/') return returnTo
  if (['/?', '/videos', '/music', '/collections'].some((prefix) => returnTo.startsWith(prefix))) return returnTo
  return '/'
}

function returnToOf(state: unknown): unknown {
  return typeof state === 'object' && state !== null ? (state as { returnTo?: unknown }).returnTo : undefined
}

export default function SidebarNav() {
  const location = useLocation()
  const current = currentNavKey(location.pathname, location.search)
  const onSettings = location.pathname === '/settings' || location.pathname.startsWith('/settings/')
  const returnTo = onSettings ? returnToOf(location.state) : `${location.pathname}${location.search}`
  return (
    <nav className="sidebar-nav" aria-label="Navigation">
      {ENTRIES.map((entry) => {
        const active = current === entry.key
        const to = entry.key === 'music' ? '/music' : galleryLink(entry.key, entry.path)
        return (
          <Link
            key={entry.key}
            to={to}
            className={`nav-btn${active ? ' active' : ''}`}
            title={entry.label}
            aria-label={entry.label}
            aria-current={active ? 'page' : undefined}
          >
            <span className="nav-icon" aria-hidden="true">
              {entry.icon}
            </span>
            <span className="nav-label">{entry.label}</span>
          </Link>
        )
      })}
      <Link to="/settings" state={{ returnTo }} className="nav-btn nav-settings" title="Settings" aria-label="Settings">
        <span className="nav-icon" aria-hidden="true">
          <SettingsIcon />
        </span>
      </Link>
    </nav>
  )
}
