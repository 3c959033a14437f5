"""The kept-connection reads from the backend against a raw loopback server that answers with canned
bytes: each body framing, connection reuse, a kept connection the backend dropped, and broken answers."""

import asyncio

import pytest

from studio_fixture import run  # noqa: F401  (puts the add-on on the path)
from studio_backend_http import BackendProtocolError, BackendReads

LIMIT = 60  # seconds; generous for a busy machine


class RawServer:
    """Answers each request head it reads with the next canned answer; `close_after` ends the connection
    after that many answers. Records the request heads and the number of connections; `closed` is set
    once it has closed a connection."""

    def __init__(self, answers, close_after=None):
        self.answers = list(answers)
        self.close_after = close_after
        self.heads = []
        self.connections = 0
        self.closed = asyncio.Event()

    async def handle(self, reader, writer):
        self.connections += 1
        served = 0
        try:
            while self.answers:
                self.heads.append(await reader.readuntil(b"\r\n\r\n"))
                writer.write(self.answers.pop(0))
                await writer.drain()
                served += 1
                if self.close_after is not None and served >= self.close_after:
                    break
        except asyncio.IncompleteReadError:
            pass
        writer.close()
        try:
            await writer.wait_closed()
        except ConnectionError:
            pass
        self.closed.set()

    async def __aenter__(self):
        self.server = await asyncio.start_server(self.handle, "127.0.0.1", 0)
        self.origin = f"http://127.0.0.1:{self.server.sockets[0].getsockname()[1]}"
        return self

    async def __aexit__(self, *exc):
        self.server.close()


def body(data, extra=b""):
    return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + extra + data


@pytest.mark.parametrize("answer, expected", [
    (body(b'{"a": 1}', b"Content-Length: 8\r\n\r\n"), b'{"a": 1}'),
    (body(b"3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n", b"Transfer-Encoding: chunked\r\n\r\n"), b"abcde"),
    (b"HTTP/1.1 100 Continue\r\n\r\n" + body(b"ok", b"Content-Length: 2\r\n\r\n"), b"ok"),
    (body(b"until the end", b"\r\n"), b"until the end"),
    (b"HTTP/1.1 204 No Content\r\n\r\n", b""),
])
def test_body_framings(answer, expected):
    async def scenario():
        async with RawServer([answer], close_after=1) as server:
            reads = BackendReads(read_timeout=LIMIT)
            reply = await reads.request(server.origin, "GET", "models/a b", params=[("x", "1 2")],
                                        headers={"Accept": "application/json", "X-Bad": "a\r\nInjected: 1"})
            assert reply.content == expected
            if expected:
                assert reply.headers["Content-Type"] == reply.headers.get("content-type") == "application/json"
            assert server.heads[0].startswith(b"GET /models/a%20b?x=1%202 HTTP/1.1\r\nHost: 127.0.0.1:")
            assert b"Accept: application/json\r\n" in server.heads[0] and b"Injected" not in server.heads[0]
            reads.close()

    run(scenario())


def test_connections_are_kept_and_a_dropped_one_is_replaced():
    answer = body(b"{}", b"Content-Length: 2\r\n\r\n")

    async def scenario():
        async with RawServer([answer] * 3) as server:
            reads = BackendReads(read_timeout=LIMIT)
            for _ in range(3):
                assert (await reads.request(server.origin, "GET", "queue")).json() == {}
            assert server.connections == 1
        async with RawServer([answer] * 2, close_after=1) as server:
            reads = BackendReads(read_timeout=LIMIT)
            assert (await reads.request(server.origin, "GET", "queue")).content == b"{}"
            await asyncio.wait_for(server.closed.wait(), LIMIT)  # the backend ends the kept connection
            assert (await reads.request(server.origin, "GET", "queue")).content == b"{}"
            assert server.connections == 2
            reads.close()

    run(scenario())


def test_streamed_body_and_an_early_close():
    data = bytes(range(256)) * 12288  # 3 MiB, more than one read

    async def scenario():
        async with RawServer([body(data, b"Content-Length: %d\r\n\r\n" % len(data))] * 2) as server:
            reads = BackendReads(read_timeout=LIMIT)
            reply = await reads.request(server.origin, "GET", "view", stream=True)
            assert b"".join([part async for part in reply.aiter_bytes()]) == data
            reply = await reads.request(server.origin, "GET", "view", stream=True)
            await reply.aclose()  # unread: the connection is not kept
            assert reads.idle[("127.0.0.1", int(server.origin.rsplit(":", 1)[1]))] == []
            reads.close()

    run(scenario())


@pytest.mark.parametrize("answer", [
    b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
    b"HTTP/1.1 200 OK\r\nContent-Length: 1, 2\r\n\r\nx",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    b"SPDY/3 200 OK\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nno colon\r\n\r\n",
    b"",
])
def test_broken_answers_are_refused(answer):
    async def scenario():
        async with RawServer([answer], close_after=1) as server:
            reads = BackendReads(read_timeout=LIMIT)
            with pytest.raises(BackendProtocolError):
                await reads.request(server.origin, "GET", "queue")
            reads.close()

    run(scenario())
