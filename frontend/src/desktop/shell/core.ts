// Shell script module: command invocation and asset-protocol addresses.
export { invoke } from '../bridge'
export { convertFileSrc } from './assetUrl'
