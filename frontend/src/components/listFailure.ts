// What a failed list load can honestly tell the user. A list reloads by itself only when one of the
// page's event streams opens again after an error, which follows a lost connection; a server that
// answered (a 503, a 500, a refusal) keeps its streams open, so no reload would ever come.
import axios from 'axios'

export interface ListFailure {
  /** The reason to show: the server's own words when it gave some; null when the connection is gone. */
  reason: string | null
  /** No answer came from the server: the list loads again once the connection is back. */
  connectionLost: boolean
}

const TIMED_OUT = new Set(['ECONNABORTED', 'ETIMEDOUT'])

// The desktop window's /remote proxy answers 502 with this text when the remote server is out of
// reach: to the page that is a lost connection, not an answer of the server.
function isProxyError(body: unknown): boolean {
  const text =
    typeof body === 'string' ? body : typeof (body as { detail?: unknown } | null)?.detail === 'string' ? (body as { detail: string }).detail : ''
  return text.startsWith('Proxy error')
}

export function listFailureOf(error: unknown): ListFailure {
  if (!axios.isAxiosError(error)) return { reason: null, connectionLost: false }
  const response = error.response
  if (!response) {
    if (error.code !== undefined && TIMED_OUT.has(error.code)) return { reason: 'The server did not answer in time.', connectionLost: false }
    return { reason: null, connectionLost: true }
  }
  const body: unknown = response.data
  if (response.status === 502 && isProxyError(body)) return { reason: null, connectionLost: true }
  const detail = (body as { detail?: unknown } | null)?.detail
  if (typeof detail === 'string' && detail.trim() !== '') return { reason: detail, connectionLost: false }
  const statusText = response.statusText ? ` ${response.statusText}` : ''
  return { reason: `The server answered ${response.status}${statusText}.`, connectionLost: false }
}
