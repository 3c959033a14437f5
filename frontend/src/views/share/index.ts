// What the item viewer uses of sharing.
export { default as ShareControl, watchLink, type ShareControlProps, type ShareItem } from './ShareControl'
export { useShareSession, type ShareSession, type ShareSessionOptions } from './useShareSession'
