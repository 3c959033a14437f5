"""Isolated, resumable set-up of the studio's managed ComfyUI backend.

Runs in the add-on's own small environment on the standard library alone: it fetches pinned source
archives and checksum-verified model files, builds a separate Python environment for the backend,
checks that the real backend registers every node type the studio needs, and writes a receipt.
"""

import copy
import hashlib
import json
import os
import shutil
import stat
import tempfile
import threading
import time
from pathlib import Path

from setup_downloads import Downloads
from setup_environment import FRONTEND_CHECK, BackendEnvironment
from setup_files import (CATALOG_INVALID, CATALOG_UNSAFE, SetupCancelled, SetupError, fingerprint, link_or_copy,
                         machine_name, model_key, read_json, redact, safe_relative, sha256_file, system_name,
                         unpack_archive, valid_pin, write_json)
from setup_processes import process_runner

ADDON_ROOT = Path(__file__).resolve().parent

PUBLIC_INDEX_URL = "https://pypi.org/simple"
HUB_HOST = "huggingface.co"
CIVITAI_HOST = "civitai.com"
PYTHON_VERSIONS = ("3.12",)
RETRY_WAITS = (1.0, 2.0)
COMMAND_LIMIT = 1800.0
CHECK_LIMIT = 30.0
CAPABILITY_LIMIT = 180.0

STATES = ("idle", "installing", "cancelling", "cancelled", "error", "ready")

MANIFEST_INVALID = "The Brindle Create runtime manifest is missing or invalid."
CATALOG_MISSING = "The selected profile references models missing from the verified catalog."
INTERRUPTED = "Setup was interrupted. Retry to reuse verified files and resume downloads."
CHANGED = "The managed runtime or a required model changed. Run setup again to verify it."


