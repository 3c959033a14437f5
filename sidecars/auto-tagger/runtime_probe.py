"""Profiles the tagger model inside the current environment and prints a JSON report.

Usage: runtime_probe.py [MODEL] [--inventory-only] [--provider cuda|cpu]
       [--optimization all|basic|disabled] [--disable-cpu-fallback] [--disable-wrapper-fallback]
       [--strict-on-zero-cuda] [--debug-info] [--verbose]

The report is the last JSON object on standard output. Exit code 0 on success, 1 when the model
run or the strict stage failed, or when the runtime cannot be imported in inventory mode.

The sidecar imports the small helpers below (profile reading, package inventory), so they import
nothing heavy at module level: in inventory mode the runtime is imported only after an early
report has been printed.
"""

import argparse
import contextlib
import glob
import hashlib
import importlib.metadata
import io
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CUDA_PROVIDER = "CUDAExecutionProvider"
CPU_PROVIDER = "CPUExecutionProvider"
DEBUG_OUTPUT_LIMIT = 65536
NVIDIA_SMI_TIMEOUT_SECONDS = 10
HASH_CHUNK = 1024 * 1024
PROBE_PROFILE_PREFIX = "tessara-runtime-probe-"

# ONNX element types of a model input and the numpy type an input of zeros gets.
INPUT_TYPES = {
    "tensor(float)": "float32",
    "tensor(float16)": "float16",
    "tensor(double)": "float64",
    "tensor(int64)": "int64",
    "tensor(int32)": "int32",
    "tensor(uint8)": "uint8",
    "tensor(int8)": "int8",
}


def normalized_distribution_name(name):
    return name.lower().replace("_", "-").replace(".", "-")


def _distributions():
    seen = set()
    for dist in importlib.metadata.distributions():
        try:
            name = dist.metadata["Name"]
        except Exception:
            name = None
        if not name or name in seen:
            continue
        seen.add(name)
        yield name, dist


def package_versions():
    """Versions of numpy, the runtime builds and every nvidia-* distribution, sorted by name."""
    found = {}
    for name in ("numpy", "onnxruntime", "onnxruntime-gpu"):
        try:
            found[name] = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            pass
    for name, dist in _distributions():
        if normalized_distribution_name(name).startswith("nvidia-"):
            found[name] = dist.version
    return dict(sorted(found.items()))


def _is_native_library(file_name):
    lower = file_name.lower()
    return lower.endswith((".dll", ".dylib", ".pyd", ".so")) or ".so." in lower


def native_libraries():
    """The shared libraries that the nvidia-* and onnxruntime* distributions install."""
    records = {}
    for name, dist in _distributions():
        key = name.lower().replace("_", "-")
        if not (key.startswith("nvidia-") or key.startswith("onnxruntime")):
            continue
        for entry in dist.files or []:
            if not _is_native_library(entry.name):
                continue
            located = Path(dist.locate_file(entry))
            exists = located.exists()
            path = str(located.resolve()) if exists else str(located)
            if path in records:
                continue
            records[path] = {
                "package": name,
                "name": entry.name,
                "path": path,
                "exists": exists,
                "bytes": located.stat().st_size if exists else None,
            }
    return sorted(records.values(), key=lambda r: (r["package"], r["name"], r["path"]))


def nvidia_smi():
    tool = shutil.which("nvidia-smi")
    if tool is None:
        return {"available": False, "output": None, "error": "nvidia-smi not found"}
    try:
        done = subprocess.run(
            [tool, "--query-gpu=name,driver_version,compute_cap,memory.total", "--format=csv,noheader"],
            capture_output=True,
            text=True,
            timeout=NVIDIA_SMI_TIMEOUT_SECONDS,
            check=True,
        )
    except Exception as exc:
        return {"available": True, "output": None, "error": str(exc)}
    return {"available": True, "output": done.stdout.strip(), "error": None}


def provider_profile(path):
    """Counts the profile's "Node" events per provider and sums their durations in milliseconds."""
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    events = document.get("traceEvents", []) if isinstance(document, dict) else document
    if not isinstance(events, list):
        raise ValueError("profile holds no event list")
    counts = {}
    micros = {}
    for event in events:
        if not isinstance(event, dict) or event.get("cat") != "Node":
            continue
        args = event.get("args")
        provider = args.get("provider") if isinstance(args, dict) else None
        if not isinstance(provider, str) or not provider:
            continue
        counts[provider] = counts.get(provider, 0) + 1
        duration = event.get("dur", 0)
        micros[provider] = micros.get(provider, 0.0) + (float(duration) if isinstance(duration, (int, float)) else 0.0)
    return counts, {name: round(total / 1000.0, 3) for name, total in micros.items()}


