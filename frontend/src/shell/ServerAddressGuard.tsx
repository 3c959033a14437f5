// Keeps one server's addresses from being applied to another. Every history entry is marked with
// the server shown when it was made; an entry reached while another server is shown (Back after a
// switch, or the entry on screen when the switch happened) is replaced by its form for another
// server before any view reads it, so no view loads, saves or shows the old server's filters or ids.
import { useEffect, useReducer, type ReactNode } from 'react'
import { useLocation, useNavigate } from 'react-router'
import { onPageEvent, PAGE_EVENT } from '../lib/pageEvents'
import { entryForOtherServer } from './addressForOtherServer'
import { entryServer, markEntryServer, shownServerId } from './historyServer'

export default function ServerAddressGuard({ children }: { children: ReactNode }) {
  const location = useLocation()
  const navigate = useNavigate()
  // a switch changes the shown server without a navigation
  const [, serverChanged] = useReducer((n: number) => n + 1, 0)
  useEffect(() => onPageEvent(PAGE_EVENT.serverChanged, serverChanged), [])

  const server = shownServerId()
  const made = entryServer(location.key)
  const replacement = made !== undefined && made !== server ? entryForOtherServer(location) : null
  useEffect(() => {
    if (replacement) navigate(replacement.to, { replace: true, state: replacement.state })
    else markEntryServer(location.key, server)
  })
  // A view shown at the old address would read it (and save its filters) before the replacement
  // lands; only the settings page's own address stays the same.
  const address = `${location.pathname}${location.search}${location.hash}`
  return replacement && replacement.to !== address ? null : children
}
