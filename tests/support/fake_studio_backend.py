"""A stand-in image-generation backend for the creation add-on's tests, on aiohttp.

It speaks the part of the backend's HTTP and WebSocket API the add-on relies on: `object_info`,
`models/{folder}`, `queue` (GET, and POST with `delete`), `history[/{id}]`, POST `prompt`,
`api/jobs/{id}/cancel`, `view` (with ranges) and `ws?clientId=...`; the editor's index page and
`scripts/*.js` (fake_studio_pages), `extensions`, `system_stats`, `object_info/{class}`, `api/jobs/{id}`,
`upload/image` and the reference and subject-mask uploads and reads, whose replies carry `path` and
`token` keys a gateway must remove (fault "upload_reply": the upload's reply instead). A queued prompt runs when the
test says so (`run`, or `begin` then `finish`) or after `auto_run_delay` seconds: it sends status,
execution_start, executing, progress, one binary preview frame, executed and execution_success to
the prompt's client socket and leaves a small real PNG per save or preview node, carrying the
queued prompt and workflow as PNG text "prompt" and "workflow".

Scripted faults, by path key (`object_info`, `models`, `queue`, `history`, `view`, `prompt`,
`job_cancel`): "bad_json", "500", "redirect"; plus "lost" for `history` (answers {}) and "404" for
`job_cancel` (a backend without per-job cancellation); "prompt_reply" holds a reply POST `prompt`
gives instead of queueing. `start_on_delete` makes POST `queue` start
the pending prompts instead of deleting them (a prompt that began between two queue reads).

In-process: `FakeBackend().start()` serves on a free loopback port from its own thread. As the
`main.py` of a stand-in backend folder (which also holds `comfy/`): `--listen`, `--port`; it writes
its argv, working folder, environment and pid to `launch.json` beside the script and reads
`fake-backend.json` there (`nodes`, `models`, `auto_run_delay`, `exit_code`, `editor`, and
`index_html`: an index page of the test's own instead of the usual one).

With `editor`, the index page and `scripts/*.js` are the stand-in editor of `studio_editor/` (a page a
browser can run) and `object_info` carries that editor's node definitions.
"""

import argparse
import asyncio
import hashlib
import io
import json
import os
import re
import sys
import threading
import time
import uuid
from pathlib import Path

from aiohttp import web, WSMsgType
from PIL import Image
from PIL.PngImagePlugin import PngInfo

import fake_studio_pages

SAVE_CLASSES = ("SaveImage", "BrindleImageSave")
PREVIEW_CLASSES = ("PreviewImage",)
DEFAULT_NODES = ("CheckpointLoaderSimple", "CLIPTextEncode", "KSampler", "VAEDecode", "SaveImage", "PreviewImage")


def png_bytes(prompt, workflow, colour=(40, 120, 200)):
    """A 4x4 PNG carrying the prompt and workflow as the backend writes them."""
    info = PngInfo()
    info.add_text("prompt", json.dumps(prompt))
    if workflow is not None:
        info.add_text("workflow", json.dumps(workflow))
    out = io.BytesIO()
    Image.new("RGB", (4, 4), colour).save(out, "PNG", pnginfo=info)
    return out.getvalue()


