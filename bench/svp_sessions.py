#!/usr/bin/python3
"""Bounded interpolation sessions through the real program's relay, in one run:

1. A 20 s 1280x720 30 fps clip with a tone through a session opened on the relay with the page's
   limits (128 MiB, 30 s), the graph a pass-through Manager script the program captured from its
   interpolation-manager socket. The client polls events every 20 ms, downloads each segment through
   the relay and acknowledges it at once. Beside it, plain ffmpeg writes the same fragmented MP4 (the
   add-on's libx264 and AAC arguments, `-g 30`) from the same file. Frames per second of each (target:
   at least 0.8x), and the largest size of the session folder seen by a 5 ms sampler (target: never
   above max_buffer_bytes).
2. 2,000 event polls through the program (/api/settings/svp/sessions/{id}/events) and 2,000 straight
   at the add-on, alternating in blocks of 100, one keep-alive connection each: the p50s (target: the
   relay within 2 ms of direct).

Runs in a network namespace of its own (see svp_common). Usage: bench/svp_sessions.py [polls]
"""
import json
import socket
import statistics
import subprocess
import sys
import time

import svp_common as c

POLLS = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
BLOCK = 100
MAX_BUFFER_BYTES = 134217728
RELAY = "/api/settings/svp/sessions"
DIRECT = "/svp/sessions"


def capture_graph(program, tmp):
    """The interpolation manager inserts its filter on the program's socket: the program snapshots it."""
    graph = tmp / "pass.vpy"
    graph.write_text("video_in.set_output()\n")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(30)
        s.connect(str(program.runtime / "mpvpipe"))
        s.sendall(json.dumps({"command": ["vf", "add", f"@svp:vapoursynth={graph}:4:25"], "request_id": 1}).encode()
                  + b"\n")
        reply = b""
        while not reply.endswith(b"\n"):
            reply += s.recv(4096)
    assert json.loads(reply)["error"] == "success", reply


def reference(clip, out):
    argv = [c.FFMPEG, "-v", "error", "-y", "-i", str(clip), "-map", "0:v", "-map", "0:a?", "-c:v", "libx264",
            "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v", "high", "-level:v", "5.2", "-pix_fmt",
            "yuv420p", "-g", "30", "-keyint_min", "30", "-sc_threshold", "0", "-c:a", "aac", "-b:a", "192k",
            "-movflags", "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", str(out)]
    start = time.monotonic()
    subprocess.run(argv, check=True)
    return time.monotonic() - start


def video_frames(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-count_packets", "-show_entries",
                          "stream=nb_read_packets,r_frame_rate", "-of", "json", str(path)],
                         capture_output=True, text=True, check=True)
    stream = json.loads(out.stdout)["streams"][0]
    return int(stream["nb_read_packets"]), stream["r_frame_rate"]


def run_session(program, clip, joined_path):
    conn = c.Connection(c.PROGRAM_PORT)
    body = {"protocol_version": 1, "generation": 1, "file_path": str(clip), "max_buffer_bytes": MAX_BUFFER_BYTES,
            "max_buffer_duration": 30}
    with c.FolderWatch(program.scratch, "tessara-svp-sessions-*/*") as watch, open(joined_path, "wb") as joined:
        start = time.monotonic()
        status, opened = conn.json("POST", RELAY, body)
        assert status == 200, (status, opened)
        marks = {"open answered": time.monotonic() - start}
        sid = opened["session_id"]
        cursor, done, types = -1, False, []
        while not done and time.monotonic() - start < 600:
            status, batch = conn.json("GET", f"{RELAY}/{sid}/events?after={cursor}&limit=128")
            assert status == 200, (status, batch)
            cursor = batch["next_cursor"]
            for event in batch["events"]:
                types.append(event["type"])
                marks.setdefault(event["type"], time.monotonic() - start)
                if event["type"] == "init_ready":
                    status, data = conn.request("GET", f"{RELAY}/{sid}/segments/1/{event['init_segment']['filename']}")
                    assert status == 200
                    joined.write(data)
                    conn.json("DELETE", f"{RELAY}/{sid}/segments/init", {"protocol_version": 1, "generation": 1})
                elif event["type"] == "segment_ready":
                    segment = event["segment"]
                    status, data = conn.request("GET", f"{RELAY}/{sid}/segments/1/{segment['filename']}")
                    assert status == 200
                    joined.write(data)
                    conn.json("DELETE", f"{RELAY}/{sid}/segments",
                              {"protocol_version": 1, "generation": 1, "sequence": segment["sequence"]})
                elif event["type"] in ("ended", "terminal_error"):
                    done = True
                    if event["type"] == "terminal_error":
                        raise RuntimeError(event["message"])
            if not done:
                time.sleep(0.02)
        elapsed = time.monotonic() - start
    conn.close()
    print("seen after the open (s):", ", ".join(f"{k} {marks[k]:.2f}" for k in
                                                ("open answered", "init_ready", "segment_ready", "ended")))
    return sid, elapsed, watch, types


