import { act, fireEvent, render, screen, waitFor } from '@testing-library/react'
import { delay, http, HttpResponse } from 'msw'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { __clientTesting } from '../../src/api/client'
import ToastContainer from '../../src/lib/toast'
import { cssAdjustmentFilter, gammaExponent } from '../../src/views/gallery/adjustments'
import type { MediaItem } from '../../src/views/gallery/galleryModel'
import { diagnoseMediaFailure, DIAGNOSIS_TIMEOUT_MS, formatFileSize, toItemLocator } from '../../src/views/gallery/itemActions'
import Lightbox, { frameIndexAt, TimelinePreview, type LightboxProps } from '../../src/views/gallery/Lightbox'
import { MediaTile } from '../../src/views/gallery/MediaTile'
import { makeItem, renderGallery, serveLibrary, setUpGalleryPage, tileIds } from './galleryFixture'
import { server } from './msw'

const ORIGIN = window.location.origin

function picture(id: number, extra: Partial<MediaItem> = {}): MediaItem {
  const q = `directory_id=4&library_id=L&file_hash=h${id}`
  return {
    id,
    directory_id: 4,
    library_id: 'L',
    file_hash: `h${id}`,
    filename: `p${id}.jpg`,
    url: `${ORIGIN}/api/images/${id}/file?${q}`,
    thumbnail_url: `${ORIGIN}/api/images/${id}/thumbnail?${q}`,
    file_status: 'available',
    ...extra,
  }
}

function clip(id: number): MediaItem {
  return picture(id, { filename: `c${id}.mp4`, duration: 8 })
}

function renderLightbox(overrides: Partial<LightboxProps> = {}) {
  const props: LightboxProps = {
    images: [picture(1), picture(2)],
    currentIndex: 0,
    total: 2,
    onClose: vi.fn(),
    onNav: vi.fn(),
    onImageUpdate: vi.fn(),
    onDelete: vi.fn(),
    ...overrides,
  }
  const view = render(
    <>
      <Lightbox {...props} />
      <ToastContainer />
    </>,
  )
  return { props, view, rerender: (next: Partial<LightboxProps>) => view.rerender(<><Lightbox {...props} {...next} /><ToastContainer /></>) }
}

const key = (k: string, init: KeyboardEventInit = {}) => fireEvent.keyDown(window, { key: k, ...init })

/** An answer the test releases by hand. */
function gate<T>() {
  let release!: (value: T) => void
  const promise = new Promise<T>((resolve) => (release = resolve))
  return { promise, release }
}

beforeEach(() => __clientTesting.reset(Date.now() - 20_000))
afterEach(() => vi.useRealTimers())

