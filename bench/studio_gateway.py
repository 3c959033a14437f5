#!/usr/bin/python3
"""The studio gateway beside the stand-in backend it fronts, in one run:

1. GET system_stats through the gateway and directly at the backend, 2,000 requests each, 8 at a time
   (one keep-alive connection per worker): the gateway's added p50.
2. A 5 MiB completed output through "view" and directly at the backend's view: throughput (medians).
3. A 10 MB scripts/app.js through the gateway (rewritten, with its API wait) and served raw by the
   backend: the added time (medians).

Each measure runs in several rounds that alternate the two roads (the order swapped every round), so
both see the same moments of a shared machine; every round is printed, and the targets are judged on
the median round.

The add-on runs under Debian's uvicorn on a free loopback port (its own process); the stand-in backend
(tests/support/fake_studio_backend.py, aiohttp) runs in a process of its own too, started with the
spawn method and handed the output and the script through files, so neither road shares an interpreter
lock with the client (http.client in this process). Until December 15 the backend ran in a thread of
this process: on the direct road the backend's sending and the client's reading took turns on one lock
(system_stats: the 8 client threads and the backend on one lock), and on the gateway road the
backend's sending competed with the client's reading. The stand-in's process keeps freed memory for
reuse, as the add-on does: otherwise a fresh process faults every page of a large answer in afresh and
the raw 10 MB script takes 40-70 ms instead of 4-7 ms.

Usage: bench/studio_gateway.py [requests] [runs] [rounds]
"""
import http.client
import multiprocessing
import os
import statistics
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
ADDON = ROOT / "sidecars" / "brindle-create"
sys.path[:0] = [str(ADDON), str(ADDON / "tests")]

from studio_fixture import NODES, FakeBackend, Studio  # noqa: E402
from sidecar_testing import UvicornApp  # noqa: E402
from test_create_http import launcher  # noqa: E402

REQUESTS = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 10
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
WORKERS = 8
OUTPUT_BYTES = 5 * 2 ** 20
SCRIPT_BYTES = 10 * 10 ** 6


def serve_backend(pipe, output, script):
    """The stand-in backend's process: serves `output` (a file) as bench/big.png and `script` as
    scripts/app.js, sends its port through `pipe` and stops when the pipe says so or closes."""
    # glibc gives large freed blocks back to the kernel at once, so a fresh process faults every page of
    # a large answer in afresh (the raw 10 MB script: 40-70 ms instead of 4-7 ms). The add-on keeps freed
    # memory for reuse; the stand-in's process does the same, so that the raw reference is not slowed.
    from app import reuse_freed_memory
    reuse_freed_memory()
    backend = FakeBackend(nodes=NODES)
    backend.files[("output", "bench", "big.png")] = Path(output).read_bytes()
    backend.scripts["app.js"] = Path(script).read_text()
    backend.start()
    try:
        pipe.send(backend.port)
        try:
            pipe.recv()
        except EOFError:
            pass
    finally:
        backend.stop()


class BackendProcess:
    """The stand-in backend in a child process; `url` and `port` once entered, stopped and joined on
    leaving, also on error."""

    def __init__(self, output, script):
        context = multiprocessing.get_context("spawn")
        self.pipe, child = context.Pipe()
        self.process = context.Process(target=serve_backend, args=(child, str(output), str(script)),
                                       name="fake-backend", daemon=True)
        self.child = child
        self.port = None

    def __enter__(self):
        self.process.start()
        self.child.close()
        try:
            if not self.pipe.poll(60):
                raise RuntimeError("the stand-in backend did not start")
            try:
                self.port = self.pipe.recv()
            except EOFError:
                raise RuntimeError("the stand-in backend ended before it served") from None
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *_):
        self.stop()

    def stop(self):
        try:
            self.pipe.send("stop")
        except OSError:
            pass
        self.pipe.close()
        self.process.join(30)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"


def fetch(conn, path):
    start = time.perf_counter()
    conn.request("GET", path, headers={"Host": "127.0.0.1"})
    reply = conn.getresponse()
    body = reply.read()
    assert reply.status == 200, (path, reply.status, body[:200])
    return time.perf_counter() - start, len(body)


