"""The session protocol's records on both pydantic major versions: one table of records, checked in
this interpreter (Debian's pydantic 1) and, when one is found, in an interpreter that has pydantic 2
(`SVP_PYDANTIC2_PYTHON`, else the first `python3*` on PATH whose pydantic is 2). Only the records
module is loaded there: it needs nothing but pydantic."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SIDECAR = Path(__file__).resolve().parent.parent

# Run as a script under each interpreter: prints, per case, null when the record was accepted (with
# its dump) or the list of error messages when it was refused.
CHECK = r"""
import json, math, sys
sys.path.insert(0, sys.argv[1])
import pydantic
import session_protocol as sp

graph = {"kind": "manager_snapshot", "revision": 1, "snapshot_path": "/s/graph.vpy", "snapshot_sha256": "ab" * 32}
open_ = {"protocol_version": 1, "generation": 1, "file_path": "/v/clip.mkv", "graph": graph}
seek = {"protocol_version": 1, "expected_generation": 1, "generation": 2, "position": 1.5}
segment = {"generation": 1, "sequence": 0, "source_start": 0.0, "duration": 1.0, "byte_length": 10,
           "filename": "1-0-x.m4s", "independent": True}
metadata = {"source_duration": 3.0, "width": 160, "height": 120, "source_fps": 24.0, "output_fps": 48.0,
            "mime_type": "video/mp4", "initial_source_position": 0.0}
cases = {
    "open": ("OpenSessionRequest", open_),
    "open extra key": ("OpenSessionRequest", dict(open_, extra=1)),
    "open extra graph key": ("OpenSessionRequest", dict(open_, graph=dict(graph, extra=1))),
    "open NaN start": ("OpenSessionRequest", dict(open_, start_position=float("nan"))),
    "open infinite duration": ("OpenSessionRequest", dict(open_, max_buffer_duration=float("inf"))),
    "open version 2": ("OpenSessionRequest", dict(open_, protocol_version=2)),
    "open generation 0": ("OpenSessionRequest", dict(open_, generation=0)),
    "open empty path": ("OpenSessionRequest", dict(open_, file_path="")),
    "open no graph": ("OpenSessionRequest", {k: v for k, v in open_.items() if k != "graph"}),
    "graph kind": ("SessionGraph", dict(graph, kind="script")),
    "graph digest upper case": ("SessionGraph", dict(graph, snapshot_sha256="AB" * 32)),
    "graph digest short": ("SessionGraph", dict(graph, snapshot_sha256="ab")),
    "graph revision 0": ("SessionGraph", dict(graph, revision=0)),
    "seek": ("SeekSessionRequest", seek),
    "seek same generation": ("SeekSessionRequest", dict(seek, generation=1)),
    "seek negative": ("SeekSessionRequest", dict(seek, position=-1)),
    "ack": ("SegmentAcknowledgement", {"protocol_version": 1, "generation": 1, "sequence": 0}),
    "ack negative sequence": ("SegmentAcknowledgement", {"protocol_version": 1, "generation": 1, "sequence": -1}),
    "command extra key": ("GenerationCommand", {"protocol_version": 1, "generation": 1, "sequence": 0}),
    "segment": ("SegmentDescriptor", segment),
    "segment path": ("SegmentDescriptor", dict(segment, filename="a/b.m4s")),
    "segment dot dot": ("SegmentDescriptor", dict(segment, filename="..")),
    "segment no independent": ("SegmentDescriptor", {k: v for k, v in segment.items() if k != "independent"}),
    "init backslash": ("InitSegmentDescriptor", {"generation": 1, "byte_length": 5, "filename": "a\\b.mp4"}),
    "metadata": ("SessionMetadata", metadata),
    "metadata position past end": ("SessionMetadata", dict(metadata, initial_source_position=3.5)),
    "metadata infinite fps": ("SessionMetadata", dict(metadata, source_fps=float("inf"))),
}
out = {"version": pydantic.VERSION, "cases": {}}
for name, (model, data) in cases.items():
    try:
        record = getattr(sp, model)(**data)
    except pydantic.ValidationError as error:
        listed = error.errors()
        assert all({"loc", "msg", "type"} <= set(e) for e in listed), listed
        out["cases"][name] = {"refused": [e["msg"] for e in listed]}
    else:
        out["cases"][name] = {"accepted": record.as_dict()}
# A published segment as an event carries the record as plain JSON data.
event = sp.make_event(3, "s", 1, "segment_ready", segment=sp.SegmentDescriptor(**segment))
out["event"] = json.loads(json.dumps(event))
print(json.dumps(out))
"""

# None: accepted. A text: refused with a message that holds it. "": refused by a framework rule.
EXPECTED = {
    "open": None,
    "open extra key": "",
    "open extra graph key": "",
    "open NaN start": "",
    "open infinite duration": "",
    "open version 2": "unsupported protocol version",
    "open generation 0": "",
    "open empty path": "",
    "open no graph": "",
    "graph kind": "graph kind must be manager_snapshot",
    "graph digest upper case": "snapshot_sha256 must be 64 lower-case hexadecimal digits",
    "graph digest short": "snapshot_sha256 must be 64 lower-case hexadecimal digits",
    "graph revision 0": "",
    "seek": None,
    "seek same generation": "seek generation must increase",
    "seek negative": "",
    "ack": None,
    "ack negative sequence": "",
    "command extra key": "",
    "segment": None,
    "segment path": "segment filename must be a basename",
    "segment dot dot": "segment filename must be a basename",
    "segment no independent": "",
    "init backslash": "segment filename must be a basename",
    "metadata": None,
    "metadata position past end": "initial position exceeds source duration",
    "metadata infinite fps": "",
}


def run_check(python):
    done = subprocess.run([python, "-c", CHECK, str(SIDECAR)], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH="", PYTHONNOUSERSITE="1"))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def pydantic2_python():
    named = os.environ.get("SVP_PYDANTIC2_PYTHON")
    candidates = [named] if named else [shutil.which(n) for n in ("python3", "python3.13", "python3.12", "python3.11",
                                                                   "python3.10", "python3.9", "python3.8")]
    for python in filter(None, candidates):
        try:
            version = subprocess.run([python, "-c", "import pydantic; print(pydantic.VERSION)"], capture_output=True,
                                     text=True, timeout=60).stdout.strip()
        except (OSError, subprocess.TimeoutExpired):
            continue
        if version.startswith("2."):
            return python
    return None


def check_results(results):
    assert set(results["cases"]) == set(EXPECTED)
    for name, expected in EXPECTED.items():
        got = results["cases"][name]
        if expected is None:
            assert "accepted" in got, (name, got)
        else:
            assert got.get("refused"), (name, got)
            assert any(expected in message for message in got["refused"]), (name, got)


def test_records_on_debian_pydantic_1():
    results = run_check(sys.executable)
    assert results["version"].startswith("1.")
    check_results(results)


def test_records_on_pydantic_2_match_pydantic_1():
    python = pydantic2_python()
    if python is None:
        pytest.skip("no interpreter with pydantic 2 found (set SVP_PYDANTIC2_PYTHON)")
    first, second = run_check(sys.executable), run_check(python)
    assert second["version"].startswith("2.")
    check_results(second)
    # What goes on the wire is the same on both.
    accepted = [name for name, expected in EXPECTED.items() if expected is None]
    assert {n: second["cases"][n] for n in accepted} == {n: first["cases"][n] for n in accepted}
    assert second["event"] == first["event"]
