// Pieces the end-to-end tests share to build a library for the real program: generated pictures,
// JSON calls to its API and screenshots outside the repository.
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import type { Page } from 'playwright-core'
import { artifacts } from './harness'

/** `count` small PNGs named img-{seed}-001.png..., every one different (colour ramps per frame and seed). */
export function makeImages(dir: string, count: number, seed: number): void {
  fs.mkdirSync(dir, { recursive: true })
  execFileSync('ffmpeg', [
    '-loglevel', 'error',
    '-f', 'lavfi',
    '-i', `nullsrc=s=48x36:r=1,geq=r='mod(X*4+N*37+${seed},256)':g='mod(Y*5+N*11,256)':b='mod(N*53,256)'`,
    '-frames:v', String(count),
    path.join(dir, `img-${seed}-%03d.png`),
  ])
}

export interface ApiAnswer<T> {
  status: number
  /** The parsed body; null when the answer is not JSON (a route not served yet answers index.html). */
  json: T
}

/** An item as the listing routes answer it, with what the tests look it up by. */
export interface ListedItem {
  id: number
  directory_id: number
  library_id: string
  filename: string
  original_filename?: string
}

/** A JSON caller of the server at `baseUrl` (read when called, so it may be set after this is made). */
export function apiOf(baseUrl: () => string) {
  return async function api<T = unknown>(method: string, route: string, body?: unknown): Promise<ApiAnswer<T>> {
    const response = await fetch(`${baseUrl()}${route}`, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    const type = response.headers.get('content-type') ?? ''
    return { status: response.status, json: (type.includes('json') ? await response.json() : null) as T }
  }
}

export function shot(page: Page, name: string, fullPage = false) {
  fs.mkdirSync(artifacts, { recursive: true })
  return page.screenshot({ path: path.join(artifacts, name), fullPage })
}

export type ApiCall = <T = unknown>(method: string, route: string, body?: unknown) => Promise<ApiAnswer<T>>

/**
 * A 20-second plain (unfragmented) H.264 MP4 "Shared Clip.mp4" in a new watched folder under `root`,
 * once the program lists it.
 */
export async function addSharedClip(api: ApiCall, root: string): Promise<{ id: number; directory_id: number }> {
  const folder = path.join(root, 'clips')
  fs.mkdirSync(folder, { recursive: true })
  execFileSync('ffmpeg', [
    '-loglevel', 'error',
    '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=10:duration=20',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p',
    path.join(folder, 'Shared Clip.mp4'),
  ])
  const added = await api('POST', '/api/directories', { path: folder })
  if (added.status >= 300) throw new Error(`POST /api/directories answered ${added.status}`)
  const deadline = Date.now() + 120_000
  for (;;) {
    const listed = await api<{ images?: Array<{ id: number; directory_id: number; original_filename?: string }> }>(
      'GET',
      '/api/images?per_page=10&media_type=video',
    )
    const found = listed.json?.images?.find((i) => i.original_filename === 'Shared Clip.mp4')
    if (found) return { id: found.id, directory_id: found.directory_id }
    if (Date.now() > deadline) throw new Error('the clip was not listed within 120 s')
    await new Promise((r) => setTimeout(r, 250))
  }
}
