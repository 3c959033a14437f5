import { describe, expect, it } from 'vitest'
import {
  albumEntry,
  collectionAlbums,
  collectionSongs,
  filterEntries,
  initialBrowseState,
  initialFilters,
  listParams,
  readBrowseState,
  planListLoad,
  withFilter,
  type BrowseFilters,
} from '../../src/music/browseModel'
import {
  advance,
  chooseNext,
  clampSeek,
  formatTime,
  isTextEntry,
  mergeRelated,
  needsRelated,
  playbackErrorText,
  previous,
  queueTrack,
  relatedExcludeIds,
  relatedFailed,
  relatedFetchKey,
  startAlbumSession,
  startMixSession,
  upNext,
  NO_MORE_RELATED,
  type MusicSession,
  type MusicTrack,
} from '../../src/music/playerRules'

const t = (id: number, extra: Partial<MusicTrack> = {}): MusicTrack => ({ id, title: `T${id}`, library_id: 'L', album_id: 1, album: 'A', ...extra })
const album = { id: 1, title: 'A', library_id: 'L' }
// Stored out of order: disc 2 first, a missing disc counts as 1, a missing track number as 0.
const albumTracks = [t(5, { disc_number: 2, track_number: 1 }), t(3, { disc_number: 1, track_number: 2 }), t(4, { track_number: 1 }), t(2, { disc_number: 1, track_number: null }), t(1, { disc_number: 1, track_number: 2 })]

const ids = (list: MusicTrack[]) => list.map((x) => x.id)
const albumSession = (start?: MusicTrack) => startAlbumSession(0, album, albumTracks, start) as MusicSession

function moved(s: MusicSession): MusicSession {
  const r = advance(s)
  if (r.kind !== 'moved') throw new Error(`no move: ${r.kind}`)
  return r.session
}

describe('starting', () => {
  it('sorts by disc, track number and id and starts at the first or the given track', () => {
    const s = albumSession()
    expect(ids(s.albumTracks)).toEqual([2, 4, 1, 3, 5])
    expect(s).toMatchObject({ kind: 'album', albumCursor: 0, relatedShuffle: false, playbackToken: 1, playedKeys: ['L:2'] })
    expect(s.seed.id).toBe(2)
    const from3 = albumSession(t(3))
    expect(from3.albumCursor).toBe(3)
    expect(from3.current.id).toBe(3)
  })

  it('an album without tracks starts nothing; a mix follows related songs from the start', () => {
    expect(startAlbumSession(4, album, [])).toBeNull()
    expect(startMixSession(4, t(9))).toMatchObject({ kind: 'mix', albumCursor: -1, relatedShuffle: true, playbackToken: 5, album: null })
  })
})

describe('next track', () => {
  it('queued tracks come before the album rest, which comes before related songs', () => {
    let s = { ...albumSession(), recommendations: [t(50)] }
    s = queueTrack(s, t(40))
    expect(chooseNext(s)).toMatchObject({ source: 'queued', track: { id: 40 } })
    s = moved(s)
    expect(s.explicitQueue).toEqual([])
    expect(chooseNext(s)).toMatchObject({ source: 'album', track: { id: 4 } })
    s = moved(moved(moved(moved(s))))
    expect(ids(s.history)).toEqual([2, 40, 4, 1, 3])
    expect(s.current.id).toBe(5)
    expect(chooseNext(s)).toMatchObject({ source: 'related', track: { id: 50 } })
    s = moved(s)
    expect(s.recommendations).toEqual([])
  })

  it('the album rest skips tracks already played or queued', () => {
    let s = queueTrack(albumSession(), t(1))
    s = { ...s, playedKeys: [...s.playedKeys, 'L:3'] }
    expect(upNext(s).map((e) => [e.source, e.track.id])).toEqual([
      ['queued', 1],
      ['album', 4],
      ['album', 5],
    ])
    s = moved(moved(s))
    expect(s.current.id).toBe(4)
    expect(s.albumCursor).toBe(1)
    expect(chooseNext(s)?.track.id).toBe(5)
  })

  it('with "Shuffle related songs" on, related songs follow at once', () => {
    const s = { ...albumSession(), relatedShuffle: true, recommendations: [t(70)] }
    expect(chooseNext(s)).toMatchObject({ source: 'related', track: { id: 70 } })
  })

  it('with nothing left the advance waits for the related source, and stops with the notice once it is dry', () => {
    const mix = startMixSession(0, t(9))
    expect(advance(mix).kind).toBe('pending')
    const dry = advance({ ...mix, relatedExhausted: true })
    expect(dry).toMatchObject({ kind: 'stopped', session: { notice: NO_MORE_RELATED } })
    const withReason = advance({ ...mix, relatedExhausted: true, notice: 'No further related tracks in this library' })
    expect(withReason).toMatchObject({ kind: 'stopped', session: { notice: 'No further related tracks in this library' } })
  })

  it('a move clears the notice and the playback error', () => {
    const s = moved({ ...albumSession(), notice: 'x', playbackError: 'y' })
    expect(s).toMatchObject({ notice: '', playbackError: '' })
  })
})

