"""SVP Sidecar: frame-interpolated playback of local videos.

FFmpeg decodes the source to raw frames, VapourSynth's `vspipe` runs a generated script that feeds
those frames through the SVP flow plug-ins, and a second FFmpeg encodes the result (with the
source's audio) into an HLS playlist the page plays while it is written. Bounded sessions, which
hand out fragmented MP4 under byte and duration limits, run the SVP Manager's own graph; their
protocol lives in the session modules and their glue (metadata and start) here.
"""

import asyncio
import json
import logging
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import uuid
from pathlib import Path
from typing import Optional

from fastapi import FastAPI, Request
from fastapi.encoders import jsonable_encoder
from fastapi.responses import FileResponse, JSONResponse
from pydantic import BaseModel, ValidationError
from starlette.middleware.trustedhost import TrustedHostMiddleware

from fmp4_processor import Fmp4SessionProcessor
from manager_graph import generate_manager_snapshot_stdin_script, load_manager_snapshot, raw_frame_reader
from session_api import ProcessingSessionService, create_session_router
from session_protocol import SessionMetadata, SessionProtocolError, processor_unavailable

logger = logging.getLogger("svp")
if not logger.handlers:
    _handler = logging.StreamHandler(sys.stdout)
    _handler.setFormatter(logging.Formatter("%(asctime)s [%(name)s] %(message)s"))
    logger.addHandler(_handler)
    logger.setLevel(logging.INFO)
    logger.propagate = False


def _env_seconds(name, default):
    try:
        return float(os.environ.get(name, default))
    except ValueError:
        return default


# How long a play waits for the first playlist; tests shorten it.
READY_TIMEOUT_SECONDS = _env_seconds("SVP_READY_TIMEOUT", 45.0)
READY_POLL_SECONDS = 0.3
WATCH_INTERVAL_SECONDS = 0.5
STDERR_KEEP_BYTES = 12000
STOP_WAIT_SECONDS = 2.0

PLUGIN_FILES = ("libsvpflow1.so", "libsvpflow2.so")
DEFAULT_PLUGIN_DIR = "/opt/svp/plugins"
PLUGIN_DIR_CANDIDATES = ("/opt/svp/plugins", "/usr/lib/svp/plugins")
COPIED_ENV = (
    "TESSARA_FFMPEG",
    "TESSARA_FFPROBE",
    "TESSARA_VSPIPE",
    "TESSARA_VS_PYTHON",
    "TESSARA_SVP_PLUGIN_PATH",
    "TESSARA_VS_PLUGIN_PATH",
)

SVP_PRESETS = {
    "fast": {
        "super": "{gpu:1,pel:1,scale:{up:0,down:4}}",
        "analyse": "{gpu:1,block:{w:32,h:32,overlap:0},main:{search:{coarse:{type:2,distance:-6,"
        "bad:{sad:2000,range:24}},type:2,distance:6}},refine:[{thsad:200}]}",
        "smooth": "{gpuid:0,algo:13,mask:{area:100},scene:{}}",
    },
    "balanced": {
        "super": "{gpu:1,pel:2,scale:{up:0,down:2}}",
        "analyse": "{gpu:1,block:{w:16,h:16,overlap:2},main:{search:{coarse:{type:2,distance:-8,"
        "bad:{sad:2000,range:24}},type:2,distance:8}},refine:[{thsad:200}]}",
        "smooth": "{gpuid:0,algo:23,mask:{area:100},scene:{}}",
    },
    "quality": {
        "super": "{gpu:1,pel:2,scale:{up:0,down:2}}",
        "analyse": "{gpu:1,block:{w:8,h:8,overlap:2},main:{search:{coarse:{type:2,distance:-10,"
        "bad:{sad:2000,range:24}},type:2,distance:10}},refine:[{thsad:200},{thsad:100}]}",
        "smooth": "{gpuid:0,algo:23,mask:{area:100},scene:{}}",
    },
    "max": {
        "super": "{gpu:1,pel:4,scale:{up:2,down:2}}",
        "analyse": "{gpu:1,block:{w:8,h:8,overlap:3},main:{search:{coarse:{type:4,distance:-12,"
        "bad:{sad:1000,range:24}},type:4,distance:12}},refine:[{thsad:200},{thsad:100},{thsad:50}]}",
        "smooth": "{gpuid:0,algo:23,mask:{area:50,cover:80},scene:{}}",
    },
    "animation": {
        "super": "{gpu:1,pel:2,scale:{up:0,down:2}}",
        "analyse": "{gpu:1,block:{w:32,h:32,overlap:2},main:{search:{coarse:{type:2,distance:-8,"
        "bad:{sad:1500,range:24}},type:2,distance:8}},refine:[{thsad:150}]}",
        "smooth": "{gpuid:0,algo:23,mask:{area:150},scene:{}}",
    },
    "film": {
        "super": "{gpu:1,pel:2,scale:{up:0,down:2}}",
        "analyse": "{gpu:1,block:{w:16,h:16,overlap:2},main:{search:{coarse:{type:2,distance:-10,"
        "bad:{sad:2000,range:24}},type:2,distance:10}},refine:[{thsad:200},{thsad:100}]}",
        "smooth": "{gpuid:0,algo:23,mask:{area:80},scene:{}}",
    },
}

RESOLUTIONS = {
    "480p": (854, 480),
    "720p": (1280, 720),
    "1080p": (1920, 1080),
    "1080p_enhanced": (1920, 1080),
    "1440p": (2560, 1440),
    "4k": (3840, 2160),
    "2160p": (3840, 2160),
}

