"""The subtitle sidecar under uvicorn with the faster-whisper stand-in: generation of clips made
with ffmpeg, the event streams, the cached copies, the failures, and stopping a running ffmpeg."""

import http.client
import itertools
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "test_support"))
from sidecar_testing import UvicornApp, assert_loopback_hosts_only  # noqa: E402

WAIT_SECONDS = 120  # generous: the machine may be busy

FAKE_FFMPEG = """#!/bin/sh
# Hangs with a child in its group while the test asks it to, else the real ffmpeg.
if [ -e "$TOOLS/hang-ffmpeg" ]; then
  sleep 300 &
  echo "$$ $!" > "$TOOLS/ffmpeg.pids.tmp" && mv "$TOOLS/ffmpeg.pids.tmp" "$TOOLS/ffmpeg.pids"
  wait
  exit 1
fi
exec /usr/bin/ffmpeg "$@"
"""

FAKE_FFPROBE = """#!/bin/sh
# Gives no duration while the test asks it to, else the real ffprobe.
if [ -e "$TOOLS/no-duration" ]; then
  case "$*" in *format=duration*) exit 0 ;; esac
fi
exec /usr/bin/ffprobe "$@"
"""


def make_clip(path, seconds, audio=True):
    args = ["ffmpeg", "-v", "error", "-y"]
    if audio:
        args += ["-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}"]
    args += ["-f", "lavfi", "-i", f"color=c=black:s=32x32:r=5:d={seconds}", "-shortest", "-c:v", "libx264"]
    if audio:
        args += ["-c:a", "aac"]
    subprocess.run(args + [str(path)], check=True)


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    root = tmp_path_factory.mktemp("whisper")
    clips = root / "clips"
    clips.mkdir()
    make_clip(clips / "clip.mp4", 12)
    make_clip(clips / "short.mp4", 10.3)
    make_clip(clips / "silent.mp4", 3, audio=False)
    tools, gate, temp = root / "tools", root / "gate", root / "temp"
    for folder in (tools, gate, temp):
        folder.mkdir()
    for name, text in (("ffmpeg", FAKE_FFMPEG), ("ffprobe", FAKE_FFPROBE)):
        (tools / name).write_text(text)
        (tools / name).chmod(0o755)
    env = {
        "PATH": f"{tools}:{os.environ['PATH']}",
        "TOOLS": str(tools),
        "TMPDIR": str(temp),
        "PYTHONPATH": str(HERE / "standins"),
        "FAKE_WHISPER_RECORD": str(root / "record.jsonl"),
        "FAKE_WHISPER_GATE": str(gate),
        "WHISPER_KEEPALIVE_SECONDS": "0.3",
    }
    app = UvicornApp("whisper-subtitles", env, root / "sidecar.log")
    try:
        assert app.wait_healthy(), app.log()
        yield {"app": app, "root": root, "clips": clips, "tools": tools, "gate": gate, "temp": temp}
    finally:
        app.stop()


class Events:
    """One open event stream; subscribed once the answer's head has arrived."""

    def __init__(self, port, stream_id):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT_SECONDS)
        self.conn.request("GET", f"/whisper/events/{stream_id}")
        self.response = self.conn.getresponse()
        self.buffer = b""

    def next_frame(self):
        """The next frame's text, or None when the stream has ended."""
        while b"\n\n" not in self.buffer:
            data = self.response.read1(65536)
            if not data:
                return None
            self.buffer += data
        frame, self.buffer = self.buffer.split(b"\n\n", 1)
        return frame.decode()

    def events(self):
        """Every event until the stream ends (keep-alive comments left out)."""
        out = []
        deadline = time.monotonic() + WAIT_SECONDS
        while (frame := self.next_frame()) is not None:
            assert time.monotonic() < deadline, f"the stream did not end: {out}"
            if frame.startswith("data: "):
                out.append(json.loads(frame[len("data: "):]))
        return out

    def close(self):
        self.conn.close()


def models_built(world):
    record = world["root"] / "record.jsonl"
    lines = record.read_text().splitlines() if record.exists() else []
    return [json.loads(line)["model"] for line in lines if "model" in json.loads(line)]


FRESH_MODELS = itertools.count()


