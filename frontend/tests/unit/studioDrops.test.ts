import { describe, expect, it } from 'vitest'
import { checkDrop, desktopDropPoint, DROP_TEXT, dropTargetAt } from '../../src/studio/studioDrops'

const MiB = 1024 * 1024

describe('dropped files', () => {
  it.each([
    [[{ name: 'a.png', size: 10 }, { name: 'b.png', size: 10 }], true, DROP_TEXT.oneAtATime],
    [[{ name: 'a.png', size: 10 }], false, DROP_TEXT.notReady],
    [[{ name: 'flow.json', size: 5 * MiB }], true, DROP_TEXT.refused],
    [[{ name: 'flow.json', size: 4 * MiB }], true, 'workflow'],
    [[{ name: 'big.PNG', size: 5 * MiB }], true, 'image'],
    [[{ name: 'huge.tiff', size: 32 * MiB + 1 }], true, DROP_TEXT.refused],
    [[{ name: 'empty.png', size: 0 }], true, DROP_TEXT.refused],
    [[{ name: 'notes.txt', size: 10 }], true, DROP_TEXT.refused],
  ])('%j (ready %s) → %s', (files, ready, expected) => {
    const result = checkDrop(files, ready)
    expect(result.ok ? result.kind : result.message).toBe(expected)
  })

  it('takes a desktop drop only inside the view, in page pixels', () => {
    const view = { left: 0, top: 0, right: 900, bottom: 700 }
    expect(desktopDropPoint({ x: 2000, y: 10 }, 2, view)).toBeNull()
    expect(desktopDropPoint({ x: 1000, y: 10 }, 2, view)).toEqual({ x: 500, y: 5 })
  })

  it('finds the reference target from the element under the point', () => {
    document.body.innerHTML = '<div data-drop-reference="referenceB"><span id="inner">B</span></div><p id="plain">x</p>'
    // jsdom lays nothing out: the document answers with the element the test puts under the point.
    const under = (id: string) => ({ elementFromPoint: () => document.getElementById(id) }) as unknown as Document
    expect(dropTargetAt({ x: 1, y: 1 }, under('inner'))).toBe('referenceB')
    expect(dropTargetAt({ x: 1, y: 1 }, under('plain'))).toBeNull()
    document.body.innerHTML = ''
  })
})