describe('previous', () => {
  it('restarts after 3 seconds, and with no history', () => {
    const s = moved(albumSession())
    expect(previous(s, 3.5).kind).toBe('restart')
    expect(previous(albumSession(), 1).kind).toBe('restart')
  })

  it('within 3 seconds steps back and puts the skipped track at the head of the queue', () => {
    const s = queueTrack(moved(albumSession()), t(40))
    const r = previous(s, 3)
    if (r.kind !== 'back') throw new Error('expected a step back')
    expect(r.session.current.id).toBe(2)
    expect(r.session.history).toEqual([])
    expect(ids(r.session.explicitQueue)).toEqual([4, 40])
  })
})

describe('related songs', () => {
  it('fetches below 5 recommendations, excluding distinct known ids of the seed library only', () => {
    let s = albumSession()
    s = queueTrack(s, t(40, { library_id: 'M' }))
    s = queueTrack(s, t(41))
    s = { ...s, recommendations: [t(50), t(2), t(51, { library_id: 'M' })], history: [t(60), t(4)] }
    expect(relatedExcludeIds(s)).toEqual([2, 4, 1, 3, 5, 41, 50, 60])
    expect(needsRelated(s, null)).toBe(true)
    expect(needsRelated(s, relatedFetchKey(s))).toBe(false)
    expect(needsRelated({ ...s, recommendations: [t(50), t(51), t(52), t(53), t(54)] }, null)).toBe(false)
    expect(needsRelated({ ...s, loadingRelated: true }, null)).toBe(false)
    expect(needsRelated({ ...s, relatedExhausted: true }, null)).toBe(false)
  })

  it('merges only tracks not played, queued, recommended or on the album', () => {
    let s = queueTrack(albumSession(), t(40))
    s = { ...s, recommendations: [t(50)], loadingRelated: true }
    const merged = mergeRelated(s, { tracks: [t(2), t(3), t(40), t(50), t(51), t(51), t(52, { library_id: 'M' })], reason: null })
    expect(ids(merged.recommendations)).toEqual([50, 51, 52])
    expect(merged).toMatchObject({ loadingRelated: false, relatedExhausted: false })
  })

  it('an answer adding nothing runs the source dry; the notice is the reason only when nothing is left', () => {
    const mix = { ...startMixSession(0, t(9)), loadingRelated: true }
    expect(mergeRelated(mix, { tracks: [t(9)], reason: null })).toMatchObject({ relatedExhausted: true, notice: NO_MORE_RELATED })
    expect(mergeRelated(mix, { tracks: [], reason: 'No further related tracks in this library' })).toMatchObject({
      relatedExhausted: true,
      notice: 'No further related tracks in this library',
    })
    expect(mergeRelated({ ...mix, recommendations: [t(50)] }, { tracks: [], reason: 'r' })).toMatchObject({ relatedExhausted: true, notice: '' })
    expect(relatedFailed(mix)).toMatchObject({ relatedExhausted: true, loadingRelated: false, notice: 'Related songs are unavailable.' })
  })
})

