// The browser tests' namespace pair: skipped with its reason where it cannot be made, and a failure
// with that reason where the run requires namespaces (CI).
import { afterEach, describe, expect, it, vi } from 'vitest'
import { namespacePairFor } from '../e2e/netns'

describe('namespacePairFor', () => {
  afterEach(() => vi.unstubAllEnvs())

  const unavailable = () => 'network namespaces unavailable: Operation not permitted'

  it.each([undefined, '', '0'])('skips with the reason when TESSARA_REQUIRE_NAMESPACES is %j', (value) => {
    vi.stubEnv('TESSARA_REQUIRE_NAMESPACES', value)
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(namespacePairFor('LAN checks', unavailable)).toBeUndefined()
    expect(warn).toHaveBeenCalledWith('[e2e] LAN checks skipped: network namespaces unavailable: Operation not permitted')
  })

  it('fails with the reason where namespaces are required', () => {
    vi.stubEnv('TESSARA_REQUIRE_NAMESPACES', '1')
    expect(() => namespacePairFor('LAN checks', unavailable)).toThrow(
      /LAN checks: .*network namespaces unavailable: Operation not permitted/,
    )
  })
})
