"""The stand-in backend serving the stand-in studio editor, for tests of the whole studio in a browser.

Runs on a loopback port of its own (printed as {"port": N} on the first line of stdout) until
killed. It offers every node and model the creation add-on's installer expects, so the add-on
reports the backend ready, and the node definitions and model lists the editor's graph needs.
Queued prompts run by themselves after `--run-delay` seconds.

    python3 studio_editor_backend.py --scratch DIR [--run-delay 1.0]
"""

import argparse
import asyncio
import json
import sys
from pathlib import Path

from aiohttp import web

SUPPORT = Path(__file__).resolve().parent
REPO = SUPPORT.parent.parent
ADDON = REPO / "sidecars" / "brindle-create"
EDITOR = SUPPORT / "studio_editor" / "scripts"
sys.path[:0] = [str(SUPPORT), str(ADDON)]

import fake_studio_backend  # noqa: E402
from installer import Installer  # noqa: E402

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

# The editor's page as the backend serves it; the add-on's gateway adds its own scripts to the head.
INDEX_HTML = """<!doctype html>
<html><head><title>Editor</title></head>
<body><script type="module">import { app } from "./scripts/app.js"; app.setup();</script></body></html>
"""


def build(scratch, run_delay):
    expected = Installer(scratch).expected_capabilities()
    models = {folder: list(names) for folder, names in WORKFLOW_MODELS.items()}
    for model in expected["required_models"]:
        names = models.setdefault(model["folder"], [])
        if model["filename"] not in names:
            names.append(model["filename"])
    definitions = json.loads((SUPPORT / "studio_object_info.json").read_text("utf-8"))
    nodes = sorted(set(expected["required_nodes"]) | set(definitions) | {"SaveImage", "PreviewImage"})
    backend = fake_studio_backend.FakeBackend(nodes=nodes, models=models, auto_run_delay=run_delay)
    backend.index_html = INDEX_HTML
    backend.scripts = {path.name: path.read_text("utf-8") for path in EDITOR.glob("*.js")}

    def definition(name):
        return definitions.get(name) or {"name": name, "input": {}, "output": []}

    async def object_info(request):
        return web.json_response({name: definition(name) for name in backend.nodes})

    async def object_info_one(request):
        name = request.match_info["cls"]
        return web.json_response({name: definition(name)} if name in backend.nodes else {})

    # Read when the routes are made, so these replace the plain definitions.
    backend._object_info = object_info
    backend._object_info_one = object_info_one
    return backend


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--run-delay", type=float, default=1.0)
    args = parser.parse_args()
    backend = build(args.scratch, args.run_delay)

    async def serve():
        await backend.serve("127.0.0.1", 0)
        print(json.dumps({"port": backend.port}), flush=True)
        await asyncio.Event().wait()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
