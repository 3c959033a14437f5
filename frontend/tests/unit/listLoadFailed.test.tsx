import { fireEvent, render, screen } from '@testing-library/react'
import axios, { AxiosError } from 'axios'
import { http, HttpResponse } from 'msw'
import { describe, expect, it, vi } from 'vitest'
import { ListLoadFailed } from '../../src/components/ListLoadFailed'
import { server } from './msw'

const RELOADS_BY_ITSELF = 'It loads again by itself when the connection comes back, or now with Retry.'
const ASK_AGAIN = 'Retry asks the server again.'

/** What a real request to `/api/list` fails with when the server does `answer`. */
async function failureOf(answer: () => Response): Promise<unknown> {
  server.use(http.get('/api/list', answer))
  try {
    await axios.get('/api/list')
  } catch (error) {
    return error
  }
  throw new Error('the request did not fail')
}

// what the load failed with → the reason shown (null: none) and the promise made
const CASES: Array<[string, () => Promise<unknown>, string | null, string]> = [
  ['a 503 with a reason', () => failureOf(() => HttpResponse.json({ detail: 'The database is busy' }, { status: 503 })), 'The database is busy', ASK_AGAIN],
  [
    'a 500 without a body',
    () => failureOf(() => new HttpResponse(null, { status: 500, statusText: 'Internal Server Error' })),
    'The server answered 500 Internal Server Error.',
    ASK_AGAIN,
  ],
  [
    'a 404 whose detail is not text',
    () => failureOf(() => HttpResponse.json({ detail: [{ msg: 'x' }] }, { status: 404, statusText: 'Not Found' })),
    'The server answered 404 Not Found.',
    ASK_AGAIN,
  ],
  // as axios rejects a request whose time-out ran out: the server may be up but slow
  ['a time-out', async () => new AxiosError('timeout of 20ms exceeded', AxiosError.ECONNABORTED), 'The server did not answer in time.', ASK_AGAIN],
  ['a fault in the page', async () => new TypeError('x is undefined'), null, ASK_AGAIN],
  ['a lost connection', () => failureOf(() => HttpResponse.error()), null, RELOADS_BY_ITSELF],
  // the desktop window's proxy, when the remote server is out of reach
  ['the proxy without its remote server', () => failureOf(() => HttpResponse.json({ detail: 'Proxy error: connection refused' }, { status: 502 })), null, RELOADS_BY_ITSELF],
]

describe('a list that could not be loaded', () => {
  it("says the server's reason when it answered, and promises a reload by itself only when no answer came", async () => {
    for (const [name, failure, reason, promise] of CASES) {
      const retry = vi.fn()
      const { unmount } = render(<ListLoadFailed what="images" error={await failure()} onRetry={retry} />)
      const shown = screen.getByRole('alert').textContent
      expect(shown, name).toBe(`Could not load the images${reason ?? ''}${promise}Retry`)
      fireEvent.click(screen.getByRole('button', { name: 'Retry' }))
      expect(retry, name).toHaveBeenCalledOnce()
      unmount()
    }
  })
})
