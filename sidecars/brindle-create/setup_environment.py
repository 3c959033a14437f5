"""The backend's own Python environment: finding a supported interpreter, running set-up commands,
building the virtual environment from the pinned locks, and checking that the real backend
registers every node type the studio needs."""

import json
import os
import shutil
import sys
from pathlib import Path

from setup_files import (CATALOG_INVALID, SetupError, locked_pins, read_json, read_lock, redact, requirement_name,
                         system_name, valid_pin, write_json)

ADDON_ID = "brindle-create"
CODE_HOST = "github.com"
ERROR_TAIL_CHARS = 6000
UNPINNED = "An upstream requirement is unpinned or unsafe: {}"
NO_LOCK_WARNING = "[Addon] No pinned package lock for addon '{}'; installing unpinned packages"
CAPABILITY_PREFIX = "BRINDLE_CREATE_CAPABILITIES="
_SECRET_MARKERS = ("TOKEN", "API_KEY", "PASSWORD", "SECRET")

FRONTEND_CHECK = r"""
import sys
from importlib import metadata
try:
    dist = metadata.distribution("comfyui-frontend-package")
except metadata.PackageNotFoundError:
    dist = None
found = False
for item in (dist.files or []) if dist else []:
    path = str(item).replace("\\", "/")
    if "/assets/api-" in "/" + path and path.endswith(".js"):
        try:
            if "api_base" in item.locate().read_text(encoding="utf-8", errors="replace"):
                found = True
                break
        except OSError:
            pass
if not found:
    raise SystemExit("The installed ComfyUI frontend lacks scoped API base support.")
"""

CAPABILITY_CHECK = r"""
import asyncio, json, sys
runtime = sys.argv[1]
required = json.loads(sys.argv[2])
import torch
if runtime == "cuda" and not torch.cuda.is_available():
    raise SystemExit("CUDA is unavailable. Check your NVIDIA driver or select CPU.")
if runtime == "mps":
    mps = getattr(getattr(torch, "backends", None), "mps", None)
    if mps is None or not mps.is_available():
        raise SystemExit("Metal/MPS is unavailable on this Mac. Select CPU.")
sys.argv = ["brindle-create-check"] + (["--cpu"] if runtime == "cpu" else [])
import comfy.options
comfy.options.enable_args_parsing()
import nodes
import server
loop = asyncio.new_event_loop()
asyncio.set_event_loop(loop)
server.PromptServer(loop)
pending = nodes.init_extra_nodes(init_custom_nodes=True, init_api_nodes=False)
if asyncio.iscoroutine(pending):
    loop.run_until_complete(pending)
registered = set(nodes.NODE_CLASS_MAPPINGS)
result = {"nodes": sorted(n for n in required if n in registered),
          "missing": sorted(n for n in required if n not in registered)}
print("BRINDLE_CREATE_CAPABILITIES=" + json.dumps(result), flush=True)
"""


# ---------------------------------------------------------------------------------------------
# Installer