describe('lightbox item actions', () => {
  it('sends one favourite request for f pressed twice and publishes the answer', async () => {
    const answer = gate<void>()
    const calls: URLSearchParams[] = []
    server.use(
      http.post('/api/images/1/favorite', async ({ request }) => {
        calls.push(new URL(request.url).searchParams)
        await answer.promise
        return HttpResponse.json({ is_favorite: true })
      }),
    )
    const { props } = renderLightbox()
    key('f')
    key('f')
    expect(screen.getAllByTitle('Remove from favorites (F)')).not.toHaveLength(0)
    answer.release()
    await waitFor(() => expect(props.onImageUpdate).toHaveBeenCalledWith({ libraryId: 'L', directoryId: 4, imageId: 1 }, { is_favorite: true }))
    expect(calls).toHaveLength(1)
    expect(Object.fromEntries(calls[0]!)).toEqual({ directory_id: '4', library_id: 'L' })
  })

  it('puts the star back when the favourite request fails', async () => {
    server.use(http.post('/api/images/1/favorite', () => HttpResponse.json({ detail: 'nope' }, { status: 500 })))
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const { props } = renderLightbox({ images: [picture(1, { is_favorite: true })] })
    fireEvent.click(screen.getAllByTitle('Remove from favorites (F)')[0]!)
    expect(screen.getAllByTitle('Add to favorites (F)')).not.toHaveLength(0)
    await waitFor(() => expect(screen.getAllByTitle('Remove from favorites (F)')[0]).toHaveProperty('disabled', false))
    expect(props.onImageUpdate).not.toHaveBeenCalled()
  })

  it('cancels on Enter in a fresh delete dialog; ArrowRight then Enter deletes the file', async () => {
    const deletes: URLSearchParams[] = []
    server.use(
      http.delete('/api/images/1', ({ request }) => {
        deletes.push(new URL(request.url).searchParams)
        return HttpResponse.json({ success: true })
      }),
    )
    const { props } = renderLightbox()
    key('Delete')
    expect(screen.getByRole('heading', { name: 'Delete Image?' })).toBeTruthy()
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Cancel' })))
    key('Enter')
    expect(screen.queryByRole('alertdialog')).toBeNull()
    expect(deletes).toHaveLength(0)

    fireEvent.click(screen.getByTitle('Delete image'))
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Cancel' })))
    key('ArrowRight')
    key('Enter')
    await waitFor(() => expect(props.onDelete).toHaveBeenCalledWith({ libraryId: 'L', directoryId: 4, imageId: 1 }))
    expect(Object.fromEntries(deletes[0]!)).toEqual({ delete_file: 'true', directory_id: '4', library_id: 'L' })
    expect(screen.queryByRole('alertdialog')).toBeNull()
  })

  it('keeps the dialog and says why when a delete fails', async () => {
    server.use(http.delete('/api/images/1', () => HttpResponse.json({ detail: 'Drive is offline' }, { status: 409 })))
    renderLightbox()
    fireEvent.click(screen.getByTitle('Delete image'))
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }))
    expect(await screen.findByText(/^Failed to delete image: /)).toBeTruthy()
    expect(screen.getByRole('alertdialog')).toBeTruthy()
  })

  it('sends a video the browser refuses to a transcode, not to the picture diagnosis', async () => {
    const plays: unknown[] = []
    server.use(
      http.get('/api/settings/whisper', () => HttpResponse.json({})),
      http.get('/api/settings/svp', () => HttpResponse.json({ enabled: false })),
      http.get('/api/watch-history/7', () => HttpResponse.json({ detail: 'No watch history' }, { status: 404 })),
      http.get('/api/images/7/preview-frames', () => HttpResponse.json({ frames: [], generating: false })),
      http.post('/api/settings/audio-gain', () => HttpResponse.json({ gain_db: null })),
      http.post('/api/settings/transcode/stop', () => HttpResponse.json({ success: true })),
      http.post('/api/settings/transcode/play', async ({ request }) => {
        plays.push(await request.json())
        return HttpResponse.json({ success: false, error: 'no encoder here' })
      }),
    )
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    vi.spyOn(console, 'error').mockImplementation(() => {})
    vi.spyOn(console, 'log').mockImplementation(() => {})
    vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(() => {})
    vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {})
    renderLightbox({ images: [picture(7, { filename: 'c7.avi', file_path: '/m/c7.avi' })], total: 1 })
    const media = document.querySelector('video') as HTMLVideoElement
    await waitFor(() => expect(media.getAttribute('src')).toContain('/api/images/7/file'))
    Object.defineProperty(media, 'error', { configurable: true, value: { code: 4, message: 'DEMUXER_ERROR_COULD_NOT_OPEN' } })
    fireEvent.error(media)
    await waitFor(() => expect(plays).toEqual([{ file_path: '/m/c7.avi', start_position: 0, quality_preset: null }]))
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('[Codec] Transcode fallback failed:', 'no encoder here'))
    expect(screen.queryByText('Image Could Not Be Loaded')).toBeNull()
  })

  it('treats a video apart: no adjust button, "Delete video", and no copy request', async () => {
    const fetchSpy = vi.spyOn(globalThis, 'fetch')
    server.use(http.get('/api/settings/whisper', () => HttpResponse.json({})), http.get('/api/watch-history/7', () => HttpResponse.json({ detail: 'No watch history' }, { status: 404 })))
    renderLightbox({ images: [clip(7)], total: 1 })
    expect(screen.queryByTitle('Adjust image')).toBeNull()
    expect(screen.getByTitle('Delete video')).toBeTruthy()
    server.use(http.get('/api/images/7/preview-frames', () => HttpResponse.json({ frames: [], generating: false })))
    key('c', { ctrlKey: true })
    expect(await screen.findByText('Cannot copy this file')).toBeTruthy()
    expect(fetchSpy).not.toHaveBeenCalled()
    fireEvent.click(screen.getByTitle('Delete video'))
    expect(screen.getByRole('heading', { name: 'Delete Video?' })).toBeTruthy()
  })

  it('pastes the clipboard picture into the item directory, and refuses text', async () => {
    const uploads: string[] = []
    server.use(
      http.post('/api/images/upload', async ({ request }) => {
        uploads.push(await request.text())
        return HttpResponse.json({ success: true })
      }),
    )
    const read = vi.fn()
    const append = vi.spyOn(FormData.prototype, 'append')
    vi.stubGlobal('navigator', { ...navigator, clipboard: { read } })
    const { props } = renderLightbox()
    const paste = async () => {
      fireEvent.contextMenu(screen.getByRole('img', { name: 'p1.jpg' }))
      fireEvent.click(screen.getByRole('menuitem', { name: 'Paste Image' }))
    }
    read.mockResolvedValueOnce([{ types: ['text/plain'], getType: async () => new Blob(['hi']) }])
    await paste()
    expect(await screen.findByText('No image found in clipboard')).toBeTruthy()

    read.mockResolvedValueOnce([
      { types: ['text/plain', 'image/jpeg'], getType: async (t: string) => new Blob(['jpeg bytes'], { type: t }) },
    ])
    await paste()
    expect(await screen.findByText('Image pasted!')).toBeTruthy()
    // jsdom hands the body over without the part's file name, so the part is read where it is made
    const file = append.mock.calls.find(([name]) => name === 'file')![1] as File
    expect([file.name, file.type]).toEqual(['pasted-image.jpeg', 'image/jpeg'])
    expect(uploads[0]).toMatch(/name="directory_id"\r\n\r\n4\r\n/)
    expect(props.onImageUpdate).toHaveBeenCalledWith()
  })

  it('shows the unavailable-file notice and disables adjusting', () => {
    renderLightbox({ images: [picture(1, { file_status: 'drive_offline' })], total: 1 })
    expect(screen.getByText('Drive Offline')).toBeTruthy()
    expect(screen.getByText('The storage device containing this file is not connected.')).toBeTruthy()
    expect(screen.getByTitle('Adjust image')).toHaveProperty('disabled', true)
  })

  it('diagnoses a picture that fails to load, with the context line', async () => {
    server.use(
      http.get('/api/images/1/file', () => HttpResponse.json({ detail: 'Media version is no longer current' }, { status: 404 })),
    )
    vi.spyOn(console, 'error').mockImplementation(() => {})
    renderLightbox()
    fireEvent.error(screen.getByRole('img', { name: 'p1.jpg' }))
    expect(screen.getByText('Image Could Not Be Loaded')).toBeTruthy()
    expect(screen.getByText('Checking the media request…')).toBeTruthy()
    expect(await screen.findByText('This image changed since the gallery loaded. Refresh the library.')).toBeTruthy()
    expect(screen.getByText(/^Recheck HTTP 404 · Original · image 1 · directory 4 · library L · application\/json/)).toBeTruthy()
  })

  it.each([
    ['a known detail', () => HttpResponse.json({ detail: 'File not found on disk' }, { status: 404 }), 'The original image file is missing from disk.', 404],
    ['401', () => new HttpResponse(null, { status: 401 }), 'The media request was denied. Reconnect to the server and retry.', 401],
    ['429', () => new HttpResponse(null, { status: 429 }), 'The media server is busy. Retry shortly.', 429],
    ['500', () => HttpResponse.json({ detail: 'something else' }, { status: 500 }), 'The media server failed to serve this image. Check its log for the matching image ID.', 500],
    ['a non-image 200', () => HttpResponse.text('<html></html>', { headers: { 'Content-Type': 'text/html' } }), 'A repeat request returned non-image content. Check the media route and server log.', 200],
    ['an image 200', () => new HttpResponse(new Uint8Array([1, 2, 3]), { headers: { 'Content-Type': 'image/png', 'Content-Length': '3' } }), 'A repeat request returned the image. The original failure may have been transient, or the viewer may not be able to decode or render it.', 200],
  ])('diagnosis from %s', async (_name, reply, reason, status) => {
    server.use(http.get('/api/images/1/file', reply))
    const d = await diagnoseMediaFailure(`${ORIGIN}/api/images/1/file`)
    expect(d.reason).toBe(reason)
    expect(d.status).toBe(status)
  })

  it('gives up the diagnosis after 8 s', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    server.use(http.get('/api/images/1/file', async () => {
      await delay('infinite')
      return new HttpResponse(null)
    }))
    const pending = diagnoseMediaFailure(`${ORIGIN}/api/images/1/file`)
    await vi.advanceTimersByTimeAsync(DIAGNOSIS_TIMEOUT_MS)
    expect((await pending).reason).toBe('The diagnostic request timed out. Check the media server and retry.')
    expect(DIAGNOSIS_TIMEOUT_MS).toBe(8000)
  })

  it('builds locators from fields or URLs and formats sizes', () => {
    expect(toItemLocator({ id: 3, url: '/api/images/3/file?directory_id=9&library_id=X' })).toEqual({ libraryId: 'X', directoryId: 9, imageId: 3 })
    expect(toItemLocator({ id: 3, directory_id: 2 })).toEqual({ libraryId: 'primary', directoryId: 2, imageId: 3 })
    expect(() => toItemLocator({ id: 3 })).toThrow('Image adjustments require library_id, directory_id, and image id')
    expect([formatFileSize(512), formatFileSize(1536), formatFileSize(5 * 1024 ** 4), formatFileSize(undefined)]).toEqual([
      '512.00 B',
      '1.50 KB',
      '5120.00 GB',
      'Unknown',
    ])
  })
})

