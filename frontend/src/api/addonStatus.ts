// One shared list of add-ons for every view that asks whether an add-on is installed or running:
// reused for 10 s, one request in flight for all callers, reloaded when the add-ons change.
import { useCallback, useEffect, useState } from 'react'
import { onPageEvent, PAGE_EVENT } from '../lib/pageEvents'
import { dropOnServerChange } from '../lib/serverCaches'
import { getAddons } from './routes'

export const ADDON_CACHE_MS = 10_000

export interface AddonRecord {
  id: string
  installed?: boolean
  status?: string
  [key: string]: unknown
}

let cached: { at: number; list: AddonRecord[] } | null = null
let inFlight: Promise<AddonRecord[]> | null = null
// Raised when the cache is dropped: a list still on its way from before is not kept.
let epoch = 0

function readList(data: unknown): AddonRecord[] {
  const addons = (data as { addons?: unknown } | null)?.addons
  if (!Array.isArray(addons)) return []
  return addons.filter((a): a is AddonRecord => typeof a === 'object' && a !== null && typeof a.id === 'string')
}

export function load_addon_list(): Promise<AddonRecord[]> {
  if (cached && Date.now() - cached.at < ADDON_CACHE_MS) return Promise.resolve(cached.list)
  if (inFlight) return inFlight
  const asked = epoch
  const request = (async () => {
    try {
      const list = readList(await getAddons())
      if (asked === epoch) cached = { at: Date.now(), list }
      return list
    } catch (error) {
      console.error('Failed to load addon status:', error)
      return cached?.list ?? []
    } finally {
      if (asked === epoch) inFlight = null
    }
  })()
  inFlight = request
  return request
}

export function clear_addon_cache(): void {
  cached = null
  inFlight = null
  epoch++
}
dropOnServerChange(clear_addon_cache)

export const isAddonInstalled = (list: readonly AddonRecord[], id: string) =>
  list.some((a) => a.id === id && a.installed === true)
export const isAddonRunning = (list: readonly AddonRecord[], id: string) =>
  list.some((a) => a.id === id && a.status === 'running')

export interface AddonStatusView {
  loading: boolean
  addons: AddonRecord[]
  isInstalled(id: string): boolean
  isRunning(id: string): boolean
}

/** The all-add-ons view state; a per-add-on view reads `isInstalled(id)` / `isRunning(id)` from it. */
export function useAddonStatus(): AddonStatusView {
  const [state, setState] = useState<{ loading: boolean; addons: AddonRecord[] }>({ loading: true, addons: [] })

  useEffect(() => {
    let alive = true
    const load = () => {
      load_addon_list().then((addons) => {
        if (alive) setState({ loading: false, addons })
      })
    }
    load()
    const stop = onPageEvent(PAGE_EVENT.addonsChanged, () => {
      clear_addon_cache()
      load()
    })
    return () => {
      alive = false
      stop()
    }
  }, [])

  const isInstalled = useCallback((id: string) => isAddonInstalled(state.addons, id), [state.addons])
  const isRunning = useCallback((id: string) => isAddonRunning(state.addons, id), [state.addons])
  return { ...state, isInstalled, isRunning }
}
