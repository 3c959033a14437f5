"""The creation controller: private state, the backend's configuration and process, readiness and
status, and the shared client for backend requests. Sessions and their ledger (studio_sessions,
studio_ledger), the workspace relay (studio_relay), prompt admission (studio_admission) and the studio
gateway (studio_gateway) are mixed into `Controller`."""

import asyncio
import inspect
import logging
import os
import re
import signal
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path
from urllib.parse import urlsplit

import httpx
from fastapi import HTTPException

from studio_admission import AdmissionMixin
from studio_backend_http import BackendProtocolError, BackendReads
from studio_common import (CAPABILITY, MAX_BODY, MAX_PROMPT, PROMPT_ID, SESSION_TTL, http_error, private_json,
                           read_json)
from studio_gateway import GatewayMixin, SocketMixin
from studio_ledger import LedgerMixin
from studio_relay import RelayMixin
from studio_sessions import SessionsMixin

ADDON_ID = "brindle-create"
logger = logging.getLogger(ADDON_ID)
ADDON_DIR = Path(__file__).resolve().parent
BACKEND_PORT = 18010

MODES = ("managed", "existing", "local")
RUNTIMES = ("cuda", "cpu", "mps")
PROFILES = ("base", "workflow", "all")
CONTROLLED_MODES = ("managed", "local")
# Variables the backend never inherits: credentials by name, and the add-on's own import path.
SECRET_MARKERS = ("TOKEN", "API_KEY", "PASSWORD", "SECRET")
DROPPED_VARIABLES = ("PYTHONPATH", "PYTHONHOME")
INTERPRETER_NAME = re.compile(r"^python(\d+(\.\d+)*)?(\.exe)?$", re.IGNORECASE)

OUTSIDE_REPOSITORY = "Brindle Create state must live outside the repository."
SHUTTING_DOWN = "The creator add-on is shutting down."
BAD_MODE = "Choose managed, local installation, or URL connection mode."
STOP_FIRST = "Stop ComfyUI before changing its backend configuration."
EXISTING_NEEDS_ORIGIN = "Enter the existing ComfyUI backend origin explicitly."
BAD_ORIGIN_TEXT = "Enter an HTTP or HTTPS ComfyUI origin."
BAD_PORT = "Invalid backend port."
BAD_ORIGIN_PARTS = "Use a ComfyUI origin without credentials, paths, queries, or fragments."
CHOOSE_FOLDER = "Choose the ComfyUI folder containing main.py."
NOT_AN_INSTALLATION = "Choose a ComfyUI installation containing main.py and the comfy folder."
CHOOSE_INTERPRETER = "Select the Python executable used by this ComfyUI installation."
SETUP_NEEDS_MANAGED = "Switch to managed mode to install the backend."
BAD_SETUP_OPTIONS = "Choose a supported runtime and model profile."
URL_NOT_STARTABLE = "Register a local ComfyUI installation to control it, or use managed ComfyUI."
FINISH_SETUP = "Finish managed setup before starting ComfyUI."
PORT_OCCUPIED = "Port {} is occupied by a backend this controller does not own."
COULD_NOT_START = "ComfyUI could not start. Check its installation and Python executable."
URL_NOT_STOPPABLE = "This URL-only backend is controlled by its host application."
INVALID_NODE_INFO = "ComfyUI returned invalid node information."
REINSTALL = "The bundled v5 workflow is unavailable. Reinstall Brindle Create."
MISSING_PARTS = "The backend is missing required workflow nodes or models."
EXITED = "ComfyUI exited with code {}. Check the installation and restart it."
UNAVAILABLE = "ComfyUI is unavailable. Check the backend and retry."
REDIRECTED = "ComfyUI redirected outside the configured backend."
NO_DATA = "ComfyUI did not return {} data."
INVALID_JSON = "ComfyUI returned invalid JSON."
# Installer refusals about its own catalogue, not the caller's options: a conflict, not a bad request.
CATALOGUE_REFUSALS = ("The model catalog", "The selected profile references models")


