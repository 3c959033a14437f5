// Request helpers shared by the route wrappers.

export type QueryValue = string | number | boolean | null | undefined
export type QueryParams = Record<string, QueryValue>

/**
 * "?a=1&b=x%20y" from the given values. Optional values are added only when given: null, undefined,
 * the empty text and false are left out; true is sent as "true". Everything is percent-encoded.
 */
export function buildQuery(params: QueryParams = {}): string {
  const parts: string[] = []
  for (const [key, value] of Object.entries(params)) {
    if (value === undefined || value === null || value === '' || value === false) continue
    if (typeof value === 'number' && !Number.isFinite(value)) continue
    parts.push(`${encodeURIComponent(key)}=${encodeURIComponent(String(value))}`)
  }
  return parts.length ? `?${parts.join('&')}` : ''
}

export function withQuery(path: string, params?: QueryParams): string {
  return path + buildQuery(params)
}

/** A JSON body without the members the caller left undefined. */
export function body<T extends Record<string, unknown>>(fields: T): Partial<T> {
  const out: Record<string, unknown> = {}
  for (const [key, value] of Object.entries(fields)) {
    if (value !== undefined) out[key] = value
  }
  return out as Partial<T>
}

/** A path segment of an identifier that comes from elsewhere. */
export function seg(value: string | number): string {
  return encodeURIComponent(String(value))
}