def timed_polls(port, path, count):
    conn = c.Connection(port)
    conn.request("GET", path)  # warm the connection
    samples = []
    for _ in range(count):
        begin = time.perf_counter()
        status, _ = conn.request("GET", path)
        samples.append((time.perf_counter() - begin) * 1000)
        assert status == 200, status
    conn.close()
    return samples


def main():
    with c.deployment() as (tmp, program, clip):
        capture_graph(program, tmp)
        program.start_addon()

        ref_seconds = reference(clip, tmp / "reference.mp4")
        ref_frames, ref_rate = video_frames(tmp / "reference.mp4")
        sid, seconds, watch, types = run_session(program, clip, tmp / "joined.mp4")
        frames, rate = video_frames(tmp / "joined.mp4")
        load_mid = c.load()

        status, latest = c.call(c.PROGRAM_PORT, "GET", f"{RELAY}/{sid}")
        after = max(-1, latest["latest_event_sequence"] - 5)
        query = f"/{sid}/events?after={after}&limit=128"
        relayed, direct = [], []
        for _ in range(POLLS // BLOCK):
            relayed += timed_polls(c.PROGRAM_PORT, RELAY + query, BLOCK)
            direct += timed_polls(c.ADDON_PORT, DIRECT + query, BLOCK)
        c.call(c.PROGRAM_PORT, "DELETE", f"{RELAY}/{sid}?expected_generation=1")
        load_after = c.load()

    ref_fps, ours_fps = ref_frames / ref_seconds, frames / seconds
    print(f"reference ffmpeg fMP4: {ref_frames} frames at {ref_rate} in {ref_seconds:.2f} s = {ref_fps:.1f} fps")
    print(f"session over the relay: {frames} frames at {rate} in {seconds:.2f} s = {ours_fps:.1f} fps; "
          f"{types.count('segment_ready')} segments, last event {types[-1]}")
    print(f"ratio {ours_fps / ref_fps:.2f}x (target >= 0.8x: {'met' if ours_fps >= 0.8 * ref_fps else 'MISSED'})")
    print(f"session folder peak {watch.peak / 2**20:.2f} MiB over {watch.samples} samples (limit "
          f"{MAX_BUFFER_BYTES / 2**20:.0f} MiB: {'met' if 0 < watch.peak <= MAX_BUFFER_BYTES else 'CHECK'})")
    p50_relay, p50_direct = statistics.median(relayed), statistics.median(direct)
    print(f"event polls, {len(relayed)} each: relay p50 {p50_relay:.3f} ms, direct p50 {p50_direct:.3f} ms, "
          f"added {p50_relay - p50_direct:.3f} ms (target <= 2 ms: "
          f"{'met' if p50_relay - p50_direct <= 2 else 'MISSED'}); p90 {statistics.quantiles(relayed, n=10)[-1]:.3f} / "
          f"{statistics.quantiles(direct, n=10)[-1]:.3f} ms")
    print("load mid:", *load_mid, " after:", *load_after)


if __name__ == "__main__":
    main()
