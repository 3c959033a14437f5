"""Bounded sessions under Debian's uvicorn: the Manager graph (test-written, run by the stand-in
VapourSynth) between the real ffmpeg decoder and encoder, fragmented MP4 handed out segment by
segment, acknowledged, paused, sought and stopped over HTTP."""

import hashlib
import sys
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "test_support"))
sys.path.insert(0, str(HERE))

from sidecar_testing import UvicornApp  # noqa: E402
from svp_fixture import STANDINS, Tools, make_clip, probe, processes_mentioning  # noqa: E402

WAIT_SECONDS = 120
GRAPHS = {
    "pass.vpy": b"video_in.set_output()\n",
    "double.vpy": b"core.std.Interleave([video_in, video_in]).set_output()\n",
    # Fails when the 40th frame is asked for, after some output was written.
    "fails.vpy": b"def _fail(n, f):\n    if n >= 40:\n        raise vs.Error('graph broke')\n    return f\n"
                 b"core.std.ModifyFrame(clip=video_in, clips=video_in, selector=_fail).set_output()\n",
}


class Sessions:
    def __init__(self, root, app, clips, snapshots):
        self.root, self.app, self.clips, self.snapshots = root, app, clips, snapshots

    def graph(self, name):
        path = self.snapshots / name
        return {"kind": "manager_snapshot", "revision": 1, "snapshot_path": str(path),
                "snapshot_sha256": hashlib.sha256(path.read_bytes()).hexdigest()}

    def open(self, clip="tone", graph="pass.vpy", **extra):
        body = {"protocol_version": 1, "generation": 1, "file_path": str(self.clips[clip]),
                "graph": self.graph(graph)}
        body.update(extra)
        status, answer = self.app.request("POST", "/svp/sessions", body)
        assert status == 200, answer
        return answer["session_id"]

    def call(self, method, path, body=None):
        return self.app.request(method, "/svp/sessions/" + path, body)

    def events(self, sid, after=-1, limit=256):
        status, answer = self.call("GET", f"{sid}/events?after={after}&limit={limit}")
        assert status == 200, answer
        return answer

    def wait_for(self, sid, predicate, after=-1):
        """Polls events until `predicate(all events so far)` holds; returns them."""
        seen = []
        cursor = after
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            batch = self.events(sid, cursor)
            seen += batch["events"]
            cursor = batch["next_cursor"]
            if predicate(seen):
                return seen
            time.sleep(0.05)
        raise AssertionError(f"events never matched: {[e['type'] for e in seen]}")

    def session_folder(self, sid):
        return [p for r in (self.root / "tmp").glob("tessara-svp-sessions-*") for p in r.glob(sid)]

    def folders(self):
        roots = list((self.root / "tmp").glob("tessara-svp-sessions-*"))
        return [p for r in roots for p in r.iterdir()], list((self.root / "tmp").glob("tessara-fmp4-*"))


def types(events):
    return [e["type"] for e in events]


@pytest.fixture(scope="module")
def sessions(tmp_path_factory):
    root = tmp_path_factory.mktemp("sessions")
    tools = Tools(root)
    snapshots = root / "snapshots"
    snapshots.mkdir(mode=0o700)
    for name, text in GRAPHS.items():
        (snapshots / name).write_bytes(text)
    clips = {"tone": make_clip(root / "tone.mkv", fps=24, seconds=3, size="160x120", peak=0.5),
             "long": make_clip(root / "long.mp4", fps=24, seconds=6, size="160x120")}
    (root / "tmp").mkdir()
    (root / "empty-bin").mkdir()
    env = dict(tools.env(), TMPDIR=str(root / "tmp"), PATH=str(root / "empty-bin"), PYTHONPATH=str(STANDINS),
               TESSARA_SVP_SNAPSHOT_ROOT=str(snapshots))
    app = UvicornApp("svp", env, root / "sessions.log")
    assert app.wait_healthy(), app.log()
    yield Sessions(root, app, clips, snapshots)
    app.stop()
    # At exit nothing is left: no process, no session root, no producer folder.
    assert processes_mentioning(str(root)) == []
    assert list((root / "tmp").iterdir()) == []


@pytest.fixture(autouse=True)
def stop_leftovers(sessions):
    """A case that fails halfway leaves its session running; end it so the next case starts clean."""
    yield
    if sessions.folders() != ([], []):
        sessions.app.request("POST", "/svp/stop", {})


def eventually(condition):
    deadline = time.monotonic() + WAIT_SECONDS
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.05)
    return condition()


def fetch(s, sid, generation, name):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", s.app.port, timeout=60)
    conn.request("GET", f"/svp/sessions/{sid}/segments/{generation}/{name}")
    response = conn.getresponse()
    body = response.read()
    conn.close()
    assert response.status == 200 and response.getheader("Content-Type") == "video/mp4", body[:200]
    return body


