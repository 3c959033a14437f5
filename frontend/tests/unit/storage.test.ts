import { describe, expect, it } from 'vitest'
import {
  addCurationDecision,
  LOCAL_KEY,
  readAudioPreference,
  readCollectionPageCount,
  readCollectionScroll,
  readContinueWatching,
  readCurationGoal,
  readFiltersExpanded,
  readMusicBrowseState,
  readPanelSizes,
  readTileSize,
  readVideoQuality,
  readVrViewSettings,
  SESSION_KEY,
  undoCurationDecision,
  weeklyCurationTotal,
  writeDumpsterPath,
} from '../../src/lib/storage'

describe('page storage', () => {
  it('reads every setting at its default from empty storage', () => {
    expect(readTileSize()).toBe(3)
    expect(readFiltersExpanded()).toBe(false)
    expect(readVideoQuality()).toBe('original')
    expect(readAudioPreference()).toEqual({ volume: 1, muted: false })
    expect(readVrViewSettings()).toEqual({
      inputProjection: 'fisheye',
      projection: '180',
      stereo: 'sbs',
      eye: 'left',
      fov: 100,
    })
    expect(readCurationGoal()).toEqual({ enabled: false, cadence: 'daily', target: 50 })
    expect(readContinueWatching()).toBe(true)
  })

  it('falls back to the defaults when a JSON value does not parse', () => {
    for (const key of [LOCAL_KEY.vrViewSettings, LOCAL_KEY.curationGoal, LOCAL_KEY.videoAudio, LOCAL_KEY.filtersExpanded]) {
      localStorage.setItem(key, '{not json')
    }
    expect(readVrViewSettings().fov).toBe(100)
    expect(readCurationGoal().target).toBe(50)
    expect(readAudioPreference().volume).toBe(1)
    expect(readFiltersExpanded()).toBe(false)
  })

  it.each([
    [{ fov: 200 }, { fov: 120 }],
    [{ fov: 5 }, { fov: 30 }],
    [{ fov: 'wide' }, { fov: 100 }],
    [{ projection: '270' }, { projection: '180' }],
    [{ projection: 360 }, { projection: '360' }],
    [{ stereo: 'tb', eye: 'right', inputProjection: 'equirectangular' }, { stereo: 'tb', eye: 'right', inputProjection: 'equirectangular' }],
    [{ stereo: 'xx', eye: 'middle' }, { stereo: 'sbs', eye: 'left' }],
  ])('clamps VR view settings %j', (stored, expected) => {
    localStorage.setItem(LOCAL_KEY.vrViewSettings, JSON.stringify(stored))
    expect(readVrViewSettings()).toMatchObject(expected)
  })

  it.each([
    [{ target: 0 }, 50],
    [{ target: 2.7 }, 2],
    [{ target: -5 }, 1],
    [{ target: 0.5 }, 1],
    [{ target: 'ten' }, 50],
    [{ target: 120 }, 120],
  ])('reads the curation goal target of %j as %d', (stored, target) => {
    localStorage.setItem(LOCAL_KEY.curationGoal, JSON.stringify({ enabled: true, cadence: 'weekly', ...stored }))
    expect(readCurationGoal()).toEqual({ enabled: true, cadence: 'weekly', target })
  })

  it('reads an unknown cadence as daily', () => {
    localStorage.setItem(LOCAL_KEY.curationGoal, JSON.stringify({ enabled: 'yes', cadence: 'monthly', target: 9 }))
    expect(readCurationGoal()).toEqual({ enabled: false, cadence: 'daily', target: 9 })
  })

  it.each([
    ['4', 4],
    ['9', 5],
    ['0', 1],
    ['2.9', 2],
    ['big', 3],
    ['', 3],
  ])('reads tile size %j as %d', (stored, size) => {
    localStorage.setItem(LOCAL_KEY.tileSize, stored)
    expect(readTileSize()).toBe(size)
  })

  it.each([
    ['abc', 1],
    ['3', 3],
    ['0', 1],
    ['-2', 1],
    ['2.5', 1],
  ])('restores collection page count %j as %d', (stored, pages) => {
    sessionStorage.setItem(SESSION_KEY.collectionPage('image', 7), stored)
    expect(readCollectionPageCount('image', 7)).toBe(pages)
  })

  it.each([
    ['350.5', 350.5],
    ['-20', 0],
    ['Infinity', 0],
    ['x', 0],
  ])('restores collection scroll %j as %d', (stored, offset) => {
    sessionStorage.setItem(SESSION_KEY.collectionScroll('video', 'a'), stored)
    expect(readCollectionScroll('video', 'a')).toBe(offset)
  })

  it('gives an invalid audio field its default and keeps the valid one', () => {
    localStorage.setItem(LOCAL_KEY.videoAudio, JSON.stringify({ volume: 1.5, muted: true }))
    expect(readAudioPreference()).toEqual({ volume: 1, muted: true })
    localStorage.setItem(LOCAL_KEY.videoAudio, JSON.stringify({ volume: 0.25, muted: 'no' }))
    expect(readAudioPreference()).toEqual({ volume: 0.25, muted: false })
  })

  it('counts only the text "false" as Continue Watching off', () => {
    localStorage.setItem(LOCAL_KEY.continueWatching, 'false')
    expect(readContinueWatching()).toBe(false)
    localStorage.setItem(LOCAL_KEY.continueWatching, 'no')
    expect(readContinueWatching()).toBe(true)
  })

  it('removes the dumpster key when the field is emptied', () => {
    writeDumpsterPath('/data/dumpster')
    expect(localStorage.getItem(LOCAL_KEY.dumpsterPath)).toBe('/data/dumpster')
    writeDumpsterPath('  ')
    expect(localStorage.getItem(LOCAL_KEY.dumpsterPath)).toBeNull()
  })

  it('keeps only finite panel sizes', () => {
    localStorage.setItem(LOCAL_KEY.createPanelSizes, JSON.stringify({ left: 240, right: 'wide', lower: null }))
    expect(readPanelSizes()).toEqual({ left: 240 })
  })

  it('falls back to the music defaults when a browse mode is missing', () => {
    const defaults = { byMode: { albums: { page: 1 }, songs: { page: 1 } } }
    sessionStorage.setItem(SESSION_KEY.musicBrowse, JSON.stringify({ byMode: { albums: { page: 4 } } }))
    expect(readMusicBrowseState(defaults)).toBe(defaults)
    const stored = { byMode: { albums: { page: 4 }, songs: { page: 2 } } }
    sessionStorage.setItem(SESSION_KEY.musicBrowse, JSON.stringify(stored))
    expect(readMusicBrowseState(defaults)).toEqual(stored)
  })

  it('counts curation decisions per local day and sums Monday to Sunday', () => {
    let progress = {}
    progress = addCurationDecision(progress, '2025-03-09') // Sunday of the week before
    progress = addCurationDecision(progress, '2025-03-10') // Monday
    progress = addCurationDecision(progress, '2025-03-10')
    progress = addCurationDecision(progress, '2025-03-16') // Sunday
    progress = undoCurationDecision(progress, '2025-03-16')
    progress = undoCurationDecision(progress, '2025-03-16')
    expect(progress).toEqual({ '2025-03-09': 1, '2025-03-10': 2, '2025-03-16': 0 })
    expect(weeklyCurationTotal(progress, new Date(2025, 2, 16, 23, 0))).toBe(2)
    expect(weeklyCurationTotal(progress, new Date(2025, 2, 9, 12, 0))).toBe(1)
  })
})
