import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { http, HttpResponse } from 'msw'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { __clientTesting } from '../../src/api/client'
import TaggingProgressBox from '../../src/views/settings/TaggingProgressBox'
import TasksView from '../../src/views/settings/TasksView'
import {
  buildRows,
  directoryName,
  formatAge,
  formatDuration,
  formatUtc,
  groupDuration,
  targetText,
  type QueueTask,
  type TaskGroup,
} from '../../src/views/settings/tasksModel'
import { FakeEventSource } from './fakeBrowser'
import { server } from './msw'

type Summary = Record<string, number>

/** A fake queue server: answers from mutable state and records every request in order. */
function serveQueue(initial: { tasks?: QueueTask[]; total?: number; byStatus?: Summary; paused?: boolean } = {}) {
  const state = {
    tasks: initial.tasks ?? [],
    total: initial.total as number | undefined,
    byStatus: initial.byStatus ?? {},
    paused: initial.paused ?? false,
    requests: [] as string[],
    failCancel: new Set<number>(),
  }
  const record = (request: Request) => {
    const url = new URL(request.url)
    state.requests.push(`${request.method} ${url.pathname}${url.search}`)
  }
  server.use(
    http.get('/api/library/queue/tasks', ({ request }) => {
      record(request)
      return HttpResponse.json({ tasks: state.tasks, total: state.total ?? state.tasks.length })
    }),
    http.get('/api/library/queue', ({ request }) => {
      record(request)
      return HttpResponse.json({ by_status: state.byStatus })
    }),
    http.get('/api/library/queue/paused', ({ request }) => {
      record(request)
      return HttpResponse.json({ paused: state.paused })
    }),
    http.post('/api/library/queue/pause', ({ request }) => {
      record(request)
      state.paused = true
      return HttpResponse.json({ paused: true })
    }),
    http.post('/api/library/queue/resume', ({ request }) => {
      record(request)
      state.paused = false
      return HttpResponse.json({ paused: false })
    }),
    http.post('/api/library/queue/tasks/:id/cancel', ({ request, params }) => {
      record(request)
      if (state.failCancel.has(Number(params.id))) return HttpResponse.json({ error: 'no' }, { status: 400 })
      return HttpResponse.json({ success: true })
    }),
    http.delete('/api/library/queue/completed', ({ request }) => {
      record(request)
      return HttpResponse.json({ deleted: 0 })
    }),
  )
  return state
}

let nextId = 1
function task(fields: Partial<QueueTask> & { dir?: number; path?: string }): QueueTask {
  const { dir, path, ...rest } = fields
  return {
    id: nextId++,
    task_type: 'tag',
    status: 'pending',
    payload: { directory_id: dir ?? 4, ...(path !== undefined ? { directory_path: path } : {}) },
    attempts: 0,
    created_at: '2026-12-14 10:00:00',
    ...rest,
  }
}

/** Waits on real timeouts, for tests whose intervals are fake (waitFor polls on an interval). */
async function until(check: () => boolean): Promise<void> {
  for (let i = 0; i < 500 && !check(); i++) await new Promise((resolve) => setTimeout(resolve, 20))
  expect(check()).toBe(true)
}

const rowOf = (text: string) => screen.getByText(text).closest('tr') as HTMLElement

beforeEach(() => {
  nextId = 1
  __clientTesting.reset(Date.now() - 20_000)
  FakeEventSource.install()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
})

