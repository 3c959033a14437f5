"""The svp sidecar under Debian's uvicorn on a free loopback port: real ffmpeg and ffprobe at both
ends of the pipeline, the stand-in VapourSynth and `vspipe` in the middle."""

import re
import sys
import threading
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "test_support"))
sys.path.insert(0, str(HERE))

from sidecar_testing import UvicornApp, assert_loopback_hosts_only  # noqa: E402
from svp_fixture import STANDINS, Tools, make_clip, probe, processes_mentioning  # noqa: E402

WAIT_SECONDS = 120  # generous: the machine may be busy


class Sidecar:
    def __init__(self, root, app, tools, clips):
        self.root, self.app, self.tools, self.clips = root, app, tools, clips
        self.tmp = root / "tmp"

    def play(self, **body):
        return self.app.request("POST", "/svp/play", body)

    def stop(self, **body):
        return self.app.request("POST", "/svp/stop", body)

    def leftovers(self):
        """Stream folders and session files in the temporary folder (the sessions' root lives as long
        as the app), and processes started from the test's files."""
        names = []
        for entry in self.tmp.iterdir():
            names += [p.name for p in entry.iterdir()] if entry.name.startswith("tessara-svp-sessions-") else [entry.name]
        return sorted(names), processes_mentioning(str(self.root))


def start(root, env, name):
    root.mkdir(parents=True, exist_ok=True)
    (root / "tmp").mkdir(exist_ok=True)
    (root / "empty-bin").mkdir(exist_ok=True)
    full = {"TMPDIR": str(root / "tmp"), "PATH": str(root / "empty-bin"), "PYTHONPATH": str(STANDINS)}
    full.update(env)
    app = UvicornApp("svp", full, root / f"{name}.log")
    assert app.wait_healthy(), app.log()
    return app


@pytest.fixture(scope="module")
def sidecar(tmp_path_factory):
    root = tmp_path_factory.mktemp("svp")
    tools = Tools(root)
    clips = {
        "loud24": make_clip(root / "loud24.mkv", fps=24, peak=0.944),
        "quiet25": make_clip(root / "quiet25.mkv", fps=25, peak=0.316),
        "silent24": make_clip(root / "silent24.mp4", fps=24, seconds=2),
    }
    app = start(root, tools.env(), "main")
    side = Sidecar(root, app, tools, clips)
    yield side
    app.stop()
    assert side.leftovers()[1] == []


@pytest.fixture(autouse=True)
def clean_mode(request):
    if "sidecar" in request.fixturenames:
        sidecar = request.getfixturevalue("sidecar")
        sidecar.tools.set_mode()
        sidecar.tools.clear()
        yield
        sidecar.stop()
        sidecar.tools.set_mode()
    else:
        yield


def assert_nothing_left(sidecar):
    deadline = time.monotonic() + WAIT_SECONDS
    while sidecar.leftovers() != ([], []) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert sidecar.leftovers() == ([], [])


def test_interpolated_stream_with_attenuated_audio(sidecar):
    status, answer = sidecar.play(file_path=str(sidecar.clips["loud24"]), target_fps=60, use_nvof=False)
    assert status == 200, answer
    stream_id = answer["stream_id"]
    assert answer == {"success": True, "stream_id": stream_id, "stream_url": f"/svp/stream/{stream_id}/stream.m3u8",
                      "duration": 6.0, "source_resolution": {"width": 320, "height": 240},
                      "message": "SVP stream started"}
    streams = probe(f"http://127.0.0.1:{sidecar.app.port}{answer['stream_url']}")
    video = [s for s in streams if s["codec_type"] == "video"][0]
    assert (video["codec_name"], video["r_frame_rate"]) == ("h264", "60/1")
    assert [s["codec_name"] for s in streams if s["codec_type"] == "audio"] == ["aac"]

    status, playlist = sidecar.app.request("GET", answer["stream_url"])
    assert status == 200
    names = re.findall(r"^(\S+\.ts)$", playlist, re.M)
    assert names and all(re.fullmatch(r"segment_\d{3}\.ts", n) for n in names)
    assert float(re.search(r"#EXTINF:([0-9.]+)", playlist).group(1)) == pytest.approx(4.0, abs=0.1)

    encoder = sidecar.tools.encoder_argvs()[0]
    assert encoder[encoder.index("-af") + 1] == "volume=-1.5dB"
    assert encoder[encoder.index("-c:v") + 1] == "libx264" and "-crf" in encoder
    assert encoder[encoder.index("-g") + 1] == "120" and encoder[encoder.index("-keyint_min") + 1] == "60"
    assert "Audio peak attenuation: -1.5 dB" in sidecar.app.log()

    # The relay headers, and names that leave the stream folder.
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", sidecar.app.port, timeout=60)
    conn.request("GET", answer["stream_url"])
    response = conn.getresponse()
    response.read()
    assert response.getheader("Content-Type") == "application/vnd.apple.mpegurl"
    assert response.getheader("Cache-Control") == "no-cache, no-store, must-revalidate"
    assert response.getheader("Access-Control-Allow-Origin") == "*"
    conn.request("GET", f"/svp/stream/{stream_id}/{names[0]}")
    response = conn.getresponse()
    response.read()
    assert (response.status, response.getheader("Content-Type")) == (200, "video/mp2t")
    conn.close()
    assert sidecar.app.request("GET", f"/svp/stream/{stream_id}/../app.py") == (404, {"detail": "File not found"})
    assert sidecar.app.request("GET", f"/svp/stream/{stream_id}/nothing.ts") == (404, {"detail": "File not found"})
    assert sidecar.app.request("GET", "/svp/stream/feedbeef/stream.m3u8") == (404, {"detail": "Stream not found"})

    assert sidecar.stop() == (200, {"success": True, "message": "All SVP streams stopped"})
    assert_nothing_left(sidecar)
    assert sidecar.app.request("GET", answer["stream_url"]) == (404, {"detail": "Stream not found"})


