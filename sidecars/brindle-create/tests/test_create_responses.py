"""The streamed answer of output bytes and rewritten scripts, driven as the server drives it: a full body,
a client that leaves in the middle, and a server that cancels the request."""

import asyncio

import pytest

from studio_fixture import run  # noqa: F401  (puts the add-on on the path)
from studio_common import StreamedResponse

LIMIT = 60  # seconds; generous for a busy machine


@pytest.mark.parametrize("ending", ["complete", "client leaves", "server cancels"])
def test_streamed_answer_ends_and_always_closes(ending):
    async def scenario():
        sent, events = [], []
        first_sent, never = asyncio.Event(), asyncio.Event()

        async def chunks():
            try:
                yield b"one"
                if ending != "complete":
                    await never.wait()  # a backend that has nothing more for now
                yield b"two"
            finally:
                events.append("chunks closed")

        async def closing():
            events.append("closed")

        async def receive():
            events.append("receive")
            if events.count("receive") == 1:  # the request's own (empty) body comes first
                return {"type": "http.request", "body": b"", "more_body": False}
            await first_sent.wait()
            if ending == "client leaves":
                return {"type": "http.disconnect"}
            await never.wait()

        async def send(message):
            sent.append(message)
            if message.get("body") == b"one":
                first_sent.set()

        answer = StreamedResponse(chunks(), headers={"Content-Length": "6"}, media_type="image/png", closing=closing)
        task = asyncio.ensure_future(answer({"type": "http"}, receive, send))
        if ending == "server cancels":
            await asyncio.wait_for(first_sent.wait(), LIMIT)
            await asyncio.sleep(0)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        else:
            await asyncio.wait_for(task, LIMIT)
            assert not task.cancelled() and task.cancelling() == 0
        assert sent[0]["status"] == 200 and (b"content-type", b"image/png") in sent[0]["headers"]
        bodies = [m["body"] for m in sent[1:]]
        assert bodies == ([b"one", b"two", b""] if ending == "complete" else [b"one"])
        assert [e for e in events if e != "receive"] == ["chunks closed", "closed"]
        # Nothing is left running: the disconnect listener went with the answer.
        await asyncio.sleep(0)
        assert [t for t in asyncio.all_tasks() if t is not asyncio.current_task()] == []

    run(scenario())