describe('task rows', () => {
  it('groups tasks by library, type and directory and keeps retries, failures and errors apart', () => {
    const tasks = [
      task({ status: 'pending', started_at: null }),
      task({ status: 'processing', started_at: '2026-12-14 10:05:00' }),
      task({ status: 'completed', started_at: '2026-12-14 10:01:00' }),
      task({ status: 'failed' }),
      task({ status: 'cancelled' }),
      task({ status: 'pending', next_attempt_at: '2026-12-14 11:00:00' }),
      task({ status: 'processing', error_message: 'flaky' }),
      task({ status: 'pending', payload: { directory_id: 4, library_id: 'b2c3' } }),
      task({ status: 'pending', task_type: 'age_detect' }),
    ]
    const rows = buildRows(tasks)
    expect(rows.map((r) => (r.kind === 'group' ? `group ${r.key} ${r.ids}` : `single ${r.task.id}`))).toEqual([
      'group primary::tag::4 1,2,3',
      'single 4',
      'single 5',
      'single 6',
      'single 7',
      'group b2c3::tag::4 8',
      'group primary::age_detect::4 9',
    ])
    const first = rows[0] as TaskGroup
    expect([first.pending, first.processing, first.completed, first.earliestStart, first.activeIds]).toEqual([
      1, 1, 1, '2026-12-14 10:01:00', [1, 2],
    ])
  })

  it.each([
    [{ directory_path: '/photos/holiday' }, 'holiday'],
    [{ directory_path: '/photos/holiday/' }, '/photos/holiday/'],
    [{ directory_path: 'C:\\photos\\holiday' }, 'C:\\photos\\holiday'],
    [{ directory_id: 7 }, 'Directory #7'],
    [{ directory_id: 0 }, null],
    [{}, null],
  ])('names the directory of %o as %s', (payload, name) => {
    expect(directoryName(payload)).toBe(name)
  })

  it.each([
    [{}, 'No target details'],
    [{ library_id: 'b2c3', directory_id: 4, image_id: 9, image_path: '/a/b.jpg', directory_path: '/a' }, 'Library b2c3 · Directory 4 · Image 9 · /a/b.jpg'],
    [{ directory_id: null, directory_path: '/a' }, 'Directory null · /a'],
  ])('writes the target of %o', (payload, text) => {
    expect(targetText(payload)).toBe(text)
  })
})

describe('time texts', () => {
  const start = '2026-12-14 10:00:00'
  const at = (ms: number) => Date.parse('2026-12-14T10:00:00Z') + ms
  it.each([
    [999, '<1s'],
    [1_000, '1s'],
    [59_499, '59s'],
    [59_600, '1m 0s'],
    [60_000, '1m 0s'],
    [5 * 60_000 + 59_600, '6m 0s'],
    [3_599_999, '1h 0m'],
    [3_600_000, '1h 0m'],
    [61 * 60_000 + 40_000, '1h 2m'],
    [119 * 60_000 + 40_000, '2h 0m'],
  ])('a duration of %i ms reads %s', (ms, text) => {
    expect(formatDuration(start, null, at(ms))).toBe(text)
    expect(formatDuration(start, new Date(at(ms)).toISOString(), 0)).toBe(text)
  })

  it.each([
    [59_999, 'just now'],
    [60_000, '1m ago'],
    [3_599_999, '59m ago'],
    [3_600_000, '1h ago'],
    [86_399_999, '23h ago'],
    [86_400_000, '1d ago'],
  ])('an age of %i ms reads %s', (ms, text) => {
    expect(formatAge(start, at(ms))).toBe(text)
  })

  it('stops the time of a group at its last finish once nothing of it is left to run', () => {
    const done = (started: string, completed: string) => task({ status: 'completed', started_at: started, completed_at: completed })
    const finished = buildRows([done('2026-12-14 10:00:00', '2026-12-14 10:00:01'), done('2026-12-14 10:00:00', '2026-12-14 10:00:02')])
    // long after the scan the group still reads its two seconds
    expect(groupDuration(finished[0] as TaskGroup, at(20 * 60_000))).toBe('2s')
    const running = buildRows([done('2026-12-14 10:00:00', '2026-12-14 10:00:01'), task({ status: 'processing', started_at: '2026-12-14 10:00:01' })])
    expect(groupDuration(running[0] as TaskGroup, at(90_000))).toBe('1m 30s')
    expect(groupDuration(buildRows([task({ status: 'pending' })])[0] as TaskGroup, at(90_000))).toBe('-')
  })

  it('has no time without a start', () => {
    expect(formatDuration(null, null, 0)).toBe('-')
    expect(formatAge(undefined, 0)).toBe('-')
  })

  it.each([
    ['2024-05-01 13:45:09', '2024-05-01 13:45:09 UTC'],
    ['2024-05-01T13:45:09Z', '2024-05-01 13:45:09 UTC'],
    ['soon', 'soon'],
  ])('shows %s as %s', (raw, text) => {
    expect(formatUtc(raw)).toBe(text)
  })
})

