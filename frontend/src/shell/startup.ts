// The start-up rules of the application shell as plain functions: the start-up log, the client
// server initialisation and the switch-server read. The gate component drives them.
import {
  getActiveServer,
  getServers,
  LOCAL_SERVER_ID,
  pingAllServers,
  probeServer,
  setActiveServerId,
  type ServerRecord,
} from '../api/serverManager'
import { healthCheck, updateServerConfig } from '../api/client'
import { isMobileApp, isShellApp } from '../lib/runtime'

export const STARTUP_LOG_LIMIT = 20
export const HEALTH_RETRY_MS = 500

export type ServerStatus = 'online' | 'offline' | 'auth_failed'
export type ServerStatuses = Record<string, ServerStatus>

/** The log with one more line "{locale time}: {message}", keeping the 20 newest. */
export function appendStartupLog(log: readonly string[], message: string, now: Date = new Date()): string[] {
  const next = log.length >= STARTUP_LOG_LIMIT ? log.slice(log.length - STARTUP_LOG_LIMIT + 1) : log.slice()
  next.push(`${now.toLocaleTimeString()}: ${message}`)
  return next
}

export function errorMessage(error: unknown): string {
  if (error instanceof Error && error.message) return error.message
  if (typeof error === 'string') return error
  return String(error)
}

/** What client server initialisation decided. */
export interface InitOutcome {
  selectorVisible: boolean
  servers?: ServerRecord[]
  serverStatuses?: ServerStatuses
  connectionError?: string | null
}

export const INIT_FAILED_MESSAGE = 'Could not restore the selected library. Choose This Device or reconnect to a server.'

function hasCredentials(server: ServerRecord): boolean {
  return Boolean(server.token) || Boolean(server.username && server.password)
}

async function initMobile(log: (message: string) => void): Promise<InitOutcome> {
  const servers = await getServers()
  log(`Found ${servers.length} saved servers`)
  const active = await getActiveServer()
  if (active && active.id === LOCAL_SERVER_ID) {
    await updateServerConfig()
    return { selectorVisible: false }
  }
  if (servers.length === 0) {
    log('No servers — showing server selector')
    return { selectorVisible: true, servers: [] }
  }
  const statuses: ServerStatuses = await pingAllServers(servers)
  const candidates = servers.filter((s) => statuses[s.id] === 'online' && hasCredentials(s))
  if (candidates.length === 1) {
    const only = candidates[0]!
    await setActiveServerId(only.id)
    await updateServerConfig()
    try {
      await healthCheck()
      return { selectorVisible: false }
    } catch {
      return {
        selectorVisible: true,
        servers,
        serverStatuses: { ...statuses, [only.id]: 'auth_failed' },
        connectionError: `Failed to connect to ${only.name}. Server may be busy or token invalid — try again or re-pair.`,
      }
    }
  }
  return { selectorVisible: true, servers, serverStatuses: statuses }
}

async function initDesktop(log: (message: string) => void): Promise<InitOutcome> {
  const servers = await getServers()
  const active = await getActiveServer()
  if (active && active.id !== LOCAL_SERVER_ID) {
    const server = active as ServerRecord
    log(`Restoring paired server ${server.name || server.id}`)
    const probe = await probeServer(server)
    if (probe.success) {
      await updateServerConfig(probe.url)
      return { selectorVisible: false, servers }
    }
    return {
      selectorVisible: true,
      servers,
      serverStatuses: { [server.id]: probe.error === 'Authentication required' ? 'auth_failed' : 'offline' },
      connectionError: `Could not connect to ${server.name || 'the selected server'}. Retry, edit its fallback address, or choose This Device.`,
    }
  }
  if (!active && servers.length > 0) {
    return { selectorVisible: true, servers, serverStatuses: await pingAllServers(servers) }
  }
  return { selectorVisible: false, servers }
}

/**
 * Restores the server chosen last. Every desktop app (Linux included) takes the desktop road: all of
 * them keep paired servers the same way; a browser has nothing to restore.
 */
export async function initClientServers(log: (message: string) => void): Promise<InitOutcome> {
  const mobile = isMobileApp()
  log(`Mobile app: ${mobile}, desktop shell: ${isShellApp()}`)
  let outcome: InitOutcome
  try {
    if (mobile) outcome = await initMobile(log)
    else if (isShellApp()) outcome = await initDesktop(log)
    else outcome = { selectorVisible: false }
  } catch (error) {
    log(`initMobile error: ${errorMessage(error)}`)
    return { selectorVisible: true, connectionError: INIT_FAILED_MESSAGE }
  }
  log('Client server initialization complete')
  return outcome
}
