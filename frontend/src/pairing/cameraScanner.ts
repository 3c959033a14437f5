// The camera QR reader: the rear camera full screen with a square guide and a Cancel button; every
// 200 ms a frame is decoded by the platform's barcode detector, else by html5-qrcode (loaded on
// first need) from a PNG of the frame, turned a quarter further each time. Loaded only when a scan
// without the host's scanner starts.

interface DetectedBarcode {
  rawValue: string
}
interface BarcodeDetectorLike {
  detect(source: CanvasImageSource): Promise<DetectedBarcode[]>
}
type BarcodeDetectorCtor = new (options: { formats: string[] }) => BarcodeDetectorLike

const FRAME_INTERVAL_MS = 200

async function decodeWithLibrary(canvas: HTMLCanvasElement, elementId: string): Promise<string | null> {
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/png'))
  if (!blob) return null
  const { Html5Qrcode } = await import('html5-qrcode')
  const reader = new Html5Qrcode(elementId, { verbose: false })
  try {
    return await reader.scanFile(new File([blob], 'frame.png', { type: 'image/png' }), false)
  } catch {
    return null
  } finally {
    reader.clear()
  }
}

export async function scanWithCamera(idPrefix: string): Promise<string> {
  const stream = await navigator.mediaDevices.getUserMedia({
    video: { facingMode: 'environment', width: { ideal: 1280 }, height: { ideal: 720 } },
  })
  const overlay = document.createElement('div')
  overlay.className = 'qr-scanner-overlay'
  overlay.style.cssText =
    'position:fixed;inset:0;z-index:2147483647;background:#000;display:flex;align-items:center;justify-content:center'
  const video = document.createElement('video')
  video.setAttribute('playsinline', 'true')
  video.muted = true
  video.style.cssText = 'width:100%;height:100%;object-fit:cover'
  const guide = document.createElement('div')
  guide.style.cssText = 'position:absolute;width:250px;height:250px;border:2px solid #fff;border-radius:8px'
  const cancel = document.createElement('button')
  cancel.textContent = 'Cancel'
  cancel.style.cssText = 'position:absolute;bottom:32px;padding:10px 24px'
  const work = document.createElement('div')
  work.id = `${idPrefix}-decoder`
  work.style.cssText = 'position:absolute;left:0;top:0;visibility:hidden;overflow:hidden;pointer-events:none'
  overlay.append(video, guide, cancel, work)
  document.body.appendChild(overlay)
  video.srcObject = stream
  void video.play().catch(() => undefined)

  const Detector = (globalThis as unknown as { BarcodeDetector?: BarcodeDetectorCtor }).BarcodeDetector
  const detector = Detector ? new Detector({ formats: ['qr_code'] }) : null
  const canvas = document.createElement('canvas')
  let turns = 0

  let timer: ReturnType<typeof setTimeout> | undefined
  const finish = () => {
    if (timer) clearTimeout(timer)
    for (const track of stream.getTracks()) track.stop()
    overlay.remove()
  }
  return new Promise<string>((resolve, reject) => {
    let done = false
    cancel.onclick = () => {
      done = true
      finish()
      reject(new Error('QR scanning was cancelled.'))
    }
    const readFrame = async (): Promise<string | null> => {
      if (video.readyState < 2 || video.videoWidth === 0) return null
      if (detector) {
        const codes = await detector.detect(video).catch(() => [])
        return codes[0]?.rawValue ?? null
      }
      // The library's decoder misses some dense codes (a pairing code is one) in one orientation
      // and finds them turned: each frame is offered a further quarter turn round than the last.
      const quarter = turns++ % 4
      const width = video.videoWidth
      const height = video.videoHeight
      canvas.width = quarter % 2 === 0 ? width : height
      canvas.height = quarter % 2 === 0 ? height : width
      const context = canvas.getContext('2d')
      context?.translate(canvas.width / 2, canvas.height / 2)
      context?.rotate((quarter * Math.PI) / 2)
      context?.drawImage(video, -width / 2, -height / 2)
      // The library shrinks a picture to its element's width (300 px for an element without
      // one), too small for a dense pairing code: the element gets the frame's own size.
      work.style.width = `${canvas.width}px`
      work.style.height = `${canvas.height}px`
      return decodeWithLibrary(canvas, work.id)
    }
    const tick = async () => {
      if (done) return
      // A frame that cannot be read is skipped: the scan goes on with the next one.
      const found = await readFrame().catch(() => null)
      if (found && !done) {
        done = true
        finish()
        resolve(found)
        return
      }
      if (!done) timer = setTimeout(tick, FRAME_INTERVAL_MS)
    }
    timer = setTimeout(tick, FRAME_INTERVAL_MS)
  })
}