GPU_FAILURE_MARKERS = (
    "unable to init GPU-based renderer",
    "NVOF unavailable:",
    "SVSmoothFps: unable to init NVOF",
    "SVSmoothFps: NVOF runtime error",
)

SUPERSEDED = "SVP start was superseded"
TRANSITION_ID_TEXT = "transition_id must be a positive integer"


# ---------------------------------------------------------------------------------------------
# Discovery of the outside programs


def _is_file(value):
    return bool(value) and os.path.isfile(value)


def find_svp_plugin_path():
    configured = os.environ.get("TESSARA_SVP_PLUGIN_PATH")
    if configured and os.path.isdir(configured):
        return configured
    for candidate in PLUGIN_DIR_CANDIDATES:
        if os.path.isdir(candidate):
            return candidate
    return None


def find_vspipe():
    configured = os.environ.get("TESSARA_VSPIPE")
    if _is_file(configured):
        return configured
    return shutil.which("vspipe")


def find_ffmpeg():
    configured = os.environ.get("TESSARA_FFMPEG")
    if _is_file(configured):
        return configured
    return shutil.which("ffmpeg")


def find_ffprobe():
    configured = os.environ.get("TESSARA_FFPROBE")
    if _is_file(configured):
        return configured
    found = shutil.which("ffprobe")
    if found:
        return found
    ffmpeg = find_ffmpeg()
    if ffmpeg:
        beside = os.path.join(os.path.dirname(ffmpeg), "ffprobe")
        if os.path.isfile(beside):
            return beside
    return None


def get_clean_env():
    """The child environment: the sidecar's virtual environment must not leak into VapourSynth."""
    source = os.environ
    entries = []
    for entry in ["/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"] + source.get("PATH", "").split(":"):
        if entry and entry not in entries:
            entries.append(entry)
    env = {
        "PATH": ":".join(entries),
        "HOME": source.get("HOME", "/tmp"),
        "USER": source.get("USER", "user"),
        "LANG": source.get("LANG", "en_US.UTF-8"),
        "DISPLAY": source.get("DISPLAY", ":0"),
    }
    for name in ("LD_LIBRARY_PATH", "LD_PRELOAD", "PKG_CONFIG_PATH"):
        if name in source:
            env[name] = source[name]
    env["XDG_RUNTIME_DIR"] = source.get("XDG_RUNTIME_DIR") or f"/run/user/{os.getuid()}"
    for name in COPIED_ENV:
        if source.get(name):
            env[name] = source[name]
    return env


# ---------------------------------------------------------------------------------------------
# Probes


def check_vapoursynth():
    try:
        import vapoursynth  # noqa: F401

        return True
    except Exception:
        return False


def _file_identity(path):
    """Changes whenever the file at `path` is replaced or rewritten; None when there is none."""
    try:
        info = os.stat(path)
    except (OSError, ValueError):
        return None
    return str(path), info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns, info.st_ctime_ns


# A vspipe that answered --version keeps answering it while neither the program file nor the child
# environment changes: the health probe at start-up fills this, and a play does not start it again.
_vspipe_verified = {"key": None}


def check_vspipe():
    vspipe = find_vspipe()
    if not vspipe:
        return False
    env = get_clean_env()
    identity = _file_identity(vspipe)
    key = None if identity is None else (identity, tuple(sorted(env.items())))
    if key is not None and key == _vspipe_verified["key"]:
        return True
    try:
        result = subprocess.run([vspipe, "--version"], capture_output=True, timeout=5, env=env,
                                stdin=subprocess.DEVNULL)
    except Exception:
        return False
    if result.returncode != 0:
        return False
    _vspipe_verified["key"] = key
    return True


def check_svp_plugins():
    folder = find_svp_plugin_path()
    return bool(folder) and all(os.path.isfile(os.path.join(folder, name)) for name in PLUGIN_FILES)


def check_nvenc():
    # An encoder listing reports build features even without a usable device, so open one.
    ffmpeg = find_ffmpeg()
    if not ffmpeg:
        return False
    argv = [ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=size=256x144:rate=1",
            "-frames:v", "1", "-an", "-c:v", "h264_nvenc", "-preset", "p1", "-tune", "ll", "-f", "null", "-"]
    try:
        result = subprocess.run(argv, capture_output=True, timeout=5, stdin=subprocess.DEVNULL)
        return result.returncode == 0
    except Exception:
        return False


# ---------------------------------------------------------------------------------------------
# Source information


def _positive_float(value):
    try:
        number = float(value)
    except (TypeError, ValueError):
        return 0.0
    return number if number > 0 else 0.0


