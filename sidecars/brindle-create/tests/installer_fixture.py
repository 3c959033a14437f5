"""Fixtures of the installer tests: an add-on folder with filled-in pins, archives and models the
test builds, a loopback HTTPS server with a CA made here, and a stand-in command runner."""

import hashlib
import http.server
import io
import json
import ssl
import subprocess
import sys
import tarfile
import threading
from pathlib import Path

ADDON = Path(__file__).resolve().parent.parent
if str(ADDON) not in sys.path:
    sys.path.insert(0, str(ADDON))

import installer  # noqa: E402
import setup_environment  # noqa: E402

BASE_ROWS = [1, 2, 3, 7, 8, 9]


def sha(data):
    return hashlib.sha256(data).hexdigest()


def model_bytes(index, size=3000):
    return (f"model-{index}-".encode() * size)[:size]


def tar_gz(entries):
    """A .tar.gz of (name, kind, payload) entries: kind "file" (bytes), "dir", "symlink" or
    "hardlink" (link target), or "fifo"."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as tar:
        for name, kind, payload in entries:
            info = tarfile.TarInfo(name)
            info.mode = 0o644
            if kind == "file":
                info.size = len(payload)
                tar.addfile(info, io.BytesIO(payload))
                continue
            info.type = {"dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE, "hardlink": tarfile.LNKTYPE,
                         "fifo": tarfile.FIFOTYPE}[kind]
            if kind == "dir":
                info.mode = 0o755
            if kind in ("symlink", "hardlink"):
                info.linkname = payload
            tar.addfile(info)
    return buffer.getvalue()


def source_tree(prefix, files):
    """An archive of one top folder holding `files` ({relative name: bytes})."""
    return tar_gz([(prefix, "dir", None)] + [(f"{prefix}/{n}", "file", d) for n, d in files.items()])


def pinned(item, url, data):
    item = dict(item)
    item.update(url=url, sha256=sha(data), size=len(data))
    return item


class Addon:
    """A copy of the carried manifest and catalogue with pins pointing at `base_url`; the served
    bodies are in `files` (url path -> bytes)."""

    def __init__(self, folder, base_url="https://127.0.0.1:1", model_size=3000, pack_files=None):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        (self.folder / "assets").mkdir(exist_ok=True)
        self.manifest = json.loads((ADDON / "runtime.json").read_text())
        self.catalog = json.loads((ADDON / "model_sources.json").read_text())
        self.files = {}
        self.models = {}
        for index, model in enumerate(self.catalog["models"], start=1):
            data = model_bytes(index, model_size)
            path = f"/models/{index}/{Path(model['filename']).name}"
            self.files[path] = data
            self.models[index] = data
            model.update(pinned(model, base_url + path, data))
        comfy_files = {"main.py": b"# stand-in\n", "requirements.txt": b""}
        self._pin_source(self.manifest["comfyui"], "ComfyUI", comfy_files, base_url)
        for number, pack in enumerate(self.manifest["node_packs"]):
            if not pack["directory"]:
                pack["directory"] = "modded-utility-nodes"
            files = {"__init__.py": b"NODE_CLASS_MAPPINGS = {}\n"}
            files.update((pack_files or {}).get(pack["directory"], {}))
            self._pin_source(pack, f"pack{number}", files, base_url)
        self.write()

    def _pin_source(self, item, name, files, base_url):
        data = source_tree(f"{name}-0123abc", files)
        path = f"/archives/{name}.tar.gz"
        self.files[path] = data
        item.update(pinned(item, base_url + path, data), commit="0" * 40)

    def write(self):
        (self.folder / "runtime.json").write_text(json.dumps(self.manifest, indent=2) + "\n")
        (self.folder / "model_sources.json").write_text(json.dumps(self.catalog, indent=2) + "\n")
        (self.folder / "assets" / "base-workflow.json").write_text('{"graph": "base"}\n')
        (self.folder / "workflow.json").write_text('{"graph": "full"}\n')

    def model(self, row):
        return self.catalog["models"][row - 1]

    def key(self, row):
        return installer.model_key(self.model(row))


# -- loopback HTTPS ------------------------------------------------------------------------------

_CERTS = {}


def certificates(folder):
    """(CA file, certificate file, key file) for localhost and 127.0.0.1, made once per run."""
    if "paths" in _CERTS:
        return _CERTS["paths"]
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    ca_key, ca, key, csr, cert = (folder / n for n in ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem"))
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(ca_key), "-out", str(ca), "-days", "2",
            "-subj", "/CN=studio test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(csr), "-subj", "/CN=localhost")
    ext = folder / "san.ext"
    ext.write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", str(csr), "-CA", str(ca), "-CAkey", str(ca_key), "-CAcreateserial",
            "-out", str(cert), "-days", "2", "-extfile", str(ext))
    _CERTS["paths"] = (str(ca), str(cert), str(key))
    return _CERTS["paths"]


class HttpsServer:
    """Serves `files` with byte ranges; `routes` (path -> handler(request)) override a path and may
    answer anything. Every request's path and headers are kept in `requests`."""

    def __init__(self, cert_folder, files=None, tls=True):
        self.files = dict(files or {})
        self.routes = {}
        self.requests = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                owner.requests.append((self.path, dict(self.headers)))
                route = owner.routes.get(self.path.split("?")[0])
                if route is not None:
                    return route(self)
                data = owner.files.get(self.path.split("?")[0])
                if data is None:
                    return self.reply(404, b"missing")
                ranged = self.headers.get("Range")
                if ranged:
                    start = int(ranged.split("=")[1].split("-")[0])
                    body = data[start:]
                    return self.reply(206, body, {"Content-Range": f"bytes {start}-{len(data) - 1}/{len(data)}"})
                # Index pages (paths ending in "/") are HTML, as pip requires.
                self.reply(200, data, {"Content-Type": "text/html"} if self.path.endswith("/") else None)

            def reply(self, status, body=b"", headers=None):
                self.send_response(status)
                for name, value in (headers or {}).items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        if tls:
            ca, cert, key = certificates(cert_folder)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
            self.ca_file = ca
        self.port = self.server.server_address[1]
        self.scheme = "https" if tls else "http"
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def url(self, path="", host="127.0.0.1"):
        return f"{self.scheme}://{host}:{self.port}{path}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def addon_with_server(tmp_path, model_size=3000, pack_files=None):
    """(Addon, HttpsServer) with every pin served by the server."""
    server = HttpsServer(tmp_path.parent / "certs")
    addon = Addon(tmp_path / "addon", server.url(), model_size, pack_files)
    server.files.update(addon.files)
    return addon, server


