import { describe, expect, it } from 'vitest'
import { autoSaveCandidates, cancelNotice, chooseLibrary } from '../../src/studio/studioSaving'

describe('studio saving', () => {
  const libs = [
    { id: 'a', label: 'Alpha', primary: false },
    { id: 'p', label: 'Primary', primary: true },
  ]

  it.each([
    [libs, 'a', 'a'],
    [libs, 'gone', 'p'],
    [[libs[0]!], null, 'a'],
    [[], 'a', null],
  ])('chooses a library from %j with %s → %s', (list, chosen, expected) => {
    expect(chooseLibrary(list, chosen)).toBe(expected)
  })

  it('saves automatically only final images outside ComfyUI, new since the choice and not yet saved', () => {
    const outputs = [
      { id: 'ok', final: true },
      { id: 'png', final: true, media_type: 'image/png' },
      { id: 'preview', final: false },
      { id: 'comfy', final: true, storage: 'comfy' },
      { id: 'typed', final: true, type: 'output' },
      { id: 'old', final: true },
      { id: 'saving', final: true },
      { id: 'video', final: true, kind: 'video' },
      { id: 'clip', final: true, media_type: 'video/mp4' },
    ]
    expect(autoSaveCandidates(outputs, new Set(['old']), (id) => id === 'saving').map((o) => o.id)).toEqual(['ok', 'png'])
  })

  it.each([
    [{ cancelled: ['j1'] }, 'Cancelled 1 studio job.'],
    [{ cancelled: ['j1', 'j2'] }, 'Cancelled 2 studio jobs.'],
    [{ cancelled: [] }, 'No studio jobs were cancelled.'],
    [{ cancelled: ['j1'], errors: ['Job a failed.', 'Job b failed.'] }, 'Job a failed. Job b failed.'],
  ])('reports the cancel reply %j', (reply, text) => {
    expect(cancelNotice(reply).text).toBe(text)
  })
})
