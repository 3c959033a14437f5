// The program under test, started on a free loopback port with a private home.
import { spawn, type ChildProcess } from 'node:child_process'
import fs from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'

export interface RunningServer {
  baseUrl: string
  /** The program's data folder (library.db, directories/). */
  dataDir?: string
  stop(): Promise<void>
  output(): string
}

async function freePort(): Promise<number> {
  const probe = net.createServer()
  await new Promise<void>((resolve) => probe.listen(0, '127.0.0.1', resolve))
  const { port } = probe.address() as net.AddressInfo
  await new Promise<void>((resolve) => probe.close(() => resolve()))
  return port
}

/**
 * Starts the program itself (headless, a private home and data folder) on a free port and waits
 * until it answers /health. `prepare` gets the data folder before the program starts (to place
 * what the program reads only at start-up, such as an installed add-on's environment).
 */
export async function startProgram(executable: string, prepare?: (dataDir: string) => void): Promise<RunningServer> {
  const port = await freePort()
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlehub-e2e-'))
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_STATE_HOME: path.join(home, 'state'),
    XDG_RUNTIME_DIR: path.join(home, 'run'),
    TESSARA_PORT: String(port),
  }
  delete env.DISPLAY
  delete env.WAYLAND_DISPLAY
  fs.mkdirSync(env.XDG_RUNTIME_DIR!, { mode: 0o700 })
  const dataDir = path.join(home, 'data', '.tessara')
  prepare?.(dataDir)
  let log = ''
  const child: ChildProcess = spawn(executable, [], { env, stdio: ['ignore', 'pipe', 'pipe'] })
  child.stdout?.on('data', (d: Buffer) => (log += d.toString()))
  child.stderr?.on('data', (d: Buffer) => (log += d.toString()))
  const baseUrl = `http://127.0.0.1:${port}`
  const deadline = Date.now() + 30_000
  for (;;) {
    if (child.exitCode !== null) throw new Error(`the program exited with ${child.exitCode}:\n${log}`)
    try {
      const response = await fetch(`${baseUrl}/health`)
      if (response.ok) break
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      child.kill('SIGKILL')
      throw new Error(`the program did not answer /health within 30 s:\n${log}`)
    }
    await new Promise((r) => setTimeout(r, 100))
  }
  return {
    baseUrl,
    dataDir,
    output: () => log,
    stop: async () => {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once('exit', r))
        child.kill('SIGTERM')
        const timer = setTimeout(() => child.kill('SIGKILL'), 5_000)
        await exited
        clearTimeout(timer)
      }
      fs.rmSync(home, { recursive: true, force: true })
    },
  }
}
