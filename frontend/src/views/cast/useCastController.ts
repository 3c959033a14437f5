// The item viewer's cast state: picks a device, starts the cast, follows it through the status
// stream, sends the controls and ends it. The local video stays paused while the device plays.
import { isAxiosError } from 'axios'
import { useCallback, useEffect, useMemo, useRef, useState } from 'react'
import { subscribeToCastEvents } from '../../api/client'
import { castControl, castPlay, castStop, getCastConfig, getCastDevices, refreshCastDevices } from '../../api/routes'
import { castSeekTarget, castVolumeTarget, readCastFrame, type CastDevice, type CastStatus } from './castModel'

/** How long a cast error stays shown. */
export const CAST_ERROR_MS = 5000
export const START_FAILED = 'Failed to start casting'

/** What the controller needs of the viewer's own player. */
export interface LocalPlayer {
  pause(): void
  play(): void
  /** Moves to an absolute position within the item. */
  seek(seconds: number): void
}

/** A local player over a plain video element. */
export function elementPlayer(video: HTMLVideoElement): LocalPlayer {
  return {
    pause: () => video.pause(),
    play: () => {
      video.play()?.catch(() => {})
    },
    seek: (seconds) => {
      video.currentTime = seconds
    },
  }
}

/** One local player per element, so the controller's effects run only when the element changes. */
export function useElementPlayer(video: HTMLVideoElement | null): LocalPlayer | null {
  return useMemo(() => (video ? elementPlayer(video) : null), [video])
}

export interface CastItem {
  id?: number | null
  file_path?: string | null
  directory_id?: number | null
  filename?: string | null
  original_filename?: string | null
}

export interface CastConfig {
  enabled?: unknown
  [key: string]: unknown
}

export interface CastController {
  castConfig: CastConfig | null
  devices: CastDevice[]
  isCasting: boolean
  activeDevice: CastDevice | null
  castStatus: CastStatus | null
  castError: string | null
  showDevicePicker: boolean
  devicesLoading: boolean
  toggleDevicePicker(): Promise<void>
  closeDevicePicker(): void
  refreshDevices(): Promise<void>
  startCasting(deviceId: string): Promise<void>
  stopCasting(): Promise<void>
  castPause(): Promise<void>
  castResume(): Promise<void>
  castSeek(seconds: number): Promise<void>
  castSeekRelative(seconds: number): Promise<void>
  castVolume(volume: number): Promise<void>
  castVolumeRelative(step: number): Promise<void>
}

function deviceList(answer: unknown): CastDevice[] {
  const devices = (answer as { devices?: unknown } | null)?.devices
  return Array.isArray(devices) ? (devices as CastDevice[]) : []
}

function errorText(error: unknown): string {
  if (isAxiosError(error)) {
    const detail = (error.response?.data as { detail?: unknown } | undefined)?.detail
    if (typeof detail === 'string' && detail) return detail
  }
  return error instanceof Error && error.message ? error.message : START_FAILED
}

