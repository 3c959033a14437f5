// The view covers the window like a dialog while open: everything behind it but the window's own
// chrome is inert, focus moves into it and returns afterwards, and Escape closes it.
import { useEffect, type RefObject } from 'react'

// Elements that stay usable while the view covers the window.
const STAYS_LIVE = '.title-bar, .toast-container, .window-resize-handle'

/** Marks everything but the view and the always-live chrome inert; returns the undo. */
export function makeSiblingsInert(view: HTMLElement): () => void {
  const keep = new Set<Element>([view, ...document.querySelectorAll(STAYS_LIVE)])
  const ancestors = new Set<Element>()
  for (const element of keep) {
    for (let up = element.parentElement; up && up !== document.documentElement; up = up.parentElement) ancestors.add(up)
  }
  const changed: Element[] = []
  for (const parent of ancestors) {
    for (const child of parent.children) {
      if (keep.has(child) || ancestors.has(child) || child.hasAttribute('inert')) continue
      if (child.tagName === 'SCRIPT' || child.tagName === 'STYLE') continue
      child.setAttribute('inert', '')
      changed.push(child)
    }
  }
  return () => changed.forEach((element) => element.removeAttribute('inert'))
}

export function useModalView(rootRef: RefObject<HTMLElement | null>, open: boolean, onClose: () => void) {
  useEffect(() => {
    const view = rootRef.current
    if (!open || !view) return
    const previous = document.activeElement as HTMLElement | null
    const restore = makeSiblingsInert(view)
    view.focus()
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose()
    }
    window.addEventListener('keydown', onKey)
    return () => {
      window.removeEventListener('keydown', onKey)
      restore()
      previous?.focus?.()
    }
  }, [rootRef, open, onClose])
}