class BackendEnvironment:
    """The environment half of the installer (mixed into it): it uses the installer's paths, manifest,
    limits, runner and cancel check."""

    # -- python ---------------------------------------------------------------------------------

    def _version_text(self):
        return " or ".join(self.python_versions)

    def _system_python(self):
        if self.python_candidates is not None:
            candidates = [list(c) for c in self.python_candidates]
        else:
            candidates = []
            if "%d.%d" % sys.version_info[:2] in self.python_versions:
                candidates.append([sys.executable])
            found = shutil.which("python3.12")
            if found:
                candidates.append([found])
            if system_name() == "Darwin":
                for path in ("/opt/homebrew/bin/python3.12", "/usr/local/bin/python3.12",
                             "/Library/Frameworks/Python.framework/Versions/3.12/bin/python3.12"):
                    if os.access(path, os.X_OK):
                        candidates.append([path])
                        break
            if os.name == "nt" and shutil.which("py"):
                candidates.append([shutil.which("py"), "-3.12"])
        if not candidates:
            raise SetupError(f"Install Python {self._version_text()}, then Retry. The managed ComfyUI "
                             "environment is isolated from the add-on's interpreter.")
        return candidates[0]

    def _version_check(self, message):
        wanted = ", ".join(repr(tuple(int(x) for x in v.split("."))) for v in self.python_versions)
        return f"import sys\nif sys.version_info[:2] not in ({wanted},):\n    raise SystemExit({message!r})\n"

    def _check_python(self, python):
        message = f"Install Python {self._version_text()}, then Retry."
        self._run(python + ["-c", self._version_check(message)], limit=self.check_limit)

    # -- commands -------------------------------------------------------------------------------

    def child_environment(self):
        env = {}
        for name, value in os.environ.items():
            upper = name.upper()
            if any(m in upper for m in _SECRET_MARKERS) or upper.startswith("PIP_"):
                continue
            if upper in ("PYTHONPATH", "PYTHONHOME"):
                continue
            env[name] = value
        env.update(self.backend_environment())
        env.update({"PIP_NO_INPUT": "1", "PIP_DISABLE_PIP_VERSION_CHECK": "1", "PIP_CONFIG_FILE": os.devnull,
                    "PIP_CACHE_DIR": str(self.backend_dir / "cache" / "pip"), "SAM2_BUILD_CUDA": "0"})
        return env

    def _run(self, argv, limit=None, cwd=None):
        """Runs a set-up command; its output text, or SetupError with the redacted tail."""
        self._check_cancel()
        limit = self.command_limit if limit is None else limit
        try:
            code, output = self._runner([str(a) for a in argv], str(cwd) if cwd else None,
                                        self.child_environment(), limit, self._check_cancel)
        except TimeoutError:
            raise SetupError("A runtime setup command timed out. Retry after checking available disk space "
                             "and network access.") from None
        except OSError as exc:
            raise SetupError("Runtime setup failed:\n" + redact(exc, self._secrets())) from None
        if code != 0:
            raise SetupError("Runtime setup failed:\n" + redact(output[-ERROR_TAIL_CHARS:], self._secrets()))
        return output

    # -- environment ----------------------------------------------------------------------------

    def _build_environment(self, system_python, runtime):
        marker_path = self.venv_dir / ".brindle-create-env.json"
        if self.venv_dir.exists():
            marker = read_json(marker_path)
            if not isinstance(marker, dict) or marker.get("runtime") != runtime:
                raise SetupError("The existing managed Python environment uses a different runtime or is "
                                 "incomplete. It was preserved. Move the backend/venv folder aside before "
                                 "switching runtime or Retry.")
        else:
            self.venv_dir.mkdir(parents=True)
            write_json(marker_path, {"runtime": runtime})
        if not self.python_path.exists():
            self._run(system_python + ["-m", "venv", str(self.venv_dir)])
        self._run([str(self.python_path), "-c", self._version_check(f"Python {self._version_text()} is required")],
                  limit=self.check_limit)
        lock = self._lock_parts(runtime)
        if lock is None:
            self._pip("install", "--upgrade", "--only-binary=:all:", "--index-url", self.public_index_url,
                      "pip", "setuptools", "wheel")
        else:
            self._pip_locked(lock, "tools", self.public_index_url)

    def _lock_path(self, runtime, profile):
        return self.addon_root / "locks" / f"{runtime}-{profile}.lock"

    def _lock_parts(self, runtime, profile=None):
        path = self._lock_path(runtime, profile or self._status.get("profile"))
        if not path.is_file():
            return None
        return read_lock(path)

    def _pip(self, *args):
        return self._run([str(self.python_path), "-m", "pip", *args])

    def _pip_locked(self, lock, part, index_url, *extra):
        lines = lock.get(part) or []
        if not lines:
            return
        path = self.backend_dir / f"locked-{part}.txt"
        path.write_text("\n".join(lines) + "\n", encoding="utf-8")
        self._pip("install", "--require-hashes", "--only-binary=:all:", "--index-url", index_url, *extra,
                  "-r", str(path))

    def _runtime_index(self, runtime):
        if runtime in self.runtime_index_urls:
            return self.runtime_index_urls[runtime]
        entry = self.manifest["runtimes"][runtime]
        if system_name() == "Darwin" and entry.get("darwin_index_url"):
            return entry["darwin_index_url"]
        return entry["index_url"]

    def _install_dependencies(self, runtime, profile, sources):
        entry = self.manifest["runtimes"][runtime]
        packages = list(entry.get("packages") or [])
        lock = self._lock_parts(runtime, profile)
        if lock is None:
            print(NO_LOCK_WARNING.format(ADDON_ID), file=sys.stderr, flush=True)
            self._pip("install", "--only-binary=:all:", "--index-url", self._runtime_index(runtime), *packages)
        else:
            pinned = locked_pins(lock.get("runtime") or [])
            for package in packages:
                if pinned.get(requirement_name(package)) != package.replace(" ", ""):
                    raise SetupError(UNPINNED.format(package))
            self._pip_locked(lock, "runtime", self._runtime_index(runtime))

        constraints = self.backend_dir / "constraints.txt"
        frontend = "comfyui-frontend-package==" + str(self.manifest["comfyui"].get("frontend"))
        constraints.write_text("\n".join(packages + [frontend]) + "\n", encoding="utf-8")

        lines, sam2_needed = self._collect_requirements(sources)
        requirements = self.backend_dir / "requirements.txt"
        requirements.write_text("".join(line + "\n" for line in lines), encoding="utf-8")
        if lock is None:
            if lines:
                self._pip("install", "--only-binary=:all:", "--index-url", self.public_index_url,
                          "-c", str(constraints), "-r", str(requirements))
        else:
            locked = locked_pins(lock.get("requirements") or [])
            for line in lines:
                if requirement_name(line) not in locked:
                    raise SetupError(UNPINNED.format(line))
            self._pip_locked(lock, "requirements", self.public_index_url, "-c", str(constraints))

        if sam2_needed:
            sam2 = self.manifest.get("sam2") or {}
            if not valid_pin(sam2) or not sam2.get("url"):
                raise SetupError(CATALOG_INVALID, 409)
            self._set(current_file="sam2")
            target = self.backend_dir / "sam2"
            self._install_source(sam2, target)
            if lock is None:
                self._pip("install", "--no-build-isolation", "--index-url", self.public_index_url,
                          "-c", str(constraints), str(target))
            else:
                # Pinned by its archive digest; hash mode refuses folders, and its own requirements
                # come from the lock.
                self._pip("install", "--no-deps", "--no-build-isolation", "--no-index", "-c", str(constraints),
                          str(target))
            self._set(current_file=None)
        self._pip("check")

    def _sam2_requirements(self):
        repo = (self.manifest.get("sam2") or {}).get("repo") or ""
        base = f"git+https://{CODE_HOST}/{repo}"
        return {base, base + ".git"}

    def _collect_requirements(self, sources):
        seen, lines, sam2_needed = set(), [], False
        sam2_forms = self._sam2_requirements()
        for _, target, _ in sources:
            path = Path(target) / "requirements.txt"
            if not path.is_file():
                continue
            for raw in path.read_text(encoding="utf-8", errors="replace").splitlines():
                line = raw.strip()
                if not line or line.startswith("#"):
                    continue
                if line in sam2_forms:
                    sam2_needed = True
                    continue
                if "git+" in line or line.startswith("-") or line.startswith("http:"):
                    raise SetupError(UNPINNED.format(line))
                if line not in seen:
                    seen.add(line)
                    lines.append(line)
        return lines, sam2_needed

    # -- checks ---------------------------------------------------------------------------------

    def _capability_check(self, runtime):
        required = self.expected_capabilities()["required_nodes"]
        output = self._run([str(self.python_path), "-c", CAPABILITY_CHECK, runtime, json.dumps(required)],
                           limit=self.capability_limit, cwd=self.backend_root)
        result = None
        for line in output.splitlines():
            if line.startswith(CAPABILITY_PREFIX):
                result = line[len(CAPABILITY_PREFIX):]
        try:
            parsed = json.loads(result) if result is not None else None
        except ValueError:
            parsed = None
        if not isinstance(parsed, dict):
            raise SetupError("The real ComfyUI capability check did not return a result.")
        missing = list(parsed.get("missing") or [])
        if missing:
            self._set(missing_nodes=missing)
            raise SetupError("Required node types are missing: " + ", ".join(missing))
        return list(parsed.get("nodes") or [])
