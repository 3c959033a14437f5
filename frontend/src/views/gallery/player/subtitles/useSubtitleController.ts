// Generated subtitles in the viewer: starts a generation at the current position, shows the cues as
// they arrive (or the cached file at once), installs and starts the add-on when it is missing, and
// stops everything when the item or the viewer goes.
import { useCallback, useEffect, useRef, useState } from 'react'
import { apiAbsoluteUrl, isVideo, subscribeToSubtitleEvents } from '../../../../api/client'
import { generateSubtitles, getWhisperConfig, installWhisper, startAddon, stopSubtitles } from '../../../../api/routes'
import { SUBTITLE_DEFAULTS, subtitleStyleRule, type SubtitleSettings } from '../../../../lib/subtitleSettings'
import { answerDetail, settingsObject, statusOf, withDefaults } from '../../../settings/addonForms'

export const TRACK_LABEL = 'Whisper Subtitles'
export const STYLE_ELEMENT_ID = 'whisper-subtitle-style'
export const SHOW_TRACK_DELAY_MS = 100
export const RESTART_DELAY_MS = 100
export const INSTALL_POLL_MS = 2_000
export const INSTALL_TIMEOUT_MS = 600_000
export const ERROR_SHOW_MS = 5_000
const ADDON_ID = 'whisper-subtitles'
const ALREADY_INSTALLED = 'Whisper addon is already installed'

export interface SubtitleItem {
  file_path?: string | null
  filename?: string | null
  original_filename?: string | null
}

export type SubtitlePhase = 'idle' | 'installing' | 'starting' | 'generating' | 'completed'

export interface SubtitleController {
  phase: SubtitlePhase
  /** Subtitles are on: a generation is asked for, runs or has finished. */
  active: boolean
  busy: boolean
  progress: number | null
  error: string | null
  language: string
  task: string
  /** The badge's text, or null when there is nothing to show. */
  badge: string | null
  toggle(): void
  choose(choice: { language?: string; task?: string }): void
}

interface Loaded {
  values: SubtitleSettings
  installed: boolean
}