def state_directory(environ=None):
    """The configured state folder (not yet resolved or checked)."""
    env = os.environ if environ is None else environ
    if env.get("TESSARA_CREATE_STATE_DIR"):
        return Path(env["TESSARA_CREATE_STATE_DIR"])
    if env.get("TESSARA_PACKAGES_DIR"):
        return Path(env["TESSARA_PACKAGES_DIR"]) / "brindle-create-runtime"
    data = env.get("XDG_DATA_HOME") or str(Path.home() / ".local" / "share")
    return Path(data) / "tessara" / "brindle-create"


def validate_backend_url(value):
    """The origin `value` names, without a trailing "/"; ValueError with the user's text otherwise."""
    if not isinstance(value, str) or any(ch.isspace() or ord(ch) < 32 for ch in value):
        raise ValueError(BAD_ORIGIN_TEXT)
    try:
        parts = urlsplit(value)
    except ValueError:
        raise ValueError(BAD_ORIGIN_PARTS) from None
    try:
        port = parts.port
    except ValueError:
        raise ValueError(BAD_PORT) from None
    if (parts.scheme not in ("http", "https") or not parts.hostname or parts.username is not None
            or parts.password is not None or parts.path not in ("", "/") or parts.query or parts.fragment
            or "\\" in value or "%" in parts.netloc):
        raise ValueError(BAD_ORIGIN_PARTS)
    if port is not None and not 1 <= port <= 65535:
        raise ValueError(BAD_PORT)
    return f"{parts.scheme}://{parts.netloc}"


def _parent_death_signal():
    """A function for the backend's process to run before exec, after which the kernel kills it when
    this process ends, also when it is killed outright (its own process group and session keep it
    from the tree kill that ends this add-on); None where that cannot be had.

    The signal follows the thread that starts the child, not the process: the app serves on its main
    thread, and a backend started from any other (a test client's) is left to the stop and the close."""
    if not sys.platform.startswith("linux") or threading.current_thread() is not threading.main_thread():
        return None
    import ctypes
    prctl = ctypes.CDLL(None, use_errno=True).prctl
    parent = os.getpid()

    def die_with_parent():
        prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
        if os.getppid() != parent:  # the parent ended before the signal was set up
            os._exit(127)

    return die_with_parent


def local_installation(comfy_directory, python_executable=None):
    """(ComfyUI folder, interpreter) of a user's installation; 400 with the user's text otherwise."""
    if not isinstance(comfy_directory, str) or not comfy_directory.strip():
        raise http_error(400, CHOOSE_FOLDER)
    folder = Path(os.path.expanduser(comfy_directory)).resolve()
    if not (folder / "main.py").is_file() or not (folder / "comfy").is_dir():
        raise http_error(400, NOT_AN_INSTALLATION)
    interpreter = None
    if isinstance(python_executable, str) and python_executable.strip():
        interpreter = Path(os.path.abspath(os.path.expanduser(python_executable)))
    else:
        inside = ("Scripts", "python.exe") if os.name == "nt" else ("bin", "python")
        candidates = [base / env / Path(*inside) for base in (folder, folder.parent) for env in ("venv", ".venv")]
        candidates += [folder / "python_embeded" / "python.exe", folder.parent / "python_embeded" / "python.exe"]
        interpreter = next((c for c in candidates if c.is_file()), None)
    if (interpreter is None or not interpreter.is_file() or not os.access(interpreter, os.X_OK)
            or not INTERPRETER_NAME.match(interpreter.name)):
        raise http_error(400, CHOOSE_INTERPRETER)
    return folder, interpreter


def backend_environment(extra=None):
    """The controller's environment less credentials and Python path overrides, plus `extra`."""
    env = {k: v for k, v in os.environ.items()
           if not any(marker in k.upper() for marker in SECRET_MARKERS) and k not in DROPPED_VARIABLES}
    env.update(extra or {})
    env["PYTHONUNBUFFERED"] = "1"
    return env


def _is_setup_error(exc):
    # The installer module is loaded lazily and may be a stand-in: its errors are known by class name.
    return any(cls.__name__ == "SetupError" for cls in type(exc).__mro__)