def get_video_info(path):
    ffprobe = find_ffprobe()
    if not ffprobe:
        return {"success": False}
    try:
        result = subprocess.run(
            [ffprobe, "-v", "error", "-select_streams", "v:0", "-show_entries",
             "stream=width,height,duration,r_frame_rate,avg_frame_rate,nb_frames", "-show_entries",
             "format=duration", "-of", "json", str(path)],
            capture_output=True, timeout=30, stdin=subprocess.DEVNULL,
        )
        if result.returncode != 0:
            return {"success": False}
        data = json.loads(result.stdout or b"{}")
        streams = data.get("streams") or [{}]
        stream = streams[0]
        width = int(stream.get("width") or 0)
        height = int(stream.get("height") or 0)
        rate = str(stream.get("avg_frame_rate") or "30/1")
        if "/" in rate:
            num_text, den_text = rate.split("/", 1)
            num, den = int(num_text), int(den_text)
            src_fps = num / den if den > 0 else 30.0
        else:
            src_fps = float(rate) if rate.strip() else 30.0
            num, den = int(src_fps * 1000), 1000
        duration = _positive_float(stream.get("duration")) or _positive_float(
            (data.get("format") or {}).get("duration"))
        nb_frames = int(stream.get("nb_frames") or 0)
        if nb_frames <= 0:
            nb_frames = int(duration * src_fps) if duration > 0 and src_fps > 0 else 0
        audio = subprocess.run(
            [ffprobe, "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_type", "-of",
             "csv=p=0", str(path)],
            capture_output=True, timeout=10, stdin=subprocess.DEVNULL,
        )
        has_audio = audio.returncode == 0 and bool(audio.stdout.strip())
        return {
            "success": True, "width": width, "height": height, "src_fps": src_fps, "src_fps_num": num,
            "src_fps_den": den, "duration": duration, "num_frames": nb_frames, "has_audio": has_audio,
        }
    except Exception as error:
        logger.info(f"ffprobe error: {error}")
        return {"success": False}


_MAX_VOLUME = re.compile(r"max_volume:\s*(-?[0-9.]+|-?inf)\s*dB")


def detect_audio_gain(path):
    """Attenuation in dB (never positive) that keeps the peak of the first 15 s under -2 dBFS."""
    ffmpeg = find_ffmpeg()
    if not ffmpeg:
        return None
    try:
        result = subprocess.run(
            [ffmpeg, "-i", str(path), "-vn", "-af", "volumedetect", "-t", "15", "-f", "null", "-"],
            capture_output=True, timeout=30, stdin=subprocess.DEVNULL,
        )
        match = _MAX_VOLUME.search(result.stderr.decode("utf-8", errors="replace"))
        if not match:
            return None
        max_volume = float(match.group(1))
        if max_volume != max_volume or max_volume in (float("inf"), float("-inf")):
            return None
        gain = min(0.0, -2.0 - max_volume)
        return max(-12.0, min(0.0, gain))
    except Exception as error:
        logger.info(f"Audio gain detection failed: {error}")
        return None


# ---------------------------------------------------------------------------------------------
# The VapourSynth script

_CLASSIC_PROCESSING = '''
core.std.LoadPlugin(path=PLUGIN_DIR + "/" + PLUGIN_FILES[0])
core.std.LoadPlugin(path=PLUGIN_DIR + "/" + PLUGIN_FILES[1])
super_clip = core.svp1.Super(clip, SUPER_PARAMS)
vectors = core.svp1.Analyse(super_clip["clip"], super_clip["data"], clip, ANALYSE_PARAMS)
smooth = core.svp2.SmoothFps(clip, super_clip["clip"], super_clip["data"], vectors["clip"], vectors["data"],
                             SMOOTH_PARAMS, src=clip, fps=src_fps)
'''

_NVOF_PROCESSING = '''
core.std.LoadPlugin(path=PLUGIN_DIR + "/" + PLUGIN_FILES[0])
core.std.LoadPlugin(path=PLUGIN_DIR + "/" + PLUGIN_FILES[1])
if not hasattr(core.svp2, "SmoothFps_NVOF"):
    raise vs.Error("NVOF unavailable: installed SVPflow has no SmoothFps_NVOF")
try:
    _source_width = WIDTH // NVOF_BLOCK * NVOF_BLOCK if WIDTH >= NVOF_BLOCK else WIDTH
    _source_height = HEIGHT // NVOF_BLOCK * NVOF_BLOCK if HEIGHT >= NVOF_BLOCK else HEIGHT
    _vector_width = WIDTH // NVOF_BLOCK * 4 if WIDTH >= NVOF_BLOCK else WIDTH
    _vector_height = HEIGHT // NVOF_BLOCK * 4 if HEIGHT >= NVOF_BLOCK else HEIGHT
    nvof_src = core.resize.Bicubic(clip, _vector_width, _vector_height, src_width=_source_width,
                                   src_height=_source_height)
    smooth = core.svp2.SmoothFps_NVOF(clip, SMOOTH_PARAMS, nvof_src=nvof_src, src=clip, fps=src_fps)
except Exception as _error:
    raise vs.Error("NVOF unavailable: " + str(_error))
'''


def _rewrite_texts(preset, use_nvof, shader, artifact_masking, target_fps, custom_super, custom_analyse,
                   custom_smooth):
    table = SVP_PRESETS.get(preset, SVP_PRESETS["balanced"])
    super_text = custom_super or table["super"]
    analyse_text = custom_analyse or table["analyse"]
    if not custom_analyse:
        if use_nvof and "nvof:" not in analyse_text:
            analyse_text = analyse_text.replace("{gpu:1,", "{gpu:1,nvof:1,")
        elif not use_nvof:
            analyse_text = analyse_text.replace(",nvof:1", "").replace("nvof:1,", "")
    smooth_text = custom_smooth or f"{{gpuid:0,algo:{shader},mask:{{area:{artifact_masking}}},scene:{{}}}}"
    if "rate:" not in smooth_text:
        smooth_text = smooth_text.replace("{", f"{{rate:{{num:{target_fps},den:1,abs:true}},", 1)
    if not use_nvof:
        super_text = super_text.replace("gpu:1", "gpu:0")
        analyse_text = analyse_text.replace("gpu:1", "gpu:0").replace(",nvof:1", "").replace("nvof:1,", "")
        if not custom_smooth:
            smooth_text = smooth_text.replace("gpuid:0,", "")
    return table, super_text, analyse_text, smooth_text


