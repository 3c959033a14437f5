"""Minimal editor pages of the stand-in backend: an index with a `head` and a `base` tag, and the
compatibility scripts that read names from `window.comfyAPI`; or the stand-in editor of
`studio_editor/` with the node definitions its widgets are built from."""

import json
from pathlib import Path

HERE = Path(__file__).resolve().parent
EDITOR_SCRIPTS = HERE / "studio_editor" / "scripts"

INDEX_HTML = """<!doctype html>
<html><HEAD lang="en"><base href="/"><title>Editor</title>
<link rel="stylesheet" href="/assets/index.css">
<style>body { background: url('/assets/bg.png'); }</style>
<script type="module" src="/assets/index.js"></script>
</HEAD><body><div id="app"></div><img src = "/assets/logo.png"><a href="https://example.invalid/x">x</a></body></html>
"""

APP_JS = """import { api } from "/scripts/api.js";
export const app = window.comfyAPI.app.app;
export const ComfyApp = window.comfyAPI.app.ComfyApp;
const worker = new URL("/assets/worker.js", import.meta.url);
const lazy = () => import("/extensions/core/lazy.js");
const text = "/not/an/import";
"""

API_JS = """export const api = window.comfyAPI.api.api;
"""

DEFAULT_GRAPH_JS = """export const defaultGraph = window.comfyAPI.defaultGraph.defaultGraph;
"""

SCRIPTS = {"app.js": APP_JS, "api.js": API_JS, "defaultGraph.js": DEFAULT_GRAPH_JS}

EXTENSIONS = ["/extensions/core/clipspace.js", "/extensions/brindlenodes/panel.js",
              "/extensions/unknown-pack/steal.js", "/extensions/core/%2e%2e/x.js", "extensions/rgthree-comfy/a.css"]

# The stand-in editor's page: its entry module sets the editor up as the real index bundle does, and
# like that bundle it is not one of the modules the studio page script imports. It is addressed
# relative to the page's base, which the gateway moves under the studio prefix.
EDITOR_INDEX_HTML = """<!doctype html>
<html><head><base href="/"><title>Editor</title>
<script type="module" src="./scripts/main.js"></script>
</head><body></body></html>
"""


def editor_pages():
    """(index page, {script name: text}) of the stand-in editor."""
    return EDITOR_INDEX_HTML, {p.name: p.read_text("utf-8") for p in sorted(EDITOR_SCRIPTS.glob("*.js"))}


def editor_node_info():
    return json.loads((HERE / "studio_object_info.json").read_text("utf-8"))
