// Scripted remote boards on loopback for the browser tests: the C++ board fixture run as a process of
// its own, given its routes as a script. It prints its address once listening, logs every request as
// a JSON line and stops when its standard input closes.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import readline from 'node:readline'

/** The board fixture built beside the program (`<build>/tests/board_fixture`), unless named. */
export function boardProgram(program: string): string {
  return process.env.BRINDLEHUB_E2E_BOARD ?? path.join(path.dirname(program), 'tests', 'board_fixture')
}

export interface BoardRoute {
  status?: number
  headers?: Record<string, string>
  /** Inline body; "{base_url}" stands for the board's own address. */
  body?: string
  body_file?: string
  ranges?: boolean
}

export interface BoardRequest {
  method: string
  target: string
  headers: Array<[string, string]>
}

export interface RunningBoard {
  url: string
  requests(): BoardRequest[]
  stop(): Promise<void>
}

export async function startBoard(program: string, dir: string, name: string, routes: Record<string, BoardRoute>): Promise<RunningBoard> {
  fs.mkdirSync(dir, { recursive: true })
  const script = path.join(dir, `${name}.json`)
  const log = path.join(dir, `${name}.log.jsonl`)
  fs.writeFileSync(script, JSON.stringify({ routes }))
  const child: ChildProcess = spawn(program, [script, log], { stdio: ['pipe', 'pipe', 'pipe'] })
  let errors = ''
  child.stderr?.on('data', (d: Buffer) => (errors += d.toString()))
  const lines = readline.createInterface({ input: child.stdout! })
  const ready = await new Promise<{ url: string }>((resolve, reject) => {
    lines.once('line', (line) => resolve(JSON.parse(line)))
    child.once('exit', (code) => reject(new Error(`board ${name} exited with ${code}: ${errors}`)))
  })
  return {
    url: ready.url.replace(/\/$/, ''),
    requests: () =>
      fs.existsSync(log)
        ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l) as BoardRequest)
        : [],
    stop: async () => {
      if (child.exitCode !== null) return
      const exited = new Promise((r) => child.once('exit', r))
      child.stdin?.end()
      const timer = setTimeout(() => child.kill('SIGKILL'), 5_000)
      await exited
      clearTimeout(timer)
    },
  }
}

/** A still of `size` (e.g. "160x120") whose colours follow `seed`, as PNG. */
export function makePicture(file: string, size: string, seed: number): void {
  execFileSync('ffmpeg', [
    '-loglevel', 'error', '-y',
    '-f', 'lavfi',
    '-i', `nullsrc=s=${size},geq=r='mod(X*3+${seed * 41},256)':g='mod(Y*2+${seed * 17},256)':b='mod((X+Y)+${seed * 73},256)'`,
    '-frames:v', '1',
    file,
  ])
}

/** A two-second VP8 clip: Debian's Chromium plays WebM, not H.264. */
export function makeWebm(file: string): void {
  execFileSync('ffmpeg', [
    '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=15:duration=2',
    '-c:v', 'libvpx', '-b:v', '300k',
    file,
  ])
}

export const fileRoute = (file: string, type: string, ranges = false): BoardRoute => ({
  headers: { 'Content-Type': type },
  body_file: file,
  ranges,
})

export const jsonRoute = (value: unknown): BoardRoute => ({
  headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify(value),
})
