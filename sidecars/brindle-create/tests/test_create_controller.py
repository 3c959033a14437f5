"""The creation controller against the fake backend: origins, configuration and the backend process,
setup refusals, readiness and the private state folder."""

import json
import os
import signal
import stat
import subprocess
import sys

import pytest

from studio_fixture import (PYTHON, FakeBackend, SetupError, Studio, backend, connected, eventually, make_standin,  # noqa: F401
                            studio)
from studio_controller import Controller, validate_backend_url

ORIGIN_PARTS = "Use a ComfyUI origin without credentials, paths, queries, or fragments."
PORT_TEXT = "Invalid backend port."


@pytest.mark.parametrize("value, expected", [
    ("http://127.0.0.1:8188/", "http://127.0.0.1:8188"),
    ("https://studio.lan", "https://studio.lan"),
    ("http://192.168.1.20:8188", "http://192.168.1.20:8188"),
    ("http://host:8188/comfy", ORIGIN_PARTS),
    ("http://host:8188?x=1", ORIGIN_PARTS),
    ("http://host:8188#top", ORIGIN_PARTS),
    ("http://user:pw@host:8188", ORIGIN_PARTS),
    ("http://user@host:8188", ORIGIN_PARTS),
    ("http://ho\\st:8188", ORIGIN_PARTS),
    ("http://ho%73t:8188", ORIGIN_PARTS),
    ("ftp://host", ORIGIN_PARTS),
    ("http://:8188", ORIGIN_PARTS),
    ("http://host :8188", "Enter an HTTP or HTTPS ComfyUI origin."),
    ("http://host:8188\n", "Enter an HTTP or HTTPS ComfyUI origin."),
    ("http://host:0", PORT_TEXT),
    ("http://host:65536", PORT_TEXT),
    ("http://host:port", PORT_TEXT),
])
def test_origin_validation(value, expected):
    if expected.startswith("http"):
        assert validate_backend_url(value) == expected
    else:
        with pytest.raises(ValueError) as refusal:
            validate_backend_url(value)
        assert str(refusal.value) == expected


def test_configuration_is_stored_and_refused_with_its_texts(studio):
    stored = studio.existing("http://127.0.0.1:1/")
    assert stored["mode"] == "existing" and stored["backend_url"] == "http://127.0.0.1:1"
    assert json.loads((studio.root / "state" / "config.json").read_text())["backend_url"] == "http://127.0.0.1:1"
    cases = [
        ({"mode": "remote"}, 400, "Choose managed, local installation, or URL connection mode."),
        ({"mode": "existing"}, 400, "Enter the existing ComfyUI backend origin explicitly."),
        ({"mode": "existing", "backend_url": "http://h/x"}, 400, ORIGIN_PARTS),
        ({"mode": "local", "comfy_directory": "  "}, 400, "Choose the ComfyUI folder containing main.py."),
    ]
    for body, status, detail in cases:
        reply = studio.post("/create/config", body)
        assert (reply.status_code, reply.json()["detail"]) == (status, detail), body
    # Unknown keys are the framework's refusal, on both generations of the validation library.
    assert studio.post("/create/config", {"mode": "managed", "colour": "red"}).status_code == 422
    assert studio.post("/create/setup", {"runtime": "cpu", "profile": "base", "extra": 1}).status_code == 422
    # The stored configuration survives a restart of the controller.
    again = Controller(state_dir=studio.root / "state", installer=studio.installer, clock=studio.clock)
    assert again.config["backend_url"] == "http://127.0.0.1:1"


def test_local_installation_texts(studio, tmp_path):
    comfy = make_standin(tmp_path / "ComfyUI")
    bare = tmp_path / "bare"
    bare.mkdir()
    (bare / "main.py").write_text("")
    node = tmp_path / "node"
    node.write_text("#!/bin/sh\n")
    node.chmod(0o755)
    plain = tmp_path / "python3"
    plain.write_text("")
    plain.chmod(0o644)
    interpreter = "Select the Python executable used by this ComfyUI installation."
    cases = [
        ({"comfy_directory": str(bare)}, "Choose a ComfyUI installation containing main.py and the comfy folder."),
        ({"comfy_directory": str(comfy)}, interpreter),  # no environment beside it
        ({"comfy_directory": str(comfy), "python_executable": str(node)}, interpreter),
        ({"comfy_directory": str(comfy), "python_executable": str(plain)}, interpreter),  # not executable
    ]
    for body, detail in cases:
        reply = studio.post("/create/config", dict(body, mode="local"))
        assert (reply.status_code, reply.json()["detail"]) == (400, detail), body
    # An environment in the parent folder is found; its interpreter keeps its venv path.
    (tmp_path / ".venv" / "bin").mkdir(parents=True)
    os.symlink(PYTHON, tmp_path / ".venv" / "bin" / "python")
    reply = studio.post("/create/config", {"mode": "local", "comfy_directory": str(comfy)})
    assert reply.status_code == 200, reply.text
    assert reply.json()["python_executable"] == str(tmp_path / ".venv" / "bin" / "python")
    assert reply.json()["comfy_directory"] == str(comfy)


