"""Every step for real: archives and models over loopback HTTPS, a venv made by Debian's Python,
pip from a loopback package index under a hash lock, and the checks against a stand-in backend."""

import base64
import hashlib
import io
import json
import shutil
import zipfile
from pathlib import Path

import pytest

from installer_fixture import (CORE_NODES, STANDIN_COMFYUI, STANDIN_TORCH, ADDON, Addon, HttpsServer, finish, node_pack,
                               sha)
import installer

PYTHON = "/usr/bin/python3"
DEBIAN_WHEELS = Path("/usr/share/python-wheels")
FRONTEND_ASSET = "comfyui_frontend_package/static/assets/api-5f2c.js"


def wheel(name, version, files):
    """(file name, bytes) of a pure-Python wheel holding `files`."""
    module = name.replace("-", "_")
    info = f"{module}-{version}.dist-info"
    files = dict(files)
    files[f"{info}/METADATA"] = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n".encode()
    files[f"{info}/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: studio-test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = []
    for path, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(data)}")
    record.append(f"{info}/RECORD,,")
    files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for path, data in files.items():
            archive.writestr(path, data)
    return f"{module}-{version}-py3-none-any.whl", buffer.getvalue()


class PackageIndex:
    """A PEP 503 index on loopback (plain HTTP: pip trusts loopback) and the lock of its digests."""

    def __init__(self, cert_folder):
        self.server = HttpsServer(cert_folder, tls=False)
        self.pins = {}

    def add(self, name, version, filename, data):
        self.server.files[f"/files/{filename}"] = data
        digest = sha(data)
        self.server.files[f"/simple/{name}/"] = (
            f'<html><body><a href="/files/{filename}#sha256={digest}">{filename}</a></body></html>').encode()
        self.pins[name] = f"{name}=={version} --hash=sha256:{digest}"

    def lock(self, parts):
        text = "# Hash-pinned packages of the managed runtime (test)\n"
        for part, names in parts.items():
            text += f"# [{part}]\n" + "".join(self.pins[n] + "\n" for n in names)
        return text

    @property
    def url(self):
        return self.server.url("/simple")


def debian_wheel(name):
    found = sorted(DEBIAN_WHEELS.glob(f"{name}-*-py3-none-any.whl"))
    if not found:
        pytest.skip(f"Debian's {name} wheel is not installed")
    return found[-1].name.split("-")[1], found[-1]


@pytest.fixture
def world(tmp_path):
    index = PackageIndex(tmp_path / "certs")
    for name in ("pip", "setuptools", "wheel"):
        version, path = debian_wheel(name)
        index.add(name, version, path.name, path.read_bytes())
    index.add("torch", "2.9.1", *wheel("torch", "2.9.1", STANDIN_TORCH))
    index.add("torchvision", "0.24.1", *wheel("torchvision", "0.24.1", {"torchvision/__init__.py": b""}))
    index.add("torchaudio", "2.9.1", *wheel("torchaudio", "2.9.1", {"torchaudio/__init__.py": b""}))
    index.add("comfyui-frontend-package", "1.53.6", *wheel("comfyui-frontend-package", "1.53.6", {
        "comfyui_frontend_package/__init__.py": b"",
        FRONTEND_ASSET: b"export const api = { api_base: location.pathname };\n"}))

    server = HttpsServer(tmp_path / "certs")
    pack_nodes = sorted(set(json.loads((ADDON / "runtime.json").read_text())["required_nodes"]) - set(CORE_NODES))
    comfy = dict(STANDIN_COMFYUI)
    comfy["requirements.txt"] = b"# backend\ncomfyui-frontend-package==1.53.6\ntorch\n"
    addon = Addon(tmp_path / "addon", server.url(), model_size=200_000,
                  pack_files={"brindlenodes": dict(node_pack(pack_nodes), **{"requirements.txt": b"torchvision\n"})})
    addon._pin_source(addon.manifest["comfyui"], "ComfyUI", comfy, server.url())
    addon.write()
    server.files.update(addon.files)
    (addon.folder / "locks").mkdir()
    (addon.folder / "locks" / "cpu-base.lock").write_text(index.lock({
        "tools": ["pip", "setuptools", "wheel"],
        "runtime": ["torch", "torchvision", "torchaudio"],
        "requirements": ["comfyui-frontend-package", "torch", "torchvision"]}))
    yield addon, server, index
    server.close()
    index.server.close()


def debian_installer(addon, server, index, state):
    return installer.Installer(
        state, addon_root=addon.folder, python_versions=("3.11", "3.12"), python_candidates=[[PYTHON]],
        public_index_url=index.url, runtime_index_urls={"cpu": index.url}, extra_ca_file=server.ca_file,
        retry_waits=(0, 0), disk_free=lambda path: 1 << 50)  # the packages served here are small


def test_profile_base_on_cpu_ends_ready_with_a_receipt(world, tmp_path):
    addon, server, index = world
    state = tmp_path / "state"
    inst = debian_installer(addon, server, index, state)
    inst.start({"runtime": "cpu", "profile": "base"})
    status = finish(inst, timeout=600)
    assert (status["state"], status["error"]) == ("ready", None)
    assert status["ready"] is True and inst.ready()

    receipt = json.loads((state / "ready.json").read_text())
    assert receipt["capability_check"] is True
    assert receipt["nodes"] == inst.expected_capabilities()["required_nodes"]
    for tree in [inst.backend_root] + [inst.backend_root / "custom_nodes" / p["directory"]
                                       for p in addon.manifest["node_packs"] if not p["optional"]]:
        assert json.loads((tree / ".brindle-create-source.json").read_text())["sha256"]
    assert not (inst.backend_root / "custom_nodes" / "ComfyUI-VAE-Utils").exists()
    assert json.loads((inst.venv_dir / ".brindle-create-env.json").read_text()) == {"runtime": "cpu"}
    site = next(inst.venv_dir.glob("lib/python3*/site-packages"))
    assert (site / FRONTEND_ASSET).is_file() and (site / "torch" / "cuda.py").is_file()
    assert (inst.backend_root / "models" / addon.key(1)).stat().st_size == 200_000
    assert not any((state / "downloads").glob(f"{addon.model(1)['sha256']}.part"))

    requests = len(server.requests)
    inst.start({"runtime": "cpu", "profile": "base"})
    assert finish(inst, timeout=600)["state"] == "ready"
    assert len(server.requests) == requests


def test_wrong_lock_digest_fails_with_pips_tail(world, tmp_path):
    addon, server, index = world
    lock = addon.folder / "locks" / "cpu-base.lock"
    # Debian's venv brings pip and setuptools but not wheel: the first pip run downloads it.
    wheel_digest = index.pins["wheel"].split("sha256:")[1]
    lock.write_text(lock.read_text().replace(wheel_digest, "0" * 64, 1))
    inst = debian_installer(addon, server, index, tmp_path / "state")
    inst.start({"runtime": "cpu", "profile": "base"})
    status = finish(inst, timeout=600)
    assert status["state"] == "error" and status["phase"] == "environment"
    assert status["error"].startswith("Runtime setup failed:\n")
    assert "0" * 64 in status["error"] and "HASHES" in status["error"]
    shutil.rmtree(tmp_path / "state", ignore_errors=True)