def concurrent_p50(port, path, count):
    def worker(share):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
        fetch(conn, path)  # warm the connection
        samples = [fetch(conn, path)[0] for _ in range(share)]
        conn.close()
        return samples

    with ThreadPoolExecutor(WORKERS) as pool:
        results = pool.map(worker, [count // WORKERS] * WORKERS)
    return statistics.median([s for part in results for s in part]) * 1000


def medians(port, path, runs):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    fetch(conn, path)
    samples = [fetch(conn, path) for _ in range(runs)]
    conn.close()
    return statistics.median(s[0] for s in samples), samples[0][1]


def alternating(gateway, direct):
    """[(gateway figure, direct figure)] of ROUNDS rounds; the road measured first changes every round."""
    pairs = []
    for index in range(ROUNDS):
        if index % 2:
            d = direct()
            g = gateway()
        else:
            g = gateway()
            d = direct()
        pairs.append((g, d))
    return pairs


def report(label, pairs, figure, met, target, unit):
    """One line per round, then the median round judged by `met`; `figure` maps (gateway, direct) to
    the judged value."""
    values = [figure(g, d) for g, d in pairs]
    for index, ((g, d), value) in enumerate(zip(pairs, values), 1):
        print(f"  round {index}: gateway {g:.2f}, backend {d:.2f}: {value:.2f} {unit}")
    middle = statistics.median(values)
    print(f"{label}: median gateway {statistics.median(g for g, _ in pairs):.2f}, backend "
          f"{statistics.median(d for _, d in pairs):.2f}; median round {middle:.2f} {unit} "
          f"(range {min(values):.2f} to {max(values):.2f}; target {target}): {'met' if met(middle) else 'NOT met'}")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        output, script = tmp / "big.png", tmp / "app.js"
        output.write_bytes(os.urandom(OUTPUT_BYTES))
        line = 'import { x } from "/scripts/api.js"; const a = window.comfyAPI.app.app; // padding\n'
        script.write_text(line * (SCRIPT_BYTES // len(line)))
        with BackendProcess(output, script) as backend:
            studio = Studio(tmp)
            studio.clock.now = time.time()
            studio.existing(backend.url)
            session = studio.new_session()
            sid = session["id"]
            # A completed job with one 5 MiB output, already reconciled.
            session["jobs"]["bench-1"] = {"id": "bench-1", "status": "completed", "created_at": studio.clock(),
                                          "history_reconciled": True, "prompt": {}, "workflow": None,
                                          "save_nodes": {}}
            session["outputs"]["o1"] = {"id": "o1", "prompt_id": "bench-1", "filename": "big.png",
                                        "subfolder": "bench", "type": "output", "node_id": "9",
                                        "media_type": "image/png"}
            studio.controller.persist()

            launcher(tmp, tmp)
            env = {"TESSARA_CREATE_STATE_DIR": str(tmp / "state")}
            with UvicornApp("brindle-create", env, tmp / "sidecar.log", cwd=tmp) as app:
                assert app.wait_healthy(), app.log()
                studio_path = f"/studio/{sid}/"
                view = "view?filename=big.png&subfolder=bench&type=output"
                stats = alternating(lambda: concurrent_p50(app.port, studio_path + "system_stats", REQUESTS),
                                    lambda: concurrent_p50(backend.port, "/system_stats", REQUESTS))
                views = alternating(
                    lambda: OUTPUT_BYTES / medians(app.port, studio_path + view, RUNS)[0] / 2 ** 20,
                    lambda: OUTPUT_BYTES / medians(backend.port, "/" + view, RUNS)[0] / 2 ** 20)
                script_size = medians(app.port, studio_path + "scripts/app.js", 1)[1]
                scripts = alternating(lambda: medians(app.port, studio_path + "scripts/app.js", RUNS)[0] * 1000,
                                      lambda: medians(backend.port, "/scripts/app.js", RUNS)[0] * 1000)

    print(f"{REQUESTS} requests, {WORKERS} at a time; {RUNS} runs; {ROUNDS} rounds alternating the roads")
    report("system_stats p50 (ms)", stats, lambda g, d: g - d, lambda v: v <= 5, "<= 5", "ms added")
    report(f"view of {OUTPUT_BYTES / 2 ** 20:.0f} MiB (MiB/s)", views, lambda g, d: g / d, lambda v: v >= 0.5, ">= 0.5",
           "x")
    report(f"scripts/app.js of {SCRIPT_BYTES / 1e6:.0f} MB, {script_size / 1e6:.1f} MB rewritten (ms)", scripts,
           lambda g, d: g - d, lambda v: v <= 300, "<= 300", "ms added")
    print(f"load average {os.getloadavg()[0]:.1f}, {os.cpu_count()} cores")


if __name__ == "__main__":
    main()