# -- stand-in commands ---------------------------------------------------------------------------


class FakeRunner:
    """Answers the set-up commands without running them: a venv gets its interpreter file, the
    capability check reports every required node unless `missing` names some; `hold` (an Event)
    keeps a command matching `hold_on` running until it is set or the set-up is cancelled."""

    def __init__(self, missing=(), fail_on=None, hold_on=None, fail_output="pip says no\n"):
        self.fail_output = fail_output
        self.calls = []
        self.envs = []
        self.missing = list(missing)
        self.fail_on = fail_on
        self.hold_on = hold_on
        self.hold = threading.Event()
        self.holding = threading.Event()

    def __call__(self, argv, cwd, env, limit, cancelled):
        self.calls.append(argv)
        self.envs.append(env)
        text = " ".join(argv)
        if self.hold_on and self.hold_on in text:
            self.holding.set()
            while not self.hold.wait(0.05):
                cancelled()
        if self.fail_on and self.fail_on in text:
            return 1, self.fail_output
        if "-m venv" in text:
            python = Path(argv[-1]) / "bin" / "python"
            python.parent.mkdir(parents=True, exist_ok=True)
            python.write_text("#!/bin/sh\n")
        if setup_environment.CAPABILITY_PREFIX in text:
            required = json.loads(argv[-1])
            found = [n for n in required if n not in self.missing]
            missing = [n for n in required if n in self.missing]
            return 0, "loading\n" + setup_environment.CAPABILITY_PREFIX + json.dumps({"nodes": found, "missing": missing}) + "\n"
        return 0, ""


def make_installer(addon, state, **seams):
    # Room enough whatever the machine's disk holds; the test of a full disk passes its own.
    options = dict(addon_root=addon.folder, extra_ca_file=certificates(state.parent / "certs")[0],
                   retry_waits=(0, 0), python_candidates=[[sys.executable]], disk_free=lambda path: 1 << 50)
    options.update(seams)
    return installer.Installer(state, **options)


def finish(inst, timeout=120):
    assert inst.wait(timeout), "the set-up thread did not end"
    return inst.status()


# -- stand-in backend ----------------------------------------------------------------------------

CORE_NODES = ["CLIPLoader", "EmptyLatentImage", "PreviewImage", "SaveImage", "VAEDecode", "VAELoader"]

STANDIN_TORCH = {
    "torch/__init__.py": b"from . import backends, cuda\n__version__ = '2.9.1'\n",
    "torch/cuda.py": b"def is_available():\n    return False\n",
    "torch/backends/__init__.py": b"from . import mps\n",
    "torch/backends/mps.py": b"def is_available():\n    return False\n",
}

STANDIN_COMFYUI = {
    "main.py": b"raise SystemExit('stand-in backend: not a server')\n",
    "comfy/__init__.py": b"",
    "comfy/options.py": b"args_parsing = False\n\ndef enable_args_parsing(enable=True):\n"
                        b"    global args_parsing\n    args_parsing = enable\n",
    "server.py": b"class PromptServer:\n    instance = None\n\n    def __init__(self, loop):\n"
                 b"        PromptServer.instance = self\n        self.loop = loop\n",
    "nodes.py": ("""import importlib.util, os, sys
NODE_CLASS_MAPPINGS = {name: object for name in %r}


async def init_extra_nodes(init_custom_nodes=True, init_api_nodes=True):
    import comfy.options
    import server
    assert comfy.options.args_parsing and server.PromptServer.instance is not None
    assert sys.argv[0] == "brindle-create-check" and not init_api_nodes
    base = os.path.join(os.path.dirname(os.path.abspath(__file__)), "custom_nodes")
    for name in sorted(os.listdir(base)) if init_custom_nodes else []:
        init = os.path.join(base, name, "__init__.py")
        if os.path.isfile(init):
            spec = importlib.util.spec_from_file_location("pack_" + name.replace("-", "_"), init)
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            NODE_CLASS_MAPPINGS.update(getattr(module, "NODE_CLASS_MAPPINGS", {}))
""" % (CORE_NODES,)).encode(),
}


def node_pack(names):
    return {"__init__.py": ("NODE_CLASS_MAPPINGS = {n: object for n in %r}\n" % (sorted(names),)).encode()}


def write_files(root, files):
    for name, data in files.items():
        path = Path(root) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
