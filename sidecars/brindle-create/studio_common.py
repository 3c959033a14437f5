"""Constants and small helpers shared by the controller, the session ledger and the relay."""

import asyncio
import json
import os
import re
from pathlib import Path

from fastapi import HTTPException
from fastapi.responses import Response

SESSION_TTL = 86400
MAX_BODY = 33554432
MAX_PROMPT = 4194304
CAPABILITY = re.compile(r"^[A-Za-z0-9_-]{43}$")
PROMPT_ID = re.compile(r"^[A-Za-z0-9_-]{1,128}$")
CLIENT_PREFIX = "brindle-create-"


def http_error(status, detail):
    return HTTPException(status_code=status, detail=detail)


def private_json(path, value):
    """Compact JSON through a 0600 sibling moved over the target."""
    path = Path(path)
    staged = path.with_name(path.name + ".tmp")
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    fd = os.open(staged, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        os.fchmod(fd, 0o600)
        view = memoryview(text)
        while view:
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)
    os.replace(staged, path)
    os.chmod(path, 0o600)


def read_json(path, default):
    """The parsed file, or `default` when it is missing or not JSON; other failures are raised."""
    try:
        with open(path, "rb") as f:
            return json.loads(f.read())
    except FileNotFoundError:
        return default
    except ValueError:
        return default


async def _until_disconnect(receive):
    while (await receive())["type"] != "http.disconnect":
        pass


class StreamedResponse(Response):
    """An answer whose body is sent as `chunks` (an async iterator of bytes) yields it. It ends early,
    quietly, when the client goes away; either way `chunks` is closed and then `closing` (a coroutine
    function, if given) is awaited, even when sending never began.

    The framework's streaming answer runs the body and a disconnect listener in a task group of their
    own for every answer; here the body is sent from the request's own task and one plain task listens."""

    def __init__(self, chunks, status_code=200, headers=None, media_type=None, closing=None):
        self.chunks = chunks
        self.closing = closing
        self.status_code = status_code
        self.media_type = media_type
        self.background = None
        self.init_headers(headers)

    async def __call__(self, scope, receive, send):
        sender = asyncio.current_task()
        state = {"sending": True, "left": False}

        def client_left(listener):
            # Only while the body is being sent: afterwards a cancellation would hit the server's code.
            if state["sending"] and not listener.cancelled() and listener.exception() is None:
                state["left"] = True
                sender.cancel()

        listener = asyncio.ensure_future(_until_disconnect(receive))
        listener.add_done_callback(client_left)
        try:
            await send({"type": "http.response.start", "status": self.status_code, "headers": self.raw_headers})
            async for chunk in self.chunks:
                await send({"type": "http.response.body", "body": chunk, "more_body": True})
            await send({"type": "http.response.body", "body": b"", "more_body": False})
        except asyncio.CancelledError:
            if not state["left"]:
                raise
            if hasattr(sender, "uncancel"):
                sender.uncancel()
        finally:
            state["sending"] = False
            listener.cancel()
            try:
                close = getattr(self.chunks, "aclose", None)
                if close is not None:
                    await close()
            finally:
                if self.closing is not None:
                    await self.closing()
