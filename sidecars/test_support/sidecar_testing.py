"""Helpers shared by the sidecar tests: loading an app module fresh, and running an app under
uvicorn on a free loopback port and talking HTTP to it."""

import http.client
import importlib.util
import json
import os
import socket
import subprocess
import sys
import time
import uuid
from pathlib import Path

SIDECARS = Path(__file__).resolve().parent.parent
START_LIMIT_SECONDS = 120  # generous: the machine may be busy


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def load_app(addon_id, module_name="app"):
    """A fresh module object of sidecars/<addon_id>/<module_name>.py (fresh state every call)."""
    folder = SIDECARS / addon_id
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))
    name = f"{addon_id.replace('-', '_')}_{module_name}_{uuid.uuid4().hex}"
    spec = importlib.util.spec_from_file_location(name, folder / f"{module_name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def request(port, method, path, body=None, headers=None, host=None):
    """(status, parsed JSON or text) of one request."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    sent = dict(headers or {})
    payload = None
    if body is not None:
        payload = json.dumps(body).encode()
        sent["Content-Type"] = "application/json"
    if host is not None:
        conn.putrequest(method, path, skip_host=True)
        conn.putheader("Host", host)
        for k, v in sent.items():
            conn.putheader(k, v)
        conn.putheader("Content-Length", str(len(payload or b"")))
        conn.endheaders(payload)
    else:
        conn.request(method, path, body=payload, headers=sent)
    response = conn.getresponse()
    raw = response.read().decode("utf-8", errors="replace")
    conn.close()
    try:
        return response.status, json.loads(raw)
    except ValueError:
        return response.status, raw


# Host forms a sidecar must refuse: every name a rebound DNS record can carry, and loopback spelt
# in forms a browser never sends for it. The served forms are how the program and the page call it.
REFUSED_HOSTS = ("evil.example", "rebound.example:18001", "192.168.1.20:18002", "localhost.evil.example",
                 "127.0.0.1.nip.io", "evil.example:80@127.0.0.1", "0.0.0.0", "[::1]:18001", "")
SERVED_HOSTS = ("127.0.0.1", "127.0.0.1:18001", "localhost", "localhost:18001")


def assert_loopback_hosts_only(app, path="/health"):
    """`app` (a UvicornApp) answers `path` for the served Host forms and 400 for every refused one."""
    for host in REFUSED_HOSTS:
        assert app.request("GET", path, host=host) == (400, "Invalid host header"), host
    for host in SERVED_HOSTS:
        assert app.request("GET", path, host=host)[0] == 200, host


class UvicornApp:
    """`python -m uvicorn app:app` in the add-on folder, as the program starts it."""

    def __init__(self, addon_id, env, log_path, cwd=None):
        self.port = free_port()
        self.log_path = Path(log_path)
        full_env = dict(os.environ)
        full_env.update(env)
        full_env["PYTHONUNBUFFERED"] = "1"
        self._log = open(self.log_path, "wb")
        self.process = subprocess.Popen(
            [sys.executable, "-m", "uvicorn", "app:app", "--port", str(self.port), "--host", "127.0.0.1"],
            cwd=str(cwd or SIDECARS / addon_id),
            env=full_env,
            stdout=self._log,
            stderr=subprocess.STDOUT,
        )

    def wait_healthy(self):
        deadline = time.monotonic() + START_LIMIT_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                status, _ = request(self.port, "GET", "/health")
                if status == 200:
                    return True
            except OSError:
                pass
            time.sleep(0.1)
        return False

    def log(self):
        self._log.flush()
        return self.log_path.read_text(errors="replace")

    def request(self, method, path, body=None, headers=None, host=None):
        return request(self.port, method, path, body, headers, host)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class LogLines:
    """Collects the formatted messages of one logger (the apps' loggers do not propagate)."""

    def __init__(self, logger):
        import logging

        self.logger = logger
        self.messages = []
        outer = self

        class _Handler(logging.Handler):
            def emit(self, record):
                outer.messages.append((record.levelname, record.getMessage()))

        self.handler = _Handler()

    def __enter__(self):
        self.logger.addHandler(self.handler)
        return self

    def __exit__(self, *exc):
        self.logger.removeHandler(self.handler)

    def texts(self, level=None):
        return [m for lvl, m in self.messages if level is None or lvl == level]
