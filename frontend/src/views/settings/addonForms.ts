// Shared pieces of the add-on settings tabs: reading answers that may not be what the tab expects,
// and a form that knows whether it differs from what was loaded.
import axios from 'axios'
import { useCallback, useEffect, useMemo, useRef, useState } from 'react'
import { failureReason } from './wd14SidecarModel'

export type Settings = Record<string, unknown>

/**
 * The JSON object a settings route answers. A route that is not served yet reaches the page's own
 * fallback (an HTML document) or something else that is no settings object: that counts as
 * unavailable.
 */
export function settingsObject(data: unknown): Settings {
  if (typeof data !== 'object' || data === null || Array.isArray(data)) throw new Error('Unexpected answer from the server')
  return data as Settings
}

export const errorText = failureReason

/** The server's `detail` (or `error`) text of a failed request, else `fallback`. */
export function answerDetail(error: unknown, fallback: string): string {
  const data = axios.isAxiosError(error) ? (error.response?.data as Record<string, unknown> | undefined) : undefined
  if (data && typeof data === 'object') {
    for (const key of ['detail', 'error']) if (typeof data[key] === 'string' && data[key]) return data[key] as string
  }
  return fallback
}

/** Each key of `defaults` from `loaded`, its default where the answer lacks it. */
export function withDefaults<T extends Settings>(loaded: Settings, defaults: T): T {
  const out: Settings = {}
  for (const [key, value] of Object.entries(defaults)) out[key] = loaded[key] === undefined || loaded[key] === null ? value : loaded[key]
  return out as T
}

export interface SettingsForm<T extends Settings> {
  values: T
  changed: boolean
  set<K extends keyof T>(key: K, value: T[K]): void
  reset(): void
}

/** A form over `loaded`; `changed` holds while any field differs from it. */
export function useSettingsForm<T extends Settings>(loaded: T): SettingsForm<T> {
  const [edits, setEdits] = useState<{ base: T; values: T }>({ base: loaded, values: loaded })
  // a reload starts the form again from the new values
  const values = edits.base === loaded ? edits.values : loaded
  const changed = useMemo(() => Object.keys(loaded).some((k) => !Object.is(values[k], loaded[k])), [values, loaded])
  const set = useCallback(
    <K extends keyof T>(key: K, value: T[K]) =>
      setEdits((e) => {
        const current = e.base === loaded ? e.values : loaded
        return { base: loaded, values: { ...current, [key]: value } }
      }),
    [loaded],
  )
  const reset = useCallback(() => setEdits({ base: loaded, values: loaded }), [loaded])
  return { values, changed, set, reset }
}

/** The answer's `status` object, empty when it carries none. */
export function statusOf(answer: Settings): Settings {
  return typeof answer.status === 'object' && answer.status !== null ? (answer.status as Settings) : {}
}

export interface LoadedSettings<L> {
  loaded: L | null
  error: string | null
  setError(error: string): void
  /** Reads the settings again; a failure keeps what was loaded and shows `error`. */
  reload(): Promise<void>
}

/**
 * A tab's settings read on mount through `read` and shaped by `shape` (both stable, so the read runs
 * once); a failed read shows "`what` unavailable: reason". Answers arriving after the tab is gone are
 * dropped.
 */
export function useLoadedSettings<L>(read: () => Promise<unknown>, shape: (answer: Settings) => L, what: string): LoadedSettings<L> {
  const [loaded, setLoaded] = useState<L | null>(null)
  const [error, setError] = useState<string | null>(null)
  const alive = useRef(true)
  useEffect(() => {
    alive.current = true
    return () => {
      alive.current = false
    }
  }, [])
  const reload = useCallback(async () => {
    try {
      const answer = settingsObject(await read())
      if (!alive.current) return
      setLoaded(shape(answer))
      setError(null)
    } catch (e) {
      if (alive.current) setError(`${what} unavailable: ${errorText(e)}`)
    }
  }, [read, shape, what])
  useEffect(() => {
    void reload()
  }, [reload])
  return { loaded, error, setError, reload }
}