describe('lightbox in the gallery', () => {
  beforeEach(setUpGalleryPage)

  it('shows the new last item after deleting the last one, and closes after deleting the only one', async () => {
    const lib = serveLibrary([makeItem(1), makeItem(2)])
    server.use(
      http.delete('/api/images/:id', ({ params }) => {
        lib.items = lib.items.filter((i) => i.id !== Number(params.id))
        return HttpResponse.json({ success: true })
      }),
    )
    renderGallery('/?sort=oldest')
    await waitFor(() => expect(tileIds()).toEqual([1, 2]))
    fireEvent.click(document.querySelector('[data-image-id="2"]')!)
    const remove = async () => {
      fireEvent.click(await screen.findByTitle('Delete image'))
      fireEvent.click(screen.getByRole('button', { name: 'Delete' }))
    }
    await remove()
    await waitFor(() => expect(screen.getByRole('dialog', { name: 'img-1.png' })).toBeTruthy())
    await remove()
    await waitFor(() => expect(document.querySelector('.lightbox')).toBeNull())
  })
})

describe('media tile thumbnail failures', () => {
  it.each([
    ['a thumbnail that could not be made (404) gets a still notice', 404, true],
    ['a failure of another kind keeps the mark that it is being made', 503, false],
  ])('%s', async (_name, status, still) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    let asked = 0
    server.use(
      http.get('/api/images/1/thumbnail', () => {
        asked++
        return HttpResponse.json({ detail: 'Thumbnail not found' }, { status })
      }),
    )
    render(<MediaTile item={picture(1)} index={0} top={0} height={100} tileSize={3} selectionMode={false} selected={false} onOpen={() => {}} />)
    fireEvent.error(document.querySelector('.media-tile img')!)
    expect(console.warn).toHaveBeenCalledWith('[MediaItem] Thumbnail load failed', expect.objectContaining({ id: 1 }))
    expect(document.querySelector('.tile-generating')).not.toBeNull()
    if (still) {
      expect(await screen.findByText('Failed to load')).toBeTruthy()
      expect(document.querySelector('.tile-generating')).toBeNull()
    } else {
      await waitFor(() => expect(asked).toBe(1))
      await act(() => new Promise((r) => setTimeout(r, 0)))
      expect(screen.queryByText('Failed to load')).toBeNull()
      expect(document.querySelector('.tile-generating')).not.toBeNull()
    }
  })
})

