"""The runtime diagnostic: the probe script run in fresh interpreters (inventory, the CUDA run,
then a strict run when CUDA did no work), with their output bounded and the telling lines picked out."""

import json
import os
import subprocess
import sys
import time
from pathlib import Path

import runtime_probe

DIAGNOSTIC_DEADLINE_SECONDS = 300.0
INVENTORY_LIMIT_SECONDS = 30.0
OUTPUT_LIMIT = 65536
HIGHLIGHT_LIMIT = 16384
OMITTED_MARKER = "\n... diagnostic output omitted ...\n"
HIGHLIGHT_TERMS = ("cudnn", "cuda", "onnxruntime", "ort ", "dll", "loadlibrary", "backend_api_failed", "error", "failed")
PROBE_ENVIRONMENT = {
    "CUDNN_FRONTEND_LOG_INFO": "1",
    "CUDNN_FRONTEND_LOG_FILE": "stderr",
    "CUDNN_LOGLEVEL_DBG": "3",
    "CUDNN_LOGDEST_DBG": "stderr",
}


def decode_output(data):
    if data is None:
        return ""
    if isinstance(data, str):
        text = data
    else:
        if data[:2] in (b"\xff\xfe", b"\xfe\xff"):
            data = data[2:]
        text = data.decode("utf-8", errors="replace")
    return text.replace("\x00", "")


def bound_text(text, limit=OUTPUT_LIMIT):
    if len(text) <= limit:
        return text
    room = max(limit - len(OMITTED_MARKER), 0)
    head = room // 2
    tail = room - head
    return text[:head] + OMITTED_MARKER + (text[-tail:] if tail else "")


def highlights(*texts):
    seen = set()
    lines = []
    for text in texts:
        for raw in (text or "").splitlines():
            line = raw.strip()
            if not line or line in seen:
                continue
            lower = line.lower()
            if any(term in lower for term in HIGHLIGHT_TERMS):
                seen.add(line)
                lines.append(line)
    return bound_text("\n".join(lines))[:HIGHLIGHT_LIMIT]


def parse_report(text):
    """The first JSON object in the text that is followed only by white space."""
    decoder = json.JSONDecoder()
    position = text.find("{")
    while position != -1:
        try:
            value, end = decoder.raw_decode(text, position)
        except ValueError:
            value, end = None, None
        if isinstance(value, dict) and not text[end:].strip():
            return value, None
        position = text.find("{", position + 1)
    return None, "No trailing JSON report found"


def run_probe_process(command, timeout):
    environment = dict(os.environ, **PROBE_ENVIRONMENT)
    try:
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment)
    except Exception as exc:
        return {
            "status": "failed", "exit_code": None, "probe": None, "stdout": "", "stderr": "",
            "highlights": "", "error": f"Failed to launch CUDA diagnostic: {exc}",
        }
    try:
        out, err = process.communicate(timeout=max(timeout, 0))
        timed_out = False
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        timed_out = True
    stdout, stderr = decode_output(out), decode_output(err)
    report, parse_error = parse_report(stdout)
    record = {
        "status": None,
        "exit_code": None if timed_out else process.returncode,
        "probe": report,
        "stdout": bound_text(stdout),
        "stderr": bound_text(stderr),
        "highlights": highlights(stdout, stderr),
    }
    if timed_out:
        record.update(status="timed_out", timeout_seconds=timeout)
    elif report is None:
        record.update(status="invalid_output", error=parse_error)
    else:
        record["status"] = "completed" if process.returncode == 0 else "failed"
    return record


def _deadline_record(error):
    return {
        "status": "timed_out", "exit_code": None, "probe": None, "stdout": "", "stderr": "",
        "highlights": "", "timeout_seconds": 0, "error": error,
    }


def _cuda_node_count(report):
    return runtime_probe.cuda_nodes((report or {}).get("execution"))


def run_diagnostic(model_path, deadline_seconds=None, inventory_limit=None, clock=time.monotonic, interpreter=None):
    """Inventory, then the primary CUDA run, then a strict run when CUDA did no work."""
    deadline_seconds = DIAGNOSTIC_DEADLINE_SECONDS if deadline_seconds is None else deadline_seconds
    inventory_limit = INVENTORY_LIMIT_SECONDS if inventory_limit is None else inventory_limit
    interpreter = interpreter or sys.executable
    script = str(Path(runtime_probe.__file__).resolve())
    deadline = clock() + deadline_seconds
    inventory = run_probe_process(
        [interpreter, script, "--inventory-only", "--debug-info"], min(inventory_limit, deadline_seconds)
    )
    primary_command = [
        interpreter, script, str(model_path), "--provider", "cuda", "--verbose", "--debug-info",
        "--disable-wrapper-fallback",
    ]
    remaining = deadline - clock()
    if remaining <= 0:
        primary = _deadline_record("Runtime inventory consumed the diagnostic deadline")
    else:
        primary = run_probe_process(primary_command, remaining)

    report = primary["probe"]
    if report is None:
        return {
            "status": "failed", "exit_code": primary["exit_code"], "probe": None,
            "stdout": primary["stdout"], "stderr": primary["stderr"], "highlights": primary["highlights"],
            "inventory": inventory, "primary": primary, "strict_stage": None,
        }

    strict = None
    execution = report.get("execution") or {}
    if execution.get("error") or _cuda_node_count(report) == 0:
        remaining = deadline - clock()
        if remaining <= 0:
            strict = _deadline_record("Primary CUDA probe consumed the diagnostic deadline")
        else:
            strict = run_probe_process(primary_command + ["--disable-cpu-fallback"], remaining)

    verified = _cuda_node_count(report) > 0
    exit_code = primary["exit_code"]
    if not verified:
        if strict is not None and strict["exit_code"] is None:
            exit_code = None
        elif strict is not None and strict["exit_code"] != 0:
            exit_code = strict["exit_code"]
        elif exit_code == 0:
            exit_code = 1
    return {
        "status": "completed" if primary["exit_code"] == 0 and verified else "failed",
        "exit_code": exit_code,
        "probe": report,
        "stdout": primary["stdout"],
        "stderr": primary["stderr"],
        "highlights": highlights(primary["highlights"], strict["highlights"] if strict else ""),
        "inventory": inventory,
        "primary": primary,
        "strict_stage": strict,
    }
