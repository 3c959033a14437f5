"""What the SVP sidecar knows of the programs it runs: where FFmpeg, vspipe and the SVP plug-ins
are, whether they work, what a source holds, and the VapourSynth script that feeds the source's
frames through the SVP flow plug-ins."""

import json
import logging
import os
import re
import shutil
import subprocess

from manager_graph import raw_frame_reader

logger = logging.getLogger("svp")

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


def file_identity(path):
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
    identity = file_identity(vspipe)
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