class Controller(SessionsMixin, LedgerMixin, RelayMixin, AdmissionMixin, GatewayMixin,
                 SocketMixin):
    def __init__(self, state_dir=None, installer=None, clock=time.time, session_ttl=SESSION_TTL,
                 backend_port=BACKEND_PORT, stop_wait=10.0, vanish_grace=10.0, relay_idle_wait=30.0,
                 relay_open_timeout=5.0, addon_dir=ADDON_DIR, device_wait=30.0):
        path = Path(os.path.abspath(state_directory() if state_dir is None else state_dir)).resolve()
        repository = Path(addon_dir).resolve().parent.parent
        if path == repository or repository in path.parents or any(
                os.path.lexists(p / ".git") for p in (path, *path.parents)):
            raise RuntimeError(OUTSIDE_REPOSITORY)
        path.mkdir(parents=True, exist_ok=True, mode=0o700)
        os.chmod(path, 0o700)
        self.state_dir = path
        self.clock = clock
        self.session_ttl = session_ttl
        self.backend_port = backend_port
        self.stop_wait = stop_wait
        self.vanish_grace = vanish_grace
        self.relay_idle_wait = relay_idle_wait
        self.relay_open_timeout = relay_open_timeout
        self.device_wait = device_wait
        self.managed_origin = f"http://127.0.0.1:{backend_port}"
        self.instance_id = self._instance_id()
        if installer is None:
            from installer import Installer  # loaded here so the controller runs without it in tests

            installer = Installer(path)
        self.installer = installer
        self.config = self._load_config()
        self.process = None
        self.backend_error = None
        self.backend_lock = asyncio.Lock()
        self.mutation_lock = asyncio.Lock()
        self.closing = False
        self._client = None
        self._client_loop = None
        self._reads = None
        self._reads_loop = None
        self.workspace_streams = {}
        self.sessions, self.workspaces = self.load_sessions()

    # -- state ----------------------------------------------------------------------------------

    def _instance_id(self):
        path = self.state_dir / "instance.json"
        stored = read_json(path, None)
        if isinstance(stored, dict) and isinstance(stored.get("id"), str) and re.fullmatch(r"[0-9a-f]{32}", stored["id"]):
            return stored["id"]
        value = uuid.uuid4().hex
        private_json(path, {"id": value})
        return value

    def _load_config(self):
        stored = read_json(self.state_dir / "config.json", None)
        config = stored if isinstance(stored, dict) else {"mode": "managed", "backend_url": self.managed_origin}
        config = dict(config)
        config["backend_url"] = validate_backend_url(config.get("backend_url", self.managed_origin))
        return config

    @property
    def mode(self):
        return self.config.get("mode", "managed")

    @property
    def backend_url(self):
        return self.config["backend_url"]

    def process_alive(self):
        return self.process is not None and self.process.poll() is None

    # -- backend requests -----------------------------------------------------------------------

    def client(self):
        loop = asyncio.get_running_loop()
        if self._client is None or self._client_loop is not loop:
            self._client = httpx.AsyncClient(trust_env=False, follow_redirects=False,
                                             timeout=httpx.Timeout(60.0, connect=5.0))
            self._client_loop = loop
        return self._client

    def reads(self):
        loop = asyncio.get_running_loop()
        if self._reads is None or self._reads_loop is not loop:
            self._reads = BackendReads()
            self._reads_loop = loop
        return self._reads

    def backend_address(self, path, origin=None):
        return f"{origin or self.backend_url}/{path.lstrip('/')}"

    async def request_backend(self, method, path, stream=False, origin=None, **kwargs):
        base = origin or self.backend_url
        # Plain reads (most of the page's traffic, and output bytes) take the lean kept-connection way.
        if method in ("GET", "HEAD") and base.startswith("http://") and set(kwargs) <= {"params", "headers"}:
            try:
                response = await self.reads().request(base, method, path, stream=stream, **kwargs)
            except (OSError, BackendProtocolError):
                raise http_error(502, UNAVAILABLE) from None
        else:
            client = self.client()
            try:
                request = client.build_request(method, self.backend_address(path, origin), **kwargs)
                response = await client.send(request, stream=stream)
            except httpx.HTTPError:
                raise http_error(502, UNAVAILABLE) from None
        if 300 <= response.status_code < 400:
            await response.aclose()
            raise http_error(502, REDIRECTED)
        return response

    async def backend_json(self, path, method="GET", origin=None, **kwargs):
        response = await self.request_backend(method, path, origin=origin, **kwargs)
        if not 200 <= response.status_code < 300:
            raise http_error(502, NO_DATA.format(path.lstrip("/").split("/")[0].split("?")[0]))
        try:
            return response.json()
        except ValueError:
            raise http_error(502, INVALID_JSON) from None

    # -- readiness and status -------------------------------------------------------------------

    def port_occupied_text(self):
        return PORT_OCCUPIED.format(self.backend_port)

    async def readiness(self):
        mode = self.mode
        # One look at the process, so `owned`, `state` and the exit text agree within one answer.
        process = self.process
        exit_code = process.poll() if process is not None else None
        owned = mode in CONTROLLED_MODES and process is not None and exit_code is None
        result = {"running": False, "ready": False, "owned": owned, "error": self.backend_error,
                  "missing_nodes": [], "missing_models": []}
        try:
            nodes = await self.backend_json("object_info")
            if not isinstance(nodes, dict):
                raise http_error(502, INVALID_NODE_INFO)
            result["running"] = True
            expected = self.expected_capabilities()
            required = list(expected.get("required_nodes") or [])
            result["missing_nodes"] = sorted({n for n in required if n not in nodes})
            listings = {}
            for model in expected.get("required_models") or []:
                folder, filename = model.get("folder"), model.get("filename")
                if not isinstance(folder, str) or not isinstance(filename, str):
                    continue
                if folder not in listings:
                    listing = await self.backend_json("models/" + folder)
                    listings[folder] = listing if isinstance(listing, list) else []
                if filename not in listings[folder]:
                    result["missing_models"].append(filename)
            ready = bool(required) and not result["missing_nodes"] and not result["missing_models"]
            if mode in CONTROLLED_MODES:
                ready = ready and owned
                if not owned:
                    result["error"] = self.port_occupied_text()
            if mode == "managed":
                ready = ready and bool(self.installer.ready())
            result["ready"] = ready
            if not required:
                result["error"] = REINSTALL
            elif not ready and not result["error"]:
                result["error"] = MISSING_PARTS
        except HTTPException as failure:
            result["error"] = self.backend_error or (None if owned else failure.detail)
        if process is not None and exit_code is not None:
            result["error"] = EXITED.format(exit_code)
        result["controllable"] = mode in CONTROLLED_MODES
        result["state"] = "running" if result["running"] else "starting" if owned else "stopped"
        return result

    def expected_capabilities(self):
        # Readiness never fails: a manifest the installer cannot read leaves an empty requirement,
        # which reports the reinstall text.
        try:
            expected = self.installer.expected_capabilities()
        except Exception:
            logger.warning("The installer could not list the workflow's requirements", exc_info=True)
            return {}
        return expected if isinstance(expected, dict) else {}

    async def status(self):
        value = dict(self.config)
        value["backend"] = await self.readiness()
        setup = self.installer.status()
        value["setup"] = setup
        for key in ("catalog", "disk", "default_runtime", "supported_runtimes", "default_profile"):
            if isinstance(setup, dict) and key in setup:
                value[key] = setup[key]
        value["session_ttl_seconds"] = self.session_ttl
        return value

    # -- configuration --------------------------------------------------------------------------

    async def configure(self, mode, backend_url=None, comfy_directory=None, python_executable=None):
        async with self.backend_lock:
            if self.closing:
                raise http_error(503, SHUTTING_DOWN)
            if mode not in MODES:
                raise http_error(400, BAD_MODE)
            if self.process_alive():
                raise http_error(409, STOP_FIRST)
            if mode == "existing" and not backend_url:
                raise http_error(400, EXISTING_NEEDS_ORIGIN)
            try:
                origin = validate_backend_url(backend_url if backend_url else self.managed_origin)
            except ValueError as refusal:
                raise http_error(400, str(refusal)) from None
            config = {"mode": mode, "backend_url": origin if mode == "existing" else self.managed_origin}
            if mode == "local":
                folder, interpreter = local_installation(comfy_directory, python_executable)
                config["comfy_directory"] = str(folder)
                config["python_executable"] = str(interpreter)
            self.config = config
            private_json(self.state_dir / "config.json", config)
        return await self.status()

    # -- backend process ------------------------------------------------------------------------

    async def start_backend(self):
        async with self.backend_lock:
            await self._start_backend()
        return await self.status()

    async def stop_backend(self):
        async with self.backend_lock:
            await self._stop_backend()
        return await self.status()

    async def restart_backend(self):
        async with self.backend_lock:
            await self._stop_backend()
            await self._start_backend()
        return await self.status()

    async def _start_backend(self):
        if self.closing:
            raise http_error(503, SHUTTING_DOWN)
        mode = self.mode
        if mode == "existing":
            raise http_error(409, URL_NOT_STARTABLE)
        if self.process_alive():
            return
        if mode == "managed":
            if not self.installer.ready():
                raise http_error(409, FINISH_SETUP)
            folder, interpreter = Path(self.installer.backend_root), Path(self.installer.python_path)
        else:
            folder, interpreter = local_installation(self.config.get("comfy_directory"),
                                                     self.config.get("python_executable"))
        if (await self.readiness())["running"]:
            raise http_error(409, self.port_occupied_text())
        argv = [str(interpreter), str(folder / "main.py"), "--listen", "127.0.0.1", "--port", str(self.backend_port)]
        if mode == "managed" and (self.installer.status() or {}).get("runtime") == "cpu":
            argv.append("--cpu")
        extra = self.installer.backend_environment() if mode == "managed" else {}
        try:
            # Its own process group, so a stop reaches the workers the backend starts too.
            self.process = subprocess.Popen(argv, cwd=str(folder), env=backend_environment(extra),
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL, start_new_session=True,
                                            preexec_fn=_parent_death_signal())
        except OSError:
            self.backend_error = COULD_NOT_START
            raise http_error(502, COULD_NOT_START) from None
        self.backend_error = None

    async def _stop_backend(self, check_mode=True):
        if check_mode and self.mode == "existing":
            raise http_error(409, URL_NOT_STOPPABLE)
        process = self.process
        if process is not None and process.poll() is None:
            self._signal(process, signal.SIGTERM)
            deadline = time.monotonic() + self.stop_wait
            while process.poll() is None and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            if process.poll() is None:
                self._signal(process, signal.SIGKILL)
                while process.poll() is None:
                    await asyncio.sleep(0.05)
        self.process = None
        self.backend_error = None

    @staticmethod
    def _signal(process, sig):
        try:
            os.killpg(process.pid, sig)
        except (ProcessLookupError, PermissionError):
            try:
                process.send_signal(sig)
            except ProcessLookupError:
                pass

    # -- setup ----------------------------------------------------------------------------------

    async def setup(self, options):
        if self.mode != "managed":
            raise http_error(409, SETUP_NEEDS_MANAGED)
        if options.get("runtime") not in RUNTIMES or options.get("profile") not in PROFILES:
            raise http_error(400, BAD_SETUP_OPTIONS)
        given = {k: v for k, v in options.items() if v is not None}
        try:
            result = self.installer.start(**given)
            if inspect.isawaitable(result):
                result = await result
        except Exception as failure:
            if not _is_setup_error(failure):
                raise
            message = str(failure)
            status = getattr(failure, "status_code", None)
            if status not in (400, 409):
                status = 409 if message.startswith(CATALOGUE_REFUSALS) else 400
            raise http_error(status, message) from None
        return result

    async def cancel_setup(self):
        result = self.installer.cancel()
        if inspect.isawaitable(result):
            result = await result
        return result

    # -- shutdown -------------------------------------------------------------------------------

    async def close(self):
        self.closing = True
        async with self.backend_lock:
            if self.mode in CONTROLLED_MODES:
                await self._stop_backend(check_mode=False)
        await self.stop_relays()
        if self._reads is not None:
            self._reads.close()
            self._reads = None
        if self._client is not None:
            client, self._client = self._client, None
            try:
                await client.aclose()
            except RuntimeError:
                pass  # made on a loop that has ended


__all__ = ["Controller", "state_directory", "private_json", "read_json", "validate_backend_url",
           "local_installation", "backend_environment", "CAPABILITY", "PROMPT_ID", "SESSION_TTL", "MAX_BODY",
           "MAX_PROMPT"]
