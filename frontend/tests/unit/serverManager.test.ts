import { http, HttpResponse } from 'msw'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import {
  addOrUpdateServer,
  addServer,
  discoveredAddressUpdates,
  getActiveServer,
  getActiveServerId,
  getServers,
  LOCAL_SERVER,
  normalizeServer,
  normalizeServerUrl,
  pairingUrls,
  probeServer,
  removeServer,
  resetServerManagerForTests,
  serverFromQrHandshake,
  setActiveServerId,
  updateServer,
} from '../../src/api/serverManager'
import { LOCAL_KEY } from '../../src/lib/storage'
import { installFakeShell, type FakeShell } from './fakeShell'
import { server } from './msw'

beforeEach(() => resetServerManagerForTests())

describe('normalizeServerUrl', () => {
  it.each([
    ['192.168.1.100:8790', 'http://192.168.1.100:8790'],
    ['https://media.example.org/', 'https://media.example.org'],
    ['HTTP://Host:8790/base//', 'http://host:8790/base'],
    ['  http://10.0.0.2:8790  ', 'http://10.0.0.2:8790'],
    ['ftp://files.example.org', null],
    ['ws://host:1', null],
    ['http://user:pass@host:8790', null],
    ['http://host:8790/?x=1', null],
    ['http://host:8790/?', null],
    ['http://host:8790/#top', null],
    ['http://host:99999', null],
    ['', null],
    [null, null],
    [42, null],
  ])('%j → %j', (input, expected) => {
    expect(normalizeServerUrl(input)).toBe(expected)
  })
})

describe('saved servers in a browser', () => {
  it('makes the first saved server active and leaves the choice alone for the second', async () => {
    const a = await addServer({ name: 'A', url: 'http://10.0.0.2:8790/' })
    expect(a).toMatchObject({ name: 'A', url: 'http://10.0.0.2:8790', token: null, fallbackUrl: null })
    expect(await getActiveServerId()).toBe(a.id)
    await addServer({ url: 'http://10.0.0.3:8790' })
    expect(await getActiveServerId()).toBe(a.id)
    const list = await getServers()
    expect(list.map((s) => s.name)).toEqual(['A', 'BrindleHub Server'])
  })

  it('moves the choice to the first remaining server when the active one is removed', async () => {
    const a = await addServer({ url: 'http://a:1' })
    const b = await addServer({ url: 'http://b:1' })
    const c = await addServer({ url: 'http://c:1' })
    await setActiveServerId(b.id)
    await removeServer(b.id)
    expect(await getActiveServerId()).toBe(a.id)
    await removeServer(c.id)
    expect(await getActiveServerId()).toBe(a.id)
  })

  it('clears the choice when the last server, which was active, is removed', async () => {
    const a = await addServer({ url: 'http://a:1' })
    await removeServer(a.id)
    expect(await getServers()).toEqual([])
    expect(localStorage.getItem(LOCAL_KEY.activeServer)).toBeNull()
    expect(await getActiveServer()).toBeNull()
  })

  it('keeps This Device chosen when the last saved server is removed', async () => {
    const a = await addServer({ url: 'http://a:1' })
    await setActiveServerId(LOCAL_SERVER.id)
    await removeServer(a.id)
    expect(await getActiveServerId()).toBe('__local__')
    expect(await getActiveServer()).toBe(LOCAL_SERVER)
  })

  it('runs changes one at a time, each on the list the previous one left', async () => {
    const started = [
      addServer({ id: 's1', url: 'http://a:1' }),
      addServer({ id: 's2', url: 'http://b:1' }),
      updateServer('s1', { name: 'renamed' }),
      addOrUpdateServer({ id: 'bad', url: 'http://b:1/' }),
      removeServer('s2'),
      addServer({ id: 's3', url: 'http://c:1' }),
    ]
    const results = await Promise.allSettled(started)
    expect(results.map((r) => r.status)).toEqual([
      'fulfilled',
      'fulfilled',
      'fulfilled',
      'rejected',
      'fulfilled',
      'fulfilled',
    ])
    expect((results[3] as PromiseRejectedResult).reason.message).toBe(
      'This address now identifies a different BrindleHub server',
    )
    const list = await getServers()
    expect(list.map((s) => [s.id, s.name])).toEqual([
      ['s1', 'renamed'],
      ['s3', 'BrindleHub Server'],
    ])
  })

  it('merges into a known id and refuses the local or a missing identity', async () => {
    await addServer({ id: 'srv', name: 'Old', url: 'http://a:1', username: 'u' })
    const merged = await addOrUpdateServer({ id: 'srv', name: 'New', token: 't1', custom: 5 })
    expect(merged).toMatchObject({ id: 'srv', name: 'New', url: 'http://a:1', username: 'u', token: 't1', custom: 5 })
    await expect(addOrUpdateServer({ id: '__local__' })).rejects.toThrow('Paired server returned an invalid stable identity')
    await expect(addOrUpdateServer({ url: 'http://x:1' })).rejects.toThrow('Paired server returned an invalid stable identity')
    expect(await updateServer('nope', { name: 'x' })).toBeNull()
  })
})

