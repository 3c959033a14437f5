"""The stand-in backend serving the stand-in studio editor, for browser tests through the real chain.
It offers every node and model the creation add-on's installer expects, so the add-on reports the
backend ready, and the node definitions the editor's widgets are built from.

Two ways to run it:

  studio_editor_backend.py PORT ADDON_DIR SCRATCH_DIR
      For the page-script tests. Prints "ready" once it listens on 127.0.0.1:PORT, then answers
      each JSON line on stdin with one JSON line on stdout, and stops when stdin closes:
        {"hide": [class, ...]}  those classes leave the node list (an empty list restores it) -> {"ok": true}
        {"prompts": true}       the bodies of every POST prompt so far                       -> [body, ...]

  studio_editor_backend.py --scratch DIR [--run-delay 1.0] [--fail-once SCRIPT ...]
      For the studio view tests. Listens on a free loopback port, printed as {"port": N} on the
      first line of stdout, until killed. It also lists the model files the bundled workflow's
      loaders name. Queued prompts run by themselves after the delay. The first request for each
      editor script named by --fail-once (e.g. api.js) fails with 500, as one lost under load would.
"""

import argparse
import asyncio
import json
import sys
import threading
from pathlib import Path

SUPPORT = Path(__file__).resolve().parent
ADDON = SUPPORT.parent.parent / "sidecars" / "brindle-create"

# The model files the bundled workflow's loaders name, beside those the installer expects.
WORKFLOW_MODELS = {
    "diffusion_models": ["krea2_turbo_bf16.safetensors", "finepornV4INT8NVFP4BF16_v4.safetensors"],
    "text_encoders": ["qwen3vl_4b_fp8_scaled.safetensors"],
    "vae": ["qwen-image/qwen_image_vae.safetensors"],
    "upscale_models": ["4x_NickelbackFS_72000_G.pth"],
    "sams": ["sam_vit_b_01ec64.pth"],
    "ultralytics": ["bbox/face_yolov8m.pt"],
    "loras": ["krea2/Krea2_NSFW_Aesthetics_V1.safetensors"],
}


def build(addon, scratch, run_delay, extra_models=None, all_editor_nodes=False):
    sys.path[:0] = [str(SUPPORT), str(addon)]
    from installer import Installer
    from aiohttp import web
    from fake_studio_backend import FakeBackend

    expected = Installer(scratch).expected_capabilities()
    models = {folder: list(names) for folder, names in (extra_models or {}).items()}
    for model in expected["required_models"]:
        names = models.setdefault(model["folder"], [])
        if model["filename"] not in names:
            names.append(model["filename"])
    backend = FakeBackend(nodes=[], models=models, auto_run_delay=run_delay, editor=True)
    nodes = set(expected["required_nodes"]) | {"SaveImage"}
    if all_editor_nodes:
        # Every node of the bundled workflow, with its definition also from the one-class route.
        nodes |= set(backend.node_info) | {"PreviewImage"}

        async def object_info_one(request):
            name = request.match_info["cls"]
            info = backend.node_info.get(name) or {"input": {}, "output": []}
            return web.json_response({name: info} if name in backend.nodes else {})

        backend._object_info_one = object_info_one  # read when the routes are made
    backend.nodes = sorted(nodes)
    return backend


def serve_in_thread(backend, port):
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


def run_driven(port, addon, scratch):
    backend = build(addon, scratch, 0.2)
    nodes = list(backend.nodes)
    serve_in_thread(backend, port)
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


def run_until_killed(scratch, run_delay, fail_once=()):
    backend = build(ADDON, scratch, run_delay, WORKFLOW_MODELS, all_editor_nodes=True)
    for name in fail_once:
        backend.faults["script:" + name] = "500_once"

    async def serve():
        await backend.serve("127.0.0.1", 0)
        print(json.dumps({"port": backend.port}), flush=True)
        await asyncio.Event().wait()

    asyncio.run(serve())


def main():
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        run_driven(int(sys.argv[1]), sys.argv[2], sys.argv[3])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--run-delay", type=float, default=1.0)
    parser.add_argument("--fail-once", action="append", default=[])
    args = parser.parse_args()
    run_until_killed(args.scratch, args.run_delay, args.fail_once)


if __name__ == "__main__":
    main()