describe('preview frames', () => {
  beforeEach(() => {
    // jsdom loads no pictures: every preloaded frame "loads" at once
    vi.stubGlobal(
      'Image',
      class {
        onload: (() => void) | null = null
        onerror: (() => void) | null = null
        set src(_v: string) {
          queueMicrotask(() => this.onload?.())
        }
      },
    )
  })

  it('asks a generating tile again every 3 s, ten times, then at the next pointer entry', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] })
    let asked = 0
    server.use(
      http.get('/api/images/7/preview-frames', () => {
        asked++
        return HttpResponse.json({ frames: [], generating: true })
      }),
    )
    render(<MediaTile item={clip(7)} index={0} top={0} height={100} tileSize={3} selectionMode={false} selected={false} onOpen={() => {}} />)
    const tile = document.querySelector('.media-tile')!
    fireEvent.load(tile.querySelector('img')!)
    fireEvent.mouseEnter(tile)
    const settle = async (ms: number) => {
      for (let i = 0; i < 50; i++) await act(() => vi.advanceTimersByTimeAsync(ms / 50))
    }
    await settle(100)
    expect(asked).toBe(1)
    for (let n = 2; n <= 11; n++) {
      await settle(3000)
      expect(asked).toBe(n)
    }
    await settle(9000)
    expect(asked).toBe(11)
    fireEvent.mouseLeave(tile)
    fireEvent.mouseEnter(tile)
    await settle(100)
    expect(asked).toBe(12)
  })

  it('stops asking for a tile whose video has no frames and makes none', async () => {
    let asked = 0
    server.use(
      http.get('/api/images/7/preview-frames', () => {
        asked++
        return HttpResponse.json({ frames: [], generating: false })
      }),
    )
    render(<MediaTile item={clip(7)} index={0} top={0} height={100} tileSize={3} selectionMode={false} selected={false} onOpen={() => {}} />)
    const tile = document.querySelector('.media-tile')!
    fireEvent.load(tile.querySelector('img')!)
    fireEvent.mouseEnter(tile)
    await waitFor(() => expect(asked).toBe(1))
    await new Promise((r) => setTimeout(r, 50))
    fireEvent.mouseLeave(tile)
    fireEvent.mouseEnter(tile)
    await new Promise((r) => setTimeout(r, 100))
    expect(asked).toBe(1)
  })

  it('shows the frame at the pointer fraction of the seek bar', async () => {
    server.use(
      http.get('/api/images/7/preview-frames', () =>
        HttpResponse.json({ frames: Array.from({ length: 8 }, (_, i) => `/api/images/7/preview-frames/${i}`) }),
      ),
    )
    render(
      <TimelinePreview item={clip(7)}>
        <input aria-label="Seek" type="range" />
      </TimelinePreview>,
    )
    const bar = document.querySelector('.timeline-preview') as HTMLElement
    vi.spyOn(bar, 'getBoundingClientRect').mockReturnValue({ left: 100, width: 400 } as DOMRect)
    await waitFor(() => {
      fireEvent.mouseMove(bar, { clientX: 100 + 400 * 0.3 })
      expect(document.querySelector('.timeline-frame')).not.toBeNull()
    })
    expect(document.querySelector('.timeline-frame')!.getAttribute('src')).toBe('/api/images/7/preview-frames/2')
    fireEvent.mouseMove(bar, { clientX: 500 })
    expect(document.querySelector('.timeline-frame')!.getAttribute('src')).toBe('/api/images/7/preview-frames/7')
    expect([frameIndexAt(0, 8), frameIndexAt(0.999, 8), frameIndexAt(1, 8), frameIndexAt(0.5, 0)]).toEqual([0, 7, 7, -1])
  })

  it('cancels the old item request when another item comes, and ignores its late answer', async () => {
    const first = gate<void>()
    const abort = vi.spyOn(XMLHttpRequest.prototype, 'abort')
    server.use(
      http.get('/api/images/7/preview-frames', async () => {
        await first.promise
        return HttpResponse.json({ frames: ['/old/0'] })
      }),
      http.get('/api/images/8/preview-frames', () => HttpResponse.json({ frames: [], generating: false })),
    )
    const view = render(<TimelinePreview item={clip(7)}><span /></TimelinePreview>)
    await new Promise((r) => setTimeout(r, 50))
    view.rerender(<TimelinePreview item={clip(8)}><span /></TimelinePreview>)
    await waitFor(() => expect(abort).toHaveBeenCalled())
    first.release()
    await new Promise((r) => setTimeout(r, 50))
    fireEvent.mouseMove(document.querySelector('.timeline-preview')!, { clientX: 1 })
    expect(document.querySelector('.timeline-frame')).toBeNull()
  })
})