describe('tasks view', () => {
  it('asks for 200 tasks, shows groups, single rows, badges and the footer', async () => {
    const tasks = [
      ...Array.from({ length: 9 }, () => task({ status: 'pending', path: '/pics/cats' })),
      task({ status: 'processing', path: '/pics/cats', started_at: '2026-12-14 10:00:00' }),
      task({ status: 'failed', path: '/pics/cats', error_message: 'model missing' }),
      task({ status: 'pending', path: '/pics/dogs', next_attempt_at: '2026-12-14 11:00:00' }),
    ]
    const fake = serveQueue({ tasks, total: 250, byStatus: { pending: 10, processing: 1, failed: 1 } })
    render(<TasksView />)
    expect(screen.getByText('Loading tasks...')).toBeTruthy()
    await screen.findByText('1 active, 9 queued')
    expect(fake.requests.slice(0, 3).sort()).toEqual([
      'GET /api/library/queue',
      'GET /api/library/queue/paused',
      'GET /api/library/queue/tasks?limit=200&offset=0',
    ])
    const group = rowOf('1 active, 9 queued')
    expect(within(group).getByText('10 total')).toBeTruthy()
    expect(within(group).getByText('cats')).toBeTruthy()
    expect(within(group).getByTitle('Cancel all 10 tasks')).toBeTruthy()
    expect(group.className).toBe('task-row task-group processing')
    const failed = rowOf('failed')
    expect(failed.className).toBe('task-row failed')
    expect(within(rowOf('Retry scheduled')).getByRole('button', { name: /^Details for tag \d+$/ })).toBeTruthy()
    expect(screen.getByText('Showing 3 groups from 250 tasks')).toBeTruthy()
    expect(screen.getByRole('button', { name: 'Retry Failed' })).toBeTruthy()
    expect(screen.getByText(/1 failed/)).toBeTruthy()
    expect(screen.queryByText(/cancelled/)).toBeNull()
  })

  it('shows no footer when every task came, and "No tasks found" for none', async () => {
    serveQueue({ tasks: [] })
    render(<TasksView />)
    await screen.findByText('No tasks found')
    expect(screen.queryByText(/Showing/)).toBeNull()
  })

  it('shows the details of a task', async () => {
    const t = task({
      status: 'failed',
      attempts: 2,
      payload: null,
      error_message: 'decoder crashed',
      created_at: '2024-05-01 13:45:09',
      started_at: '2024-05-01 13:46:00',
      completed_at: 'not a time',
    })
    serveQueue({ tasks: [t] })
    render(<TasksView />)
    const button = await screen.findByRole('button', { name: `Details for tag ${t.id}` })
    expect(button.getAttribute('aria-controls')).toBe(`task-details-${t.id}`)
    fireEvent.click(button)
    const panel = document.getElementById(`task-details-${t.id}`)!
    const terms = [...panel.querySelectorAll('dt')].map((dt) => `${dt.textContent}=${dt.nextElementSibling!.textContent}`)
    expect(terms).toEqual([
      'Target=No target details',
      'Attempts=2 of 3',
      'Created=2024-05-01 13:45:09 UTC',
      'Started=2024-05-01 13:46:00 UTC',
      'Completed=not a time',
    ])
    expect(within(panel).getByText('Latest error')).toBeTruthy()
    expect(within(panel).getByText('decoder crashed').tagName).toBe('PRE')
    fireEvent.click(screen.getByRole('button', { name: `Hide details for tag ${t.id}` }))
    expect(document.getElementById(`task-details-${t.id}`)).toBeNull()
  })

  it('shows live progress from the stream and drops it when the task leaves pending', async () => {
    const fake = serveQueue({
      tasks: [task({ task_type: 'complete_directory_imports', status: 'processing', started_at: '2026-12-14 10:00:00' })],
      byStatus: { processing: 1 },
    })
    render(<TasksView />)
    await screen.findByText('1 active')
    const stream = FakeEventSource.open()[0]!
    expect(stream.url).toBe('/api/library/events')
    const base = { task_type: 'complete_directory_imports', directory_id: 4 }
    act(() => stream.emit({ type: 'task_progress', data: { ...base, library_id: null, processed: 30, total: 120 } }))
    expect(screen.getByText('30/120')).toBeTruthy()
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('25')
    expect(screen.queryByText('1 active')).toBeNull()

    // A progress entry of another library does not touch this group.
    act(() => stream.emit({ type: 'task_progress', data: { ...base, library_id: 'b2c3', processed: 1, total: 2 } }))
    expect(screen.getByText('30/120')).toBeTruthy()

    const before = fake.requests.length
    act(() => stream.emit({ type: 'task_updated', data: { ...base, status: 'pending' } }))
    await waitFor(() => expect(fake.requests.length).toBe(before + 2))
    expect(screen.getByText('30/120')).toBeTruthy()

    act(() => stream.emit({ type: 'task_completed', data: { ...base, status: 'completed' } }))
    await screen.findByText('1 active')
    expect(screen.queryByText('30/120')).toBeNull()
  })

  it('asks again with the filters first and reopens the stream', async () => {
    const fake = serveQueue({ tasks: [task({})] })
    render(<TasksView />)
    await screen.findByText('1 queued')
    const first = FakeEventSource.open()[0]!
    fake.requests.length = 0
    fireEvent.change(screen.getByLabelText('Status filter'), { target: { value: 'failed' } })
    fireEvent.change(screen.getByLabelText('Type filter'), { target: { value: 'age_detect' } })
    await waitFor(() =>
      expect(fake.requests).toContain('GET /api/library/queue/tasks?status=failed&task_type=age_detect&limit=200&offset=0'),
    )
    expect(fake.requests).toContain('GET /api/library/queue/tasks?status=failed&limit=200&offset=0')
    expect(fake.requests).toContain('GET /api/library/queue/paused')
    expect(first.closed).toBe(true)
    expect(FakeEventSource.open()).toHaveLength(1)
  })

  it('cancels only the pending and processing tasks of a group, then reloads', async () => {
    const tasks = [task({ status: 'completed' }), task({ status: 'pending' }), task({ status: 'processing' })]
    const fake = serveQueue({ tasks, byStatus: { pending: 1, processing: 1, completed: 1 } })
    render(<TasksView />)
    fireEvent.click(await screen.findByTitle('Cancel all 3 tasks'))
    await waitFor(() => expect(fake.requests.filter((r) => r.startsWith('GET /api/library/queue/tasks'))).toHaveLength(2))
    const cancels = fake.requests.filter((r) => r.endsWith('/cancel')).sort()
    expect(cancels).toEqual(['POST /api/library/queue/tasks/2/cancel', 'POST /api/library/queue/tasks/3/cancel'])
  })

  it('keeps the list when a group cancel fails and re-enables a failed single cancel', async () => {
    const tasks = [task({ status: 'pending' }), task({ status: 'pending', error_message: 'once' })]
    const fake = serveQueue({ tasks, byStatus: { pending: 2 } })
    fake.failCancel.add(1).add(2)
    render(<TasksView />)
    fireEvent.click(await screen.findByTitle('Cancel all 1 tasks'))
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('Failed to cancel tasks:', expect.anything()))
    const single = within(rowOf('pending')).getByTitle('Cancel task') as HTMLButtonElement
    fireEvent.click(single)
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('Failed to cancel task:', expect.anything()))
    await waitFor(() => expect(single.disabled).toBe(false))
    expect(fake.requests.filter((r) => r.startsWith('GET /api/library/queue/tasks'))).toHaveLength(1)
  })

  it('clears completed tasks of any age and toggles its own pause flag', async () => {
    const fake = serveQueue({ tasks: [task({ status: 'completed' })], byStatus: { completed: 1 } })
    render(<TasksView />)
    await screen.findByText('1 done')
    fireEvent.click(screen.getByRole('button', { name: 'Clear Completed' }))
    await waitFor(() => expect(fake.requests).toContain('DELETE /api/library/queue/completed?older_than_hours=0'))
    fireEvent.click(screen.getByRole('button', { name: 'Pause' }))
    const resume = await screen.findByRole('button', { name: 'Resume' })
    expect(resume.className).toBe('pause-btn paused')
    expect(fake.requests).toContain('POST /api/library/queue/pause')
  })

  it('refreshes every 5 s while the queue has work and stops once it is empty', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    const fake = serveQueue({ tasks: [task({})], byStatus: { pending: 1 } })
    render(<TasksView />)
    await screen.findByText('1 queued')
    const lists = () => fake.requests.filter((r) => r.startsWith('GET /api/library/queue/tasks')).length
    const summaries = () => fake.requests.filter((r) => r === 'GET /api/library/queue').length
    expect([lists(), summaries()]).toEqual([1, 1])
    await act(() => vi.advanceTimersByTimeAsync(5_000))
    await waitFor(() => expect([lists(), summaries()]).toEqual([2, 2]))
    fake.byStatus = { completed: 1 }
    await act(() => vi.advanceTimersByTimeAsync(5_000))
    await waitFor(() => expect(summaries()).toBe(3))
    await act(() => vi.advanceTimersByTimeAsync(20_000))
    expect([lists(), summaries()]).toEqual([3, 3])
    expect(fake.requests.filter((r) => r.endsWith('/paused'))).toHaveLength(1)
  })

  it('closes its stream when it goes away', async () => {
    serveQueue({ tasks: [task({})] })
    const { unmount } = render(<TasksView />)
    const stream = FakeEventSource.open()[0]!
    unmount()
    expect(stream.closed).toBe(true)
  })
})

