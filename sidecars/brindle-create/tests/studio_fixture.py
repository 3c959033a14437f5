"""Fixtures of the creation controller's tests: a stand-in installer, an adjustable clock, the fake
backend of tests/support, a controller over a temporary state folder and an HTTP client of its app."""

import asyncio
import sys
import time
import uuid
from pathlib import Path

HERE = Path(__file__).resolve().parent
ADDON = HERE.parent
REPO = ADDON.parent.parent
for folder in (ADDON, ADDON.parent / "test_support", REPO / "tests" / "support"):
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))

import pytest  # noqa: E402
from fastapi.testclient import TestClient  # noqa: E402

from fake_studio_backend import FakeBackend, make_standin  # noqa: E402,F401
from sidecar_testing import free_port, load_app  # noqa: E402
from studio_controller import Controller  # noqa: E402

PYTHON = "/usr/bin/python3"
NODES = ["SaveImage", "PreviewImage", "KSampler"]
WAIT_SECONDS = 60  # generous: the machine may be busy


_APP = []


def app_module():
    """The add-on's app module, loaded once under a name of its own (other add-ons have an `app` too)."""
    if not _APP:
        _APP.append(load_app("brindle-create"))
    return _APP[0]


class SetupError(Exception):
    pass


class FakeInstaller:
    """The installer as the controller sees it; `refusal` is raised by `start`."""

    def __init__(self, root, nodes=NODES, models=(), ready=False, runtime="cpu"):
        self.required_nodes = list(nodes)
        self.required_models = [{"folder": f, "filename": n} for f, n in models]
        self.is_ready = ready
        self.runtime = runtime
        self.refusal = None
        self.started = []
        self.backend_root = Path(root) / "backend" / "ComfyUI"
        self.python_path = PYTHON
        self.workflow_path = Path(root) / "workflow.json"
        self.assets_root = Path(root) / "assets"

    def status(self):
        return {"state": "idle", "runtime": self.runtime, "profile": "base", "ready": self.is_ready,
                "catalog": {"profiles": []}, "disk": {"required_bytes": 1, "available_bytes": 2},
                "default_runtime": "cpu", "supported_runtimes": ["cuda", "cpu"], "default_profile": "base"}

    def ready(self):
        return self.is_ready

    def start(self, **options):
        if self.refusal:
            raise SetupError(self.refusal)
        self.started.append(options)
        return dict(self.status(), state="installing")

    def cancel(self):
        return dict(self.status(), state="cancelled")

    def expected_capabilities(self):
        return {"required_nodes": sorted(self.required_nodes), "required_models": list(self.required_models)}

    def backend_environment(self):
        return {"PYTHONNOUSERSITE": "1", "HF_HOME": str(self.backend_root.parent / "cache")}


class Clock:
    def __init__(self):
        self.now = 1_800_000_000.0

    def __call__(self):
        return self.now

    def advance(self, seconds):
        self.now += seconds


def run(coroutine):
    return asyncio.run(coroutine)


def eventually(condition, seconds=WAIT_SECONDS):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("condition not met in time")


class Studio:
    """A controller (with its state folder, installer and clock) and an HTTP client of its app."""

    def __init__(self, root, backend_port=None, **installer_options):
        self.root = Path(root)
        self.clock = Clock()
        self.installer = FakeInstaller(self.root, **installer_options)
        self.controller = self.make_controller(backend_port or free_port())
        self.http = TestClient(app_module().create_app(self.controller), base_url="http://127.0.0.1")

    def make_controller(self, backend_port):
        return Controller(state_dir=self.root / "state", installer=self.installer, clock=self.clock,
                          backend_port=backend_port, stop_wait=10.0)

    def get(self, path):
        return self.http.get(path)

    def post(self, path, body=None, **kwargs):
        return self.http.post(path, json=body, **kwargs) if body is not None else self.http.post(path, **kwargs)

    def existing(self, url):
        reply = self.post("/create/config", {"mode": "existing", "backend_url": url})
        assert reply.status_code == 200, reply.text
        return reply.json()

    def new_session(self, workspace=None):
        body = {} if workspace is None else {"workspace": workspace}
        reply = self.post("/create/sessions", body)
        assert reply.status_code == 200, reply.text
        return self.controller.sessions[reply.json()["id"]]

    def submit(self, backend, session, prompt, workflow=None, save_nodes=None):
        """Queues a prompt on the backend as the studio does and records its job in the session.

        The job is recorded first: the backend announces the new queue on the session's socket while
        it queues, and the relay counts the session's jobs when that status arrives."""
        pid = str(uuid.uuid4())
        session["jobs"][pid] = {"id": pid, "status": "queued", "created_at": self.clock(), "prompt": prompt,
                                "workflow": workflow, "save_nodes": save_nodes or {}}
        backend.enqueue(prompt, client_id="brindle-create-" + session["id"], workflow=workflow, prompt_id=pid)
        return pid

    def close(self):
        run(self.controller.close())


@pytest.fixture
def backend():
    fake = FakeBackend(nodes=NODES).start()
    yield fake
    fake.stop()


@pytest.fixture
def studio(tmp_path):
    made = Studio(tmp_path)
    yield made
    made.close()


@pytest.fixture
def connected(studio, backend):
    """A studio in mode existing on the fake backend."""
    studio.existing(backend.url)
    return studio


SIMPLE_PROMPT = {
    "3": {"class_type": "KSampler", "inputs": {"seed": 5}},
    "9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "brindle"}},
    "12": {"class_type": "PreviewImage", "inputs": {}},
}
SIMPLE_WORKFLOW = {"nodes": [{"id": 9, "type": "SaveImage", "properties": {}}], "links": []}


class Served:
    """The add-on's app around a studio's controller under real uvicorn on a free loopback port."""

    def __init__(self, studio):
        import threading

        import uvicorn

        self.port = free_port()
        config = uvicorn.Config(app_module().create_app(studio.controller), host="127.0.0.1", port=self.port,
                                lifespan="off", log_config=None, access_log=False, ws="websockets")
        self.server = uvicorn.Server(config)
        self.thread = threading.Thread(target=self.server.run, name="studio-uvicorn", daemon=True)
        self.thread.start()
        eventually(lambda: self.server.started)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def stop(self):
        self.server.should_exit = True
        self.thread.join(WAIT_SECONDS)


@pytest.fixture
def served(connected):
    made = Served(connected)
    yield made
    made.stop()
