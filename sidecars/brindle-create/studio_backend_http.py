"""Plain reads from the backend over kept HTTP/1.1 connections.

The editor page's small reads (system stats, node lists, queue polls) and output images are most of
the gateway's traffic. A general-purpose client spends more per request on building and parsing than
the gateway spends on its own checks, so these reads take a shorter way: GET and HEAD without a body,
over plain http, on connections kept per origin, with the answer framed by its length, by chunks or by
the end of the connection. Received data is handed on as the socket delivered it, never gathered into
one large fresh buffer on the way."""

import asyncio
import collections
import json
from urllib.parse import quote, urlencode, urlsplit

MAX_HEAD = 65536  # bytes of status line and headers
MAX_LINE = 4096  # bytes of one chunk-size or trailer line
READ_SIZE = 1 << 20  # bytes asked of the socket per receive, where the event loop lets us choose
READ_HIGH = 1 << 20  # buffered bytes at which reading pauses until the reader catches up
KEEP_IDLE = 16  # idle connections kept per origin
NO_BODY_STATUSES = (204, 304)


class BackendProtocolError(Exception):
    """The backend's answer is not well-formed HTTP/1.1, or ended early."""


class _Stale(Exception):
    """A kept connection was closed by the backend before it answered."""


class Headers(dict):
    """Response headers by lower-case name; repeated headers are joined with ", "."""

    def __getitem__(self, key):
        return dict.__getitem__(self, key.lower())

    def __contains__(self, key):
        return dict.__contains__(self, key.lower())

    def get(self, key, default=None):
        return dict.get(self, key.lower(), default)


def _expire(waiter):
    if not waiter.done():
        waiter.set_exception(TimeoutError())


class _Stream(asyncio.Protocol):
    """The received data of one connection, as the transport delivered it."""

    def __init__(self):
        self.chunks = collections.deque()
        self.size = 0
        self.closed = False
        self.paused = False
        self.waiter = None
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport
        # The standard loop's socket transport receives at most 256 KiB per call, so a large output
        # would cross the whole relay (a wake-up, the generator chain, a framed write to the client)
        # for every 256 KiB. It takes its receive size from this attribute; other loops' transports
        # have none and keep their own.
        size = getattr(transport, "max_size", None)
        if isinstance(size, int) and size < READ_SIZE:
            transport.max_size = READ_SIZE

    def data_received(self, data):
        self.chunks.append(data)
        self.size += len(data)
        if self.size > READ_HIGH and not self.paused:
            self.paused = True
            self.transport.pause_reading()
        self._wake()

    def eof_received(self):
        self.closed = True
        self._wake()
        return False

    def connection_lost(self, exc):
        self.closed = True
        self._wake()

    def _wake(self):
        if self.waiter is not None and not self.waiter.done():
            self.waiter.set_result(None)

    async def chunk(self, timeout):
        """The next received bytes, or b"" once the backend closed the connection."""
        while not self.chunks:
            if self.closed:
                return b""
            loop = asyncio.get_running_loop()
            waiter = self.waiter = loop.create_future()
            timer = loop.call_later(timeout, _expire, waiter)
            try:
                await waiter
            finally:
                timer.cancel()
                self.waiter = None
        data = self.chunks.popleft()
        self.size -= len(data)
        if self.paused and self.size <= READ_HIGH // 2:
            self.paused = False
            self.transport.resume_reading()
        return data

    def unread(self, data):
        if data:
            self.chunks.appendleft(data)
            self.size += len(data)


class _Connection:
    def __init__(self, transport, stream, key):
        self.transport = transport
        self.stream = stream
        self.key = key

    def usable(self):
        return not self.stream.closed and not self.transport.is_closing() and not self.stream.chunks

    def close(self):
        self.transport.close()

    async def until(self, end, timeout, limit, first=False):
        """The received bytes up to `end` (left out); what follows it stays for the next read."""
        buffer = b""
        while True:
            data = await self.stream.chunk(timeout)
            if not data:
                if first and not buffer:
                    raise _Stale()
                raise BackendProtocolError("connection closed in a header")
            start = max(0, len(buffer) - len(end) + 1)
            buffer += data
            found = buffer.find(end, start)
            if 0 <= found <= limit:
                self.stream.unread(buffer[found + len(end):])
                return buffer[:found]
            if len(buffer) > limit:
                raise BackendProtocolError("header too large")

    async def line(self, timeout):
        return await self.until(b"\r\n", timeout, MAX_LINE)

    async def head(self, timeout):
        """(status, version, headers) of the answer; interim (1xx) answers are skipped."""
        while True:
            lines = (await self.until(b"\r\n\r\n", timeout, MAX_HEAD, first=True)).split(b"\r\n")
            parts = lines[0].split(b" ", 2)
            if len(parts) < 2 or not parts[0].startswith(b"HTTP/1.") or not parts[1].isdigit() or len(parts[1]) != 3:
                raise BackendProtocolError("invalid status line")
            status, version = int(parts[1]), parts[0].decode("ascii")
            headers = Headers()
            for line in lines[1:]:
                name, colon, value = line.partition(b":")
                if not colon or not name or name != name.strip():
                    raise BackendProtocolError("invalid header line")
                key, text = name.decode("latin-1").lower(), value.strip().decode("latin-1")
                dict.__setitem__(headers, key, f"{dict.get(headers, key)}, {text}" if key in headers else text)
            if not 100 <= status < 200:
                return status, version, headers

    async def exactly(self, count, timeout):
        while count > 0:
            data = await self.stream.chunk(timeout)
            if not data:
                raise BackendProtocolError("connection closed in the body")
            if len(data) > count:
                self.stream.unread(data[count:])
                data = data[:count]
            count -= len(data)
            yield data