class FakeBackend:
    def __init__(self, nodes=DEFAULT_NODES, models=None, auto_run_delay=None, editor=False):
        self.nodes = list(nodes)
        self.models = dict(models or {})
        self.auto_run_delay = auto_run_delay
        self.faults = {}
        self.start_on_delete = False
        self.pending = []  # prompt ids in queue order
        self.running = []
        self.prompts = {}  # id -> {"number", "prompt", "extra_data", "client_id"}
        self.history = {}
        self.files = {}  # (type, subfolder, filename) -> bytes
        self.sockets = {}  # client id -> [WebSocketResponse]
        self.requests = []  # (method, path, JSON body or None)
        # The compatibility stubs, or the stand-in editor a browser can run (with the node
        # definitions its widgets are built from).
        pages = fake_studio_pages.editor_pages() if editor else (fake_studio_pages.INDEX_HTML, fake_studio_pages.SCRIPTS)
        self.index_html, self.scripts = pages[0], dict(pages[1])  # scripts/{name} -> text
        self.node_info = fake_studio_pages.editor_node_info() if editor else {}
        self.stored = {}  # reference and mask digests -> bytes
        self._number = 0
        self._counter = 0
        self._holds = {}
        self.loop = None
        self.port = None
        self._runner = None
        self._thread = None

    # -- serving -------------------------------------------------------------------------------

    def application(self):
        app = web.Application()
        r = app.router
        r.add_get("/object_info", self._object_info)
        r.add_get("/models/{folder}", self._models)
        r.add_get("/queue", self._queue)
        r.add_post("/queue", self._queue_post)
        r.add_get("/history", self._history_all)
        r.add_get("/history/{pid}", self._history_one)
        r.add_post("/prompt", self._prompt)
        r.add_post("/api/jobs/{pid}/cancel", self._job_cancel)
        r.add_get("/view", self._view)
        r.add_get("/ws", self._ws)
        r.add_get("/", self._index)
        r.add_get("/index.html", self._index)
        r.add_get("/scripts/{name}", self._script)
        r.add_get("/extensions", self._extensions)
        r.add_get("/system_stats", self._system_stats)
        r.add_get("/object_info/{cls}", self._object_info_one)
        r.add_post("/upload/image", self._upload_image)
        r.add_post("/brindle/edit-studio/reference", self._reference)
        r.add_post("/brindle/edit-studio/subject-mask", self._subject_mask)
        r.add_get("/brindle/edit-studio/reference/{ident}", self._stored_image)
        r.add_get("/brindle/edit-studio/subject-mask/{ident}", self._stored_image)
        r.add_get("/api/jobs/{pid}", self._job)
        r.add_post("/brindle/wildcards/preview", self._wildcards_preview)
        return app

    async def serve(self, host="127.0.0.1", port=0):
        self.loop = asyncio.get_running_loop()
        self._runner = web.AppRunner(self.application(), access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, host, port)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]

    def start(self):
        """Serves on a free loopback port from a thread of its own; returns self."""
        ready = threading.Event()

        def main():
            loop = asyncio.new_event_loop()
            asyncio.set_event_loop(loop)
            loop.run_until_complete(self.serve())
            ready.set()
            loop.run_forever()
            loop.run_until_complete(self._runner.cleanup())
            loop.close()

        self._thread = threading.Thread(target=main, name="fake-backend", daemon=True)
        self._thread.start()
        if not ready.wait(60):
            raise RuntimeError("fake backend did not start")
        return self

    def stop(self):
        if self._thread is not None:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self._thread.join(30)
            self._thread = None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def call(self, coroutine_function, *args):
        """Runs a coroutine of this backend on its loop from the test's thread; returns its result."""
        return asyncio.run_coroutine_threadsafe(coroutine_function(*args), self.loop).result(60)

    # -- test controls (thread-safe) --------------------------------------------------------------

    def run(self, prompt_id, outcome="success"):
        self.call(self._run, prompt_id, outcome)

    def begin(self, prompt_id):
        self.call(self._begin, prompt_id)

    def finish(self, prompt_id, outcome="success"):
        self.call(self._finish, prompt_id, outcome)

    def enqueue(self, prompt, client_id="", workflow=None, prompt_id=None):
        """Queues a prompt as POST prompt does; returns its id."""
        return self.call(self._enqueue, prompt, client_id, {"extra_pnginfo": {"workflow": workflow}}, prompt_id)

    def send(self, client_id, message):
        """Sends one text (dict) or binary (bytes) message to the client's sockets."""
        self.call(self._send, client_id, message)

    def drop_sockets(self):
        """Closes every client socket, as a backend that went away does."""
        async def close_all():
            for peers in list(self.sockets.values()):
                for ws in list(peers):
                    await ws.close()
        self.call(close_all)

    def calls(self, method, path):
        return [body for m, p, body in self.requests if m == method and p == path]

    # -- handlers -------------------------------------------------------------------------------

    def _fault(self, key):
        kind = self.faults.get(key)
        if kind == "bad_json":
            return web.Response(text="<html>not json", content_type="text/html")
        if kind == "500":
            return web.json_response({"error": "boom"}, status=500)
        if kind == "redirect":
            return web.Response(status=302, headers={"Location": "http://192.0.2.1/elsewhere"})
        return None

    def _or(self, key, answer):
        # aiohttp responses are mappings, so an empty one is falsy: test for None explicitly.
        fault = self._fault(key)
        return fault if fault is not None else answer()

    async def _object_info(self, request):
        return self._or("object_info", lambda: web.json_response(
            {n: self.node_info.get(n, {"input": {}, "output": []}) for n in self.nodes}))

    async def _models(self, request):
        return self._or("models", lambda: web.json_response(list(self.models.get(request.match_info["folder"], []))))

    def _row(self, pid):
        p = self.prompts[pid]
        return [p["number"], pid, p["prompt"], p["extra_data"], []]

    async def _queue(self, request):
        return self._or("queue", lambda: web.json_response(
            {"queue_running": [self._row(p) for p in self.running], "queue_pending": [self._row(p) for p in self.pending]}))

    async def _queue_post(self, request):
        body = await request.json()
        self.requests.append(("POST", "/queue", body))
        fault = self._fault("queue_post")
        if fault is not None:
            return fault
        for pid in body.get("delete", []):
            if pid in self.pending:
                if self.start_on_delete:
                    await self._begin(pid)
                else:
                    self.pending.remove(pid)
        if body.get("clear"):
            self.pending.clear()
        return web.json_response({})

    async def _history_all(self, request):
        return self._or("history", lambda: web.json_response({} if self.faults.get("history") == "lost" else self.history))

    async def _history_one(self, request):
        fault = self._fault("history")
        if fault is not None:
            return fault
        pid = request.match_info["pid"]
        if self.faults.get("history") == "lost" or pid not in self.history:
            return web.json_response({})
        return web.json_response({pid: self.history[pid]})

    async def _prompt(self, request):
        body = await request.json()
        self.requests.append(("POST", "/prompt", body))
        fault = self._fault("prompt")
        if fault is not None:
            return fault
        if "prompt_reply" in self.faults:  # a reply of the test's choosing, nothing queued
            return web.json_response(self.faults["prompt_reply"])
        pid = await self._enqueue(body.get("prompt") or {}, body.get("client_id") or "", body.get("extra_data") or {},
                                  body.get("prompt_id"))
        return web.json_response({"prompt_id": pid, "number": self.prompts[pid]["number"], "node_errors": {}})

    async def _job_cancel(self, request):
        pid = request.match_info["pid"]
        self.requests.append(("POST", f"/api/jobs/{pid}/cancel", await request.json()))
        if self.faults.get("job_cancel") == "404":
            return web.Response(status=404, text="Not Found")
        fault = self._fault("job_cancel")
        if fault is not None:
            return fault
        if pid in self.running:
            await self._finish(pid, "interrupted")
            return web.json_response({"cancelled": True})
        return web.json_response({"cancelled": False})

    async def _view(self, request):
        fault = self._fault("view")
        if fault is not None:
            return fault
        q = request.query
        data = self.files.get((q.get("type", "output"), q.get("subfolder", ""), q.get("filename", "")))
        if data is None:
            return web.Response(status=404, text="Not Found")
        headers = {"Accept-Ranges": "bytes"}
        rng = re.fullmatch(r"bytes=(\d+)-(\d*)", request.headers.get("Range", ""))
        if rng:
            start = int(rng.group(1))
            end = min(int(rng.group(2)) if rng.group(2) else len(data) - 1, len(data) - 1)
            if start > end:
                return web.Response(status=416, headers={"Content-Range": f"bytes */{len(data)}"})
            headers["Content-Range"] = f"bytes {start}-{end}/{len(data)}"
            return web.Response(status=206, body=data[start:end + 1], content_type="image/png", headers=headers)
        return web.Response(body=data, content_type="image/png", headers=headers)

    async def _ws(self, request):
        ws = web.WebSocketResponse(max_msg_size=0)
        await ws.prepare(request)
        client = request.query.get("clientId", "")
        self.sockets.setdefault(client, []).append(ws)
        await ws.send_json({"type": "status", "data": {"status": {"exec_info": {"queue_remaining": self._remaining()}},
                                                      "sid": client}})
        try:
            async for msg in ws:
                if msg.type in (WSMsgType.ERROR, WSMsgType.CLOSE):
                    break
        finally:
            peers = self.sockets.get(client, [])
            if ws in peers:
                peers.remove(ws)
        return ws

    # -- editor pages and uploads ---------------------------------------------------------------

    async def _index(self, request):
        return web.Response(text=self.index_html, content_type="text/html")

    async def _script(self, request):
        name = request.match_info["name"]
        if self.faults.get("script:" + name) == "500_once":
            del self.faults["script:" + name]
            return web.Response(status=500, text="Internal Server Error")
        text = self.scripts.get(name)
        if text is None:
            return web.Response(status=404, text="Not Found")
        return web.Response(text=text, content_type="text/javascript")

    async def _extensions(self, request):
        return web.json_response(fake_studio_pages.EXTENSIONS)

    async def _system_stats(self, request):
        self.requests.append(("GET", "/system_stats", dict(request.query)))
        if self.faults.get("system_stats") == "500":
            return web.json_response({"error": "stats failed", "path": "/srv/comfy"}, status=500)
        return web.json_response({"system": {"os": "posix", "python_version": "3.12", "path": "/srv/comfy",
                                             "argv": ["main.py"]},
                                  "devices": [{"name": "cpu", "type": "cpu", "directory": "/srv/models",
                                               "extra": {"token": "t", "full_path": "/x", "vram": 0}}]})

    async def _object_info_one(self, request):
        cls = request.match_info["cls"]
        if cls not in self.nodes:
            return web.json_response({})
        return web.json_response({cls: {"input": {}, "output": []}})

    async def _form(self, request, path):
        form = await request.post()
        fields = {}
        for name, value in form.items():
            if isinstance(value, str):
                fields[name] = value
            else:
                fields[name] = {"filename": value.filename, "data": value.file.read()}
        self.requests.append(("POST", path, fields))
        return fields

    async def _upload_image(self, request):
        fields = await self._form(request, "/upload/image")
        if "upload_reply" in self.faults:
            return web.json_response(self.faults["upload_reply"])
        image = fields.get("image")
        self.files[("input", "", image["filename"])] = image["data"]
        return web.json_response({"name": image["filename"], "subfolder": "", "type": "input",
                                  "path": "/srv/comfy/input/" + image["filename"]})

    async def _reference(self, request):
        fields = await self._form(request, "/brindle/edit-studio/reference")
        digest = hashlib.sha256(fields["image"]["data"]).hexdigest()
        self.stored[digest] = fields["image"]["data"]
        return web.json_response({"reference": "brindleref:" + digest, "path": "/srv/refs/" + digest})

    async def _subject_mask(self, request):
        fields = await self._form(request, "/brindle/edit-studio/subject-mask")
        data = fields["mask"]["data"]
        digest = hashlib.sha256(data).hexdigest()
        self.stored[digest] = data
        reference = fields.get("reference") or ""
        try:
            with Image.open(io.BytesIO(data)) as mask:
                width, height = mask.size
        except OSError:  # the gateway's tests send bytes that only start like a PNG
            width, height = 1, 1
        # The subject-mask document the editor binds, plus a key a gateway must remove.
        return web.json_response({"version": 1, "image": reference, "source": reference.rpartition(":")[2],
                                  "mask": "brindlemask:" + digest, "width": width, "height": height, "token": "secret"})

    async def _stored_image(self, request):
        data = self.stored.get(request.match_info["ident"])
        if data is None:
            return web.Response(status=404, text="Not Found")
        return web.Response(body=data, content_type="image/png")

    async def _wildcards_preview(self, request):
        body = await request.json()
        self.requests.append(("POST", "/brindle/wildcards/preview", body))
        return web.json_response({"text": body["text"].replace("{red|blue}", "red"), "path": "/srv/wildcards"})

    async def _job(self, request):
        pid = request.match_info["pid"]
        if pid not in self.prompts:
            return web.json_response({"error": "not found"}, status=404)
        status = "completed" if pid in self.history else "in_progress" if pid in self.running else "pending"
        return web.json_response({"id": pid, "status": status})

    # -- execution ------------------------------------------------------------------------------

    def _remaining(self):
        return len(self.pending) + len(self.running)

    async def _send(self, client_id, message):
        for ws in list(self.sockets.get(client_id, [])):
            try:
                if isinstance(message, (bytes, bytearray)):
                    await ws.send_bytes(bytes(message))
                else:
                    await ws.send_str(json.dumps(message))
            except (ConnectionError, RuntimeError):
                pass

    async def _enqueue(self, prompt, client_id, extra_data, prompt_id=None):
        pid = prompt_id or str(uuid.uuid4())
        self._number += 1
        self.prompts[pid] = {"number": self._number, "prompt": prompt, "extra_data": extra_data, "client_id": client_id}
        self.pending.append(pid)
        await self._send(client_id, {"type": "status", "data": {"status": {"exec_info": {"queue_remaining": self._remaining()}}}})
        if self.auto_run_delay is not None:
            async def later():
                await asyncio.sleep(self.auto_run_delay)
                await self._run(pid, "success")
            asyncio.ensure_future(later())
        return pid

    async def _begin(self, pid):
        if pid in self.pending:
            self.pending.remove(pid)
        if pid not in self.running:
            self.running.append(pid)
        client = self.prompts[pid]["client_id"]
        await self._send(client, {"type": "execution_start", "data": {"prompt_id": pid, "timestamp": int(time.time() * 1000)}})
        first = next(iter(self.prompts[pid]["prompt"]), None)
        if first is not None:
            await self._send(client, {"type": "executing", "data": {"node": first, "display_node": first, "prompt_id": pid}})
            await self._send(client, {"type": "progress", "data": {"value": 1, "max": 2, "prompt_id": pid, "node": first}})
            await self._send(client, b"\x00\x00\x00\x01\x00\x00\x00\x02" + png_bytes({}, None, (9, 9, 9)))

    async def _finish(self, pid, outcome="success"):
        if pid not in self.running:
            await self._begin(pid)
        self.running.remove(pid)
        entry = self.prompts[pid]
        client = entry["client_id"]
        prompt = entry["prompt"]
        workflow = (entry["extra_data"].get("extra_pnginfo") or {}).get("workflow")
        outputs = {}
        messages = [["execution_start", {"prompt_id": pid}]]
        if outcome == "success":
            for node_id, node in prompt.items():
                cls = node.get("class_type") if isinstance(node, dict) else None
                if cls not in SAVE_CLASSES + PREVIEW_CLASSES:
                    continue
                self._counter += 1
                kind = "output" if cls in SAVE_CLASSES else "temp"
                prefix = str((node.get("inputs") or {}).get("filename_prefix") or "ComfyUI")
                subfolder, _, stem = prefix.rpartition("/")  # a prefix's folders become the subfolder
                name = f"{stem}_{self._counter:05}_.png"
                self.files[(kind, subfolder, name)] = png_bytes(prompt, workflow)
                image = {"filename": name, "subfolder": subfolder, "type": kind}
                outputs[node_id] = {"images": [image]}
                await self._send(client, {"type": "executed", "data": {"node": node_id, "display_node": node_id,
                                                                       "output": outputs[node_id], "prompt_id": pid}})
            await self._send(client, {"type": "executing", "data": {"node": None, "prompt_id": pid}})
            await self._send(client, {"type": "execution_success", "data": {"prompt_id": pid}})
            messages.append(["execution_success", {"prompt_id": pid}])
            status = {"status_str": "success", "completed": True, "messages": messages}
        elif outcome == "interrupted":
            data = {"prompt_id": pid, "node_id": "1", "exception_message": "Interrupted by the user.",
                    "exception_type": "InterruptProcessingException"}
            await self._send(client, {"type": "execution_interrupted", "data": data})
            messages.append(["execution_interrupted", data])
            status = {"status_str": "error", "completed": False, "messages": messages}
        else:
            data = {"prompt_id": pid, "node_id": "1", "exception_message": "CUDA out of memory.",
                    "exception_type": "RuntimeError"}
            await self._send(client, {"type": "execution_error", "data": data})
            messages.append(["execution_error", data])
            status = {"status_str": "error", "completed": False, "messages": messages}
        self.history[pid] = {"prompt": [entry["number"], pid, prompt, entry["extra_data"], list(outputs)],
                             "outputs": outputs, "status": status, "meta": {}}
        await self._send(client, {"type": "status", "data": {"status": {"exec_info": {"queue_remaining": self._remaining()}}}})

    async def _run(self, pid, outcome="success"):
        await self._begin(pid)
        await self._finish(pid, outcome)


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8188)
    parser.add_argument("--cpu", action="store_true")
    args, _ = parser.parse_known_args(argv)
    here = Path(sys.argv[0]).resolve().parent
    record = {"argv": sys.argv[1:], "cwd": os.getcwd(), "env": dict(os.environ), "pid": os.getpid()}
    (here / "launch.json").write_text(json.dumps(record))
    config = {}
    config_path = here / "fake-backend.json"
    if config_path.exists():
        config = json.loads(config_path.read_text())
    if config.get("exit_code") is not None:
        sys.exit(int(config["exit_code"]))
    backend = FakeBackend(nodes=config.get("nodes", DEFAULT_NODES), models=config.get("models"),
                          auto_run_delay=config.get("auto_run_delay"), editor=bool(config.get("editor")))
    if config.get("index_html"):
        backend.index_html = config["index_html"]

    async def serve():
        await backend.serve(args.listen, args.port)
        await asyncio.Event().wait()

    asyncio.run(serve())


def make_standin(folder, **config):
    """A stand-in backend folder: main.py running this module, comfy/, and fake-backend.json."""
    folder = Path(folder)
    (folder / "comfy").mkdir(parents=True, exist_ok=True)
    support = Path(__file__).resolve().parent
    (folder / "main.py").write_text(
        "import sys\n"
        f"sys.path.insert(0, {json.dumps(str(support))})\n"
        "import fake_studio_backend\n"
        "fake_studio_backend.main()\n")
    (folder / "fake-backend.json").write_text(json.dumps(config))
    return folder


if __name__ == "__main__":
    main()
