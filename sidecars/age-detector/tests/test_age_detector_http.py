"""The age detector under Debian's uvicorn on a free loopback port, with what Debian has: no
InsightFace, YOLO or MiVOLO, so the real Haar cascade loads and estimation is refused."""

import http.server
import os
import sys
import threading
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "test_support"))

from sidecar_testing import UvicornApp, assert_loopback_hosts_only, free_port  # noqa: E402

SECRET = "s3cret"
CAP = 52_428_800


class _Images(http.server.BaseHTTPRequestHandler):
    """/big: one byte over the cap; /empty: nothing; /text: a few bytes. Keeps the user agents."""

    def do_GET(self):
        if self.path == "/big":
            body = b"\0" * (CAP + 1)
        elif self.path == "/empty":
            body = b""
        elif self.path == "/text":
            body = b"not a picture"
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.server.agents.append(self.headers.get("User-Agent"))

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def image_server():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Images)
    server.agents = []
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


@pytest.fixture(scope="module")
def detector(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("age")
    (tmp / "tmp").mkdir()
    env = {"AGE_SCAN_SECRET": SECRET, "TMPDIR": str(tmp / "tmp"), "PYTHONPATH": ""}
    with UvicornApp("age-detector", env, tmp / "log.txt") as app:
        assert app.wait_healthy(), app.log()
        app.tmp = tmp
        yield app


def post(app, body, secret=SECRET):
    return app.request("POST", "/detect", body, headers={"X-Scan-Secret": secret} if secret else None)


def test_missing_backends_leave_only_opencv_and_estimation_is_refused(detector):
    import cv2
    import numpy as np

    assert detector.request("GET", "/health") == (
        200, {"status": "ok", "backends": {"insightface": False, "mivolo": False, "opencv": False}})
    png = str(detector.tmp / "face.png")
    cv2.imwrite(png, np.full((120, 160, 3), 200, np.uint8))
    assert post(detector, {"file_path": png}) == (
        503, {"detail": "MiVOLO required for age estimation with OpenCV detector"})
    assert detector.request("GET", "/health")[1]["backends"] == {"insightface": False, "mivolo": False, "opencv": True}
    log = detector.log()
    assert "InsightFace not available (" in log and "), trying OpenCV" in log
    assert "OpenCV Haar Cascade face detector loaded" in log
    assert "YOLO not available: " in log
    assert "MiVOLO not available: " in log


def test_secret_and_path_refusals(detector):
    png = str(detector.tmp / "face.png")
    # Even a valid path needs the header.
    assert post(detector, {"file_path": png}, secret=None) == (401, {"detail": "Invalid scan secret"})
    assert post(detector, {"file_path": png}, secret="wrong") == (401, {"detail": "Invalid scan secret"})
    assert post(detector, {}) == (422, {"detail": "file_path or url required"})
    assert post(detector, {"file_path": "", "url": ""}) == (422, {"detail": "file_path or url required"})
    assert post(detector, {"file_path": str(detector.tmp / "gone.png")}) == (404, {"detail": "Image file not found"})
    assert_loopback_hosts_only(detector)


def test_url_mode(detector, image_server):
    base = f"http://127.0.0.1:{image_server.server_address[1]}"
    png = str(detector.tmp / "face.png")
    assert post(detector, {"url": base + "/big"}) == (413, {"detail": "Image exceeds size cap"})
    # The URL wins over the path.
    assert post(detector, {"url": base + "/empty", "file_path": png}) == (502, {"detail": "Empty image response"})
    status, body = post(detector, {"url": f"http://127.0.0.1:{free_port()}/x.png"})
    assert status == 502 and body["detail"].startswith("Failed to fetch image: ")
    assert "Connection refused" in body["detail"]
    status, body = post(detector, {"url": base + "/missing"})
    assert status == 502 and body["detail"].startswith("Failed to fetch image: HTTP Error 404")
    status, body = post(detector, {"url": "file:///etc/hostname"})
    assert status == 502 and body["detail"].startswith("Failed to fetch image: ")
    assert image_server.agents and set(image_server.agents) == {"age-detector/1.0"}
    # A fetched file goes to detection and is removed afterwards.
    assert post(detector, {"url": base + "/text"}) == (
        503, {"detail": "MiVOLO required for age estimation with OpenCV detector"})
    assert os.listdir(detector.tmp / "tmp") == []