class BackendReply:
    """One answer of the backend: `status_code`, `headers`, and the body read whole (`content`, `json`)
    or streamed (`aiter_bytes`)."""

    def __init__(self, pool, connection, status, headers, framing, length, keep, timeout):
        self.status_code = status
        self.headers = headers
        self.content = None
        self._pool = pool
        self._connection = connection
        self._framing = framing
        self._length = length
        self._keep = keep
        self._timeout = timeout

    async def _chunks(self):
        connection, timeout = self._connection, self._timeout
        if self._framing == "length":
            async for data in connection.exactly(self._length, timeout):
                yield data
        elif self._framing == "chunked":
            while True:
                size_line = (await connection.line(timeout)).split(b";", 1)[0].strip()
                try:
                    size = int(size_line, 16)
                except ValueError:
                    raise BackendProtocolError("invalid chunk size") from None
                if size < 0:
                    raise BackendProtocolError("invalid chunk size")
                if size == 0:
                    while await connection.line(timeout):  # trailers, up to the empty line
                        pass
                    break
                async for data in connection.exactly(size, timeout):
                    yield data
                if await connection.line(timeout):
                    raise BackendProtocolError("chunk without its end")
        elif self._framing == "close":
            while True:
                data = await connection.stream.chunk(timeout)
                if not data:
                    break
                yield data
        self._finish(self._keep)

    def _finish(self, keep):
        connection, self._connection = self._connection, None
        if connection is not None:
            self._pool.release(connection, keep)

    async def read(self):
        parts = [data async for data in self._chunks()]
        self.content = parts[0] if len(parts) == 1 else b"".join(parts)
        return self.content

    def json(self):
        return json.loads(self.content)

    async def aiter_bytes(self):
        try:
            async for data in self._chunks():
                yield data
        finally:
            await self.aclose()

    async def aclose(self):
        # A body left unread makes the connection useless for the next answer.
        self._finish(False)


class BackendReads:
    """Kept connections to the backend for reads; one per event loop."""

    def __init__(self, connect_timeout=5.0, read_timeout=60.0):
        self.connect_timeout = connect_timeout
        self.read_timeout = read_timeout
        self.idle = {}

    def release(self, connection, keep):
        kept = self.idle.setdefault(connection.key, [])
        if keep and connection.usable() and len(kept) < KEEP_IDLE:
            kept.append(connection)
        else:
            connection.close()

    def close(self):
        for kept in self.idle.values():
            for connection in kept:
                try:
                    connection.close()
                except RuntimeError:
                    pass  # made on a loop that has ended: its sockets went with it
        self.idle.clear()

    def _kept(self, key):
        kept = self.idle.get(key) or []
        while kept:
            connection = kept.pop()
            if connection.usable():
                return connection
            connection.close()
        return None

    async def _open(self, host, port, key):
        loop = asyncio.get_running_loop()
        transport, stream = await asyncio.wait_for(loop.create_connection(_Stream, host, port), self.connect_timeout)
        return _Connection(transport, stream, key)

    async def request(self, origin, method, path, params=None, headers=None, stream=False):
        """The backend's answer to `method` (GET or HEAD) of `path` with `params` and `headers` at
        `origin` (an http origin); its body is read unless `stream`."""
        parts = urlsplit(origin)
        key = (parts.hostname, parts.port or 80)
        target = "/" + quote(path.lstrip("/"), safe="/:@!$&'()*+,;=~")
        if params:
            target += "?" + urlencode(params, quote_via=quote)
        lines = [f"{method} {target} HTTP/1.1", f"Host: {parts.netloc}"]
        for name, value in (headers or {}).items():
            if not any(c in f"{name}{value}" for c in "\r\n\0"):
                lines.append(f"{name}: {value}")
        payload = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        connection = self._kept(key)
        while True:
            reused = connection is not None
            if connection is None:
                connection = await self._open(key[0], key[1], key)
            try:
                connection.transport.write(payload)
                status, version, answer = await connection.head(self.read_timeout)
                break
            except _Stale:
                connection.close()
                if not reused:
                    raise BackendProtocolError("connection closed before an answer") from None
                connection = None  # the backend had dropped the kept connection: once more on a new one
            except BaseException:
                connection.close()
                raise
        tokens = {t.strip().lower() for t in answer.get("connection", "").split(",")}
        keep = "close" not in tokens and (version == "HTTP/1.1" or "keep-alive" in tokens)
        length = 0
        if method == "HEAD" or status in NO_BODY_STATUSES:
            framing = "none"
        elif "chunked" in answer.get("transfer-encoding", "").lower():
            framing = "chunked"
        elif "content-length" in answer:
            framing = "length"
            values = {v.strip() for v in answer["content-length"].split(",")}
            if len(values) != 1 or not next(iter(values)).isdigit():
                connection.close()
                raise BackendProtocolError("invalid content length")
            length = int(values.pop())
        else:
            framing, keep = "close", False
        reply = BackendReply(self, connection, status, answer, framing, length, keep, self.read_timeout)
        if not stream:
            try:
                await reply.read()
            except BaseException:
                await reply.aclose()
                raise
        return reply