def generate_and_follow(world, body, subscribers=1):
    """Generates with the model held until the subscribers listen; their events and the answer. A
    model size not used before makes the stream build its model, so the hold applies."""
    app = world["app"]
    body = dict(body)
    body["config"] = dict(body.get("config", {}))
    body["config"].setdefault("model_size", f"tiny-{next(FRESH_MODELS)}")
    hold = world["gate"] / "model"
    hold.touch()
    try:
        status, answer = app.request("POST", "/whisper/generate", body)
        assert status == 200, answer
        followers = [Events(app.port, answer["stream_id"]) for _ in range(subscribers)]
    finally:
        hold.unlink()
    return answer, followers


def eventually(check, what):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def test_generation_events_file_and_cached_copy(world):
    app, clips = world["app"], world["clips"]
    config = {"chunk_duration": 5, "model_size": "tiny", "language": "ja", "task": "translate"}
    answer, (events,) = generate_and_follow(world, {"file_path": str(clips / "clip.mp4"), "stream_id": "s-12",
                                                    "config": config})
    assert answer["stream_id"] == "s-12"
    assert (answer["cached"], answer["completed"], answer["cue_format"], answer["source_type"]) == (
        False, False, "vtt", "whisper")
    assert Path(answer["cue_path"]).name == "subtitles.vtt"
    assert Path(answer["cue_path"]).parent.name.startswith("whisper_")
    assert Path(answer["cue_path"]).parent.parent == world["temp"]

    got = events.events()
    events.close()
    kinds = [e["type"] for e in got]
    assert kinds[0] == "started" and got[0]["duration"] == pytest.approx(12.0, abs=0.1)
    assert kinds[-1] == "completed"
    cues = [e for e in got if e["type"] == "cue"]
    assert cues and all(c["text"] == "tone 440 Hz" for c in cues)
    assert [c["start"] for c in cues][:4] == [0, 2, 4, 5]
    progress = [e for e in got if e["type"] == "progress"]
    assert [p["chunk"] for p in progress] == [0, 1, 2]
    assert [p["processed_time"] for p in progress][:2] == [5, 10]
    assert progress[0]["progress"] == pytest.approx(41.7, abs=0.1) and progress[-1]["progress"] == 100.0
    cached = clips / "clip.ja.translated.vtt"
    assert got[-1] == {"type": "completed", "stream_id": "s-12", "chunks_processed": 3, "cached": True,
                       "cue_path": str(cached), "cue_format": "vtt", "source_type": "whisper"}

    status, text = app.request("GET", "/whisper/vtt/s-12/subtitles.vtt")
    assert status == 200 and text.startswith("WEBVTT\n\n00:00:00.000 --> 00:00:02.000\ntone 440 Hz\n\n")
    assert text == cached.read_text()
    assert app.request("GET", "/whisper/status/s-12") == (200, {
        "stream_id": "s-12", "state": "completed", "error": None, "cue_path": str(cached), "cue_format": "vtt",
        "source_type": "whisper", "language": "ja", "progress": 100.0})
    description = json.loads((clips / "clip.ja.translated.vtt.tessara.json").read_text())
    assert description == {"source_type": "whisper", "cue_format": "vtt", "language": "ja", "task": "translate",
                           "model_size": "tiny"}
    assert not [p for p in os.listdir(clips) if ".tmp-" in p]

    # A second request for the same video, language and task is served from the cached copy at once,
    # without building a model (another size would need one).
    built = len(models_built(world))
    status, again = app.request("POST", "/whisper/generate", {"file_path": str(clips / "clip.mp4"),
                                                              "config": dict(config, model_size="base")})
    assert status == 200
    assert (again["cached"], again["completed"], again["cue_path"]) == (True, True, str(cached))
    assert app.request("GET", f"/whisper/vtt/{again['stream_id']}/subtitles.vtt") == (200, cached.read_text())
    assert len(models_built(world)) == built

    # A subscriber arriving after "completed" gets only keep-alive comments.
    late = Events(app.port, "s-12")
    assert [late.next_frame() for _ in range(2)] == [": keepalive", ": keepalive"]
    late.close()
    app.request("POST", "/whisper/stop")


def test_short_clip_transcribed_skips_the_last_sliver_and_a_late_start_stores_nothing(world):
    app, clips = world["app"], world["clips"]
    config = {"chunk_duration": 5, "language": "ja"}
    _, (events,) = generate_and_follow(world, {"file_path": str(clips / "short.mp4"), "task": "transcribe",
                                                "config": config})
    got = events.events()
    assert got[-1]["type"] == "completed" and got[-1]["chunks_processed"] == 2
    assert (clips / "short.ja.vtt").is_file() and (clips / "short.ja.vtt.tessara.json").is_file()

    late_video = world["root"] / "late"
    late_video.mkdir()
    shutil.copy(clips / "clip.mp4", late_video / "clip.mp4")
    _, (events,) = generate_and_follow(world, {"file_path": str(late_video / "clip.mp4"), "start_position": 10,
                                                "config": config})
    got = events.events()
    assert got[-1]["type"] == "completed" and got[-1]["chunks_processed"] == 1
    assert [c["start"] for c in got if c["type"] == "cue"] == [10]
    assert sorted(os.listdir(late_video)) == ["clip.mp4"]
    app.request("POST", "/whisper/stop")