export function useCastController(player: LocalPlayer | null, item: CastItem | null): CastController {
  const [castConfig, setCastConfig] = useState<CastConfig | null>(null)
  const [devices, setDevices] = useState<CastDevice[]>([])
  const [isCasting, setIsCasting] = useState(false)
  const [activeDevice, setActiveDevice] = useState<CastDevice | null>(null)
  const [castStatus, setCastStatusState] = useState<CastStatus | null>(null)
  const [castError, setCastError] = useState<string | null>(null)
  const [showDevicePicker, setShowDevicePicker] = useState(false)
  const [devicesLoading, setDevicesLoading] = useState(false)

  // The latest values for callbacks that outlive a render (stream messages, answers).
  const statusRef = useRef<CastStatus | null>(null)
  const devicesRef = useRef<CastDevice[]>([])
  const playerRef = useRef(player)
  playerRef.current = player
  const itemRef = useRef(item)
  itemRef.current = item
  const stream = useRef<(() => void) | null>(null)
  const pickerOpen = useRef(false)

  const setCastStatus = useCallback((next: CastStatus | null) => {
    statusRef.current = next
    setCastStatusState(next)
  }, [])

  const closeStream = useCallback(() => {
    stream.current?.()
    stream.current = null
  }, [])

  // Ends the cast in the view and puts the local video where the device was.
  const endCast = useCallback(
    (lastTime: number | undefined) => {
      closeStream()
      setIsCasting(false)
      setActiveDevice(null)
      setCastStatus(null)
      if (lastTime) playerRef.current?.seek(lastTime)
    },
    [closeStream, setCastStatus],
  )

  useEffect(() => {
    let alive = true
    getCastConfig()
      .then((config: CastConfig) => {
        if (alive) setCastConfig(config ?? null)
      })
      .catch(() => {
        // no cast button without the settings
      })
    return () => {
      alive = false
    }
  }, [])

  const loadDevices = useCallback(async (request: () => Promise<unknown>, failure: string) => {
    setDevicesLoading(true)
    try {
      const list = deviceList(await request())
      devicesRef.current = list
      setDevices(list)
    } catch (error) {
      console.error(failure, error)
    } finally {
      setDevicesLoading(false)
    }
  }, [])

  const closeDevicePicker = useCallback(() => {
    pickerOpen.current = false
    setShowDevicePicker(false)
  }, [])

  const toggleDevicePicker = useCallback(async () => {
    if (pickerOpen.current) {
      closeDevicePicker()
      return
    }
    if (castConfig?.enabled !== true) return
    pickerOpen.current = true
    setShowDevicePicker(true)
    await loadDevices(getCastDevices, '[Cast] Failed to get devices:')
  }, [castConfig, closeDevicePicker, loadDevices])

  const refreshDevices = useCallback(
    () => loadDevices(refreshCastDevices, '[Cast] Failed to refresh devices:'),
    [loadDevices],
  )

  const startCasting = useCallback(
    async (deviceId: string) => {
      const current = itemRef.current
      if (!current) return
      playerRef.current?.pause()
      closeDevicePicker()
      setCastError(null)
      try {
        const answer = (await castPlay({
          device_id: deviceId,
          file_path: current.file_path,
          image_id: current.id,
          directory_id: current.directory_id,
        })) as { duration?: unknown } | null
        const previous = statusRef.current
        setIsCasting(true)
        setActiveDevice(devicesRef.current.find((d) => d.id === deviceId) ?? null)
        setCastStatus({
          state: 'playing',
          current_time: 0,
          duration: previous?.duration ?? (typeof answer?.duration === 'number' ? answer.duration : 0),
          volume: previous?.volume ?? 1,
          title: current.filename || current.original_filename || null,
        })
        closeStream()
        stream.current = subscribeToCastEvents((message) => {
          const frame = readCastFrame(message)
          if (frame.kind === 'update') setCastStatus(frame.status)
          else endCast(frame.status.current_time)
        })
      } catch (error) {
        console.error('[Cast] Failed to start casting:', error)
        setCastError(errorText(error))
        playerRef.current?.play()
      }
    },
    [closeDevicePicker, closeStream, endCast, setCastStatus],
  )

  const stopCasting = useCallback(async () => {
    try {
      await castStop()
    } catch (error) {
      console.error('[Cast] Failed to stop casting:', error)
    }
    endCast(statusRef.current?.current_time)
  }, [endCast])

  const control = useCallback(
    async (action: string, value: number | null, update: Partial<CastStatus>, failure: string) => {
      try {
        await castControl({ action, value })
      } catch (error) {
        console.error(failure, error)
        return
      }
      if (statusRef.current) setCastStatus({ ...statusRef.current, ...update })
    },
    [setCastStatus],
  )

  const castPause = useCallback(() => control('pause', null, { state: 'paused' }, '[Cast] Pause error:'), [control])
  const castResume = useCallback(() => control('resume', null, { state: 'playing' }, '[Cast] Resume error:'), [control])
  const castSeek = useCallback(
    (seconds: number) => control('seek', seconds, { current_time: seconds }, '[Cast] Seek error:'),
    [control],
  )
  const castVolume = useCallback(
    (volume: number) => control('volume', volume, { volume }, '[Cast] Volume error:'),
    [control],
  )
  const castSeekRelative = useCallback(
    (seconds: number) => castSeek(castSeekTarget(statusRef.current, seconds)),
    [castSeek],
  )
  const castVolumeRelative = useCallback(
    (step: number) => castVolume(castVolumeTarget(statusRef.current, step)),
    [castVolume],
  )

  useEffect(() => {
    if (!castError) return
    const timer = setTimeout(() => setCastError(null), CAST_ERROR_MS)
    return () => clearTimeout(timer)
  }, [castError])

  // The device plays: the local video stays still, whatever element the viewer shows.
  useEffect(() => {
    if (isCasting) player?.pause()
  }, [isCasting, player])

  // Another item: the cast of the previous one ends.
  const itemId = item?.id ?? null
  const castItemId = useRef(itemId)
  useEffect(() => {
    if (castItemId.current !== itemId && isCasting) void stopCasting()
    castItemId.current = itemId
  }, [itemId, isCasting, stopCasting])

  // The viewer closes: the stream goes, the cast itself carries on.
  useEffect(() => closeStream, [closeStream])

  return {
    castConfig,
    devices,
    isCasting,
    activeDevice,
    castStatus,
    castError,
    showDevicePicker,
    devicesLoading,
    toggleDevicePicker,
    closeDevicePicker,
    refreshDevices,
    startCasting,
    stopCasting,
    castPause,
    castResume,
    castSeek,
    castSeekRelative,
    castVolume,
    castVolumeRelative,
  }
}
