"""What the two svp benchmarks share: the real program (build/brindlehub) with the svp add-on's venv
over Debian's Python and the test stand-ins for VapourSynth and vspipe, in a network namespace of
the benchmark's own (the program and the add-on listen on fixed ports), a lavfi clip made by the
real ffmpeg, and small HTTP and timing helpers.

A benchmark calls `enter_namespace()` first: it runs the script again under `unshare --net` with
the loopback device up, so every connection stays on that namespace's loopback."""

import contextlib
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
STANDINS = ROOT / "sidecars" / "svp" / "tests" / "standins"
PROGRAM = Path(os.environ.get("BRINDLEHUB_PROGRAM", ROOT / "build" / "brindlehub"))
PYTHON = "/usr/bin/python3"
FFMPEG = shutil.which("ffmpeg") or "/usr/bin/ffmpeg"
PROGRAM_PORT = 8790
ADDON_PORT = 18008  # the svp add-on's fixed port
INSIDE = "SVP_BENCH_IN_NAMESPACE"


def enter_namespace():
    if os.environ.get(INSIDE):
        return
    script = f"ip link set lo up && exec {PYTHON} " + " ".join(f"'{a}'" for a in sys.argv)
    env = dict(os.environ, **{INSIDE: "1"})
    sys.exit(subprocess.run(["unshare", "--net", "sh", "-c", script], env=env).returncode)


def load():
    return Path("/proc/loadavg").read_text().split()[:3]


def make_clip(path, seconds=20, size="1280x720", fps=30):
    subprocess.run([FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size={size}:rate={fps}:duration={seconds}",
                    "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={seconds}", "-c:v", "libx264",
                    "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", str(path)], check=True)
    return Path(path)


class Connection:
    """One keep-alive HTTP/1.1 connection on loopback."""

    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)

    def request(self, method, path, body=None):
        headers = {"Host": "127.0.0.1"}
        payload = None
        if body is not None:
            payload = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        self.conn.request(method, path, body=payload, headers=headers)
        reply = self.conn.getresponse()
        data = reply.read()
        return reply.status, data

    def json(self, method, path, body=None):
        status, data = self.request(method, path, body)
        try:
            return status, json.loads(data)
        except ValueError:
            return status, data.decode("utf-8", "replace")

    def close(self):
        self.conn.close()


def call(port, method, path, body=None):
    conn = Connection(port)
    try:
        return conn.json(method, path, body)
    finally:
        conn.close()


class Program:
    """The real program with its own data folder, TMPDIR and runtime folder under `tmp`; the svp
    add-on's venv sees Debian's FastAPI and uvicorn and the stand-ins."""

    def __init__(self, tmp):
        self.tmp = Path(tmp)
        self.data = self.tmp / "data"
        self.videos = self.tmp / "videos"
        self.scratch = self.tmp / "tmp"
        self.runtime = self.tmp / "run"
        for folder in (self.videos, self.scratch, self.runtime):
            folder.mkdir(parents=True, exist_ok=True)
        self.runtime.chmod(0o700)
        plugins = self.tmp / "plugins"
        plugins.mkdir()
        for name in ("libsvpflow1.so", "libsvpflow2.so"):
            (plugins / name).touch()
        venv = self.data / "addons" / "svp" / "venv"
        subprocess.run([PYTHON, "-m", "venv", "--system-site-packages", "--without-pip", str(venv)], check=True)
        site = next((venv / "lib").glob("python3*")) / "site-packages"
        (site / "bench_standins.pth").write_text(str(STANDINS) + "\n")
        env = dict(os.environ, TESSARA_PORTABLE_DATA=str(self.data), TESSARA_PORT=str(PROGRAM_PORT),
                   TESSARA_TASK_QUEUE_WORKERS="2", TMPDIR=str(self.scratch), XDG_RUNTIME_DIR=str(self.runtime),
                   TESSARA_VSPIPE=str(STANDINS / "vspipe"), TESSARA_SVP_PLUGIN_PATH=str(plugins))
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.log = open(self.tmp / "program.log", "w+b")
        self.process = subprocess.Popen([str(PROGRAM)], env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            if b"Addon resume complete" in self.output() and self._answers():
                break
            if self.process.poll() is not None:
                raise RuntimeError("the program exited:\n" + self.output().decode("utf-8", "replace")[-4000:])
            time.sleep(0.2)
        else:
            raise RuntimeError("the program never became ready")
        status, body = call(PROGRAM_PORT, "POST", "/api/directories", {"path": str(self.videos), "name": "Videos"})
        if status != 200:
            raise RuntimeError(f"adding the watched folder failed: {status} {body}")

    def _answers(self):
        try:
            return call(PROGRAM_PORT, "GET", "/api/images")[0] == 200
        except OSError:
            return False

    def output(self):
        self.log.flush()
        return (self.tmp / "program.log").read_bytes()

    def start_addon(self):
        """The add-on up and healthy before anything is timed: its start is not the pipeline's."""
        status, body = call(PROGRAM_PORT, "POST", "/api/addons/svp/start", {})
        if status != 200:
            raise RuntimeError(f"the svp add-on did not start: {status} {body}")
        port = ADDON_PORT
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            try:
                status, health = call(port, "GET", "/health")
                if status == 200 and health.get("status") == "ok":
                    return port
            except OSError:
                pass
            time.sleep(0.2)
        raise RuntimeError("the svp add-on never became healthy")

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.log.close()


@contextlib.contextmanager
def deployment():
    """In the namespace: (temporary folder, the running program, the 20 s clip in its watched folder)."""
    enter_namespace()
    print("load before:", *load())
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        program = Program(tmp)
        try:
            yield tmp, program, make_clip(program.videos / "clip.mp4")
        finally:
            program.stop()


class FolderWatch:
    """Samples the total size of the files under `folder` (hidden ones included) every 5 ms on a thread."""

    def __init__(self, pattern_root, pattern):
        self.root, self.pattern = Path(pattern_root), pattern
        self.peak = 0
        self.samples = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _size(self):
        total = 0
        for folder in self.root.glob(self.pattern):
            try:
                entries = list(os.scandir(folder))
            except OSError:
                continue
            for entry in entries:
                try:
                    total += entry.stat(follow_symlinks=False).st_size
                except OSError:
                    pass
        return total

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, self._size())
            self.samples += 1
            time.sleep(0.005)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
