import { act, render, screen, waitFor } from '@testing-library/react'
import { BrowserRouter, Route, Routes, useLocation, useNavigate, type NavigateFunction } from 'react-router'
import { describe, expect, it } from 'vitest'
import { dispatchPageEvent, PAGE_EVENT } from '../../src/lib/pageEvents'
import { LOCAL_KEY } from '../../src/lib/storage'
import ServerAddressGuard from '../../src/shell/ServerAddressGuard'

// every address a view was drawn at, with the server shown then
const drawn: string[] = []
let navigate: NavigateFunction

function View() {
  const { pathname, search, state } = useLocation()
  const returnTo = (state as { returnTo?: string } | null)?.returnTo
  const address = `${pathname}${search}${returnTo ? ` back to ${returnTo}` : ''}`
  drawn.push(`${localStorage.getItem(LOCAL_KEY.shownServer)} ${address}`)
  return <p data-testid="view">{address}</p>
}

function Navigator() {
  navigate = useNavigate()
  return null
}

const shown = () => screen.getByTestId('view').textContent

/** The page makes `id` the shown server, as the API client does when a switch is applied. */
function switchTo(id: string) {
  act(() => {
    localStorage.setItem(LOCAL_KEY.shownServer, id)
    dispatchPageEvent(PAGE_EVENT.serverChanged)
  })
}

async function back(expected: string) {
  act(() => window.history.back())
  await waitFor(() => expect(shown()).toBe(expected))
}

describe("another server's addresses", () => {
  it("are reached after a switch without the old server's filters, folders, libraries or collection ids", async () => {
    localStorage.setItem(LOCAL_KEY.shownServer, 'A')
    window.history.replaceState(null, '', '/?tags=ltag&sort=filename_asc&directory=1&library=L1')
    render(
      <BrowserRouter>
        <ServerAddressGuard>
          <Routes>
            <Route path="*" element={<View />} />
          </Routes>
        </ServerAddressGuard>
        <Navigator />
      </BrowserRouter>,
    )
    expect(shown()).toBe('/?tags=ltag&sort=filename_asc&directory=1&library=L1')
    act(() => void navigate('/collections/5?media_type=video'))
    act(() => void navigate('/settings/servers', { state: { returnTo: '/collections/5?media_type=video' } }))
    expect(shown()).toBe('/settings/servers back to /collections/5?media_type=video')

    // the switch happens on the settings page: its way back no longer names A's collection
    drawn.length = 0
    switchTo('B')
    await waitFor(() => expect(shown()).toBe('/settings/servers back to /collections?media_type=video'))
    await back('/collections?media_type=video')
    await back('/?sort=filename_asc')
    expect(drawn.filter((d) => d.startsWith('B') && /tags=|directory=|library=|collections\/5/.test(d.replace(/ back to .*/, '')))).toEqual([])

    // B's own addresses keep theirs; back on A, B's loses its tag
    act(() => void navigate('/?tags=btag&sort=filename_asc'))
    act(() => void navigate('/music'))
    await back('/?tags=btag&sort=filename_asc')
    act(() => window.history.forward())
    await waitFor(() => expect(shown()).toBe('/music'))
    switchTo('A')
    await back('/?sort=filename_asc')
  })
})