describe('tagging progress box', () => {
  it('stays hidden when the page opened on an empty queue, even after work is queued', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    const fake = serveQueue({ byStatus: { completed: 4 } })
    const { container } = render(<TaggingProgressBox />)
    await until(() => fake.requests.includes('GET /api/library/queue/paused'))
    fake.byStatus = { pending: 3 }
    await act(() => vi.advanceTimersByTimeAsync(10_000))
    expect(container.innerHTML).toBe('')
    expect(fake.requests).toEqual(['GET /api/library/queue', 'GET /api/library/queue/paused'])
  })

  it('shows progress, polls every 2 s while work remains and pauses on its own', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    const fake = serveQueue({ byStatus: { completed: 1, pending: 1234, processing: 1 }, paused: false })
    render(<TaggingProgressBox />)
    await screen.findByText('Tagging Progress')
    expect(screen.getByText(`Processing... ${(1234).toLocaleString()} remaining`)).toBeTruthy()
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('0')
    const pause = screen.getByTitle('Pause processing')
    expect(pause.textContent).toBe('Pause')

    fake.byStatus = { completed: 3, pending: 1, processing: 0 }
    await act(() => vi.advanceTimersByTimeAsync(2_000))
    await screen.findByText('1 remaining')
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('75')

    fireEvent.click(pause)
    const resume = await screen.findByTitle('Resume processing')
    expect(resume.className).toBe('pause-btn paused')
    expect(screen.getByText('Paused 1 remaining')).toBeTruthy()

    fake.byStatus = { completed: 4 }
    await act(() => vi.advanceTimersByTimeAsync(2_000))
    await waitFor(() => expect(screen.queryByText('Tagging Progress')).toBeNull())
    const count = fake.requests.length
    await act(() => vi.advanceTimersByTimeAsync(10_000))
    expect(fake.requests.length).toBe(count)
  })
})
