// Network namespaces of the test's own, for what must not reach the machine's real LAN (a UPnP
// search) or needs a LAN address: "host" holds 10.77.0.1 with a default route through "peer",
// which holds 10.77.0.2, joined by a veth pair. Made with `ip`, so root only.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'

export const HOST_ADDRESS = '10.77.0.1'
export const PEER_ADDRESS = '10.77.0.2'

export interface NamespacePair {
  host: string
  peer: string
  /** Runs `ip` with these arguments; throws with its error text. */
  ip(...args: string[]): void
  /** Starts a program inside one of the namespaces; its standard input is a pipe when `stdin` says so. */
  spawnIn(ns: string, argv: string[], env?: NodeJS.ProcessEnv, stdin?: 'ignore' | 'pipe'): ChildProcess
  /** An executable that runs Chromium inside `ns` with the arguments it is given. */
  chromiumIn(ns: string): string
  remove(): void
}

function ip(...args: string[]): void {
  execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] })
}

/**
 * Waits until no address in the namespaces is tentative. A new link's IPv6 address stays so while
 * duplicate address detection runs (a second or two, longer on a busy machine); a browser started
 * meanwhile takes the change that follows for a network change and fails its requests in flight
 * with net::ERR_NETWORK_CHANGED.
 */
function untilAddressesFinal(namespaces: string[]): void {
  const deadline = Date.now() + 120_000
  const tentative = () =>
    namespaces
      .map((ns) => execFileSync('ip', ['-n', ns, 'addr', 'show', 'tentative'], { stdio: ['ignore', 'pipe', 'pipe'] }).toString().trim())
      .filter((listed) => listed !== '')
  for (let left = tentative(); left.length > 0; left = tentative()) {
    if (Date.now() > deadline) throw new Error(`addresses still tentative after 120 s:\n${left.join('\n')}`)
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 100)
  }
}

/** The pair, or the reason it cannot be made here. */
export function makeNamespacePair(): NamespacePair | string {
  if (process.getuid?.() !== 0) return 'needs root to make network namespaces'
  const tag = `${process.pid}`
  const host = `bh-e2e-host-${tag}`
  const peer = `bh-e2e-peer-${tag}`
  const scripts = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlehub-netns-'))
  const remove = () => {
    for (const ns of [host, peer]) {
      try {
        ip('netns', 'del', ns)
      } catch {
        // already gone
      }
    }
    fs.rmSync(scripts, { recursive: true, force: true })
  }
  try {
    ip('netns', 'add', host)
    ip('netns', 'add', peer)
    ip('link', 'add', 'veth-h', 'netns', host, 'type', 'veth', 'peer', 'name', 'veth-p', 'netns', peer)
    for (const [ns, dev, address] of [
      [host, 'veth-h', HOST_ADDRESS],
      [peer, 'veth-p', PEER_ADDRESS],
    ] as const) {
      ip('-n', ns, 'link', 'set', 'lo', 'up')
      ip('-n', ns, 'addr', 'add', `${address}/24`, 'dev', dev)
      ip('-n', ns, 'link', 'set', dev, 'up')
    }
    ip('-n', host, 'route', 'add', 'default', 'via', PEER_ADDRESS)
    ip('-n', peer, 'route', 'add', 'default', 'via', HOST_ADDRESS)
  } catch (e) {
    remove()
    const err = e as { stderr?: Buffer; message: string }
    return `network namespaces unavailable: ${err.stderr?.toString().trim() || err.message}`
  }
  try {
    untilAddressesFinal([host, peer])
  } catch (e) {
    remove()
    throw e
  }
  return {
    host,
    peer,
    ip,
    spawnIn: (ns, argv, env = process.env, stdin = 'ignore') =>
      spawn('ip', ['netns', 'exec', ns, ...argv], { env, stdio: [stdin, 'pipe', 'pipe'] }),
    chromiumIn: (ns) => {
      const wrapper = path.join(scripts, `chromium-${ns}`)
      fs.writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${ns} /usr/bin/chromium "$@"\n`, { mode: 0o755 })
      return wrapper
    },
    remove,
  }
}

/**
 * Whether a pair that cannot be made fails the checks rather than skipping them: CI runs as root,
 * where such a failure is a fault of the run (TESSARA_REQUIRE_NAMESPACES=1, set by .ci/run).
 */
export function namespacesRequired(env: NodeJS.ProcessEnv = process.env): boolean {
  const v = env.TESSARA_REQUIRE_NAMESPACES
  return v !== undefined && v !== '' && v !== '0'
}

/**
 * The pair for the checks named `what`, or nothing after a warning of why they are skipped here.
 * Where namespaces are required it throws with that reason instead, which fails the file.
 */
export function namespacePairFor(
  what: string,
  make: () => NamespacePair | string = makeNamespacePair,
): NamespacePair | undefined {
  const made = make()
  if (typeof made !== 'string') return made
  if (namespacesRequired()) throw new Error(`[e2e] ${what}: TESSARA_REQUIRE_NAMESPACES is set and ${made}`)
  console.warn(`[e2e] ${what} skipped: ${made}`)
  return undefined
}

/** Resolves once the child has printed `word`; rejects when it exits first or after `ms`. */
export function printed(child: ChildProcess, word: string, ms = 30_000): Promise<void> {
  return new Promise((resolve, reject) => {
    let out = ''
    const timer = setTimeout(() => reject(new Error(`no "${word}" within ${ms} ms:\n${out}`)), ms)
    const seen = (d: Buffer) => {
      out += d.toString()
      if (out.includes(word)) {
        clearTimeout(timer)
        resolve()
      }
    }
    child.stdout?.on('data', seen)
    child.stderr?.on('data', (d: Buffer) => (out += d.toString()))
    child.once('exit', (code) => {
      clearTimeout(timer)
      reject(new Error(`exited with ${code} before "${word}":\n${out}`))
    })
  })
}
