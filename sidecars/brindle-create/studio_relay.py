"""The workspace relay: one backend socket per workspace session, fanned out to every device through
bounded queues, so a device that stops reading cannot hold the others back."""

import asyncio
import inspect
import logging
from urllib.parse import urlsplit

import websockets

from studio_common import CLIENT_PREFIX, MAX_BODY
from studio_ledger import EventFilter

QUEUE_LIMIT = 64
# Put in a subscriber's queue when its stream ends; the device then reconnects and polls.
END = None

logger = logging.getLogger("brindle-create")

# Older socket clients take no `proxy` argument and use none; newer ones follow the environment's.
_CONNECT_TAKES_PROXY = "proxy" in inspect.signature(websockets.connect).parameters


def socket_address(origin, sid):
    parts = urlsplit(origin)
    scheme = "wss" if parts.scheme == "https" else "ws"
    return f"{scheme}://{parts.netloc}/ws?clientId={CLIENT_PREFIX}{sid}"


class WorkspaceStream:
    def __init__(self):
        self.subscribers = []
        self.task = None

    def deliver(self, message):
        for queue in list(self.subscribers):
            if queue.full():
                self.drop(queue)
            else:
                queue.put_nowait(message)

    def drop(self, queue):
        if queue in self.subscribers:
            self.subscribers.remove(queue)
        while not queue.empty():
            queue.get_nowait()
        queue.put_nowait(END)

    def end(self):
        for queue in list(self.subscribers):
            self.drop(queue)


class RelayMixin:
    def workspace_events(self, sid):
        """A new subscriber queue of the workspace session's relay (started by its first subscriber)."""
        self.session(sid)
        stream = self.workspace_streams.get(sid)
        queue = asyncio.Queue(QUEUE_LIMIT)
        if stream is None:
            stream = WorkspaceStream()
            self.workspace_streams[sid] = stream
            stream.subscribers.append(queue)
            stream.task = asyncio.ensure_future(self.relay_workspace_events(sid, stream))
        else:
            stream.subscribers.append(queue)
        return queue

    def unsubscribe(self, sid, queue):
        stream = self.workspace_streams.get(sid)
        if stream is not None and queue in stream.subscribers:
            stream.subscribers.remove(queue)

    def _connect(self, address):
        options = {"max_size": MAX_BODY, "open_timeout": self.relay_open_timeout}
        if _CONNECT_TAKES_PROXY:
            options["proxy"] = None
        return websockets.connect(address, **options)

    async def relay_workspace_events(self, sid, stream):
        try:
            session = self.session(sid)
            async with self._connect(socket_address(session["backend_url"], sid)) as upstream:
                events = EventFilter(self, sid)
                await events.connect()
                while True:
                    self.session(sid)
                    try:
                        message = await asyncio.wait_for(upstream.recv(), self.relay_idle_wait)
                    except asyncio.TimeoutError:
                        if not stream.subscribers:
                            return
                        continue
                    if isinstance(message, (bytes, bytearray)):
                        if events.binary():
                            stream.deliver(bytes(message))
                    else:
                        text = await events.text(message)
                        if text is not None:
                            stream.deliver(text)
        except asyncio.CancelledError:
            raise
        except Exception as failure:  # connection, expiry and backend failures all end the stream
            logger.info("Workspace relay ended: %s", type(failure).__name__)
        finally:
            stream.end()
            if self.workspace_streams.get(sid) is stream:
                del self.workspace_streams[sid]

    async def stop_relays(self):
        tasks = [s.task for s in self.workspace_streams.values() if s.task is not None]
        for task in tasks:
            task.cancel()
        for task in tasks:
            try:
                await task
            except (asyncio.CancelledError, Exception):
                pass
