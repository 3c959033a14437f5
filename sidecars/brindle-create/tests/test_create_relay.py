"""The workspace relay: one backend socket shared by every device of a workspace session, filtered to
the session's own prompts, with bounded per-device queues."""

import asyncio
import json

from studio_fixture import SIMPLE_PROMPT, backend, connected, run, studio  # noqa: F401
from studio_relay import END, QUEUE_LIMIT

LIMIT = 60  # seconds; generous for a busy machine


async def until(condition):
    async def wait():
        while not condition():
            await asyncio.sleep(0.02)
    await asyncio.wait_for(wait(), LIMIT)


async def take(queue, count):
    return [await asyncio.wait_for(queue.get(), LIMIT) for _ in range(count)]


def kinds(messages):
    return [("binary" if isinstance(m, bytes) else json.loads(m)["type"]) if m is not END else "end" for m in messages]


def test_subscribers_share_one_filtered_stream(connected, backend):
    session = connected.new_session(workspace=True)
    sid = session["id"]
    client = "brindle-create-" + sid
    ctl = connected.controller

    async def scenario():
        first = ctl.workspace_events(sid)
        second = ctl.workspace_events(sid)
        await until(lambda: backend.sockets.get(client))
        greeting = await take(first, 1)
        assert json.loads(greeting[0]) == {"type": "status", "data": {
            "sid": client, "status": {"exec_info": {"queue_remaining": 0}}}}
        assert await take(second, 1) == greeting
        # Another session's prompt on the same socket is not this workspace's business.
        backend.send(client, {"type": "executing", "data": {"prompt_id": "someone-else", "node": "3"}})
        backend.send(client, b"\x00\x00\x00\x01 frame of nobody's prompt")
        backend.send(client, "not json")
        pid = connected.submit(backend, session, SIMPLE_PROMPT)
        got = await take(first, 1)
        assert json.loads(got[0])["data"]["status"]["exec_info"]["queue_remaining"] == 1
        backend.begin(pid)
        got += await take(first, 4)
        backend.finish(pid)
        got += await take(first, 5)
        assert kinds(got) == ["status", "execution_start", "executing", "progress", "binary", "executed", "executed",
                              "executing", "execution_success", "status"]
        assert await take(second, len(got)) == got
        assert len(backend.sockets[client]) == 1  # one upstream socket for both devices
        assert json.loads(got[-1])["data"]["status"]["exec_info"]["queue_remaining"] == 0
        assert session["jobs"][pid]["status"] == "completed" and len(session["previews"]) == 1

        # A device that stops reading is dropped with an end marker once 64 messages wait for it.
        fast = []

        async def reader():
            while len(fast) < QUEUE_LIMIT + 6:
                fast.append(await first.get())

        later = connected.submit(backend, session, SIMPLE_PROMPT)
        backend.begin(later)
        assert await take(first, 5) == await take(second, 5)
        reading = asyncio.ensure_future(reader())
        for n in range(QUEUE_LIMIT + 6):
            backend.send(client, {"type": "progress", "data": {"prompt_id": later, "value": n, "max": 100}})
        await asyncio.wait_for(reading, LIMIT)
        assert [json.loads(m)["data"]["value"] for m in fast] == list(range(QUEUE_LIMIT + 6))
        assert second.qsize() == 1 and second.get_nowait() is END
        assert ctl.workspace_streams[sid].subscribers == [first]

        # Expiry ends the relay for everyone at the next message.
        connected.clock.advance(86401)
        backend.send(client, {"type": "progress", "data": {"prompt_id": later, "value": 0, "max": 1}})
        assert await take(first, 1) == [END]
        await until(lambda: sid not in ctl.workspace_streams)

    run(scenario())


def test_a_relay_that_cannot_connect_ends_its_subscribers(connected, backend):
    session = connected.new_session(workspace=True)
    backend.stop()

    async def scenario():
        queue = connected.controller.workspace_events(session["id"])
        assert await take(queue, 1) == [END]

    run(scenario())
