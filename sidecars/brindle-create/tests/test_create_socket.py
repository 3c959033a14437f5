"""The studio socket under real uvicorn: refusal before accept, the event filter on a session's own
backend socket, expiry and a lost backend, and workspace devices sharing one relay."""

import asyncio
import json

import pytest
import websockets

from studio_fixture import SIMPLE_PROMPT, backend, connected, run, served, studio  # noqa: F401

LIMIT = 60  # seconds; generous for a busy machine


def address(served, sid):
    return f"ws://127.0.0.1:{served.port}/studio/{sid}/ws"


async def next_text(ws):
    while True:
        message = await asyncio.wait_for(ws.recv(), LIMIT)
        if isinstance(message, str):
            return json.loads(message)


async def closed_with(ws):
    with pytest.raises(websockets.ConnectionClosed):
        while True:
            await asyncio.wait_for(ws.recv(), LIMIT)
    return ws.close_code, ws.close_reason


def test_unknown_or_expired_sessions_are_refused_before_accept(connected, served):
    session = connected.new_session()

    async def refused(sid):
        with pytest.raises(websockets.InvalidStatusCode):
            async with websockets.connect(address(served, sid), open_timeout=LIMIT):
                pass

    run(refused("A" * 43))
    connected.clock.advance(86401)
    run(refused(session["id"]))


def test_session_socket_filters_events(connected, backend, served):
    session = connected.new_session()
    sid, client = session["id"], "brindle-create-" + session["id"]

    async def scenario():
        async with websockets.connect(address(served, sid), open_timeout=LIMIT) as ws:
            greeting = await next_text(ws)
            assert greeting == {"type": "status", "data": {"sid": client, "status": {"exec_info": {"queue_remaining": 0}}}}
            backend.send(client, {"type": "executing", "data": {"prompt_id": "someone-else", "node": "3"}})
            backend.send(client, b"\x00\x00\x00\x01 frame of no running prompt")
            pid = connected.submit(backend, session, SIMPLE_PROMPT)
            assert (await next_text(ws))["data"]["status"]["exec_info"]["queue_remaining"] == 1
            backend.begin(pid)
            got = [await next_text(ws) for _ in range(3)]
            assert [m["type"] for m in got] == ["execution_start", "executing", "progress"]
            frame = await asyncio.wait_for(ws.recv(), LIMIT)
            assert isinstance(frame, bytes)
            backend.finish(pid)
            kinds = []
            while "execution_success" not in kinds:
                kinds.append((await next_text(ws))["type"])
            assert "someone-else" not in json.dumps(got)
            assert (await next_text(ws))["type"] == "status"  # the run's last event, before the backend goes
            backend.drop_sockets()
            assert await closed_with(ws) == (1011, "ComfyUI connection unavailable; reconnect to restore job state.")

    run(scenario())


@pytest.mark.parametrize("workspace", [False, True])
def test_events_of_a_prompt_confirmed_by_a_status_still_pass(connected, backend, served, workspace):
    """The backend's history runs ahead of its socket: the status read before a fast prompt's own events
    already finds it complete, and those events must still reach the page."""
    session = connected.new_session(workspace=workspace or None)
    sid, client = session["id"], "brindle-create-" + session["id"]

    async def scenario():
        async with websockets.connect(address(served, sid), open_timeout=LIMIT) as ws:
            assert (await next_text(ws))["type"] == "status"
            # The prompt runs to its end with its events held back, then they arrive behind a status.
            pid = backend.enqueue(SIMPLE_PROMPT, client_id="held-back")
            session["jobs"][pid] = {"id": pid, "status": "queued", "created_at": connected.clock(),
                                    "prompt": SIMPLE_PROMPT, "workflow": None, "save_nodes": {}}
            backend.run(pid)
            image = {"filename": "late.png", "subfolder": "", "type": "temp"}
            for message in [
                {"type": "status", "data": {"status": {"exec_info": {"queue_remaining": 1}}}},
                {"type": "execution_start", "data": {"prompt_id": pid}},
                b"\x00\x00\x00\x01 frame of a finished prompt",
                {"type": "executing", "data": {"node": "3", "prompt_id": pid}},
                {"type": "executed", "data": {"node": "12", "output": {"images": [image]}, "prompt_id": pid}},
                {"type": "executing", "data": {"node": None, "prompt_id": pid}},
                {"type": "execution_success", "data": {"prompt_id": pid}},
                {"type": "executing", "data": {"node": "3", "prompt_id": "someone-else"}},
                {"type": "status", "data": {"status": {"exec_info": {"queue_remaining": 0}}}},
            ]:
                backend.send(client, message)
            got = [await next_text(ws)]
            while got[-1]["type"] != "status" or len(got) == 1:
                message = await asyncio.wait_for(ws.recv(), LIMIT)
                assert isinstance(message, str), "a preview frame of a finished prompt passed"
                got.append(json.loads(message))
            assert [m["type"] for m in got] == ["status", "execution_start", "executing", "executed", "executing",
                                                "execution_success", "status"]
            assert got[0]["data"]["status"]["exec_info"]["queue_remaining"] == 0
        job = session["jobs"][pid]
        assert (job["status"], job["history_reconciled"]) == ("completed", True)
        assert "late.png" not in json.dumps(session.get("previews", {}))  # the final history is kept

    run(scenario())