def test_start_refusals(studio, tmp_path):
    reply = studio.post("/create/backend/start")
    assert (reply.status_code, reply.json()["detail"]) == (409, "Finish managed setup before starting ComfyUI.")
    studio.existing("http://127.0.0.1:1")
    for path, detail in [
        ("/create/backend/start", "Register a local ComfyUI installation to control it, or use managed ComfyUI."),
        ("/create/backend/stop", "This URL-only backend is controlled by its host application."),
        ("/create/setup", "Switch to managed mode to install the backend."),
    ]:
        reply = studio.post(path, {"runtime": "cpu", "profile": "base"} if path.endswith("setup") else None)
        assert (reply.status_code, reply.json()["detail"]) == (409, detail), path


def test_start_with_another_server_on_the_backend_port(tmp_path):
    other = FakeBackend(nodes=["SaveImage", "PreviewImage", "KSampler"]).start()
    made = Studio(tmp_path, backend_port=other.port)
    try:
        comfy = make_standin(tmp_path / "ComfyUI")
        made.post("/create/config", {"mode": "local", "comfy_directory": str(comfy), "python_executable": PYTHON})
        reply = made.post("/create/backend/start")
        text = f"Port {other.port} is occupied by a backend this controller does not own."
        assert (reply.status_code, reply.json()["detail"]) == (409, text)
        backend_state = made.get("/create/status").json()["backend"]
        assert backend_state["running"] is True and backend_state["owned"] is False
        assert backend_state["ready"] is False and backend_state["error"] == text
        assert backend_state["state"] == "running"
        assert not (comfy / "launch.json").exists()
    finally:
        made.close()
        other.stop()


@pytest.mark.parametrize("mode", ["local", "managed"])
def test_owned_backend_lifecycle(tmp_path, monkeypatch, mode):
    monkeypatch.setenv("STUDIO_API_TOKEN", "t")
    monkeypatch.setenv("my_secret_value", "s")
    monkeypatch.setenv("PYTHONPATH", "/nowhere")
    monkeypatch.setenv("PYTHONUNBUFFERED", "0")
    made = Studio(tmp_path, ready=(mode == "managed"))
    try:
        comfy = make_standin(made.installer.backend_root if mode == "managed" else tmp_path / "ComfyUI",
                             nodes=["SaveImage", "PreviewImage", "KSampler"])
        if mode == "local":
            made.post("/create/config", {"mode": "local", "comfy_directory": str(comfy), "python_executable": PYTHON})
        reply = made.post("/create/backend/start")
        assert reply.status_code == 200, reply.text
        assert reply.json()["backend"]["owned"] is True
        port = made.controller.backend_port
        launch = json.loads(eventually(lambda: (comfy / "launch.json").exists() and (comfy / "launch.json").read_text()))
        expected = ["--listen", "127.0.0.1", "--port", str(port)] + (["--cpu"] if mode == "managed" else [])
        assert launch["argv"] == expected and launch["cwd"] == str(comfy)
        env = launch["env"]
        assert env["PYTHONUNBUFFERED"] == "1"
        assert not [k for k in env if "TOKEN" in k.upper() or "SECRET" in k.upper() or k == "PYTHONPATH"]
        assert ("PYTHONNOUSERSITE" in env) == (mode == "managed")
        ready = eventually(lambda: (s := made.get("/create/status").json()["backend"])["running"] and s)
        assert ready["owned"] and ready["ready"] and ready["state"] == "running" and ready["error"] is None
        # A change of configuration waits for the backend to stop.
        refused = made.post("/create/config", {"mode": "existing", "backend_url": "http://127.0.0.1:1"})
        assert (refused.status_code, refused.json()["detail"]) == (
            409, "Stop ComfyUI before changing its backend configuration.")
        process = made.controller.process
        stopped = made.post("/create/backend/stop").json()["backend"]
        assert stopped["state"] == "stopped" and stopped["owned"] is False and process.poll() is not None
    finally:
        made.close()