def test_rates_near_the_target_and_resolution_only(sidecar):
    for clip, target, fps, duration in (("silent24", 24, "24.00", 2.0), ("quiet25", 24, "25.00", 6.0)):
        status, answer = sidecar.play(file_path=str(sidecar.clips[clip]), target_fps=target)
        assert status == 200
        assert answer == {"success": True, "skipped": True,
                          "reason": f"Source fps ({fps}) already near target ({target}fps)", "duration": duration,
                          "source_resolution": {"width": 320, "height": 240}, "message": "SVP stream not needed"}
    assert sidecar.leftovers()[0] == []

    status, answer = sidecar.play(file_path=str(sidecar.clips["silent24"]), target_fps=24, target_resolution="720p")
    assert status == 200, answer
    video = probe(f"http://127.0.0.1:{sidecar.app.port}{answer['stream_url']}")[0]
    assert (video["width"], video["height"], video["r_frame_rate"]) == (1280, 720, "24/1")
    assert not sidecar.tools.calls("LoadPlugin")  # passed through, not interpolated

    # A quiet source is not attenuated; 25 fps to 60 is interpolated.
    sidecar.tools.clear()
    status, answer = sidecar.play(file_path=str(sidecar.clips["quiet25"]), target_fps=60, use_nvof=False)
    assert status == 200, answer
    assert "-af" not in sidecar.tools.encoder_argvs()[0]
    assert sidecar.tools.calls("SmoothFps")


def test_gpu_failure_retries_once_on_the_cpu(sidecar):
    clip = str(sidecar.clips["silent24"])
    # The plug-in lacks the NVOF entry point.
    sidecar.tools.set_mode(VS_STANDIN_NO_NVOF=1)
    status, answer = sidecar.play(file_path=clip)
    assert status == 200, answer
    assert answer["message"] == "SVP stream started with CPU fallback (NVOF unavailable or failed)"
    assert answer["nvof_fallback"] is True
    assert answer["fallback_reason"] == "vspipe error: Script evaluation failed:"
    assert sidecar.tools.calls("Analyse")[0]["params"].startswith("{gpu:0,")
    assert "[SVP] vspipe failed with NVOF enabled; retrying with CPU SVP" in sidecar.app.log()

    # The GPU renderer cannot start: the retry moves every stage to the CPU.
    sidecar.tools.set_mode(VS_STANDIN_GPU_FAIL=1)
    status, answer = sidecar.play(file_path=clip, custom_analyse="{gpu:1,block:{w:16,h:16}}")
    assert status == 200, answer
    assert answer["fallback_reason"] == ("SVP NVIDIA Optical Flow/GPU renderer failed to initialize. "
                                         "vspipe error: Script evaluation failed:")

    # Both fail.
    sidecar.tools.set_mode(VS_STANDIN_SMOOTH_FAIL="SVSmoothFps: NVOF runtime error")
    status, answer = sidecar.play(file_path=clip, custom_smooth="{algo:2}")
    assert status == 500
    first, retry = answer["detail"].split("\nCPU fallback also failed: ")
    assert "SVSmoothFps: NVOF runtime error" in first and "SVSmoothFps: NVOF runtime error" in retry

    # A silent failure is no GPU failure: no retry.
    sidecar.tools.set_mode(VSPIPE_STANDIN_SILENT_EXIT=1)
    status, answer = sidecar.play(file_path=clip)
    assert status == 500
    assert answer["detail"].startswith("vspipe exited with code 1 but produced no stderr")
    assert_nothing_left_after_stop(sidecar)


