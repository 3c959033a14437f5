// What the item viewer uses of casting.
export {
  castKeyAction,
  castSeekTarget,
  castVolumeTarget,
  formatCastTime,
  readCastFrame,
  type CastDevice,
  type CastStatus,
} from './castModel'
export {
  CastButton,
  castControlBar,
  CastDevicePicker,
  CastErrorToast,
  CastIcon,
  CastOverlay,
  handleCastKey,
  useCastAvailable,
  type CastControlBar,
} from './CastViews'
export {
  elementPlayer,
  useCastController,
  useElementPlayer,
  type CastController,
  type CastItem,
  type LocalPlayer,
} from './useCastController'
