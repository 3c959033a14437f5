// The small-screen sidebar drawer of the collection and settings views.
import { useCallback, useEffect, useState } from 'react'

export interface SidebarDrawer {
  isOpen: boolean
  open(): void
  close(): void
  toggle(): void
}

export function useSidebarDrawer(): SidebarDrawer {
  const [isOpen, setOpen] = useState(false)
  const open = useCallback(() => setOpen(true), [])
  const close = useCallback(() => setOpen(false), [])
  const toggle = useCallback(() => setOpen((v) => !v), [])
  useEffect(() => {
    if (!isOpen) return
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setOpen(false)
    }
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [isOpen])
  return { isOpen, open, close, toggle }
}
