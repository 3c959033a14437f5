#!/usr/bin/python3
"""Interpolated HLS through the real program and the svp add-on, beside plain ffmpeg, in one run.

A 20 s 1280x720 30 fps clip with a tone, to 60 fps:
- reference: plain ffmpeg writing the same HLS (`-vf fps=60`, the add-on's libx264, AAC and HLS
  arguments) from the same file; its first segment is the moment its playlist first lists one (the
  add-on's own readiness rule), its total time the moment it exits;
- ours: POST /api/settings/svp/play on the program (the add-on already started, so its start-up is
  not counted), then the relayed playlist polled every 50 ms until it is complete (#EXT-X-ENDLIST).
Targets: the play answer within 1 s of the reference's first segment; the last segment within 1.3x
the reference's total time. Beside them, the stand-in VapourSynth's own throughput (decode ->
stand-in vspipe -> /dev/null with the script the add-on wrote): it is a test stand-in, not ours.

Runs in a network namespace of its own (see svp_common). Usage: bench/svp_pipeline.py
"""
import shutil
import subprocess
import time

import svp_common as c

TARGET_FPS = 60


def reference(clip, out):
    out.mkdir()
    playlist = out / "stream.m3u8"
    argv = [c.FFMPEG, "-v", "error", "-y", "-i", str(clip), "-map", "0:v", "-map", "0:a?", "-vf",
            f"fps={TARGET_FPS},pad=ceil(iw/2)*2:ceil(ih/2)*2", "-c:v", "libx264", "-preset", "ultrafast",
            "-tune", "zerolatency", "-crf", "23", "-c:a", "aac", "-b:a", "192k", "-g", str(2 * TARGET_FPS),
            "-keyint_min", str(TARGET_FPS), "-f", "hls", "-hls_time", "4", "-hls_list_size", "0", "-hls_flags",
            "append_list+split_by_time", "-hls_segment_filename", f"{out}/segment_%03d.ts", str(playlist)]
    start = time.monotonic()
    process = subprocess.Popen(argv)
    first = None
    while process.poll() is None:
        if first is None:
            try:
                text = playlist.read_text(errors="replace")
                if "segment_" in text and "#EXTINF" in text:
                    first = time.monotonic() - start
            except OSError:
                pass
        time.sleep(0.01)
    total = time.monotonic() - start
    assert process.returncode == 0, process.returncode
    return first if first is not None else total, total, playlist.read_text().count("#EXTINF")


def standin_throughput(clip, script, frames):
    decode = subprocess.Popen([c.FFMPEG, "-v", "error", "-threads", "0", "-i", str(clip), "-an", "-sn", "-f",
                               "rawvideo", "-pix_fmt", "yuv420p", "-"], stdout=subprocess.PIPE)
    start = time.monotonic()
    vspipe = subprocess.run([c.PYTHON, str(c.STANDINS / "vspipe"), "--requests", "1", "-c", "y4m", str(script), "-"],
                            stdin=decode.stdout, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.monotonic() - start
    decode.stdout.close()
    decode.wait()
    assert vspipe.returncode == 0, vspipe.stderr[-2000:]
    return frames / elapsed


def main():
    with c.deployment() as (tmp, program, clip):
        ref_first, ref_total, ref_segments = reference(clip, tmp / "reference")
        program.start_addon()

        start = time.monotonic()
        status, answer = c.call(c.PROGRAM_PORT, "POST", "/api/settings/svp/play",
                                {"file_path": str(clip), "target_fps": TARGET_FPS})
        answered = time.monotonic() - start
        assert status == 200 and answer.get("success"), (status, answer)
        url = answer["stream_url"]
        folders = list(program.scratch.glob("svp_stream_*"))
        script = tmp / "svp_stdin.vpy"
        shutil.copy(folders[0] / "svp_stdin.vpy", script)
        conn = c.Connection(c.PROGRAM_PORT)
        text = ""
        while time.monotonic() - start < 600:
            status, body = conn.request("GET", url)
            text = body.decode("utf-8", "replace")
            if status == 200 and "#EXT-X-ENDLIST" in text:
                break
            time.sleep(0.05)
        last = time.monotonic() - start
        conn.close()
        assert "#EXT-X-ENDLIST" in text, text
        segments = text.count("#EXTINF")
        probed = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                 "stream=codec_name,r_frame_rate", "-of", "csv=p=0",
                                 f"http://127.0.0.1:{c.PROGRAM_PORT}{url}"], capture_output=True, text=True)
        c.call(c.PROGRAM_PORT, "POST", "/api/settings/svp/stop", {})
        load_after = c.load()
        standin_fps = standin_throughput(clip, script, 20 * TARGET_FPS)

    print(f"reference ffmpeg: first segment {ref_first:.2f} s, total {ref_total:.2f} s, {ref_segments} segments")
    print(f"program + add-on: play answered {answered:.2f} s, last segment {last:.2f} s, {segments} segments, "
          f"video {probed.stdout.strip()}")
    print(f"play answer - reference first segment: {answered - ref_first:+.2f} s (target <= 1 s: "
          f"{'met' if answered - ref_first <= 1 else 'MISSED'})")
    print(f"last segment / reference total: {last / ref_total:.2f}x (target <= 1.3x: "
          f"{'met' if last <= 1.3 * ref_total else 'MISSED'})")
    print(f"stand-in VapourSynth alone (decode -> vspipe -> /dev/null): {standin_fps:.1f} output frames/s "
          f"(real time needs {TARGET_FPS})")
    print("load after:", *load_after)


if __name__ == "__main__":
    main()