function readSettings(answer: unknown): Loaded {
  const object = settingsObject(answer)
  const status = statusOf(object)
  return { values: withDefaults(object, SUBTITLE_DEFAULTS), installed: status.installed === true || status.faster_whisper_installed === true }
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

export interface InstallTiming {
  pollMs: number
  timeoutMs: number
}

/** One controller per open viewer; `video` is the player's element, `item` the shown video. */
export function useSubtitleController(
  video: HTMLVideoElement | null,
  item: SubtitleItem | null,
  timing: InstallTiming = { pollMs: INSTALL_POLL_MS, timeoutMs: INSTALL_TIMEOUT_MS },
): SubtitleController {
  const timingRef = useRef(timing)
  timingRef.current = timing
  const [settings, setSettings] = useState<Loaded | null>(null)
  const [phase, setPhaseState] = useState<SubtitlePhase>('idle')
  const [progress, setProgress] = useState<number | null>(null)
  const [error, setError] = useState<string | null>(null)
  const [language, setLanguage] = useState('ja')
  const [task, setTask] = useState('translate')

  const live = useRef({ video, item, settings, language, task, phase })
  live.current = { video, item, settings, language, task, phase }
  const run = useRef(0) // bumped by every stop: work of an older run drops its result
  const pending = useRef(false)
  const streamId = useRef<string | null>(null)
  const unsubscribe = useRef<(() => void) | null>(null)
  const trackEls = useRef<HTMLTrackElement[]>([])
  const tracks = useRef<TextTrack[]>([])
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>())
  const mounted = useRef(true)

  const setPhase = (p: SubtitlePhase) => {
    live.current.phase = p
    setPhaseState(p)
  }
  const later = (ms: number, fn: () => void) => {
    const t = setTimeout(() => {
      timers.current.delete(t)
      fn()
    }, ms)
    timers.current.add(t)
  }

  const loadSettings = useCallback(async (): Promise<Loaded | null> => {
    try {
      const loaded = readSettings(await getWhisperConfig())
      if (!mounted.current) return null
      setSettings(loaded)
      live.current.settings = loaded
      return loaded
    } catch (e) {
      console.error('[Whisper] Failed to load subtitle settings:', e)
      return null
    }
  }, [])

  useEffect(() => {
    mounted.current = true
    const owned = timers.current
    return () => {
      mounted.current = false
      for (const t of owned) clearTimeout(t)
      owned.clear()
    }
  }, [])

  // the settings, and with them the controller's language and task, once per viewer that shows a video
  const requested = useRef(false)
  const showsVideo = item !== null
  useEffect(() => {
    if (!showsVideo || requested.current) return
    requested.current = true
    void loadSettings().then((loaded) => {
      if (!loaded) return
      setLanguage(loaded.values.language || 'ja')
      setTask(loaded.values.task || 'translate')
    })
  }, [showsVideo, loadSettings])

  // the look of the cues, while settings are known
  useEffect(() => {
    if (!settings) return
    let el = document.getElementById(STYLE_ELEMENT_ID) as HTMLStyleElement | null
    if (!el) {
      el = document.createElement('style')
      el.id = STYLE_ELEMENT_ID
      document.head.appendChild(el)
    }
    el.textContent = subtitleStyleRule(settings.values)
  }, [settings])
  useEffect(() => () => document.getElementById(STYLE_ELEMENT_ID)?.remove(), [])

  const showError = (text: string) => {
    setError(text)
    later(ERROR_SHOW_MS, () => setError((current) => (current === text ? null : current)))
  }

  const stop = useCallback(() => {
    run.current += 1
    unsubscribe.current?.()
    unsubscribe.current = null
    for (const el of trackEls.current) el.remove()
    trackEls.current = []
    for (const track of tracks.current) {
      for (const cue of Array.from(track.cues ?? [])) track.removeCue(cue)
      track.mode = 'disabled'
    }
    const wasRunning = pending.current || streamId.current !== null
    pending.current = false
    streamId.current = null
    setPhase('idle')
    setProgress(null)
    if (wasRunning) void stopSubtitles().catch((e: unknown) => console.error('[Whisper] Failed to stop:', e))
  }, [])

  const textTrack = (el: HTMLVideoElement): TextTrack | null => {
    const existing = Array.from(el.textTracks ?? []).find((t) => t.label === TRACK_LABEL && !trackEls.current.some((te) => te.track === t))
    const track = existing ?? el.addTextTrack?.('subtitles', TRACK_LABEL, 'en') ?? null
    if (track && !tracks.current.includes(track)) tracks.current.push(track)
    return track
  }

  const start = useCallback(async () => {
    const { video: el, item: at } = live.current
    if (!el || !at?.file_path || !isVideo(at.filename || at.original_filename || at.file_path) || pending.current) return
    const mine = ++run.current
    pending.current = true
    setError(null)
    setProgress(null)
    setPhase('starting')
    let answer: Record<string, unknown>
    try {
      answer = settingsObject(
        await generateSubtitles({
          file_path: at.file_path,
          language: live.current.language,
          task: live.current.task,
          start_position: Number.isFinite(el.currentTime) ? el.currentTime : 0,
        }),
      )
    } catch (e) {
      if (mine !== run.current) return
      pending.current = false
      setPhase('idle')
      showError(answerDetail(e, 'Failed to generate subtitles'))
      return
    }
    if (mine !== run.current) return
    pending.current = false
    streamId.current = typeof answer.stream_id === 'string' ? answer.stream_id : null
    const vtt = typeof answer.vtt_url === 'string' ? apiAbsoluteUrl(answer.vtt_url) : null
    if (answer.cached === true && answer.completed === true && vtt) {
      const track = document.createElement('track')
      track.kind = 'subtitles'
      track.label = TRACK_LABEL
      track.srclang = 'en'
      track.default = true
      track.dataset.whisper = 'true'
      track.src = vtt
      el.appendChild(track)
      trackEls.current.push(track)
      setPhase('completed')
      later(SHOW_TRACK_DELAY_MS, () => {
        if (mine === run.current && track.track) track.track.mode = 'showing'
      })
      return
    }
    const track = textTrack(el)
    if (track) track.mode = 'showing'
    setPhase('generating')
    if (!streamId.current) return
    unsubscribe.current = subscribeToSubtitleEvents(streamId.current, (data) => {
      if (mine !== run.current) return
      const event = (data ?? {}) as Record<string, unknown>
      switch (event.type) {
        case 'cue':
          if (track && typeof event.start === 'number' && typeof event.end === 'number' && typeof VTTCue !== 'undefined') {
            track.addCue(new VTTCue(event.start, event.end, String(event.text ?? '')))
          }
          break
        case 'progress':
          if (typeof event.progress === 'number') setProgress(event.progress)
          break
        case 'completed':
          setProgress(100)
          setPhase('completed')
          unsubscribe.current?.()
          unsubscribe.current = null
          break
        case 'error':
          showError(typeof event.error === 'string' && event.error ? event.error : 'Subtitle generation failed')
          setPhase('completed')
          unsubscribe.current?.()
          unsubscribe.current = null
          break
        case 'stopped':
          unsubscribe.current?.()
          unsubscribe.current = null
          break
      }
    })
  }, [])

  const install = useCallback(async () => {
    const mine = ++run.current
    setError(null)
    setPhase('installing')
    const fail = (text: string) => {
      if (mine !== run.current) return
      setPhase('idle')
      showError(text)
    }
    let message: unknown
    try {
      message = settingsObject(await installWhisper()).message
    } catch (e) {
      fail(answerDetail(e, 'Failed to start installation'))
      return
    }
    if (mine !== run.current) return
    if (message === ALREADY_INSTALLED) {
      await loadSettings()
      if (mine !== run.current) return
      setPhase('idle')
      void start()
      return
    }
    // freshly deployed: the add-on is installed but stopped until started here
    const { pollMs, timeoutMs } = timingRef.current
    for (let waited = 0; ; waited += pollMs) {
      const loaded = await loadSettings()
      if (mine !== run.current) return
      if (loaded?.installed) break
      if (waited + pollMs > timeoutMs) {
        fail('Installation timed out')
        return
      }
      await sleep(pollMs)
      if (mine !== run.current) return
    }
    try {
      await startAddon(ADDON_ID)
    } catch (e) {
      fail(answerDetail(e, 'Failed to start the subtitle add-on'))
      return
    }
    if (mine !== run.current) return
    setPhase('idle')
    void start()
  }, [loadSettings, start])

  const toggle = useCallback(() => {
    const { phase: p, settings: s } = live.current
    if (p === 'installing') return
    if (p !== 'idle') {
      stop()
      return
    }
    if (s && !s.installed) void install()
    else void start()
  }, [install, start, stop])

  const choose = useCallback(
    (choice: { language?: string; task?: string }) => {
      const nextLanguage = choice.language ?? live.current.language
      const nextTask = choice.task ?? live.current.task
      if (nextLanguage === live.current.language && nextTask === live.current.task) return
      setLanguage(nextLanguage)
      setTask(nextTask)
      live.current.language = nextLanguage
      live.current.task = nextTask
      const p = live.current.phase
      if (p === 'starting' || p === 'generating' || p === 'completed') {
        stop()
        const mine = run.current
        later(RESTART_DELAY_MS, () => {
          if (mine === run.current) void start()
        })
      }
    },
    [start, stop],
  )

  // leaving the item (or the viewer) ends what this controller started
  const itemPath = item?.file_path ?? null
  useEffect(() => {
    return () => {
      stop()
    }
  }, [itemPath, video, stop])

  // auto-generate when an item opens, once settings allow it
  const auto = settings?.values.auto_generate === true && settings.installed
  useEffect(() => {
    if (auto && video && itemPath && live.current.phase === 'idle') void start()
  }, [auto, video, itemPath, start])

  const busy = phase === 'installing' || phase === 'starting' || phase === 'generating'
  const badge =
    phase === 'installing' ? 'Installing faster-whisper...' : phase === 'generating' || phase === 'starting' ? `Subtitles: ${Math.round(progress ?? 0)}%` : null
  return { phase, active: phase !== 'idle', busy, progress, error, language, task, badge, toggle, choose }
}
