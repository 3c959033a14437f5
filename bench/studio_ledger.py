#!/usr/bin/python3
"""The creation add-on's session ledger at its largest: 256 completed jobs, each with a 256 KiB
prompt and one output.

1. `persist` (sessions.json and workspaces.json through their private writes) beside `json.dumps`
   of the same sessions object plus one plain write of that text, alternating, median of the runs.
2. A read of that session as a workspace (GET /create/sessions/{id} of the app under uvicorn on a
   free loopback port, which reconciles with the backend's queue first) beside the stand-in
   backend's own GET /queue, both over one keep-alive connection each, median of the runs.

Usage: bench/studio_ledger.py [runs] [reads]
"""
import http.client
import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
ADDON = ROOT / "sidecars" / "brindle-create"
# This script shares its name with the add-on's ledger module: keep its own folder off the path.
sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != Path(__file__).resolve().parent]
sys.path[:0] = [str(ADDON), str(ADDON / "tests")]

from studio_fixture import NODES, FakeBackend, Studio  # noqa: E402
from sidecar_testing import UvicornApp  # noqa: E402
from test_create_http import launcher  # noqa: E402

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
READS = int(sys.argv[2]) if len(sys.argv) > 2 else 200
JOBS = 256
PROMPT_BYTES = 256 * 1024


def fill(studio, session):
    now = studio.clock()
    text = "a detailed prompt " * (PROMPT_BYTES // 18)
    for n in range(JOBS):
        pid = f"prompt-{n:04d}"
        job = {"id": pid, "status": "queued", "created_at": now, "workflow": {"nodes": [{"id": 9, "type": "SaveImage"}]},
               "prompt": {"9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "b", "text": text + str(n)}}},
               "save_nodes": {"9": True}}
        session["jobs"][pid] = job
        record = {"outputs": {"9": {"images": [{"filename": f"b_{n:05d}_.png", "subfolder": "", "type": "output"}]}},
                  "status": {"status_str": "success", "completed": True, "messages": []}}
        studio.controller.record_history(session, job, record)


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def median_ms(samples):
    return statistics.median(samples) * 1000


def keepalive_reads(port, path, count):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    samples = []
    for i in range(count + 5):
        start = time.perf_counter()
        conn.request("GET", path, headers={"Host": "127.0.0.1"})
        reply = conn.getresponse()
        reply.read()
        if i >= 5:
            samples.append(time.perf_counter() - start)
        assert reply.status == 200, reply.status
    conn.close()
    return samples


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        backend = FakeBackend(nodes=NODES).start()
        studio = Studio(tmp)
        studio.clock.now = time.time()
        studio.existing(backend.url)
        session = studio.new_session(workspace=True)
        fill(studio, session)
        sessions_text = json.dumps(studio.controller.sessions, separators=(",", ":"), ensure_ascii=False)
        size = len(sessions_text.encode("utf-8"))

        plain = tmp / "plain.json"

        def baseline():
            text = json.dumps(studio.controller.sessions, separators=(",", ":"), ensure_ascii=False)
            with open(plain, "w", encoding="utf-8") as f:
                f.write(text)

        persist_times, baseline_times = [], []
        for _ in range(RUNS):
            persist_times.append(timed(studio.controller.persist))
            baseline_times.append(timed(baseline))
        persist_ms, baseline_ms = median_ms(persist_times), median_ms(baseline_times)

        launcher(tmp, tmp)
        env = {"TESSARA_CREATE_STATE_DIR": str(tmp / "state")}
        with UvicornApp("brindle-create", env, tmp / "sidecar.log", cwd=tmp) as app:
            assert app.wait_healthy(), app.log()
            read_times = keepalive_reads(app.port, f"/create/sessions/{session['id']}", READS)
            queue_times = keepalive_reads(backend.port, "/queue", READS)
        backend.stop()
        read_ms, queue_ms = median_ms(read_times), median_ms(queue_times)

    ratio = persist_ms / baseline_ms
    print(f"sessions.json: {size / 2**20:.1f} MiB, {JOBS} jobs, {RUNS} runs, {READS} reads")
    print(f"persist median {persist_ms:.1f} ms; json.dumps + write median {baseline_ms:.1f} ms; "
          f"ratio {ratio:.2f} (target <= 1.5): {'met' if ratio <= 1.5 else 'NOT met'}")
    print(f"workspace read p50 {read_ms:.2f} ms; backend GET queue p50 {queue_ms:.2f} ms; "
          f"difference {read_ms - queue_ms:.2f} ms (target <= 10): {'met' if read_ms - queue_ms <= 10 else 'NOT met'}")
    print(f"load average {os.getloadavg()[0]:.1f}, {os.cpu_count()} cores")


if __name__ == "__main__":
    main()
