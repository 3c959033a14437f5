// The viewer's sharing and casting around its video player: the share control and cast button in
// the control bar, the cast overlay and error toast over the media, and, while a cast runs, the
// bar shown and driven through the cast device instead of the local element.
import { useCallback, useMemo, useRef, useState } from 'react'
import { CastButton, CastErrorToast, CastOverlay, castControlBar, useCastController, type CastController, type LocalPlayer } from '../../cast'
import { ShareControl } from '../../share'
import type { MediaItem } from '../galleryModel'
import { SubtitleControl } from './subtitles/SubtitleControl'
import { useSubtitleController, type SubtitleController } from './subtitles/useSubtitleController'
import type { PlayerHandle, PlayerRoute, PlayerSlots } from './VideoPlayer'

export interface ViewerExtras {
  slots: PlayerSlots
  route: PlayerRoute | null
  onHandle(handle: PlayerHandle | null): void
  cast: CastController
  subtitles: SubtitleController
}

/**
 * `item` is the shown video, or null for an image or a file opened from disk (neither is shared or
 * cast). `onVideoPlayer` is told of the player as the lightbox's caller asked.
 */
export function useViewerExtras(item: MediaItem | null, onVideoPlayer?: (handle: PlayerHandle | null) => void): ViewerExtras {
  const [handle, setHandle] = useState<PlayerHandle | null>(null)
  const outer = useRef(onVideoPlayer)
  outer.current = onVideoPlayer
  const onHandle = useCallback((next: PlayerHandle | null) => {
    setHandle(next)
    outer.current?.(next)
  }, [])

  // The local player a cast pauses on start and moves to the cast's last position on stop. Seeks go
  // through the player's intents, which know the whole item's time also while a transcode plays.
  const local = useMemo<LocalPlayer | null>(() => {
    if (!handle?.video) return null
    const video = handle.video
    return {
      pause: () => video.pause(),
      play: () => {
        video.play()?.catch(() => {})
      },
      seek: (seconds) => handle.intents.seekTo(seconds),
    }
  }, [handle])

  const cast = useCastController(item ? local : null, item)

  let route: PlayerRoute | null = null
  if (cast.isCasting) {
    const bar = castControlBar(cast)
    const status = cast.castStatus
    const duration = status?.duration ?? 0
    route = {
      state: {
        position: status?.current_time ?? 0,
        duration,
        playing: bar.playing,
        volume: bar.volume,
        muted: false,
      },
      intents: {
        togglePlay: bar.togglePlay,
        seekTo: (seconds) => {
          if (duration > 0) void cast.castSeek(Math.min(duration, Math.max(0, seconds)))
        },
        seekBy: (delta) => void cast.castSeekRelative(delta),
        setVolume: bar.setVolume,
        // the device's own mute is not reachable through the cast routes
        toggleMute: () => {},
      },
    }
  }

  const video = handle?.video ?? null
  const subtitles = useSubtitleController(item ? video : null, item)
  const slots: PlayerSlots = item
    ? {
        castSlot: <CastButton controller={cast} item={item} />,
        shareSlot: cast.isCasting ? null : (
          <ShareControl video={video} item={item} options={{ position: () => handle?.getState().position ?? video?.currentTime ?? 0 }} />
        ),
        overlaySlot: <CastOverlay controller={cast} item={item} />,
        toastSlot: <CastErrorToast controller={cast} />,
        subtitleSlot: <SubtitleControl controller={subtitles} />,
      }
    : {}
  return { slots, route, onHandle, cast, subtitles }
}