@pytest.mark.parametrize("graph, rate", [("pass.vpy", "24/1"), ("double.vpy", "48/1")])
def test_whole_protocol_gives_a_playable_fragmented_mp4(sessions, graph, rate):
    s = sessions
    sid = s.open(graph=graph)
    assert s.call("GET", sid)[1]["state"] == "running"
    first = s.events(sid, -1, 1)
    assert types(first["events"]) == ["metadata"] and first["next_cursor"] == 0
    metadata = first["events"][0]["metadata"]
    assert metadata["mime_type"] == 'video/mp4; codecs="avc1.640034, mp4a.40.2"'
    assert metadata["source_duration"] == pytest.approx(3.0, abs=0.05)

    # Take each file as it comes and acknowledge it at once.
    joined = b""
    cursor = -1
    ended = False
    last = None
    seen = []
    deadline = time.monotonic() + WAIT_SECONDS
    while not ended and time.monotonic() < deadline:
        batch = s.events(sid, cursor)
        cursor = batch["next_cursor"]
        seen += batch["events"]
        for event in batch["events"]:
            if event["type"] == "init_ready":
                joined += fetch(s, sid, 1, event["init_segment"]["filename"])
                assert s.call("DELETE", f"{sid}/segments/init", {"protocol_version": 1, "generation": 1})[0] == 200
            elif event["type"] == "segment_ready":
                last = event["segment"]
                joined += fetch(s, sid, 1, last["filename"])
                ack = {"protocol_version": 1, "generation": 1, "sequence": last["sequence"]}
                assert s.call("DELETE", f"{sid}/segments", ack)[0] == 200
                assert not (s.folders()[0][0] / last["filename"]).exists()  # deleted at once
            ended = ended or event["type"] in ("ended", "terminal_error")
        time.sleep(0.05)
    assert "ended" in types(seen) and "terminal_error" not in types(seen), seen
    assert last["source_start"] + last["duration"] == pytest.approx(metadata["source_duration"], abs=1e-6)

    movie = s.root / f"joined-{graph}.mp4"
    movie.write_bytes(joined)
    streams = probe(movie)
    video = [x for x in streams if x["codec_type"] == "video"][0]
    assert (video["codec_name"], video["r_frame_rate"]) == ("h264", rate)
    assert [x["codec_name"] for x in streams if x["codec_type"] == "audio"] == ["aac"]

    status, stopped = s.call("DELETE", f"{sid}?expected_generation=1")
    assert status == 200 and stopped["state"] == "stopped"
    assert s.call("DELETE", f"{sid}?expected_generation=1")[0] == 404
    assert s.folders() == ([], [])


def test_buffer_limit_acknowledgements_pause_and_resume(sessions):
    s = sessions
    sid = s.open(clip="long", max_buffer_duration=2)
    events = s.wait_for(sid, lambda ev: types(ev).count("segment_ready") == 2)
    segments = [e["segment"] for e in events if e["type"] == "segment_ready"]
    assert [x["duration"] for x in segments] == [pytest.approx(1.0, abs=0.01)] * 2
    status = s.call("GET", sid)[1]
    assert status["buffered_duration"] == pytest.approx(2.0, abs=0.01)
    time.sleep(1.0)  # the producer waits for room: no third segment appears
    assert types(s.events(sid, events[-1]["event_sequence"])["events"]) == []

    # Acknowledging the first frees its room at once, and the waiting producer goes on.
    ack = {"protocol_version": 1, "generation": 1, "sequence": 0}
    freed = s.call("DELETE", f"{sid}/segments", ack)[1]
    assert freed["buffered_bytes"] == status["buffered_bytes"] - segments[0]["byte_length"]
    events = s.wait_for(sid, lambda ev: "segment_ready" in types(ev), events[-1]["event_sequence"])
    assert events[0]["type"] == "buffer_state"  # the acknowledgement's
    assert events[0]["buffered_bytes"] == freed["buffered_bytes"]
    assert [e["segment"]["sequence"] for e in events if e["type"] == "segment_ready"] == [2]

    # Paused, nothing is published, so acknowledging the same segment twice shows it frees once;
    # the freed room stays unused until resume.
    command = {"protocol_version": 1, "generation": 1}
    paused = s.call("POST", f"{sid}/pause", command)[1]
    assert paused["state"] == "paused"
    again = s.call("POST", f"{sid}/pause", command)[1]
    assert again["latest_event_sequence"] == paused["latest_event_sequence"]  # nothing emitted
    once = s.call("DELETE", f"{sid}/segments", dict(ack, sequence=1))[1]
    twice = s.call("DELETE", f"{sid}/segments", dict(ack, sequence=1))[1]
    assert once["buffered_bytes"] == twice["buffered_bytes"] == paused["buffered_bytes"] - segments[1]["byte_length"]
    assert twice["latest_event_sequence"] == once["latest_event_sequence"] == paused["latest_event_sequence"] + 1
    mark = once["latest_event_sequence"]
    time.sleep(1.0)
    assert types(s.events(sid, mark)["events"]) == []
    assert s.call("POST", f"{sid}/resume", command)[1]["state"] == "running"
    s.wait_for(sid, lambda ev: "segment_ready" in types(ev), mark)

    # A name already acknowledged, a foreign generation.
    assert s.call("GET", f"{sid}/segments/1/{segments[0]['filename']}") == (409, {"detail": {
        "code": "invalid_state", "message": "segment is not retained by this session"}})
    assert s.call("GET", f"{sid}/segments/2/{segments[1]['filename']}") == (409, {"detail": {
        "code": "generation_conflict", "message": "generation 2 does not own session generation 1"}})

    # Seek: validated, then everything under generation 2.
    bad = {"protocol_version": 1, "expected_generation": 1, "generation": 1, "position": 1.0}
    assert s.call("POST", f"{sid}/seek", bad)[0] == 422
    mark = s.call("GET", sid)[1]["latest_event_sequence"]
    sought = s.call("POST", f"{sid}/seek", dict(bad, generation=2, position=3.0))[1]
    assert (sought["generation"], sought["buffered_bytes"]) == (2, 0)
    events = s.wait_for(sid, lambda ev: "segment_ready" in types(ev), mark)
    assert events[0]["type"] == "buffer_state" and events[0]["buffered_bytes"] == 0
    assert {e["generation"] for e in events} == {2}
    assert [e["segment"]["source_start"] for e in events if e["type"] == "segment_ready"][0] == pytest.approx(3.0)
    assert s.call("POST", f"{sid}/pause", command)[0] == 409

    assert s.call("DELETE", f"{sid}?expected_generation=2&protocol_version=2") == (422, {"detail": {
        "code": "invalid_protocol_version", "message": "unsupported protocol version"}})
    assert s.call("DELETE", f"{sid}?expected_generation=2")[0] == 200
    assert s.call("GET", sid) == (404, {"detail": {"code": "session_not_found",
                                                   "message": "processing session not found"}})
    assert s.folders() == ([], [])