describe('texts and small rules', () => {
  it.each([
    [0, '0:00'],
    [59.9, '0:59'],
    [61, '1:01'],
    [3600, '60:00'],
    [NaN, '0:00'],
    [undefined, '0:00'],
    [null, '0:00'],
    [Infinity, '0:00'],
  ])('time %s reads %s', (value, text) => {
    expect(formatTime(value)).toBe(text)
  })

  const current = t(7, { title: 'Song' })
  it.each([
    ['blocked', { name: 'NotAllowedError', trackKey: 'L:7' }, current, 'Playback was blocked. Press Play to try again.'],
    ['unsupported', { name: 'NotSupportedError', trackKey: 'L:7' }, current, 'Could not play “Song”. The file may be missing or unsupported.'],
    ['media error', { code: 4, trackKey: 'L:7' }, t(7, { title: null }), 'Could not play “this song”. The file may be missing or unsupported.'],
    ['aborted play', { name: 'AbortError', trackKey: 'L:7' }, current, null],
    ['aborted load', { code: 1, trackKey: 'L:7' }, current, null],
    ['stale track', { code: 4, trackKey: 'L:6' }, current, null],
    ['no track', { code: 4, trackKey: 'L:7' }, null, null],
  ])('playback error: %s', (_name, failure, track, text) => {
    expect(playbackErrorText(failure, track)).toBe(text)
  })

  it('seeks stay within the track', () => {
    expect(clampSeek(-4, 100)).toBe(0)
    expect(clampSeek(140, 100)).toBe(100)
    expect(clampSeek(140, 0)).toBe(140)
  })

  it.each([
    ['input', {}, true],
    ['input', { type: 'search' }, true],
    ['input', { type: 'range' }, false],
    ['textarea', {}, true],
    ['select', {}, true],
    ['button', {}, false],
  ])('%s %o takes its own keys: %s', (tag, attrs, expected) => {
    const el = Object.assign(document.createElement(tag), attrs)
    expect(isTextEntry(el)).toBe(expected)
  })
})

describe('browse state', () => {
  it('a stored browse state is used only when both modes are present', () => {
    const store = (value: unknown) => sessionStorage.setItem('bhz_music_browse', JSON.stringify(value))
    store({ mode: 'songs', byMode: { albums: { query: 'x', page: 3, scroll: 120, artist: 7 }, songs: { favorites: true, page: -2 } } })
    const state = readBrowseState()
    expect(state.mode).toBe('songs')
    expect(state.byMode.albums).toMatchObject({ query: 'x', page: 3, scroll: 120, artist: '7', genre: '' })
    expect(state.byMode.songs).toMatchObject({ favorites: true, page: 1 })
    store({ mode: 'songs', byMode: { albums: {} } })
    expect(readBrowseState()).toEqual(initialBrowseState())
    sessionStorage.setItem('bhz_music_browse', 'nonsense')
    expect(readBrowseState()).toEqual(initialBrowseState())
  })

  it('a filter change resets only that mode to page 1 and the top', () => {
    let s = initialBrowseState()
    s = { ...s, byMode: { albums: { ...s.byMode.albums, page: 4, scroll: 900 }, songs: { ...s.byMode.songs, page: 2, scroll: 50 } } }
    const next = withFilter(s, 'albums', { genre: 'Rock' })
    expect(next.byMode.albums).toMatchObject({ genre: 'Rock', page: 1, scroll: 0 })
    expect(next.byMode.songs).toMatchObject({ page: 2, scroll: 50 })
  })

  it('list queries send only the filters that are set', () => {
    const f: BrowseFilters = { ...initialFilters(), query: 'blue', folder: '3', library: '', favorites: true }
    expect(listParams(f, 2)).toEqual({ q: 'blue', directory_id: '3', favorites_only: true, page: 2, per_page: 60 })
    expect(listParams({ ...initialFilters(), library: 'U' }, 1)).toEqual({ library_id: 'U', page: 1, per_page: 60 })
  })

  it('appends one page only after a completed load of the same list one page lower', () => {
    const last = { mode: 'songs' as const, signature: 's', page: 2 }
    expect(planListLoad(last, { ...last, page: 3 })).toEqual({ kind: 'append', page: 3 })
    expect(planListLoad(last, { ...last, page: 4 })).toEqual({ kind: 'replace', pages: [1, 2, 3, 4] })
    expect(planListLoad(last, { ...last, signature: 't', page: 3 })).toEqual({ kind: 'replace', pages: [1, 2, 3] })
    expect(planListLoad(last, { ...last, mode: 'albums', page: 3 })).toEqual({ kind: 'replace', pages: [1, 2, 3] })
    expect(planListLoad(null, { ...last, page: 2 })).toEqual({ kind: 'replace', pages: [1, 2] })
  })
})