def generate_vspipe_stdin_script(width, height, fps_num, fps_den, num_frames, target_fps, preset="balanced",
                                 use_nvof=True, shader=23, artifact_masking=100, custom_super=None,
                                 custom_analyse=None, custom_smooth=None, graph_text=None):
    """The script `vspipe` runs. Parameter texts enter only as string literals made by json.dumps,
    so nothing a request sends can become code."""
    table, super_text, analyse_text, smooth_text = _rewrite_texts(
        preset, use_nvof, shader, artifact_masking, target_fps, custom_super, custom_analyse, custom_smooth)
    plugin_dir = (find_svp_plugin_path() or DEFAULT_PLUGIN_DIR).replace("\\", "/")
    lines = [
        "# Generated by the SVP sidecar",
        f"WIDTH = {int(width)}",
        f"HEIGHT = {int(height)}",
        f"FPS_NUM = {int(fps_num)}",
        f"FPS_DEN = {int(fps_den)}",
        f"NUM_FRAMES = {int(num_frames)}",
    ]
    script = "\n".join(lines) + "\n" + raw_frame_reader("clip", whole_planes=True) + "src_fps = FPS_NUM / FPS_DEN\n"
    if graph_text is not None:
        script += "\n" + graph_text + "\n"
    else:
        script += "\n".join([
            f"PLUGIN_DIR = {json.dumps(plugin_dir)}",
            f"PLUGIN_FILES = {json.dumps(list(PLUGIN_FILES))}",
            f"SUPER_PARAMS = {json.dumps(super_text)}",
            f"ANALYSE_PARAMS = {json.dumps(analyse_text)}",
            f"SMOOTH_PARAMS = {json.dumps(smooth_text)}",
        ]) + "\n"
        if use_nvof and not (custom_super or custom_analyse or custom_smooth):
            block = re.search(r"block:\{w:(\d+)", table["analyse"])
            script += f"NVOF_BLOCK = {int(block.group(1)) if block else 16}\n" + _NVOF_PROCESSING
        else:
            script += _CLASSIC_PROCESSING
    script += "\nsmooth.set_output()\n"
    return script


# ---------------------------------------------------------------------------------------------
# Legacy HLS streams

STREAMS = {}


def _drain(process, buffer):
    """Appends what the process's error output holds now, without waiting for more."""
    if process is None or process.stderr is None:
        return buffer
    fd = process.stderr.fileno()
    for _ in range(32):
        try:
            chunk = os.read(fd, 4096)
        except (BlockingIOError, InterruptedError):
            break
        except OSError:
            break
        if not chunk:
            break
        buffer += chunk
    return buffer[-STDERR_KEEP_BYTES:]


def vspipe_error_message(returncode, stderr_text):
    if not stderr_text.strip():
        return f"vspipe exited with code {returncode} but produced no stderr"
    if "unable to init GPU-based renderer" in stderr_text:
        return "SVP NVIDIA Optical Flow/GPU renderer failed to initialize. vspipe error: " + stderr_text
    return "vspipe error: " + stderr_text


def is_gpu_failure(text):
    return bool(text) and any(marker in text for marker in GPU_FAILURE_MARKERS)


def _spawn(argv, stdin, stdout, env):
    process = subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, env=env,
                               start_new_session=True)
    os.set_blocking(process.stderr.fileno(), False)
    return process


async def _end_process(process):
    if process is None:
        return
    if process.poll() is None:
        try:
            process.terminate()
        except ProcessLookupError:
            pass
        loop = asyncio.get_running_loop()
        deadline = loop.time() + STOP_WAIT_SECONDS
        while process.poll() is None and loop.time() < deadline:
            await asyncio.sleep(0.05)
        if process.poll() is None:
            try:
                process.kill()
            except ProcessLookupError:
                pass
    await asyncio.to_thread(process.wait)
    for pipe in (process.stdin, process.stdout, process.stderr):
        if pipe is not None:
            try:
                pipe.close()
            except OSError:
                pass