describe('credentials in the desktop shell', () => {
  let shell: FakeShell
  let store: unknown
  afterEach(() => shell.remove())

  beforeEach(() => {
    store = null
    shell = installFakeShell((cmd, args) => {
      if (cmd === 'load_paired_server_credentials') return store
      if (cmd === 'store_paired_server_credentials') {
        store = args.credentials
        return null
      }
      throw `Command ${cmd} not found`
    })
  })

  it('moves plain tokens from local storage into the protected store on the first read', async () => {
    localStorage.setItem(
      LOCAL_KEY.servers,
      JSON.stringify([
        { ...normalizeServer({ id: 'a', url: 'http://a:1' }), token: 'tok-a' },
        { ...normalizeServer({ id: 'b', url: 'http://b:1' }), username: 'u', password: 'pw' },
      ]),
    )
    const list = await getServers()
    expect(list.map((s) => [s.id, s.token, s.password])).toEqual([
      ['a', 'tok-a', null],
      ['b', null, 'pw'],
    ])
    expect(store).toEqual({ a: { token: 'tok-a' }, b: { password: 'pw' } })
    const stored = localStorage.getItem(LOCAL_KEY.servers)!
    expect(stored).not.toContain('tok-a')
    expect(stored).not.toContain('pw')
    expect(shell.commands('load_paired_server_credentials')).toHaveLength(1)
    // Later reads merge from the in-memory copy.
    expect((await getServers())[0]!.token).toBe('tok-a')
    expect(shell.commands('load_paired_server_credentials')).toHaveLength(1)
  })

  it('fails the change and keeps local storage when the protected store refuses', async () => {
    await addServer({ id: 'a', url: 'http://a:1', token: 't' })
    const before = localStorage.getItem(LOCAL_KEY.servers)
    shell.remove()
    shell = installFakeShell((cmd) => {
      if (cmd === 'store_paired_server_credentials') throw 'disk full'
      return store
    })
    await expect(addServer({ id: 'b', url: 'http://b:1', token: 'u' })).rejects.toBe('disk full')
    expect(localStorage.getItem(LOCAL_KEY.servers)).toBe(before)
  })
})

describe('probes', () => {
  it('stops at a server that answers 401 and tries the next address when one does not answer', async () => {
    const hits: string[] = []
    server.use(
      http.get('http://a.test:1/api', () => {
        hits.push('a')
        return new HttpResponse(null, { status: 401 })
      }),
      http.get('http://b.test:1/api', () => {
        hits.push('b')
        return HttpResponse.json({ status: 'running' })
      }),
      http.get('http://down.test:1/api', () => {
        hits.push('down')
        return HttpResponse.error()
      }),
    )
    const auth = await probeServer({ url: 'http://a.test:1', fallbackUrl: 'http://b.test:1' })
    expect(auth).toEqual({ success: false, error: 'Authentication required', networkFailure: false })
    expect(hits).toEqual(['a'])

    // No answer at all is a network failure: the next address is tried.
    const viaFallback = await probeServer({ url: 'http://down.test:1', fallbackUrl: 'http://b.test:1' })
    expect(viaFallback).toEqual({ success: true, url: 'http://b.test:1', usedFallback: true })
    const allDown = await probeServer({ url: 'http://down.test:1' })
    expect(allDown).toMatchObject({ success: false, networkFailure: true })
    expect(hits).toEqual(['a', 'down', 'b', 'down'])
    expect(await probeServer({ url: null })).toEqual({ success: false, error: 'No URL configured' })
  })

  it('sends the bearer token, else Basic credentials', async () => {
    const seen: Array<string | null> = []
    server.use(
      http.get('http://c.test:1/api', ({ request }) => {
        seen.push(request.headers.get('authorization'))
        return HttpResponse.json({})
      }),
    )
    await probeServer({ url: 'http://c.test:1', token: 'tok' })
    await probeServer({ url: 'http://c.test:1', username: 'ü', password: 'p:w' })
    await probeServer({ url: 'http://c.test:1', username: 'only-user' })
    expect(seen).toEqual(['Bearer tok', `Basic ${Buffer.from('ü:p:w').toString('base64')}`, null])
  })
})