# The add-on as the program runs it, serving on its main thread, starts its backend and prints the
# backend's pid.
ADDON_STARTING_A_BACKEND = """
import asyncio, sys
sys.path[:0] = sys.argv[1].split(":")
from studio_fixture import FakeInstaller, PYTHON, free_port
from studio_controller import Controller

async def main(root, comfy):
    controller = Controller(state_dir=root + "/state", installer=FakeInstaller(root), backend_port=free_port())
    await controller.configure("local", comfy_directory=comfy, python_executable=PYTHON)
    await controller.start_backend()
    print(controller.process.pid, flush=True)
    await asyncio.Event().wait()

asyncio.run(main(sys.argv[2], sys.argv[3]))
"""


def test_backend_dies_with_an_addon_killed_outright(tmp_path):
    """The program ends the add-on with SIGKILL (and is itself killed so at times): the backend, in a
    session of its own, must not live on."""
    comfy = make_standin(tmp_path / "ComfyUI", nodes=["SaveImage", "PreviewImage", "KSampler"])
    addon = subprocess.Popen([PYTHON, "-c", ADDON_STARTING_A_BACKEND, ":".join(sys.path), str(tmp_path), str(comfy)],
                             stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    pid = None
    try:
        pid = int(addon.stdout.readline())
        assert eventually(lambda: (comfy / "launch.json").exists())  # the backend runs
        addon.kill()
        addon.wait()

        def gone():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    return f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except FileNotFoundError:
                return True
        try:
            eventually(gone)
        except AssertionError:
            os.kill(pid, signal.SIGKILL)  # the test leaves nothing behind either way
            pytest.fail(f"the backend (pid {pid}) outlived its add-on")
    finally:
        if addon.poll() is None:
            addon.kill()
            addon.wait()


def test_backend_that_exits_reports_its_code(tmp_path):
    made = Studio(tmp_path)
    try:
        comfy = make_standin(tmp_path / "ComfyUI", exit_code=3)
        made.post("/create/config", {"mode": "local", "comfy_directory": str(comfy), "python_executable": PYTHON})
        reply = made.post("/create/backend/start")
        assert reply.status_code == 200, reply.text
        first = reply.json()["backend"]
        assert first["state"] in ("starting", "stopped")
        text = "ComfyUI exited with code 3. Check the installation and restart it."
        gone = eventually(lambda: (s := made.get("/create/status").json()["backend"])["error"] == text and s)
        assert gone["state"] == "stopped" and gone["owned"] is False
    finally:
        made.close()


@pytest.mark.parametrize("refusal, status", [
    ("This runtime is unavailable on this OS and architecture. Select one of: cuda, cpu", 400),
    ("Unknown model profile. Select base, workflow, or all.", 400),
    ("The model folder does not exist. Choose the existing ComfyUI models folder.", 400),
    ("The model catalog has an invalid size or checksum.", 409),
    ("The selected profile references models missing from the verified catalog.", 409),
])
def test_setup_refusals_of_the_installer(studio, refusal, status):
    studio.installer.refusal = refusal
    reply = studio.post("/create/setup", {"runtime": "cuda", "profile": "base", "hf_token": "hf_x"})
    assert (reply.status_code, reply.json()) == (status, {"detail": refusal})


def test_setup_passes_given_options_and_checks_names(studio):
    reply = studio.post("/create/setup", {"runtime": "gpu", "profile": "base"})
    assert (reply.status_code, reply.json()["detail"]) == (400, "Choose a supported runtime and model profile.")
    reply = studio.post("/create/setup", {"runtime": "cpu", "profile": "all", "hf_token": "hf_x"})
    assert reply.status_code == 200 and reply.json()["state"] == "installing"
    assert studio.installer.started == [{"runtime": "cpu", "profile": "all", "hf_token": "hf_x"}]
    assert studio.post("/create/cancel-setup").json()["state"] == "cancelled"
    status = studio.get("/create/status").json()
    assert status["session_ttl_seconds"] == 86400 and status["default_runtime"] == "cpu"
    assert status["setup"]["state"] == "idle" and status["supported_runtimes"] == ["cuda", "cpu"]
    assert not [f for f in (studio.root / "state").iterdir() if "hf_x" in f.read_text()]


def test_readiness_lists_what_is_missing(connected, backend):
    connected.installer.required_nodes = ["Zeta", "SaveImage", "Alpha"]
    connected.installer.required_models = [{"folder": "checkpoints", "filename": "b.safetensors"},
                                           {"folder": "loras", "filename": "a.safetensors"},
                                           {"folder": "checkpoints", "filename": "have.safetensors"},
                                           {"folder": "checkpoints", "filename": "c.safetensors"}]
    backend.models = {"checkpoints": ["have.safetensors"]}
    state = connected.get("/create/status").json()["backend"]
    assert state["missing_nodes"] == ["Alpha", "Zeta"]
    assert state["missing_models"] == ["b.safetensors", "a.safetensors", "c.safetensors"]
    assert state["ready"] is False and state["running"] is True and state["controllable"] is False
    assert state["error"] == "The backend is missing required workflow nodes or models."
    connected.installer.required_nodes = []
    connected.installer.required_models = []
    reinstall = "The bundled v5 workflow is unavailable. Reinstall Brindle Create."
    state = connected.get("/create/status").json()["backend"]
    assert state["running"] is True and state["ready"] is False and state["error"] == reinstall

    def unreadable():
        raise SetupError("The model catalog has an invalid size or checksum.")

    connected.installer.expected_capabilities = unreadable
    state = connected.get("/create/status").json()["backend"]
    assert state["running"] is True and state["error"] == reinstall


@pytest.mark.parametrize("path, fault, detail", [
    ("object_info", "redirect", "ComfyUI redirected outside the configured backend."),
    ("object_info", "500", "ComfyUI did not return object_info data."),
    ("object_info", "bad_json", "ComfyUI returned invalid JSON."),
    ("models", "500", "ComfyUI did not return models data."),
])
def test_backend_read_failures(connected, backend, path, fault, detail):
    connected.installer.required_models = [{"folder": "checkpoints", "filename": "m.safetensors"}]
    backend.faults[path] = fault
    state = connected.get("/create/status").json()["backend"]
    assert state["error"] == detail and state["ready"] is False


def test_unreachable_backend(studio):
    studio.existing(f"http://127.0.0.1:{studio.controller.backend_port}")
    state = studio.get("/create/status").json()["backend"]
    assert state["error"] == "ComfyUI is unavailable. Check the backend and retry."
    assert (state["running"], state["state"]) == (False, "stopped")


def test_state_folder_is_private_and_outside_any_repository(tmp_path, studio):
    state = studio.root / "state"
    assert stat.S_IMODE(state.stat().st_mode) == 0o700
    studio.existing("http://127.0.0.1:1")
    for name in ("instance.json", "config.json"):
        assert stat.S_IMODE((state / name).stat().st_mode) == 0o600, name
    instance = json.loads((state / "instance.json").read_text())["id"]
    assert len(instance) == 32 and int(instance, 16) >= 0
    (state / "instance.json").write_text('{"id": "not hex"}')
    replaced = Controller(state_dir=state, installer=studio.installer).instance_id
    assert replaced != "not hex" and len(replaced) == 32

    checkout = tmp_path / "checkout"
    (checkout / ".git").mkdir(parents=True)
    for inside in (checkout / "state", checkout):
        with pytest.raises(RuntimeError, match="Brindle Create state must live outside the repository."):
            Controller(state_dir=inside, installer=studio.installer)
        assert not (checkout / "state").exists()
    with pytest.raises(RuntimeError):
        Controller(state_dir=tmp_path / "addon-tree" / "state", installer=studio.installer,
                   addon_dir=tmp_path / "addon-tree" / "sidecars" / "brindle-create")


def test_a_stored_origin_that_fails_validation_stops_start_up(studio):
    (studio.root / "state" / "config.json").write_text('{"mode": "existing", "backend_url": "http://h:1/path"}')
    with pytest.raises(ValueError, match=ORIGIN_PARTS):
        Controller(state_dir=studio.root / "state", installer=studio.installer)
    (studio.root / "state" / "config.json").write_text("not json")
    assert Controller(state_dir=studio.root / "state", installer=studio.installer).config == {
        "mode": "managed", "backend_url": f"http://127.0.0.1:{18010}"}