class Installer(Downloads, BackendEnvironment):
    """The managed runtime of one state directory. Keyword arguments are seams for tests; their
    defaults are the production values."""

    def __init__(self, state_dir, *, addon_root=None, python_versions=PYTHON_VERSIONS,
                 python_candidates=None, public_index_url=PUBLIC_INDEX_URL, runtime_index_urls=None,
                 hub_host=HUB_HOST, civitai_host=CIVITAI_HOST, extra_ca_file=None, retry_waits=RETRY_WAITS,
                 command_limit=COMMAND_LIMIT, check_limit=CHECK_LIMIT, capability_limit=CAPABILITY_LIMIT,
                 disk_free=None, runner=None, clock=time.monotonic):
        self.state_dir = Path(state_dir).expanduser().resolve()
        self.addon_root = Path(addon_root).resolve() if addon_root else ADDON_ROOT
        self.python_versions = tuple(python_versions)
        self.python_candidates = python_candidates
        self.public_index_url = public_index_url
        self.runtime_index_urls = dict(runtime_index_urls or {})
        self.hub_host = hub_host
        self.civitai_host = civitai_host
        self.extra_ca_file = extra_ca_file
        self.retry_waits = tuple(retry_waits)
        self.command_limit = command_limit
        self.check_limit = check_limit
        self.capability_limit = capability_limit
        self._disk_free = disk_free or (lambda p: shutil.disk_usage(p).free)
        self._runner = runner or process_runner
        self._clock = clock

        try:
            raw = (self.addon_root / "runtime.json").read_bytes()
            self.manifest = json.loads(raw.decode("utf-8"))
            self.catalog = json.loads((self.addon_root / "model_sources.json").read_bytes().decode("utf-8"))
            if not isinstance(self.manifest, dict) or not isinstance(self.catalog, dict):
                raise ValueError("not an object")
        except (OSError, ValueError):
            raise SetupError(MANIFEST_INVALID) from None
        self.manifest_sha256 = hashlib.sha256(raw).hexdigest()

        self._lock = threading.RLock()
        self._cancel = threading.Event()
        self._thread = None
        self._credentials = {"hf_token": "", "civitai_api_key": ""}
        self._opener_context = None

        stored = read_json(self.setup_path)
        self._status = self._defaults()
        if isinstance(stored, dict):
            self._status.update({k: v for k, v in stored.items() if k in self._status or k == "disk"})
        if self._status["state"] in ("installing", "cancelling"):
            self._status.update(state="cancelled", phase="interrupted", error=INTERRUPTED)
        elif self._status["state"] == "ready" and not self.ready():
            self._status.update(state="error", phase="verify", error=CHANGED)

    # -- paths ----------------------------------------------------------------------------------

    @property
    def setup_path(self):
        return self.state_dir / "setup.json"

    @property
    def receipt_path(self):
        return self.state_dir / "ready.json"

    @property
    def inventory_path(self):
        return self.state_dir / "verified-models.json"

    @property
    def downloads_dir(self):
        return self.state_dir / "downloads"

    @property
    def backend_dir(self):
        return self.state_dir / "backend"

    @property
    def backend_root(self):
        return self.backend_dir / "ComfyUI"

    @property
    def venv_dir(self):
        return self.backend_dir / "venv"

    @property
    def python_path(self):
        if os.name == "nt":
            return self.venv_dir / "Scripts" / "python.exe"
        return self.venv_dir / "bin" / "python"

    @property
    def assets_root(self):
        return self.addon_root / "assets"

    @property
    def workflow_path(self):
        if self._status.get("profile") == "base":
            return self.assets_root / "base-workflow.json"
        return self.addon_root / "workflow.json"

    def backend_environment(self):
        return {"HF_HOME": str(self.backend_dir / "cache" / "huggingface"),
                "TORCH_HOME": str(self.backend_dir / "cache" / "torch"),
                "PYTHONNOUSERSITE": "1"}

    # -- manifest -------------------------------------------------------------------------------

    def supported_runtimes(self):
        system, machine = system_name(), machine_name()
        found = []
        for name, runtime in (self.manifest.get("runtimes") or {}).items():
            if not isinstance(runtime, dict):
                continue
            machines = (runtime.get("platform_machines") or {}).get(system, runtime.get("machines") or [])
            if system in (runtime.get("systems") or []) and machine in machines:
                found.append(name)
        return found

    def default_runtime(self):
        supported = self.supported_runtimes()
        if system_name() == "Darwin" and "mps" in supported:
            return "mps"
        if "cpu" in supported:
            return "cpu"
        return supported[0] if supported else None

    def _defaults(self):
        return {"state": "idle", "phase": "idle", "runtime": self.default_runtime(),
                "profile": self.manifest.get("default_profile"), "progress": 0,
                "downloaded_bytes": 0, "total_bytes": 0, "completed_files": 0, "total_files": 0,
                "current_file": None, "error": None, "model_root": None, "missing_nodes": [],
                "missing_models": []}

    def _select_models(self, profile, strict=True):
        """The catalogue models of a profile in catalogue order."""
        entry = (self.manifest.get("profiles") or {}).get(profile) or {}
        pairs = {(m.get("folder"), m.get("filename")) for m in entry.get("required_models") or []
                 if isinstance(m, dict)}
        models = [m for m in self.catalog.get("models") or []
                  if isinstance(m, dict) and (m.get("folder"), m.get("filename")) in pairs]
        if strict and len(models) != len(pairs):
            raise SetupError(CATALOG_MISSING, 409)
        return models

    def _profile_models(self, profile):
        models = self._select_models(profile)
        for model in models:
            safe_relative(model_key(model))
            if not valid_pin(model):
                raise SetupError(CATALOG_INVALID, 409)
        return models

    def _sources(self, models):
        """(item, target, label) of ComfyUI and the profile's node packs, in install order."""
        keys = {model_key(m) for m in models}
        items = [(self.manifest.get("comfyui") or {}, self.backend_root, "ComfyUI")]
        for pack in self.manifest.get("node_packs") or []:
            if pack.get("optional") and not keys.intersection(pack.get("required_for_models") or []):
                continue
            directory = pack.get("directory")
            if not isinstance(directory, str) or "/" in safe_relative(directory):
                raise SetupError(CATALOG_UNSAFE, 409)
            items.append((pack, self.backend_root / "custom_nodes" / directory, directory))
        return items

    def _check_source_pins(self, models):
        for item, _, _ in self._sources(models):
            if not valid_pin(item) or not item.get("url"):
                raise SetupError(CATALOG_INVALID, 409)

    def expected_capabilities(self):
        models = self._select_models(self._status.get("profile"), strict=False)
        nodes = set(self.manifest.get("required_nodes") or [])
        for model in models:
            nodes.update(model.get("requires_nodes") or [])
        return {"required_nodes": sorted(nodes),
                "required_models": [{"folder": m.get("folder"), "filename": m.get("filename")}
                                    for m in models]}

    # -- status ---------------------------------------------------------------------------------

    def _set(self, **changes):
        with self._lock:
            self._status.update(changes)
            write_json(self.setup_path, self._status)

    def status(self):
        with self._lock:
            result = copy.deepcopy(self._status)
            running = self._thread is not None and self._thread.is_alive()
        result["running"] = running
        result["ready"] = self.ready()
        result["supported_runtimes"] = self.supported_runtimes()
        result["default_runtime"] = self.default_runtime()
        result["default_profile"] = self.manifest.get("default_profile")
        profiles = [dict({"id": key}, **value) for key, value in (self.manifest.get("profiles") or {}).items()
                    if isinstance(value, dict)]
        sizes = [m.get("size") for m in self.catalog.get("models") or [] if isinstance(m, dict)]
        result["catalog"] = {"profiles": profiles, "total_models": len(sizes),
                             "total_bytes": sum(s for s in sizes if isinstance(s, int))}
        if not running or not result.get("disk"):
            result["disk"] = self._disk(self._select_models(result.get("profile"), strict=False))
        return result

    def _inventory(self):
        receipt = read_json(self.receipt_path)
        inventory = {}
        if isinstance(receipt, dict) and isinstance(receipt.get("models"), dict):
            inventory.update(receipt["models"])
        verified = read_json(self.inventory_path)
        if isinstance(verified, dict):
            inventory.update(verified)
        return inventory

    def _record(self, key, path, sha256):
        with self._lock:
            verified = read_json(self.inventory_path)
            verified = verified if isinstance(verified, dict) else {}
            verified[key] = {"path": str(path), "sha256": sha256, "fingerprint": fingerprint(path)}
            write_json(self.inventory_path, verified)
            return verified[key]

    def _verified_in_place(self, model, inventory, model_root):
        key = model_key(model)
        record = inventory.get(key)
        if not isinstance(record, dict):
            return False
        places = {str(self.backend_root / "models" / key)}
        if model_root:
            places.add(str(Path(model_root) / key))
        try:
            return (record.get("path") in places and record.get("sha256") == model.get("sha256")
                    and (record.get("fingerprint") or {}).get("size") == model.get("size")
                    and fingerprint(record["path"]) == record.get("fingerprint"))
        except OSError:
            return False

    def _disk(self, models):
        inventory = self._inventory()
        required = int(self.manifest.get("environment_reserve_bytes") or 0)
        for model in models:
            if self._verified_in_place(model, inventory, self._status.get("model_root")):
                continue
            size = model.get("size") if isinstance(model.get("size"), int) else 0
            partial = 0
            if valid_pin(model):
                try:
                    partial = os.stat(self.downloads_dir / f"{model['sha256']}.part").st_size
                except OSError:
                    pass
            required += max(0, size - partial)
        probe = self.state_dir
        while not probe.exists() and probe != probe.parent:
            probe = probe.parent
        try:
            available = int(self._disk_free(probe))
        except OSError:
            available = 0
        return {"required_bytes": required, "available_bytes": available}

    # -- readiness ------------------------------------------------------------------------------

    def ready(self):
        with self._lock:
            return self._status.get("state") == "ready" and self._receipt_passes()

    def _receipt_passes(self):
        receipt = read_json(self.receipt_path)
        if not isinstance(receipt, dict):
            return False
        if (receipt.get("manifest") != self.manifest_sha256 or receipt.get("runtime") != self._status.get("runtime")
                or receipt.get("profile") != self._status.get("profile") or receipt.get("capability_check") is not True):
            return False
        if not (self.python_path.is_file() and (self.backend_root / "main.py").is_file()
                and self.workflow_path.is_file()):
            return False
        try:
            models = self._profile_models(self._status.get("profile"))
            sources = self._sources(models)
        except SetupError:
            return False
        records = receipt.get("models") if isinstance(receipt.get("models"), dict) else {}
        for model in models:
            record = records.get(model_key(model))
            if not isinstance(record, dict) or record.get("sha256") != model["sha256"]:
                return False
            recorded = record.get("fingerprint") or {}
            try:
                if recorded.get("size") != model["size"] or fingerprint(record.get("path")) != recorded:
                    return False
            except (OSError, TypeError):
                return False
        nodes = set(receipt.get("nodes") or [])
        if not set(self.expected_capabilities()["required_nodes"]) <= nodes:
            return False
        for item, target, label in sources:
            marker = read_json(target / ".brindle-create-source.json")
            entry = "main.py" if label == "ComfyUI" else "__init__.py"
            if not isinstance(marker, dict) or marker.get("sha256") != item.get("sha256"):
                return False
            if not (target / entry).is_file():
                return False
        return True

    # -- lifecycle ------------------------------------------------------------------------------

    def start(self, options=None, **kwargs):
        options = dict(options or {}, **kwargs)
        with self._lock:
            if self._thread is not None and self._thread.is_alive():
                return self.status()
            runtime = options.get("runtime") or self.default_runtime()
            profile = options.get("profile") or self.manifest.get("default_profile")
            supported = self.supported_runtimes()
            if runtime not in supported:
                raise SetupError("This runtime is unavailable on this OS and architecture. Select one of: "
                                 + ", ".join(supported))
            if profile not in (self.manifest.get("profiles") or {}):
                raise SetupError("Unknown model profile. Select base, workflow, or all.")
            model_root = options.get("model_root")
            if model_root:
                root = Path(str(model_root)).expanduser().resolve()
                if not root.is_dir():
                    raise SetupError("The model folder does not exist. Choose the existing ComfyUI models folder.")
                model_root = str(root)
            else:
                model_root = None
            self.state_dir.mkdir(parents=True, exist_ok=True)
            self._cancel.clear()
            models = self._profile_models(profile)
            self._check_source_pins(models)
            self._credentials = {"hf_token": options.get("hf_token") or "",
                                 "civitai_api_key": options.get("civitai_api_key") or ""}
            self._set(state="installing", phase="preflight", runtime=runtime, profile=profile,
                      model_root=model_root, progress=0, error=None, downloaded_bytes=0,
                      total_bytes=sum(m["size"] for m in models), completed_files=0, total_files=len(models),
                      current_file=None, missing_nodes=[], missing_models=[])
            self._thread = threading.Thread(target=self._setup, name="brindle-create-setup", daemon=True)
            self._thread.start()
            return self.status()

    def cancel(self):
        with self._lock:
            if self._thread is not None and self._thread.is_alive():
                self._cancel.set()
                self._set(state="cancelling")
        return self.status()

    def wait(self, timeout=None):
        """Waits for the setup thread to end (used by tests and shutdown)."""
        thread = self._thread
        if thread is not None:
            thread.join(timeout)
        return thread is None or not thread.is_alive()

    def _check_cancel(self):
        if self._cancel.is_set():
            raise SetupCancelled()

    def _secrets(self):
        return [v for v in self._credentials.values() if v]

    def _setup(self):
        try:
            self._run_setup()
        except SetupCancelled as exc:
            self._set(state="cancelled", error=exc.message)
        except SetupError as exc:
            self._set(state="error", error=redact(exc.message, self._secrets()))
        except Exception as exc:  # the thread never raises: every failure ends in the status
            self._set(state="error", error=redact(f"{type(exc).__name__}: {exc}", self._secrets()))
        finally:
            self._credentials = {"hf_token": "", "civitai_api_key": ""}

    def _run_setup(self):
        status = self._status
        runtime, profile, model_root = status["runtime"], status["profile"], status["model_root"]
        models = self._profile_models(profile)
        system_python = self._system_python()
        self._check_python(system_python)

        reused = {}
        for model in models:
            key = model_key(model)
            places = [self.backend_root / "models" / key]
            if model_root:
                places.append(Path(model_root) / key)
            for place in places:
                if os.path.exists(place):
                    self._set(current_file="Checking " + Path(key).name)
                    if not self._matches(place, model):
                        raise SetupError(f"A conflicting existing model was preserved: {key}. Move the file "
                                         "aside before Retry or choose a different models folder.")
                    reused[key] = self._record(key, place, model["sha256"])
                    break

        disk = self._disk(models)
        self._set(disk=disk)
        if disk["available_bytes"] < disk["required_bytes"]:
            raise SetupError(f"Insufficient free disk space: setup requires {disk['required_bytes']} bytes "
                             f"including the environment reserve; {disk['available_bytes']} bytes are available.")

        self._set(phase="source", progress=0.05)
        sources = self._sources(models)
        for item, target, label in sources:
            self._set(current_file=label)
            self._install_source(item, target)

        self._set(phase="environment", progress=0.15, current_file=None)
        self._build_environment(system_python, runtime)

        self._set(phase="dependencies", progress=0.2)
        self._install_dependencies(runtime, profile, sources)

        self._set(phase="models", progress=0.35)
        total = max(1, status["total_bytes"])
        completed = 0
        records = {}
        for index, model in enumerate(models):
            key = model_key(model)
            self._set(current_file=Path(key).name)
            record = reused.get(key) or self._install_model(model, completed, total)
            records[key] = record
            completed += model["size"]
            self._set(downloaded_bytes=completed, completed_files=index + 1,
                      progress=0.35 + 0.55 * completed / total)

        extra = self.backend_root / "extra_model_paths.yaml"
        if model_root:
            mapping = {"base_path": model_root}
            for model in models:
                mapping[model["folder"]] = model["folder"]
            write_json(extra, {"brindle_create_reuse": mapping})
        elif extra.exists():
            extra.unlink()

        shutil.copyfile(self.workflow_path, self.state_dir / "workflow.json")

        self._set(phase="verify", progress=0.92, current_file=None)
        self._run([str(self.python_path), "-c", FRONTEND_CHECK], limit=self.check_limit)
        nodes = self._capability_check(runtime)
        self._check_cancel()

        write_json(self.receipt_path, {"manifest": self.manifest_sha256, "runtime": runtime, "profile": profile,
                                       "nodes": nodes, "models": records, "capability_check": True})
        if not self._receipt_passes():
            raise SetupError("The final runtime verification failed. Retry to recheck required files.")
        self._set(state="ready", phase="ready", progress=1, error=None)

    # -- sources --------------------------------------------------------------------------------

    def _install_source(self, item, target):
        target = Path(target)
        if target.exists() or target.is_symlink():
            marker = read_json(target / ".brindle-create-source.json")
            if isinstance(marker, dict) and marker.get("sha256") == item.get("sha256"):
                return
            raise SetupError(f"An existing source folder conflicts with the pinned runtime: {target.name}. "
                             "It was preserved. Move it aside before Retry.")
        archive = self.download(item)
        target.parent.mkdir(parents=True, exist_ok=True)
        temp = Path(tempfile.mkdtemp(prefix=".brindle-source-", dir=target.parent))
        try:
            unpack_archive(archive, temp, self._check_cancel)
            write_json(temp / ".brindle-create-source.json", {"commit": item.get("commit"), "sha256": item["sha256"]})
            self._check_cancel()
            os.rename(temp, target)
        finally:
            shutil.rmtree(temp, ignore_errors=True)

    # -- models ---------------------------------------------------------------------------------

    def _matches(self, path, model):
        try:
            st = os.stat(path)
        except OSError:
            return False
        if not stat.S_ISREG(st.st_mode) or st.st_size != model["size"]:
            return False
        return sha256_file(path, self._check_cancel) == model["sha256"]

    def _install_model(self, model, completed, total):
        key = model_key(model)
        place = self.backend_root / "models" / key
        if os.path.lexists(place):
            if self._matches(place, model):
                return self._record(key, place, model["sha256"])
            raise SetupError(f"A conflicting model was preserved: {key}. Move that file aside before Retry.")
        model_root = self._status.get("model_root")
        if model_root:
            candidate = Path(model_root) / key
            if candidate.is_file():
                if self._matches(candidate, model):
                    return self._record(key, candidate, model["sha256"])
                raise SetupError(f"The selected existing model differs from the catalog: {key}. It was preserved. "
                                 "Choose another folder or move it aside before Retry.")
        name = Path(key).name

        def progress(offset):
            done = completed + offset
            self._set(current_file=name, downloaded_bytes=done, progress=0.35 + 0.55 * done / total)

        partial = self.download(model, progress)
        self._check_cancel()
        place.parent.mkdir(parents=True, exist_ok=True)
        try:
            link_or_copy(partial, place)
        except FileExistsError:
            if not self._matches(place, model):
                raise SetupError("A model appeared during setup and conflicts with the catalog. It was preserved.")
        partial.unlink()
        return self._record(key, place, model["sha256"])
