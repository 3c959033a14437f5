// Paging keys for a page that never scrolls itself. The document is fixed at the window's height and
// each view scrolls in a column of its own, so a browser that starts its keyboard scroll from the
// focused element (or, with nothing focused, from the document) finds nothing to scroll on a freshly
// opened page or with focus on a control beside the column. The view marks its main column with
// PAGE_SCROLL_ATTR; when the keys would otherwise scroll nothing, they scroll that column.

export const PAGE_SCROLL_ATTR = 'data-page-scroll'

type Move = 'pageDown' | 'pageUp' | 'end' | 'home'

// What a browser pages by: most of the box, keeping a strip of the last view in sight.
const PAGE_FRACTION = 0.875

function moveOf(event: KeyboardEvent, onDocument: boolean): Move | null {
  if (event.ctrlKey || event.metaKey || event.altKey) return null
  switch (event.key) {
    case 'PageDown':
      return 'pageDown'
    case 'PageUp':
      return 'pageUp'
    case 'End':
      return 'end'
    case 'Home':
      return 'home'
    case ' ':
      // Space presses a focused control; it pages only when nothing has the focus.
      return onDocument ? (event.shiftKey ? 'pageUp' : 'pageDown') : null
    default:
      return null
  }
}

/** Controls that use these keys themselves (caret movement, value steps, media seeking). */
function ownsKeys(el: Element): boolean {
  if (el instanceof HTMLElement && el.isContentEditable) return true
  if (el.closest('input, textarea, select, video, audio')) return true
  return !!el.closest('[role="slider"], [role="listbox"], [role="textbox"], [role="spinbutton"], [role="menu"]')
}

function scrollable(el: Element): boolean {
  const { overflowY } = getComputedStyle(el)
  return (overflowY === 'auto' || overflowY === 'scroll') && el.scrollHeight > el.clientHeight
}

function canMove(el: Element, move: Move): boolean {
  if (move === 'pageUp' || move === 'home') return el.scrollTop > 0
  return Math.ceil(el.scrollTop + el.clientHeight) < el.scrollHeight
}

/** The nearest box from `start` outwards that can still scroll the way `move` goes. */
function scrollerFrom(start: Element | null, move: Move): Element | null {
  for (let el = start; el && el !== document.body && el !== document.documentElement; el = el.parentElement) {
    if (scrollable(el) && canMove(el, move)) return el
  }
  return null
}

/** The last marked column that is shown and not covered by a dialog or viewer drawn over it. */
function mainColumn(): Element | null {
  const marked = [...document.querySelectorAll(`[${PAGE_SCROLL_ATTR}]`)].reverse()
  for (const el of marked) {
    const box = el.getBoundingClientRect()
    if (box.width === 0 || box.height === 0) continue
    const x = Math.min(Math.max(box.left + box.width / 2, 0), window.innerWidth - 1)
    const y = Math.min(Math.max(box.top + Math.min(box.height, window.innerHeight) / 2, 0), window.innerHeight - 1)
    const hit = document.elementFromPoint(x, y)
    if (hit && el.contains(hit)) return el
  }
  return null
}

function apply(el: Element, move: Move): void {
  const page = Math.max(el.clientHeight * PAGE_FRACTION, 1)
  const top =
    move === 'pageDown' ? el.scrollTop + page : move === 'pageUp' ? el.scrollTop - page : move === 'end' ? el.scrollHeight : 0
  el.scrollTo({ top })
}

/** Installs the keys on `win`; returns what removes them. */
export function installPageKeys(win: Window = window): () => void {
  // The element a pointer pressed last: with nothing focused a browser scrolls the box around it.
  let pressed: Element | null = null
  const onPointerDown = (event: PointerEvent) => {
    pressed = event.target instanceof Element ? event.target : null
  }
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.defaultPrevented || event.isComposing) return
    const target = event.target instanceof Element ? event.target : null
    const onDocument = !target || target === document.body || target === document.documentElement
    const move = moveOf(event, onDocument)
    if (!move || (target && !onDocument && ownsKeys(target))) return
    if (!onDocument) {
      // The browser scrolls the focused element's boxes; only when none can move does the column.
      if (scrollerFrom(target, move)) return
      const column = mainColumn()
      if (!column || !canMove(column, move)) return
      event.preventDefault()
      apply(column, move)
      return
    }
    // Nothing focused: the box around the last press, else the column, the same in every engine.
    const box = scrollerFrom(pressed && pressed.isConnected ? pressed : null, move) ?? mainColumn()
    if (!box || !canMove(box, move)) return
    event.preventDefault()
    apply(box, move)
  }
  win.addEventListener('pointerdown', onPointerDown, true)
  win.addEventListener('keydown', onKeyDown)
  return () => {
    win.removeEventListener('pointerdown', onPointerDown, true)
    win.removeEventListener('keydown', onKeyDown)
  }
}