def model_description(model_path):
    """Resolved path, folder name (else file name), SHA-256 and size of a model file."""
    path = Path(model_path).resolve()
    name = path.parent.name or path.name
    digest = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        while True:
            chunk = f.read(HASH_CHUNK)
            if not chunk:
                break
            digest.update(chunk)
            size += len(chunk)
    return {"path": str(path), "name": name, "sha256": digest.hexdigest(), "bytes": size}


def _trimmed_tail(text, limit=DEBUG_OUTPUT_LIMIT):
    text = text.strip()
    return text[-limit:] if len(text) > limit else text


def runtime_debug_report(ort, limit=DEBUG_OUTPUT_LIMIT):
    """The runtime's own debug report (both streams), trimmed to its tail, and an error text."""
    report = getattr(ort, "print_debug_info", None)
    if report is None:
        return None, "onnxruntime has no print_debug_info"
    captured = io.StringIO()
    try:
        with contextlib.redirect_stdout(captured), contextlib.redirect_stderr(captured):
            report()
    except Exception as exc:
        return _trimmed_tail(captured.getvalue(), limit) or None, str(exc)
    return _trimmed_tail(captured.getvalue(), limit), None


def _base_runtime():
    return {
        "python": platform.python_version(),
        "python_executable": sys.executable,
        "platform": platform.platform(),
        "architecture": platform.machine(),
        "packages": package_versions(),
        "native_libraries": native_libraries(),
        "nvidia_smi": nvidia_smi(),
    }


def _providers(provider, device_only=False):
    if provider == "cuda":
        chosen = [(CUDA_PROVIDER, {"device_id": 0})]
        return chosen if device_only else chosen + [CPU_PROVIDER]
    return [CPU_PROVIDER]


def _provider_names(providers):
    return [p[0] if isinstance(p, tuple) else p for p in providers]


def strict_session_class(ort):
    """The runtime's session class with its own provider fallback off from creation on."""
    base = ort.InferenceSession
    if not hasattr(base, "_create_inference_session"):
        return base

    class StrictInferenceSession(base):
        def _create_inference_session(self, *args, **kwargs):
            self._enable_fallback = False
            return super()._create_inference_session(*args, **kwargs)

    return StrictInferenceSession


def _remove_profiles(prefix, also=None):
    paths = set(glob.glob(glob.escape(prefix) + "*.json"))
    if also:
        paths.add(also)
    for path in paths:
        with contextlib.suppress(OSError):
            os.remove(path)


def run_stage(ort, np, model_path, providers, args, disable_cpu_fallback):
    """One profiled session run; never raises."""
    prefix = os.path.join(tempfile.gettempdir(), f"{PROBE_PROFILE_PREFIX}{os.getpid()}-{time.time_ns()}")
    stage = {
        "requested_providers": _provider_names(providers),
        "registered_providers": [],
        "provider_options": {},
        "cpu_ep_fallback_disabled": bool(disable_cpu_fallback),
        "wrapper_fallback_disabled": False,
        "model_input": None,
        "execution": None,
    }
    session = None
    profile_ended = False
    profile_file = None
    try:
        options = ort.SessionOptions()
        options.enable_profiling = True
        options.profile_file_prefix = prefix
        options.graph_optimization_level = {
            "all": ort.GraphOptimizationLevel.ORT_ENABLE_ALL,
            "basic": ort.GraphOptimizationLevel.ORT_ENABLE_BASIC,
            "disabled": ort.GraphOptimizationLevel.ORT_DISABLE_ALL,
        }[args.optimization]
        if disable_cpu_fallback:
            options.add_session_config_entry("session.disable_cpu_ep_fallback", "1")
        if args.verbose:
            options.log_severity_level = 0
            options.log_verbosity_level = 1
            options.logid = "tessara-runtime-probe"
        session_class = strict_session_class(ort) if args.disable_wrapper_fallback else ort.InferenceSession
        session = session_class(str(model_path), sess_options=options, providers=providers)
        if args.disable_wrapper_fallback:
            session.disable_fallback()
        stage["wrapper_fallback_disabled"] = not getattr(session, "_enable_fallback", True)
        stage["registered_providers"] = list(session.get_providers())
        stage["provider_options"] = dict(session.get_provider_options())

        first = session.get_inputs()[0]
        input_type = first.type
        if input_type not in INPUT_TYPES:
            raise TypeError(f"Unsupported model input type: {input_type}")
        shape = [d if isinstance(d, int) and d > 0 else 1 for d in first.shape]
        stage["model_input"] = {"input_name": first.name, "input_shape": list(first.shape), "input_type": input_type}
        feed = np.zeros(shape, dtype=getattr(np, INPUT_TYPES[input_type]))

        started = time.perf_counter()
        session.run(None, {first.name: feed})
        elapsed = round((time.perf_counter() - started) * 1000.0, 3)
        profile_file = session.end_profiling()
        profile_ended = True
        counts, durations = provider_profile(profile_file)
        stage["execution"] = {
            "inference_ms": elapsed,
            "provider_node_counts": counts,
            "provider_duration_ms": durations,
            "error_type": None,
            "error": None,
        }
    except Exception as exc:
        stage["execution"] = {
            "inference_ms": None,
            "provider_node_counts": {},
            "provider_duration_ms": {},
            "error_type": type(exc).__name__,
            "error": str(exc),
        }
    finally:
        if session is not None and not profile_ended:
            with contextlib.suppress(Exception):
                profile_file = session.end_profiling()
        _remove_profiles(prefix, profile_file)
    return stage


