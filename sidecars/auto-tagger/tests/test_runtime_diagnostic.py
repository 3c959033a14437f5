"""The CUDA runtime diagnostic: the route's stages and exit-code rule, output handling, and the
probe script run for real in fresh interpreters."""

import json
import os
import stat
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "test_support"))
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE / "standins"))
sys.path.insert(0, str(HERE.parent))

from sidecar_testing import load_app  # noqa: E402
from tiny_model import write_model  # noqa: E402
import tagger_diagnostic as diagnostic  # noqa: E402

STANDINS = str(HERE / "standins")
SCRIPT = str(HERE.parent / "runtime_probe.py")


@pytest.fixture
def app(tmp_path, monkeypatch):
    for name in ("ORT_STANDIN_PROVIDERS", "ORT_STANDIN_CUDA", "ORT_STANDIN_PROFILE", "ORT_STANDIN_PRELOAD"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("PYTHONPATH", STANDINS)
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    return load_app("auto-tagger")


def report_of(execution_counts=None, error=None):
    return {"execution": {"provider_node_counts": execution_counts or {}, "error": error}}


def record(status, exit_code, probe=None, text=""):
    return {"status": status, "exit_code": exit_code, "probe": probe, "stdout": text, "stderr": "",
            "highlights": text}


@pytest.mark.parametrize(
    "primary, strict, status, exit_code",
    [
        # CUDA did work: no strict stage, the primary's own code.
        (record("completed", 0, report_of({"CUDAExecutionProvider": 3})), None, "completed", 0),
        # Zero CUDA nodes: the strict stage decides the exit code.
        (record("completed", 0, report_of({"CPUExecutionProvider": 3})), record("failed", 4, report_of()), "failed", 4),
        (record("completed", 0, report_of({"CPUExecutionProvider": 3})), record("completed", 0, report_of()),
         "failed", 1),
        (record("completed", 0, report_of()), {**record("timed_out", None), "timeout_seconds": 9}, "failed", None),
        # An execution error also runs the strict stage.
        (record("failed", 1, report_of(error="boom")), record("failed", 1, report_of()), "failed", 1),
        # No report at all: answered from the primary alone.
        (record("invalid_output", 2), None, "failed", 2),
    ],
)
def test_stages_and_the_exit_code_rule(app, monkeypatch, tmp_path, primary, strict, status, exit_code):
    calls = []

    def fake_probe(command, timeout):
        calls.append((command, timeout))
        if "--inventory-only" in command:
            return record("completed", 0, {"inventory_only": True})
        return strict if "--disable-cpu-fallback" in command else primary

    monkeypatch.setattr(diagnostic, "run_probe_process", fake_probe)
    answer = diagnostic.run_diagnostic(tmp_path / "model.onnx", interpreter="/venv/bin/python")
    assert list(answer) == ["status", "exit_code", "probe", "stdout", "stderr", "highlights", "inventory", "primary",
                            "strict_stage"]
    assert (answer["status"], answer["exit_code"]) == (status, exit_code)
    assert answer["strict_stage"] == (strict if primary["probe"] else None)
    inventory_command = calls[0][0]
    assert inventory_command[0] == "/venv/bin/python" and inventory_command[2:] == ["--inventory-only", "--debug-info"]
    assert calls[1][0][2:] == [str(tmp_path / "model.onnx"), "--provider", "cuda", "--verbose", "--debug-info",
                               "--disable-wrapper-fallback"]
    if strict is not None:
        assert calls[2][0] == calls[1][0] + ["--disable-cpu-fallback"]


def test_a_hung_inventory_uses_its_limit_and_the_primary_gets_the_rest(app, monkeypatch, tmp_path):
    now = [1000.0]
    timeouts = []

    def fake_probe(command, timeout):
        timeouts.append(timeout)
        now[0] += timeout  # every process hangs for its whole time-out
        return {**record("timed_out", None), "timeout_seconds": timeout}

    monkeypatch.setattr(diagnostic, "run_probe_process", fake_probe)
    answer = diagnostic.run_diagnostic(tmp_path / "m.onnx", clock=lambda: now[0])
    assert timeouts == [30.0, 270.0]
    assert answer["status"] == "failed" and answer["strict_stage"] is None

    # An inventory that takes the whole deadline leaves a deadline record for the primary.
    now[0], timeouts[:] = 0.0, []
    answer = diagnostic.run_diagnostic(tmp_path / "m.onnx", deadline_seconds=20, inventory_limit=30, clock=lambda: now[0])
    assert timeouts == [20]
    assert answer["primary"] == {"status": "timed_out", "exit_code": None, "probe": None, "stdout": "", "stderr": "",
                                 "highlights": "", "timeout_seconds": 0,
                                 "error": "Runtime inventory consumed the diagnostic deadline"}


def test_a_timed_out_process_keeps_the_report_it_printed(app, tmp_path):
    hang = tmp_path / "hang.py"
    hang.write_text('import sys, time\nprint("cuda init failed")\nprint(\'{"partial": true}\', flush=True)\n'
                    'time.sleep(600)\n')
    result = diagnostic.run_probe_process([sys.executable, str(hang)], 2)
    assert result["status"] == "timed_out" and result["timeout_seconds"] == 2
    assert result["exit_code"] is None
    assert result["probe"] == {"partial": True}
    assert result["highlights"] == "cuda init failed"
    missing = diagnostic.run_probe_process([str(tmp_path / "no-such-python")], 5)
    assert missing["status"] == "failed" and missing["exit_code"] is None
    assert missing["error"].startswith("Failed to launch CUDA diagnostic: ")


def test_second_diagnostic_is_refused_at_once(app, tmp_path):
    from fastapi import HTTPException

    model = write_model(tmp_path / "model") / "model.onnx"
    app.state.model_path = model
    assert app._diagnostic_lock.acquire(blocking=False)
    try:
        with pytest.raises(HTTPException) as refused:
            app.runtime_diagnostic()
        assert (refused.value.status_code, refused.value.detail) == (409, "CUDA diagnostic is already running")
    finally:
        app._diagnostic_lock.release()
    model.unlink()
    with pytest.raises(HTTPException) as gone:
        app.runtime_diagnostic()
    assert (gone.value.status_code, gone.value.detail) == (503, "No loaded Auto Tagger model to probe")


def test_output_is_bounded_with_the_marker(app):
    text = "a" * 35000 + "b" * 35000
    bounded = diagnostic.bound_text(text)
    marker = "\n... diagnostic output omitted ...\n"
    assert len(bounded) == 65536
    head, tail = bounded.split(marker)
    assert set(head) == {"a"} and set(tail) == {"b"}
    assert len(head) == (65536 - len(marker)) // 2
    assert diagnostic.bound_text("short") == "short"


@pytest.mark.parametrize(
    "raw, expected",
    [
        (b'native log line {not json}\n{"a": {"b": [1, 2]}}\n', {"a": {"b": [1, 2]}}),
        (b"\xff\xfe" + "cudnn warning\n".encode("utf-16-le") + b'{"ok": true}  \r\n', {"ok": True}),
        (b"\xfe\xff" + b'{"ok": 1}', {"ok": 1}),
        (b'{"first": 1}\n{"last": 2}\n', {"last": 2}),
        (b'x\x00y {"n\x00ul": 1}\n', {"nul": 1}),
        (b'{"a": 1} trailing words', None),
        (b"no report here", None),
        (b"[1, 2]", None),
    ],
)
def test_report_parsing(app, raw, expected):
    report, error = diagnostic.parse_report(diagnostic.decode_output(raw))
    assert report == expected
    assert error == (None if expected is not None else "No trailing JSON report found")


def test_highlights_keep_matching_lines_once(app):
    out = "  CUDA provider loaded\nplain line\n\nERROR: x\nCUDA provider loaded\nsort order\n"
    err = "LoadLibrary failed\nerror: x\nnothing"
    assert diagnostic.highlights(out, err) == "CUDA provider loaded\nERROR: x\nsort order\nLoadLibrary failed\nerror: x"
    assert len(diagnostic.highlights("error " * 20000)) <= 16384


def run_script(args, env_extra, tmp_path):
    env = dict(os.environ, TMPDIR=str(tmp_path), **env_extra)
    return subprocess.run([sys.executable, SCRIPT] + args, capture_output=True, text=True, env=env, timeout=300)


def test_nvidia_smi_not_on_the_search_path(app, monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    assert app.runtime_probe.nvidia_smi() == {"available": False, "output": None, "error": "nvidia-smi not found"}
    tool = tmp_path / "nvidia-smi"
    tool.write_text("#!/bin/sh\necho '  Tiny GPU, 555.1, 8.9, 8192 MiB  '\n")
    tool.chmod(tool.stat().st_mode | stat.S_IXUSR)
    assert app.runtime_probe.nvidia_smi() == {"available": True, "output": "Tiny GPU, 555.1, 8.9, 8192 MiB",
                                              "error": None}


def test_inventory_reports_early_and_fails_without_the_runtime(tmp_path):
    done = run_script(["--inventory-only"], {"PYTHONPATH": ""}, tmp_path)
    assert done.returncode == 1
    early = json.loads(done.stdout.splitlines()[0])
    assert early["inventory_only"] is True and early["runtime"]["ort_import"] == "pending"
    assert set(early["runtime"]) == {"python", "python_executable", "platform", "architecture", "packages",
                                     "native_libraries", "nvidia_smi", "ort_import"}
    final = json.loads(done.stdout[done.stdout.index("\n") + 1:])
    assert final["runtime"]["ort_import"] == "failed"
    assert "onnxruntime" in final["runtime"]["ort_import_error"]

    done = run_script(["--inventory-only", "--debug-info", "--provider", "cpu"], {"PYTHONPATH": STANDINS}, tmp_path)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout[done.stdout.index("\n") + 1:])
    runtime = report["runtime"]
    assert runtime["onnxruntime"] == "1.23.2"
    assert runtime["requested_providers"] == ["CPUExecutionProvider"]
    assert runtime["preload"] == {"attempted": False, "succeeded": None, "error": None}
    assert runtime["ort_debug_output"].startswith("onnxruntime stand-in")
    assert {"package": "onnxruntime", "name": "libonnxruntime_providers_shared.so", "exists": False,
            "bytes": None}.items() <= runtime["native_libraries"][0].items()


def test_script_needs_a_model_unless_inventory_only(tmp_path):
    done = run_script([], {"PYTHONPATH": STANDINS}, tmp_path)
    assert done.returncode == 2
    assert "model is required unless --inventory-only is used" in done.stderr


def test_zero_cuda_nodes_runs_the_strict_stage_end_to_end(app, tmp_path, monkeypatch):
    monkeypatch.setenv("ORT_STANDIN_PROVIDERS", "CUDAExecutionProvider,CPUExecutionProvider")
    monkeypatch.setenv("ORT_STANDIN_CUDA", "cpu_nodes")
    model = write_model(tmp_path / "model") / "model.onnx"
    answer = diagnostic.run_diagnostic(model)
    assert answer["inventory"]["status"] == "completed", answer["inventory"]
    primary = answer["primary"]
    assert primary["status"] == "completed", primary["stderr"]
    probe = answer["probe"]
    assert probe["execution"]["provider_node_counts"] == {"CPUExecutionProvider": 5}
    assert probe["runtime"]["registered_providers"] == ["CUDAExecutionProvider", "CPUExecutionProvider"]
    assert probe["runtime"]["wrapper_fallback_disabled"] is True
    assert probe["model"]["input_shape"] == [1, 448, 448, 3] and probe["model"]["input_type"] == "tensor(float)"
    assert probe["model"]["name"] == "model"
    strict = answer["strict_stage"]
    assert strict["status"] == "failed" and strict["exit_code"] == 1
    assert strict["probe"]["execution"]["error_type"] == "RuntimeError"
    assert (answer["status"], answer["exit_code"]) == ("failed", 1)
    assert "fallback to CPU EP has been explicitly disabled" in answer["highlights"]
    # No profile of any stage is left behind.
    assert [p for p in os.listdir(tmp_path) if p.endswith(".json")] == []


def test_cuda_that_works_completes(app, tmp_path, monkeypatch):
    monkeypatch.setenv("ORT_STANDIN_PROVIDERS", "CUDAExecutionProvider,CPUExecutionProvider")
    model = write_model(tmp_path / "model") / "model.onnx"
    answer = diagnostic.run_diagnostic(model)
    assert (answer["status"], answer["exit_code"], answer["strict_stage"]) == ("completed", 0, None)
    assert answer["probe"]["execution"]["provider_node_counts"] == {"CUDAExecutionProvider": 5}


def test_the_script_runs_its_own_strict_stage(tmp_path):
    model = write_model(tmp_path / "model") / "model.onnx"
    env = {"PYTHONPATH": STANDINS, "ORT_STANDIN_PROVIDERS": "CUDAExecutionProvider,CPUExecutionProvider",
           "ORT_STANDIN_CUDA": "cpu_nodes"}
    done = run_script([str(model), "--strict-on-zero-cuda", "--optimization", "basic"], env, tmp_path)
    assert done.returncode == 1
    report = json.loads(done.stdout)
    assert report["strict_stage"]["requested_providers"] == ["CUDAExecutionProvider"]
    assert report["strict_stage"]["cpu_ep_fallback_disabled"] is True
    assert report["runtime"]["optimization"] == "basic"
    done = run_script([str(model), "--provider", "cpu"], {"PYTHONPATH": STANDINS}, tmp_path)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["strict_stage"] is None