def test_expiry_closes_an_open_socket(connected, backend, served):
    session = connected.new_session()
    connected.controller.device_wait = 0.2

    async def scenario():
        async with websockets.connect(address(served, session["id"]), open_timeout=LIMIT) as ws:
            await next_text(ws)
            connected.clock.advance(86401)
            assert await closed_with(ws) == (1008, "Studio session expired.")

    run(scenario())


def test_workspace_devices_share_the_run(connected, backend, served):
    session = connected.new_session(workspace=True)
    sid, client = session["id"], "brindle-create-" + session["id"]

    async def scenario():
        async with websockets.connect(address(served, sid), open_timeout=LIMIT) as first, \
                websockets.connect(address(served, sid), open_timeout=LIMIT) as second:
            assert (await next_text(first))["type"] == "status"  # the relay's socket is open
            streams = connected.controller.workspace_streams
            while len(streams[sid].subscribers) < 2:
                await asyncio.sleep(0.05)
            pid = connected.submit(backend, session, SIMPLE_PROMPT)
            backend.begin(pid)
            kinds = {first: [], second: []}
            for ws in (first, second):
                while "progress" not in kinds[ws]:
                    kinds[ws].append((await next_text(ws))["type"])
            backend.finish(pid)
            for ws in (first, second):
                while "execution_success" not in kinds[ws]:
                    kinds[ws].append((await next_text(ws))["type"])
                assert {"execution_start", "progress", "executed"} <= set(kinds[ws])
            assert len(backend.sockets[client]) == 1  # one upstream socket for both devices

    run(scenario())


class Device:
    """A device socket as the gateway sees it; a stalled one never finishes a send."""

    def __init__(self, stalled=False):
        self.stalled = stalled
        self.received = []
        self.closed = None

    async def accept(self):
        pass

    async def send_text(self, message):
        if self.stalled:
            await asyncio.Event().wait()
        self.received.append(json.loads(message))

    async def send_bytes(self, message):
        await self.send_text('{"type": "binary"}')

    async def receive(self):
        await asyncio.Event().wait()

    async def close(self, code=1000, reason=""):
        self.closed = (code, reason)


def test_a_stalled_workspace_device_is_dropped_while_the_other_keeps_receiving(connected, backend):
    session = connected.new_session(workspace=True)
    sid, client = session["id"], "brindle-create-" + session["id"]
    pid = connected.submit(backend, session, SIMPLE_PROMPT)

    async def until(condition):
        while not condition():
            await asyncio.sleep(0.02)

    async def scenario():
        stalled, reading = Device(stalled=True), Device()
        tasks = [asyncio.ensure_future(connected.controller.studio_socket(d, sid)) for d in (stalled, reading)]
        await asyncio.wait_for(until(lambda: reading.received), LIMIT)
        for n in range(70):
            backend.send(client, {"type": "progress", "data": {"prompt_id": pid, "value": n, "max": 70}})
        await asyncio.wait_for(until(lambda: stalled.closed), LIMIT)
        assert stalled.closed == (1011, "ComfyUI connection unavailable; reconnect to restore job state.")
        await asyncio.wait_for(until(lambda: len(reading.received) >= 71), LIMIT)
        assert [m["data"]["value"] for m in reading.received[1:]] == list(range(70)) and reading.closed is None
        await asyncio.wait_for(tasks[0], LIMIT)
        tasks[1].cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        await connected.controller.stop_relays()

    run(scenario())