describe('QR pairing and learned addresses', () => {
  it('builds a record from a handshake with the first other QR address as fallback', () => {
    const payload = { local: 'http://192.168.1.5:8790/', tailscale: 'http://100.70.1.2:8790', public: 'media:8790', name: 'Den' }
    expect(pairingUrls(payload)).toEqual(['http://192.168.1.5:8790', 'http://100.70.1.2:8790'])
    const record = serverFromQrHandshake(payload, 'http://192.168.1.5:8790', {
      success: true,
      token: 'tok',
      serverId: 'srv-1',
      serverName: null,
    })
    expect(record).toMatchObject({ id: 'srv-1', name: 'Den', fallbackUrl: 'http://100.70.1.2:8790', token: 'tok' })
    expect(() => serverFromQrHandshake(payload, 'x', { success: true, token: 't', serverId: ' ' })).toThrow(
      'The server did not provide its stable identity with the device credential',
    )
    expect(() => serverFromQrHandshake(payload, 'x', { success: false })).toThrow('The server did not issue a device credential')
    expect(pairingUrls({ local: '192.168.1.5:8790', tailscale: 'h:1' })).toEqual([])
  })

  const base = normalizeServer({ id: 's', url: 'http://192.168.1.5:8790' })
  const reply = {
    server_id: 'srv-1',
    server_port: 8790,
    tailscale_url: 'http://100.70.1.2:8790',
    local_url: 'http://192.168.1.5:8790',
  }

  it('learns the remote address as the fallback unless one was entered by hand', () => {
    expect(discoveredAddressUpdates(base, reply, 'http://192.168.1.5:8790')).toEqual({
      tailscaleUrl: 'http://100.70.1.2:8790',
      lanUrl: 'http://192.168.1.5:8790',
      advertisedServerId: 'srv-1',
      fallbackUrl: 'http://100.70.1.2:8790',
      learnedFallbackUrl: 'http://100.70.1.2:8790',
    })
    const byHand = { ...base, fallbackUrl: 'http://my.host:8790' }
    expect(discoveredAddressUpdates(byHand, reply, 'http://192.168.1.5:8790')).not.toHaveProperty('fallbackUrl')
    // Reached through the remote address: the LAN address becomes the fallback.
    const remote = { ...base, url: 'http://100.70.1.2:8790' }
    expect(discoveredAddressUpdates(remote, reply, 'http://100.70.1.2:8790')).toMatchObject({
      fallbackUrl: 'http://192.168.1.5:8790',
    })
    const learned = { ...base, ...discoveredAddressUpdates(base, reply, 'http://192.168.1.5:8790') }
    expect(discoveredAddressUpdates(learned, reply, 'http://192.168.1.5:8790')).toBeNull()
  })

  it.each([
    ['no remote address', { ...reply, tailscale_url: null }],
    ['a remote address outside 100.64.0.0/10', { ...reply, tailscale_url: 'http://100.128.0.1:8790' }],
    ['a remote address with a path', { ...reply, tailscale_url: 'http://100.70.1.2:8790/x' }],
    ['another server id', { ...reply, server_id: 'other' }],
    ['a blank server id', { ...reply, server_id: ' ' }],
    ['port 0', { ...reply, server_port: 0 }],
    ['port 70000', { ...reply, server_port: 70000 }],
  ])('learns nothing from %s', (_name, r) => {
    const known = { ...base, advertisedServerId: 'srv-1' }
    expect(discoveredAddressUpdates(known, r, 'http://192.168.1.5:8790')).toBeNull()
  })
})
