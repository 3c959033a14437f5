"""One studio run end to end at the add-on under real uvicorn: a prompt posted through the gateway is
admitted and queued, the socket shows the run, the session lists its output, whose bytes come back
through "view" and the outputs route, and "interrupt" cancels a second prompt."""

import asyncio
import io
import json

import httpx
import websockets
from PIL import Image

from studio_fixture import backend, connected, run, served, studio  # noqa: F401

LIMIT = 60  # seconds; generous for a busy machine


async def kinds_until(ws, last):
    seen = []
    while last not in seen:
        message = await asyncio.wait_for(ws.recv(), LIMIT)
        seen.append("binary" if isinstance(message, bytes) else json.loads(message)["type"])
    return seen


def test_a_studio_run(connected, backend, served):
    session = connected.new_session()
    sid = session["id"]
    gateway = httpx.Client(base_url=f"{served.url}/studio/{sid}/", timeout=120)
    body = {"prompt": {"3": {"class_type": "KSampler", "inputs": {"seed": 1}},
                       "9": {"class_type": "SaveImage", "inputs": {"images": ["3", 0], "filename_prefix": "run"}}},
            "client_id": "page", "extra_data": {"extra_pnginfo": {"workflow": {
                "nodes": [{"id": 9, "type": "SaveImage", "properties": {"bhz_final_output": True}}],
                "extra": {"bhz_output_destination": "comfy"}}}}}

    async def scenario():
        async with websockets.connect(f"ws://127.0.0.1:{served.port}/studio/{sid}/ws", open_timeout=LIMIT) as ws:
            greeting = json.loads(await asyncio.wait_for(ws.recv(), LIMIT))
            assert greeting["data"]["sid"] == "brindle-create-" + sid
            reply = await asyncio.to_thread(gateway.post, "prompt", json=body)
            assert reply.status_code == 200, reply.text
            assert reply.json()["bhz_workflow_revision"] == 1
            [sent] = backend.calls("POST", "/prompt")
            pid = sent["prompt_id"]
            assert sent["client_id"] == "brindle-create-" + sid and reply.json()["prompt_id"] == pid
            assert await kinds_until(ws, "status") == ["status"]
            backend.begin(pid)
            assert await kinds_until(ws, "binary") == ["execution_start", "executing", "progress", "binary"]
            backend.finish(pid)
            assert (await kinds_until(ws, "execution_success"))[-3:] == ["executed", "executing", "execution_success"]
            # A second, slow prompt is cancelled through "interrupt".
            reply = await asyncio.to_thread(gateway.post, "prompt", json=body)
            second = reply.json()["prompt_id"]
            backend.begin(second)
            await kinds_until(ws, "binary")
            reply = await asyncio.to_thread(gateway.post, "interrupt")
            assert reply.json()["cancelled"] == [second]
            assert "execution_interrupted" in await kinds_until(ws, "execution_interrupted")
            return pid

    pid = run(scenario())
    public = connected.get(f"/create/sessions/{sid}").json()
    assert {j["id"]: j["status"] for j in public["jobs"]}[pid] == "completed"
    [output] = [o for o in public["outputs"] if o["prompt_id"] == pid]
    assert output["subfolder"] == f"brindle-create/{sid[:16]}" and output["final"] is True
    viewed = gateway.get("view", params={"filename": output["filename"], "subfolder": output["subfolder"],
                                         "type": "output"})
    whole = httpx.get(f"{served.url}/create/sessions/{sid}/outputs/{output['id']}")
    served_bytes = whole.content
    part = httpx.get(f"{served.url}/create/sessions/{sid}/outputs/{output['id']}", headers={"Range": "bytes=0-7"})
    assert part.status_code == 206 and part.content == served_bytes[:8]
    assert part.headers["content-range"] == f"bytes 0-7/{len(served_bytes)}"
    # Streamed output bytes keep the backend's length framing, whole or in part.
    for reply, size in ((whole, len(served_bytes)), (part, 8), (viewed, len(served_bytes))):
        assert reply.headers.get("content-length") == str(size) and "transfer-encoding" not in reply.headers
    assert viewed.status_code == 200 and viewed.content == served_bytes
    with Image.open(io.BytesIO(viewed.content)) as image:
        assert image.format == "PNG"
    gateway.close()