def cuda_nodes(execution):
    counts = (execution or {}).get("provider_node_counts") or {}
    return counts.get(CUDA_PROVIDER, 0)


def _print_report(report, indent=2):
    print(json.dumps(report, sort_keys=True, indent=indent), flush=True)


def _parse_args(argv):
    parser = argparse.ArgumentParser(description="Profile the tagger model in this environment.")
    parser.add_argument("model", nargs="?")
    parser.add_argument("--inventory-only", action="store_true")
    parser.add_argument("--provider", choices=("cuda", "cpu"), default="cuda")
    parser.add_argument("--optimization", choices=("all", "basic", "disabled"), default="all")
    parser.add_argument("--disable-cpu-fallback", action="store_true")
    parser.add_argument("--disable-wrapper-fallback", action="store_true")
    parser.add_argument("--strict-on-zero-cuda", action="store_true")
    parser.add_argument("--debug-info", action="store_true")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args(argv)
    if not args.inventory_only and not args.model:
        parser.error("model is required unless --inventory-only is used")
    return args


def main(argv=None):
    args = _parse_args(sys.argv[1:] if argv is None else argv)
    runtime = _base_runtime()
    if args.inventory_only:
        early = {"inventory_only": True, "runtime": dict(runtime, ort_import="pending")}
        print(json.dumps(early, sort_keys=True), flush=True)
    try:
        import numpy as np
        import onnxruntime as ort
    except Exception as exc:
        if not args.inventory_only:
            raise
        early["runtime"].update(ort_import="failed", ort_import_error=str(exc))
        _print_report(early)
        return 1

    preload = {"attempted": False, "succeeded": None, "error": None}
    if args.provider == "cuda":
        preload["attempted"] = True
        try:
            ort.preload_dlls(directory="")
            preload["succeeded"] = True
        except Exception as exc:
            preload["succeeded"] = False
            preload["error"] = str(exc)

    debug_output, debug_error = (None, None)
    if args.debug_info:
        debug_output, debug_error = runtime_debug_report(ort)

    providers = _providers(args.provider)
    runtime.update(
        onnxruntime=ort.__version__,
        available_providers=list(ort.get_available_providers()),
        requested_providers=_provider_names(providers),
        preload=preload,
        optimization=args.optimization,
        cpu_fallback_disabled=bool(args.disable_cpu_fallback),
        ort_debug_output=debug_output,
        ort_debug_error=debug_error,
    )
    if args.inventory_only:
        _print_report({"inventory_only": True, "runtime": runtime})
        return 0

    model = model_description(args.model)
    primary = run_stage(ort, np, model["path"], providers, args, args.disable_cpu_fallback)
    model.update(primary["model_input"] or {"input_name": None, "input_shape": None, "input_type": None})
    runtime.update(
        registered_providers=primary["registered_providers"],
        provider_options=primary["provider_options"],
        wrapper_fallback_disabled=primary["wrapper_fallback_disabled"],
    )
    strict = None
    if args.provider == "cuda" and args.strict_on_zero_cuda and cuda_nodes(primary["execution"]) == 0:
        strict = run_stage(ort, np, model["path"], _providers("cuda", device_only=True), args, True)

    report = {"model": model, "runtime": runtime, "execution": primary["execution"], "strict_stage": strict}
    _print_report(report)
    failed = primary["execution"]["error"] is not None
    if strict is not None:
        failed = failed or strict["execution"]["error"] is not None or cuda_nodes(strict["execution"]) == 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