def test_refusals_and_failures(world):
    app, clips = world["app"], world["clips"]
    before_temp = sorted(os.listdir(world["temp"]))
    before_clips = sorted(os.listdir(clips))
    assert app.request("POST", "/whisper/generate", {"file_path": str(clips / "missing.mp4")}) == (
        404, {"detail": "Video file not found"})
    for body in ({"language": "../x"}, {"config": {"language": "../x"}}, {"config": {"language": "ja\n"}}):
        status, answer = app.request("POST", "/whisper/generate", dict(body, file_path=str(clips / "clip.mp4"),
                                                                        stream_id="bad"))
        assert (status, answer) == (422, {"detail": "Invalid language code"})
    assert app.request("GET", "/whisper/status/bad") == (404, {"detail": "Stream not found"})
    assert sorted(os.listdir(world["temp"])) == before_temp and sorted(os.listdir(clips)) == before_clips

    status, answer = app.request("POST", "/whisper/generate", {"file_path": str(clips / "silent.mp4"),
                                                               "stream_id": "quiet"})
    assert (status, answer) == (500, {"detail": "No audio stream found in video"})
    status, answer = app.request("GET", "/whisper/status/quiet")
    assert (status, answer["state"], answer["error"]) == (200, "failed", "No audio stream found in video")

    assert app.request("GET", "/whisper/vtt/nobody/subtitles.vtt") == (404, {"detail": "VTT not found"})
    assert app.request("GET", "/whisper/events/nobody") == (404, {"detail": "Stream not found"})
    assert_loopback_hosts_only(app)
    assert app.request("POST", "/whisper/stop") == (200, {"success": True, "message": "All streams stopped"})


def test_without_a_duration_chunks_run_until_ffmpeg_gives_no_audio(world):
    marker = world["tools"] / "no-duration"
    marker.touch()
    try:
        _, (events,) = generate_and_follow(world, {"file_path": str(world["clips"] / "clip.mp4"),
                                                    "config": {"chunk_duration": 5, "language": "de", "cache_subtitles": False}})
        got = events.events()
    finally:
        marker.unlink()
    assert got[0] == {"type": "started", "stream_id": got[0]["stream_id"], "duration": 0}
    assert [p["progress"] for p in got if p["type"] == "progress"] == [0, 0, 0]
    assert got[-1]["type"] == "completed" and got[-1]["chunks_processed"] == 3 and got[-1]["cached"] is False
    world["app"].request("POST", "/whisper/stop")


def process_gone(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return True
    return state in ("Z", "X")


def test_stop_during_a_chunk_kills_its_ffmpeg_and_tells_every_subscriber(world):
    app, tools = world["app"], world["tools"]
    (tools / "hang-ffmpeg").touch()
    try:
        answer, followers = generate_and_follow(
            world, {"file_path": str(world["clips"] / "clip.mp4"), "stream_id": "held",
                    "config": {"chunk_duration": 5, "language": "fr"}}, subscribers=2)
        eventually(lambda: (tools / "ffmpeg.pids").exists(), "the chunk's ffmpeg")
        pids = [int(p) for p in (tools / "ffmpeg.pids").read_text().split()]
        assert app.request("POST", "/whisper/stop") == (200, {"success": True, "message": "All streams stopped"})
    finally:
        (tools / "hang-ffmpeg").unlink()
        (tools / "ffmpeg.pids").unlink(missing_ok=True)
    for follower in followers:
        got = follower.events()
        assert [e["type"] for e in got] == ["started", "stopped"]
        follower.close()
    eventually(lambda: all(process_gone(pid) for pid in pids), "the ffmpeg group to end")
    assert not Path(answer["cue_path"]).parent.exists()
    assert app.request("GET", "/whisper/vtt/held/subtitles.vtt") == (404, {"detail": "VTT not found"})
    assert app.request("GET", "/whisper/status/held") == (404, {"detail": "Stream not found"})
    assert "[held] Cancelled" in app.log()
