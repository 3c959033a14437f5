// What the server selection screen and the Servers settings share: pairing from a scanned
// connection QR, and how a failed connection marks its server.
import { verifyHandshake } from '../api/routes'
import {
  addOrUpdateServer,
  LOCAL_SERVER_ID,
  pairingUrls,
  serverFromQrHandshake,
  type AnyServer,
  type ConnectionQrPayload,
  type ConnectionTestResult,
  type HandshakeReply,
  type ServerRecord,
} from '../api/serverManager'
import { invoke } from '../desktop/bridge'
import { isShellApp } from '../lib/runtime'
import {
  DESKTOP_PAIRING_QR_TYPE,
  INVALID_QR_TEXT,
  validateDesktopPairingQr,
  type DesktopPairingRequest,
} from '../pairing/pairing'
import { errorMessage, type ServerStatus } from './startup'

export const SCANNER_FAILED_TEXT = 'Failed to start QR scanner. Check camera permissions.'
export const NO_REVOCABLE_CREDENTIAL_TEXT =
  'This server QR cannot issue a revocable device credential. Create a new QR on the server.'

export function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message
  if (typeof error === 'string') return error
  return ''
}

/**
 * The redeemed handshake. Inside the desktop shell the process makes the call: the page's own request
 * to another origin would depend on that server's cross-origin answers.
 */
async function handshake(url: string, nonce: string): Promise<HandshakeReply> {
  if (isShellApp()) return invoke<HandshakeReply>('verify_remote_handshake', { url, nonce })
  return (await verifyHandshake(url, nonce)) as HandshakeReply
}

export interface QrPairingOptions {
  /** Tests one address of the QR. */
  testAddress(url: string): Promise<ConnectionTestResult>
  /** The message when no address answered, given the attempts as "{address}: {error}". */
  noAddressText(attempts: string[]): string
  /** A valid desktop pairing QR is handed here instead of pairing a server. */
  onDesktopRequest(request: DesktopPairingRequest): void
}

/**
 * Reads a scanned QR text and pairs with the server it names: answers the saved record, or null for a
 * desktop pairing QR (handed to onDesktopRequest); throws the message to show.
 */
export async function pairFromQr(text: string, options: QrPairingOptions): Promise<ServerRecord | null> {
  let payload: ConnectionQrPayload
  try {
    payload = JSON.parse(text) as ConnectionQrPayload
  } catch {
    throw new Error('Invalid QR code format')
  }
  if (payload && payload.type === DESKTOP_PAIRING_QR_TYPE) {
    if (!(await validateDesktopPairingQr(payload))) throw new Error(INVALID_QR_TEXT)
    options.onDesktopRequest(payload as DesktopPairingRequest)
    return null
  }
  if (!payload || payload.type !== 'tessara') throw new Error('Not a BrindleHub QR code')
  const attempts: string[] = []
  let chosen: string | null = null
  for (const url of pairingUrls(payload)) {
    let result: ConnectionTestResult
    try {
      result = await options.testAddress(url)
    } catch (error) {
      result = { success: false, error: messageOf(error) || 'Connection failed' }
    }
    // A server that asks for credentials still redeems a nonce.
    if (result.success || (result.error === 'Authentication required' && payload.nonce)) {
      chosen = url
      break
    }
    attempts.push(`${url}: ${result.error ?? 'Connection failed'}`)
  }
  if (chosen === null) throw new Error(options.noAddressText(attempts))
  if (!payload.nonce) throw new Error(NO_REVOCABLE_CREDENTIAL_TEXT)
  let record: ServerRecord
  try {
    record = serverFromQrHandshake(payload, chosen, await handshake(chosen, payload.nonce))
  } catch (error) {
    throw new Error(`Pairing authorization failed: ${errorMessage(error)}`)
  }
  return addOrUpdateServer(record)
}

export interface ConnectFailure {
  /** The status the server's dot shows now; none for This Device. */
  status: ServerStatus | null
  message: string
}

/** A refused credential marks the server "auth_failed", anything else "offline". */
export function connectFailure(target: AnyServer, error: unknown): ConnectFailure {
  const message = errorMessage(error)
  if (target.id === LOCAL_SERVER_ID) return { status: null, message: `Could not open this device's library: ${message}` }
  const refused = message.includes('Authentication') || message.includes('401')
  return { status: refused ? 'auth_failed' : 'offline', message: `Could not open ${target.name}: ${message}` }
}