def test_history_limit_end_and_failure(sessions):
    s = sessions
    sid = s.open(clip="tone")
    events = s.wait_for(sid, lambda ev: "ended" in types(ev))
    assert s.call("POST", f"{sid}/pause", {"protocol_version": 1, "generation": 1}) == (409, {"detail": {
        "code": "invalid_state", "message": "session is ended"}})
    s.call("DELETE", f"{sid}?expected_generation=1")

    # More than 512 events, from pause and resume while nothing fits and the producer waits.
    sid = s.open(clip="long", max_buffer_bytes=1)
    command = {"protocol_version": 1, "generation": 1}
    for _ in range(300):
        s.call("POST", f"{sid}/pause", command)
        s.call("POST", f"{sid}/resume", command)
    latest = s.call("GET", sid)[1]["latest_event_sequence"]
    oldest = latest - 511
    assert s.call("GET", f"{sid}/events?after={oldest - 2}")[0] == 410
    assert s.call("GET", f"{sid}/events?after={oldest - 2}")[1]["detail"]["code"] == "cursor_expired"
    kept = s.events(sid, oldest - 1)
    assert kept["events"][0]["event_sequence"] == oldest
    s.call("DELETE", f"{sid}?expected_generation=1")

    # A graph that breaks mid-way: the session fails with the acknowledged end as the safe position.
    sid = s.open(clip="long", graph="fails.vpy")
    events = s.wait_for(sid, lambda ev: "terminal_error" in types(ev))
    error = events[-1]
    assert error["error_code"] == "fmp4_pipeline_failed"
    assert error["message"].startswith("processing pipeline exited with ")
    assert error["last_safe_position"] == 0.0
    assert s.call("GET", sid)[1]["state"] == "failed"
    # Its output went with the failure; the folder itself stays until the stop.
    folder = s.session_folder(sid)
    assert len(folder) == 1 and eventually(lambda: not any(folder[0].iterdir())), list(folder[0].iterdir())
    s.call("DELETE", f"{sid}?expected_generation=1")


def test_open_refusals_and_stop_all_from_a_legacy_play(sessions):
    s = sessions
    body = {"protocol_version": 1, "generation": 1, "file_path": str(s.clips["tone"]), "graph": s.graph("pass.vpy")}
    for change in ({"extra": 1}, {"start_position": float("nan")}, {"protocol_version": 2}, {"generation": 0}):
        status, answer = s.app.request("POST", "/svp/sessions", dict(body, **change))
        assert status == 422 and isinstance(answer["detail"], list), (change, answer)
    tampered = dict(body, graph=dict(body["graph"], snapshot_sha256="0" * 64))
    assert s.app.request("POST", "/svp/sessions", tampered) == (503, {"detail": {
        "code": "processor_unavailable", "message": "SVP Manager snapshot hash does not match"}})
    assert s.app.request("POST", "/svp/sessions", dict(body, start_position=10.0))[0] == 500

    sid = s.open(clip="long", max_buffer_duration=2)
    s.wait_for(sid, lambda ev: "segment_ready" in types(ev))
    assert s.app.request("POST", "/svp/stop", {})[0] == 200
    assert s.call("GET", sid)[0] == 404
    eventually(lambda: s.folders() == ([], []) and not processes_mentioning(str(s.root / "tmp")))
    assert s.folders() == ([], [])
    assert processes_mentioning(str(s.root / "tmp")) == []