def assert_nothing_left_after_stop(sidecar):
    sidecar.stop()
    assert_nothing_left(sidecar)


def test_transitions(sidecar):
    clip = str(sidecar.clips["silent24"])
    assert sidecar.stop(transition_id=1005)[0] == 200
    assert sidecar.play(file_path=clip, transition_id=1003) == (409, {"detail": "SVP start was superseded"})
    assert sidecar.stop(transition_id=1003) == (200, {
        "success": True, "superseded": True, "message": "A newer SVP transition already completed this cleanup"})
    for bad in (0, "7", -1, 2.5, True):
        expected = (422, {"detail": "transition_id must be a positive integer"})
        assert sidecar.play(file_path=clip, transition_id=bad) == expected
        assert sidecar.stop(transition_id=bad) == expected

    # A stop during a slow play's readiness wait supersedes that play; nothing is left.
    sidecar.tools.set_mode(VSPIPE_STANDIN_DELAY=30)
    result = {}
    player = threading.Thread(target=lambda: result.update(answer=sidecar.play(file_path=clip, use_nvof=False)))
    player.start()
    deadline = time.monotonic() + WAIT_SECONDS
    while not any(sidecar.tmp.glob("svp_stream_*")) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert sidecar.stop() == (200, {"success": True, "message": "All SVP streams stopped"})
    player.join(WAIT_SECONDS)
    assert result["answer"] == (409, {"detail": "SVP start was superseded"})
    assert_nothing_left(sidecar)


def test_refusals(sidecar):
    status, text = sidecar.app.request("POST", "/svp/play", headers={"Content-Type": "application/json"})
    assert (status, text) == (422, {"detail": "Invalid SVP play request"})
    status, answer = sidecar.play(target_fps=60)
    assert status == 422 and [e["loc"][-1] for e in answer["detail"]] == ["file_path"]
    assert sidecar.play(file_path=str(sidecar.root / "missing.mp4")) == (404, {"detail": "Video file not found"})
    assert_loopback_hosts_only(sidecar.app)

    clip = str(sidecar.clips["silent24"])
    tools = sidecar.tools
    moved = tools.root / "ffmpeg.away"
    try:
        tools.vspipe.write_text("#!/bin/sh\nexit 3\n")
        tools.ffmpeg.rename(moved)
        (tools.plugins / "libsvpflow2.so").unlink()
        assert sidecar.play(file_path=clip) == (503, {"detail": "vspipe not available"})
        tools.set_mode()
        assert sidecar.play(file_path=clip) == (503, {"detail": "FFmpeg not available"})
        moved.rename(tools.ffmpeg)
        assert sidecar.play(file_path=clip) == (503, {"detail": "SVP plugins not found"})
    finally:
        if moved.exists():
            moved.rename(tools.ffmpeg)
        (tools.plugins / "libsvpflow2.so").touch()
        tools.set_mode()


def test_health_and_readiness_limit(tmp_path):
    root = tmp_path / "bare"
    bare = start(root, {"TESSARA_VSPIPE": "", "TESSARA_SVP_PLUGIN_PATH": "", "PYTHONPATH": ""}, "bare")
    try:
        assert bare.request("GET", "/health") == (200, {
            "status": "degraded", "ready": False, "vapoursynth_available": False, "vspipe_available": False,
            "svp_plugins_available": False, "nvenc_available": False})
    finally:
        bare.stop()

    tools = Tools(tmp_path / "slow")
    tools.set_mode(VSPIPE_STANDIN_DELAY=60)
    clip = make_clip(tmp_path / "clip.mp4", seconds=2)
    env = dict(tools.env(), SVP_READY_TIMEOUT="1")
    slow = start(tmp_path / "slow", env, "slow")
    try:
        assert slow.request("GET", "/health") == (200, {
            "status": "ok", "ready": True, "vapoursynth_available": True, "vspipe_available": True,
            "svp_plugins_available": True, "nvenc_available": False})
        assert slow.request("POST", "/svp/play", {"file_path": str(clip)}) == (
            504, {"detail": "SVP stream did not become ready"})
        assert list((tmp_path / "slow" / "tmp").glob("svp_stream_*")) == []
        assert processes_mentioning(str(tmp_path / "slow")) == []
    finally:
        slow.stop()