class SVPStream:
    def __init__(self, video_path, target_fps=60, preset="balanced", use_nvof=True, shader=23,
                 artifact_masking=100, frame_interpolation=2, custom_super=None, custom_analyse=None,
                 custom_smooth=None, start_position=0.0, target_bitrate=None, target_resolution=None):
        self.video_path = video_path
        self.target_fps = target_fps
        self.preset = preset
        self.use_nvof = use_nvof
        self.shader = shader
        self.artifact_masking = artifact_masking
        self.frame_interpolation = frame_interpolation
        self.custom_super = custom_super
        self.custom_analyse = custom_analyse
        self.custom_smooth = custom_smooth
        self.start_position = start_position or 0.0
        self.target_bitrate = target_bitrate
        self.target_resolution = target_resolution
        self.stream_id = uuid.uuid4().hex[:8]
        self.nvenc = check_nvenc()
        self.ffmpeg = find_ffmpeg() or "ffmpeg"
        self.vspipe = find_vspipe() or "vspipe"
        self.running = False
        self.stopped = False
        self.task = None
        self.decode = self.vspipe_process = self.encode = None
        self.stderr = {"decode": b"", "vspipe": b"", "encode": b""}
        self.temp_dir = None
        self.error = None
        self.audio_gain = None
        self.width = self.height = 0
        self.src_fps = 0.0
        self.duration = 0.0
        self._info = None
        STREAMS[self.stream_id] = self

    def _prepare(self):
        info = get_video_info(self.video_path)
        if not info.get("success"):
            self.error = "Failed to get video info"
            return False
        self._info = info
        self.width, self.height = info["width"], info["height"]
        self.src_fps, self.duration = info["src_fps"], info["duration"]
        ratio = self.target_fps / self.src_fps if self.src_fps > 0 else 2.0
        needs_interpolation = not (0.95 <= ratio <= 1.05)
        if not needs_interpolation and not self.target_resolution:
            self.error = f"Source fps ({self.src_fps:.2f}) already near target ({self.target_fps}fps)"
            return False
        self.temp_dir = tempfile.mkdtemp(prefix="svp_stream_")  # mkdtemp makes it 0700
        width, height = self.target_resolution or (self.width, self.height)
        self.out_width, self.out_height = width, height
        script = generate_vspipe_stdin_script(
            width, height, info["src_fps_num"], info["src_fps_den"], info["num_frames"], self.target_fps,
            preset=self.preset, use_nvof=self.use_nvof, shader=self.shader,
            artifact_masking=self.artifact_masking, custom_super=self.custom_super,
            custom_analyse=self.custom_analyse, custom_smooth=self.custom_smooth,
            graph_text=None if needs_interpolation else "smooth = clip")
        Path(self.temp_dir, "svp_stdin.vpy").write_text(script, encoding="utf-8")
        if info["has_audio"]:
            self.audio_gain = detect_audio_gain(self.video_path)
        return True

    async def start(self):
        prepared = await asyncio.to_thread(self._prepare)
        if not prepared:
            return False
        if self.stopped:
            self._remove_folder()
            return False
        self.running = True
        self.task = asyncio.ensure_future(self._pipeline())
        return True

    def is_ready(self):
        if not self.temp_dir:
            return False
        playlist = Path(self.temp_dir, "stream.m3u8")
        try:
            text = playlist.read_text(errors="replace")
        except OSError:
            return False
        return "segment_" in text and "#EXTINF" in text

    def decode_argv(self):
        argv = [self.ffmpeg, "-hwaccel", "auto", "-threads", "0"]
        if self.start_position > 0:
            argv += ["-ss", str(self.start_position)]
        argv += ["-i", str(self.video_path)]
        if self.target_resolution:
            argv += ["-vf", f"scale={self.out_width}:{self.out_height}:flags=lanczos"]
        return argv + ["-an", "-sn", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"]

    def vspipe_argv(self):
        return [self.vspipe, "--requests", "1", "-c", "y4m", str(Path(self.temp_dir, "svp_stdin.vpy")), "-"]

    def encode_argv(self):
        fps = self.target_fps
        argv = [self.ffmpeg, "-y", "-probesize", "1000000", "-analyzeduration", "1000000", "-fflags",
                "+nobuffer+flush_packets", "-f", "yuv4mpegpipe", "-i", "-"]
        if self.start_position > 0:
            argv += ["-ss", str(self.start_position)]
        argv += ["-probesize", "5000000", "-i", str(self.video_path), "-map", "0:v", "-map", "1:a?", "-vf",
                 "pad=ceil(iw/2)*2:ceil(ih/2)*2"]
        if self.nvenc:
            argv += ["-c:v", "h264_nvenc", "-preset", "p1", "-tune", "ll"]
            argv += ["-rc", "cbr", "-b:v", self.target_bitrate] if self.target_bitrate else \
                ["-rc", "vbr", "-cq", "23", "-b:v", "0"]
        else:
            argv += ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency"]
            argv += ["-b:v", self.target_bitrate] if self.target_bitrate else ["-crf", "23"]
        argv += ["-c:a", "aac", "-b:a", "192k"]
        if self.audio_gain is not None and self.audio_gain < -0.5:
            argv += ["-af", f"volume={self.audio_gain}dB"]
            logger.info(f"Audio peak attenuation: {self.audio_gain:+.1f} dB")
        folder = self.temp_dir
        argv += ["-g", str(2 * fps), "-keyint_min", str(fps), "-f", "hls", "-hls_time", "4", "-hls_list_size", "0",
                 "-hls_flags", "append_list+split_by_time", "-hls_segment_filename",
                 f"{folder}/segment_%03d.ts", f"{folder}/stream.m3u8"]
        return argv

    def _text(self, name, limit):
        return self.stderr[name].decode("utf-8", errors="replace")[-limit:]

    def _drain_all(self):
        for name, process in (("decode", self.decode), ("vspipe", self.vspipe_process), ("encode", self.encode)):
            self.stderr[name] = _drain(process, self.stderr[name])

    def _vspipe_failure(self):
        message = vspipe_error_message(self.vspipe_process.returncode, self._text("vspipe", 2000))
        decode_text = self._text("decode", 1000)
        if decode_text:
            message += "\nDecode stderr: " + decode_text
        return message

    async def _pipeline(self):
        env = get_clean_env()
        try:
            raw_read, raw_write = os.pipe()
            y4m_read, y4m_write = os.pipe()
            try:
                self.decode = _spawn(self.decode_argv(), subprocess.DEVNULL, raw_write, env)
                self.vspipe_process = _spawn(self.vspipe_argv(), raw_read, y4m_write, env)
                self.encode = _spawn(self.encode_argv(), y4m_read, subprocess.DEVNULL, env)
            finally:
                for fd in (raw_read, raw_write, y4m_read, y4m_write):
                    os.close(fd)
            while self.running:
                await asyncio.sleep(WATCH_INTERVAL_SECONDS)
                self._drain_all()
                if self.vspipe_process.poll() not in (None, 0):
                    self._drain_all()
                    self.error = self._vspipe_failure()
                    break
                if self.encode.poll() is not None:
                    self._drain_all()
                    if self.encode.returncode != 0:
                        loop = asyncio.get_running_loop()
                        deadline = loop.time() + 1.0
                        while self.vspipe_process.poll() is None and loop.time() < deadline:
                            await asyncio.sleep(0.05)
                        self._drain_all()
                        if self.vspipe_process.poll() not in (None, 0):
                            self.error = self._vspipe_failure()
                        else:
                            self.error = "FFmpeg encode error: " + self._text("encode", 1000)
                    else:
                        logger.info("Pipeline finished")
                    break
        except asyncio.CancelledError:
            logger.info("Cancelled")
        except Exception as error:
            self.error = str(error)
        finally:
            self.running = False
            await self._end_processes()

    async def _end_processes(self):
        for process in (self.encode, self.vspipe_process, self.decode):
            await _end_process(process)

    def _remove_folder(self):
        if self.temp_dir:
            shutil.rmtree(self.temp_dir, ignore_errors=True)

    async def stop(self):
        self.stopped = True
        self.running = False
        if self.task is not None and not self.task.done():
            self.task.cancel()
            try:
                await asyncio.wait_for(asyncio.shield(self.task), timeout=3.0)
            except (asyncio.CancelledError, asyncio.TimeoutError, Exception):
                pass
        await self._end_processes()
        self._remove_folder()
        STREAMS.pop(self.stream_id, None)


# ---------------------------------------------------------------------------------------------
# Transitions: later plays and stops supersede earlier ones

_transition = {"current": 0}


def claim_transition(requested=None):
    if requested is None:
        _transition["current"] += 1
        return _transition["current"]
    _transition["current"] = max(_transition["current"], requested)
    return requested


def owns_transition(claim):
    return claim == _transition["current"]


# ---------------------------------------------------------------------------------------------
# Bounded sessions: the metadata provider and the session starter


def _probe_manager_graph(snapshot, info, vspipe):
    """(width, height, fps numerator, fps denominator) of the graph's output, from `vspipe --info`."""
    folder = tempfile.mkdtemp(prefix="tessara-svp-probe-")
    try:
        script = Path(folder, "manager-probe.vpy")
        script.write_text(generate_manager_snapshot_stdin_script(
            snapshot, info["width"], info["height"], info["src_fps_num"], info["src_fps_den"],
            info["num_frames"]), encoding="utf-8")
        result = subprocess.run([vspipe, "--info", str(script), "-"], capture_output=True, text=True, timeout=30,
                                env=get_clean_env(), stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            raise processor_unavailable(result.stderr.strip()[-1000:] or "vspipe graph evaluation failed")
        width = height = rate = None
        yuv420p8 = False
        for line in result.stdout.splitlines():
            key, _, value = line.partition(":")
            key, value = key.strip().lower(), value.strip()
            if key == "width" and re.fullmatch(r"-?\d+", value):
                width = int(value)
            elif key == "height" and re.fullmatch(r"-?\d+", value):
                height = int(value)
            elif key == "fps":
                match = re.match(r"(\d+)\s*/\s*(\d+)", value)
                if match and int(match.group(2)) > 0:
                    rate = (int(match.group(1)), int(match.group(2)))
            elif key in ("format name", "format") and "yuv420p8" in value.lower():
                yuv420p8 = True
        for name, value in (("width", width), ("height", height)):
            if value is None:
                raise processor_unavailable(f"Manager graph did not report {name}")
        if rate is None:
            raise processor_unavailable("Manager graph did not report a constant frame rate")
        if not yuv420p8:
            raise processor_unavailable("Manager graph output must be constant YUV420P8")
        if not (1 <= width <= 16384 and 1 <= height <= 16384 and 0 < rate[0] / rate[1] <= 1000):
            raise processor_unavailable("Manager graph output metadata is invalid")
        return width, height, rate
    except SessionProtocolError:
        raise
    except (OSError, subprocess.SubprocessError) as error:
        raise processor_unavailable(f"Manager graph evaluation failed: {error}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def _source_for_session(file_path):
    info = get_video_info(file_path)
    if not (info.get("success") and info["width"] > 0 and info["height"] > 0 and info["duration"] > 0
            and info["src_fps"] > 0):
        raise processor_unavailable("Source metadata is unavailable for SVP processing")
    return info


# The open reads the source, and its own start follows at once in the same request and thread: the
# start takes that reading while the file is unchanged instead of probing it a second time.
_open_probe = threading.local()


def _source_for_start(session):
    noted, _open_probe.value = getattr(_open_probe, "value", None), None
    if noted is not None and noted[0] is session.metadata:
        identity = _file_identity(session.file_path)
        if identity is not None and identity == noted[1]:
            return noted[2]
    return _source_for_session(session.file_path)


def processing_session_metadata(request):
    snapshot = load_manager_snapshot(request.graph)
    identity = _file_identity(request.file_path)
    info = _source_for_session(request.file_path)
    vspipe, ffmpeg, ffprobe = find_vspipe(), find_ffmpeg(), find_ffprobe()
    if not (vspipe and ffmpeg and ffprobe):
        raise processor_unavailable("FFmpeg, ffprobe, and vspipe are required")
    width, height, rate = _probe_manager_graph(snapshot, info, vspipe)
    codecs = "avc1.640034, mp4a.40.2" if info["has_audio"] else "avc1.640034"
    metadata = SessionMetadata(source_duration=info["duration"], width=width, height=height,
                               source_fps=info["src_fps"], output_fps=rate[0] / rate[1],
                               mime_type=f'video/mp4; codecs="{codecs}"',
                               initial_source_position=request.start_position, max_av_drift_ms=50.0)
    _open_probe.value = (metadata, identity, info)
    return metadata


def start_processing_session(session):
    snapshot = load_manager_snapshot(session.graph)
    info = _source_for_start(session)
    ffmpeg, vspipe = find_ffmpeg(), find_vspipe()
    if not (ffmpeg and vspipe):
        raise processor_unavailable("FFmpeg and vspipe are required")

    # Raw frames are decoded at the source size whatever the graph makes of them.
    def build_script(fps_num, fps_den, frames, target_fps):
        return generate_manager_snapshot_stdin_script(snapshot, info["width"], info["height"], fps_num, fps_den,
                                                      frames)

    return Fmp4SessionProcessor(session, build_script, ffmpeg, vspipe, get_clean_env()).start()


SESSION_ROOT = tempfile.mkdtemp(prefix=f"tessara-svp-sessions-{os.getpid()}")
SESSION_SERVICE = ProcessingSessionService(SESSION_ROOT, processing_session_metadata, start_processing_session)


def _stop_all_sessions():
    SESSION_SERVICE.stop_all()


async def stop_all_streams(claim=True):
    if claim:
        claim_transition()
    streams = list(STREAMS.values())
    if streams:
        await asyncio.gather(*(stream.stop() for stream in streams), return_exceptions=True)


async def _end_everything():
    job = _stop_all_sessions
    await asyncio.to_thread(job)
    await stop_all_streams(claim=False)


# ---------------------------------------------------------------------------------------------
# The app


class PlayRequest(BaseModel):
    file_path: str
    target_fps: int = 60
    preset: str = "balanced"
    start_position: float = 0.0
    use_nvof: bool = True
    shader: int = 23
    artifact_masking: int = 100
    frame_interpolation: int = 2
    custom_super: Optional[str] = None
    custom_analyse: Optional[str] = None
    custom_smooth: Optional[str] = None
    target_bitrate: Optional[str] = None
    target_resolution: Optional[str] = None


app = FastAPI(title="SVP Sidecar")
# Only names that cannot be rebound to another address reach the app.
app.add_middleware(TrustedHostMiddleware, allowed_hosts=["127.0.0.1", "localhost"])
app.include_router(create_session_router(SESSION_SERVICE))


def _detail(status, detail):
    return JSONResponse(status_code=status, content={"detail": detail})


def _superseded():
    return _detail(409, SUPERSEDED)


def _transition_id(body):
    """(ok, value): absent gives None; present must be an integer >= 1."""
    if not isinstance(body, dict) or "transition_id" not in body:
        return True, None
    value = body["transition_id"]
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        return False, None
    return True, value


def _health():
    vapoursynth = check_vapoursynth()
    vspipe = check_vspipe()
    plugins = check_svp_plugins()
    nvenc = check_nvenc()
    ready = vapoursynth and vspipe and plugins
    return {"status": "ok" if ready else "degraded", "ready": ready, "vapoursynth_available": vapoursynth,
            "vspipe_available": vspipe, "svp_plugins_available": plugins, "nvenc_available": nvenc}


# The probes start programs, which can take seconds on a busy machine while the add-on platform
# allows each health request only a moment: one probe runs at a time and a fresh answer is reused.
HEALTH_REUSE_SECONDS = 5.0
_health_probe = {"task": None, "value": None, "at": 0.0}


def _start_health_probe():
    job = _health
    _health_probe["task"] = asyncio.ensure_future(asyncio.to_thread(job))
    _health_probe["at"] = asyncio.get_running_loop().time()


@app.get("/health")
async def health():
    task = _health_probe["task"]
    stale = asyncio.get_running_loop().time() - _health_probe["at"] > HEALTH_REUSE_SECONDS
    if task is None or (task.done() and stale):
        _start_health_probe()
        task = _health_probe["task"]
    if not task.done() and _health_probe["value"] is not None:
        return _health_probe["value"]
    _health_probe["value"] = await asyncio.shield(task)
    return _health_probe["value"]


@app.on_event("startup")
async def _startup():
    _start_health_probe()


def _probe_tools():
    return check_vspipe(), find_ffmpeg() is not None, check_svp_plugins()


async def _wait_ready(stream):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + READY_TIMEOUT_SECONDS
    while loop.time() < deadline:
        if stream.is_ready():
            return True
        if stream.error or not stream.running:
            return stream.is_ready()
        await asyncio.sleep(READY_POLL_SECONDS)
    return stream.is_ready()


def _started_answer(stream, message):
    return {"success": True, "stream_id": stream.stream_id,
            "stream_url": f"/svp/stream/{stream.stream_id}/stream.m3u8", "duration": stream.duration,
            "source_resolution": {"width": stream.width, "height": stream.height}, "message": message}


def _new_stream(request, use_nvof, resolution):
    return SVPStream(request.file_path, target_fps=request.target_fps, preset=request.preset, use_nvof=use_nvof,
                     shader=request.shader, artifact_masking=request.artifact_masking,
                     frame_interpolation=request.frame_interpolation, custom_super=request.custom_super,
                     custom_analyse=request.custom_analyse, custom_smooth=request.custom_smooth,
                     start_position=request.start_position, target_bitrate=request.target_bitrate,
                     target_resolution=resolution)


@app.post("/svp/play")
async def svp_play(http_request: Request):
    try:
        body = json.loads(await http_request.body())
    except Exception:
        return _detail(422, "Invalid SVP play request")
    ok, requested = _transition_id(body)
    if not ok:
        return _detail(422, TRANSITION_ID_TEXT)
    claim = claim_transition(requested)
    if not owns_transition(claim):
        return _superseded()
    await _end_everything()
    if not owns_transition(claim):
        return _superseded()
    try:
        if not isinstance(body, dict):
            raise TypeError("not an object")
        request = PlayRequest(**body)
    except ValidationError as error:
        return _detail(422, jsonable_encoder(error.errors()))
    except TypeError:
        return _detail(422, "Invalid SVP play request")
    if not os.path.exists(request.file_path):
        return _detail(404, "Video file not found")
    job = _probe_tools
    vspipe_ok, ffmpeg_ok, plugins_ok = await asyncio.to_thread(job)
    if not owns_transition(claim):
        return _superseded()
    if not vspipe_ok:
        return _detail(503, "vspipe not available")
    if not ffmpeg_ok:
        return _detail(503, "FFmpeg not available")
    if not plugins_ok:
        return _detail(503, "SVP plugins not found")
    if not owns_transition(claim):
        return _superseded()
    resolution = RESOLUTIONS.get(request.target_resolution) if request.target_resolution else None

    stream = _new_stream(request, request.use_nvof, resolution)
    started = await stream.start()
    if not owns_transition(claim):
        await stream.stop()
        return _superseded()
    if not started:
        error = stream.error or "Failed to start SVP stream"
        await stream.stop()
        if "already near target" in error:
            return {"success": True, "skipped": True, "reason": error, "duration": stream.duration,
                    "source_resolution": {"width": stream.width, "height": stream.height},
                    "message": "SVP stream not needed"}
        return _detail(500, error)

    ready = await _wait_ready(stream)
    if not owns_transition(claim):
        await stream.stop()
        return _superseded()
    if not ready and stream.error:
        gpu_error = stream.error
        await stream.stop()
        if not (request.use_nvof and is_gpu_failure(gpu_error)):
            return _detail(500, gpu_error)
        logger.info("[SVP] vspipe failed with NVOF enabled; retrying with CPU SVP")
        await asyncio.sleep(0)
        if not owns_transition(claim):
            return _superseded()
        retry = _new_stream(request, False, resolution)
        retry_started = await retry.start()
        if not owns_transition(claim):
            await retry.stop()
            return _superseded()
        if not retry_started:
            retry_error = retry.error or "Failed to start SVP CPU fallback stream"
            await retry.stop()
            return _detail(500, f"{gpu_error}\nCPU fallback also failed: {retry_error}")
        retry_ready = await _wait_ready(retry)
        if not owns_transition(claim):
            await retry.stop()
            return _superseded()
        if not retry_ready:
            retry_error = retry.error or "SVP CPU fallback timed out"
            await retry.stop()
            return _detail(500, f"{gpu_error}\nCPU fallback also failed: {retry_error}")
        answer = _started_answer(retry, "SVP stream started with CPU fallback (NVOF unavailable or failed)")
        answer["nvof_fallback"] = True
        answer["fallback_reason"] = gpu_error.splitlines()[0] if gpu_error else ""
        return answer
    if not ready:
        await stream.stop()
        return _detail(504, "SVP stream did not become ready")
    return _started_answer(stream, "SVP stream started")


@app.post("/svp/stop")
async def svp_stop(http_request: Request):
    try:
        body = json.loads(await http_request.body())
    except Exception:
        body = {}
    ok, requested = _transition_id(body)
    if not ok:
        return _detail(422, TRANSITION_ID_TEXT)
    claim = claim_transition(requested)
    if not owns_transition(claim):
        return {"success": True, "superseded": True,
                "message": "A newer SVP transition already completed this cleanup"}
    await _end_everything()
    return {"success": True, "message": "All SVP streams stopped"}


@app.get("/svp/stream/{stream_id}/{filename:path}")
async def svp_stream(stream_id: str, filename: str):
    stream = STREAMS.get(stream_id)
    if stream is None or not stream.temp_dir:
        return _detail(404, "Stream not found")
    folder = Path(stream.temp_dir).resolve()
    target = (folder / filename).resolve()
    if (target != folder and folder not in target.parents) or not target.is_file():
        return _detail(404, "File not found")
    if filename.endswith(".m3u8"):
        media_type = "application/vnd.apple.mpegurl"
    elif filename.endswith(".ts"):
        media_type = "video/mp2t"
    else:
        media_type = "application/octet-stream"
    return FileResponse(str(target), media_type=media_type, headers={
        "Cache-Control": "no-cache, no-store, must-revalidate", "Access-Control-Allow-Origin": "*"})


@app.on_event("shutdown")
async def _shutdown():
    await _end_everything()
    shutil.rmtree(SESSION_ROOT, ignore_errors=True)
