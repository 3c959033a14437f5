"""The stand-in backend serving the stand-in studio editor, for browser tests of the studio page script
through the real chain. It offers every node and model the creation add-on's installer expects.

Usage: studio_editor_backend.py PORT ADDON_DIR SCRATCH_DIR. Prints "ready" once it listens on
127.0.0.1:PORT, then answers each JSON line on stdin with one JSON line on stdout:
  {"hide": [class, ...]}  those classes leave the node list (an empty list restores it) -> {"ok": true}
  {"prompts": true}       the bodies of every POST prompt so far                       -> [body, ...]
It stops when stdin closes."""

import json
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent


def main():
    port, addon, scratch = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    sys.path[:0] = [str(HERE), addon]
    from installer import Installer
    from fake_studio_backend import FakeBackend

    expected = Installer(scratch).expected_capabilities()
    models = {}
    for model in expected["required_models"]:
        models.setdefault(model["folder"], []).append(model["filename"])
    nodes = sorted(set(expected["required_nodes"]) | {"SaveImage"})
    backend = FakeBackend(nodes=nodes, models=models, auto_run_delay=0.2, editor=True)

    import asyncio
    import threading
    ready = threading.Event()

    def serve():
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        loop.run_until_complete(backend.serve("127.0.0.1", port))
        ready.set()
        loop.run_forever()

    threading.Thread(target=serve, name="fake-backend", daemon=True).start()
    if not ready.wait(60):
        raise SystemExit("the stand-in backend did not start")
    print("ready", flush=True)

    async def hide(classes):
        backend.nodes = [n for n in nodes if n not in classes]

    async def prompts():
        return backend.calls("POST", "/prompt")

    for line in sys.stdin:
        command = json.loads(line)
        if "hide" in command:
            backend.call(hide, set(command["hide"]))
            answer = {"ok": True}
        else:
            answer = backend.call(prompts)
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
