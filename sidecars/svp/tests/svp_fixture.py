"""Fixtures of the svp sidecar tests: lavfi clips made by the real ffmpeg, the stand-in `vspipe`
behind a wrapper whose mode a test can switch, an ffmpeg wrapper that records each argv, and an
empty plug-in folder."""

import json
import os
import shutil
import subprocess
from pathlib import Path

STANDINS = Path(__file__).resolve().parent / "standins"
FFMPEG = shutil.which("ffmpeg") or "/usr/bin/ffmpeg"
FFPROBE = shutil.which("ffprobe") or "/usr/bin/ffprobe"
PYTHON = "/usr/bin/python3"


def make_clip(path, fps=24, seconds=6, size="320x240", peak=None):
    """An H.264 clip of testsrc2; with a 440 Hz tone whose amplitude is `peak` (linear) when given."""
    argv = [FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size={size}:rate={fps}:duration={seconds}"]
    if peak is not None:
        argv += ["-f", "lavfi", "-i", f"aevalsrc={peak}*sin(2*PI*440*t):s=48000:d={seconds}", "-c:a", "pcm_s16le"]
    argv += ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", str(path)]
    subprocess.run(argv, check=True)
    return Path(path)


def probe(url_or_path):
    out = subprocess.run([FFPROBE, "-v", "error", "-show_entries",
                          "stream=codec_name,codec_type,r_frame_rate,width,height", "-of", "json", str(url_or_path)],
                         check=True, capture_output=True, timeout=120)
    return json.loads(out.stdout)["streams"]


class Tools:
    """Files in `root`: bin/vspipe (wrapper around the stand-in), bin/ffmpeg (argv recorder), plugins/,
    vs-record.jsonl (the stand-in's calls) and ffmpeg-argv.jsonl."""

    def __init__(self, root):
        self.root = Path(root)
        self.bin = self.root / "bin"
        self.bin.mkdir(parents=True, exist_ok=True)
        self.plugins = self.root / "plugins"
        self.plugins.mkdir(exist_ok=True)
        for name in ("libsvpflow1.so", "libsvpflow2.so"):
            (self.plugins / name).touch()
        self.vspipe = self.bin / "vspipe"
        self.ffmpeg = self.bin / "ffmpeg"
        self.record = self.root / "vs-record.jsonl"
        self.argv_record = self.root / "ffmpeg-argv.jsonl"
        self.set_mode()
        self.ffmpeg.write_text(
            f"#!{PYTHON}\nimport json, os, sys\n"
            f"with open({json.dumps(str(self.argv_record))}, 'a') as out:\n"
            "    out.write(json.dumps(sys.argv[1:]) + '\\n')\n"
            f"os.execv({json.dumps(FFMPEG)}, [{json.dumps(FFMPEG)}] + sys.argv[1:])\n")
        self.ffmpeg.chmod(0o755)

    def set_mode(self, **env):
        """Rewrites the vspipe wrapper with these stand-in variables (VS_STANDIN_*, VSPIPE_STANDIN_*)."""
        lines = ["#!/bin/sh", f"export VS_STANDIN_RECORD='{self.record}'"]
        lines += [f"export {name}='{value}'" for name, value in env.items()]
        lines.append(f"exec {PYTHON} '{STANDINS / 'vspipe'}' \"$@\"")
        staged = self.bin / ".vspipe.new"
        staged.write_text("\n".join(lines) + "\n")
        staged.chmod(0o755)
        os.replace(staged, self.vspipe)

    def calls(self, name=None):
        if not self.record.exists():
            return []
        calls = [json.loads(line) for line in self.record.read_text().splitlines() if line]
        return [c for c in calls if name is None or c["call"] == name]

    def encoder_argvs(self):
        if not self.argv_record.exists():
            return []
        argvs = [json.loads(line) for line in self.argv_record.read_text().splitlines() if line]
        return [a for a in argvs if "hls" in a]

    def clear(self):
        for path in (self.record, self.argv_record):
            if path.exists():
                path.unlink()

    def env(self):
        return {"TESSARA_VSPIPE": str(self.vspipe), "TESSARA_FFMPEG": str(self.ffmpeg), "TESSARA_FFPROBE": FFPROBE,
                "TESSARA_SVP_PLUGIN_PATH": str(self.plugins)}


def processes_mentioning(text):
    """Pids of live processes whose command line holds `text`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            cmdline = Path("/proc", entry, "cmdline").read_bytes()
            state = Path("/proc", entry, "stat").read_text().split(") ", 1)[1][0]
        except OSError:
            continue
        if text.encode() in cmdline and state != "Z":
            found.append(int(entry))
    return found