describe('adjustment panel', () => {
  const openPanel = () => fireEvent.click(screen.getByTitle('Adjust image'))
  const slide = (label: string, value: number) => fireEvent.change(screen.getByLabelText(label), { target: { value: String(value) } })

  it('disables Render and Apply at zero values and filters the picture on the page', () => {
    renderLightbox()
    openPanel()
    expect(screen.getByRole('button', { name: 'Render Exact Preview' })).toHaveProperty('disabled', true)
    expect(screen.getByRole('button', { name: 'Apply' })).toHaveProperty('disabled', true)
    slide('Gamma', 50)
    slide('Brightness', -200)
    expect(screen.getByRole('button', { name: 'Apply' })).toHaveProperty('disabled', false)
    expect(screen.getByText('+50')).toBeTruthy()
    const exponent = Number(document.querySelector('feFuncR')!.getAttribute('exponent'))
    expect(exponent).toBeCloseTo(Math.pow(3, -0.5))
    expect(screen.getByRole('img', { name: 'p1.jpg' }).style.filter).toContain('brightness(0)')
    expect(cssAdjustmentFilter({ brightness: -200, contrast: 0, gamma: 0 })).toBe('brightness(0) contrast(1)')
    expect(gammaExponent(0)).toBe(1)
  })

  it('hides a late preview answer when a slider moved meanwhile', async () => {
    const answer = gate<void>()
    server.use(
      http.post('/api/images/1/preview-adjust', async () => {
        await answer.promise
        return HttpResponse.json({ preview_url: '/api/images/1/preview?k=1', adjustment_hash: 'a', preview_key: 'k' })
      }),
    )
    renderLightbox()
    openPanel()
    slide('Contrast', 20)
    fireEvent.click(screen.getByRole('button', { name: 'Render Exact Preview' }))
    expect(screen.getByRole('button', { name: 'Rendering...' })).toHaveProperty('disabled', true)
    slide('Contrast', 30)
    expect(screen.getByRole('button', { name: 'Render Exact Preview' })).toHaveProperty('disabled', false)
    answer.release()
    await new Promise((r) => setTimeout(r, 50))
    expect(screen.queryByRole('button', { name: 'Clear Exact Preview' })).toBeNull()
    expect(screen.getByRole('img', { name: 'p1.jpg' }).getAttribute('src')).toContain('/api/images/1/file')
  })

  it('applies over an exact preview: new file shown, panel closed, old preview deleted', async () => {
    const deleted: URLSearchParams[] = []
    let applied: unknown = null
    server.use(
      http.post('/api/images/1/preview-adjust', () =>
        HttpResponse.json({ preview_url: '/api/images/1/preview?k=1', adjustment_hash: 'ah', preview_key: 'pk', source_file_hash: 'h1' }),
      ),
      http.post('/api/images/1/adjust', async ({ request }) => {
        applied = await request.json()
        return HttpResponse.json({ url: `${ORIGIN}/api/images/1/file?v=new`, thumbnail_url: '/t?v=new', file_hash: 'h1b', width: 10, height: null })
      }),
      http.delete('/api/images/1/preview', ({ request }) => {
        deleted.push(new URL(request.url).searchParams)
        return HttpResponse.json({ success: true })
      }),
    )
    const { props } = renderLightbox()
    openPanel()
    slide('Brightness', 40)
    fireEvent.click(screen.getByRole('button', { name: 'Render Exact Preview' }))
    await screen.findByRole('button', { name: 'Clear Exact Preview' })
    expect(screen.getByRole('img', { name: 'p1.jpg' }).getAttribute('src')).toMatch(/\/api\/images\/1\/preview\?k=1&t=\d+$/)
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }))
    await waitFor(() => expect(deleted).toHaveLength(1))
    expect(applied).toEqual({ brightness: 40, contrast: 0, gamma: 0, expected_file_hash: 'h1' })
    expect(Object.fromEntries(deleted[0]!)).toEqual({ library_id: 'L', directory_id: '4', adjustment_hash: 'ah', preview_key: 'pk', source_file_hash: 'h1' })
    expect(props.onImageUpdate).toHaveBeenCalledWith(
      { libraryId: 'L', directoryId: 4, imageId: 1 },
      { url: `${ORIGIN}/api/images/1/file?v=new`, thumbnail_url: '/t?v=new', file_hash: 'h1b', width: 10 },
    )
    expect(screen.getByRole('img', { name: 'p1.jpg' }).getAttribute('src')).toBe(`${ORIGIN}/api/images/1/file?v=new`)
    expect(screen.queryByRole('group', { name: 'Adjustments' })).toBeNull()
  })

  it('still publishes an apply that finishes after moving on, leaving the new item untouched', async () => {
    const answer = gate<void>()
    server.use(
      http.post('/api/images/1/adjust', async () => {
        await answer.promise
        return HttpResponse.json({ file_hash: 'h1b' })
      }),
    )
    const { props, rerender } = renderLightbox()
    openPanel()
    slide('Gamma', -10)
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }))
    expect(screen.getByRole('button', { name: 'Saving...' })).toHaveProperty('disabled', true)
    rerender({ currentIndex: 1 })
    answer.release()
    await waitFor(() =>
      expect(props.onImageUpdate).toHaveBeenCalledWith(
        { libraryId: 'L', directoryId: 4, imageId: 1 },
        expect.objectContaining({ file_hash: 'h1b', url: expect.stringMatching(/[?&]t=\d+$/) }),
      ),
    )
    expect(screen.queryByRole('group', { name: 'Adjustments' })).toBeNull()
    expect(screen.getByRole('img', { name: 'p2.jpg' }).getAttribute('src')).toBe(picture(2).url)
  })
})