describe('collection views', () => {
  const memberAlbum = { id: 1, title: 'A', display_title: 'A', artist: 'X', genre: 'Rock', year: 2001, library_id: 'L' }
  const detail = {
    albums: [memberAlbum],
    tracks: [
      t(7, { album_id: 2, album: 'B', artist: 'Y', genre: 'Jazz', is_favorite: true, directory_id: 4 }),
      t(8, { album_id: 2, album: 'B', artist: 'Y', genre: 'Jazz' }),
      t(9, { album_id: 3, album: '  Unknown ALBUM ', artist: 'Z', title: 'Loose' }),
      t(1, { album_id: 1, album: 'A', artist: 'X' }),
    ],
  }

  it('songs mode lists member tracks and the tracks of member albums, once each', () => {
    const entries = collectionSongs(detail, new Map([['album:L:1', [t(1), t(2)]]]))
    expect(entries.map((e) => [e.key, e.member, e.derived])).toEqual([
      ['track:L:7', true, false],
      ['track:L:8', true, false],
      ['track:L:9', true, false],
      ['track:L:1', true, false],
      ['track:L:2', false, true],
    ])
  })

  it('albums mode derives album entries from member tracks and keeps unknown-album tracks standalone', () => {
    const entries = collectionAlbums(detail)
    expect(entries.map((e) => [e.type, e.key, e.member, e.derived])).toEqual([
      ['album', 'album:L:1', true, false],
      ['album', 'album:L:2', false, true],
      ['standalone', 'track:L:9', true, false],
    ])
    expect(entries[1]).toMatchObject({ album: { title: 'B', artist: 'Y', library_id: 'L' } })
  })

  it.each([
    ['query in artist, any case', { query: 'y' }, 'songs', ['track:L:7', 'track:L:8']],
    ['query in title', { query: 'loose' }, 'songs', ['track:L:9']],
    ['genre exact', { genre: 'Jazz' }, 'songs', ['track:L:7', 'track:L:8']],
    ['favourites', { favorites: true }, 'songs', ['track:L:7']],
    ['folder', { folder: '4' }, 'songs', ['track:L:7']],
    ['album filter on album title', { album: 'B' }, 'albums', ['album:L:2']],
    ['album filter on standalone title', { album: 'Loose' }, 'albums', ['track:L:9']],
    ['year', { year: '2001' }, 'albums', ['album:L:1']],
  ])('page-side filter: %s', (_name, changes, mode, keys) => {
    const entries = mode === 'songs' ? collectionSongs(detail, new Map()) : collectionAlbums(detail)
    expect(filterEntries(entries, { ...initialFilters(), ...changes }).map((e) => e.key)).toEqual(keys)
  })

  it('an ordinary album entry is no member', () => {
    expect(albumEntry(memberAlbum)).toMatchObject({ key: 'album:L:1', member: false, derived: false })
  })
})
