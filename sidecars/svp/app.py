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
from pathlib import Path
from typing import Optional

from fastapi import FastAPI, Request
from fastapi.encoders import jsonable_encoder
from fastapi.responses import FileResponse, JSONResponse
from pydantic import BaseModel, ValidationError
from starlette.middleware.trustedhost import TrustedHostMiddleware

from fmp4_processor import Fmp4SessionProcessor
from hls_stream import STREAMS, SVPStream, is_gpu_failure
from manager_graph import generate_manager_snapshot_stdin_script, load_manager_snapshot
from session_api import ProcessingSessionService, create_session_router
from session_protocol import SessionMetadata, SessionProtocolError, processor_unavailable
from svp_tools import (RESOLUTIONS, check_nvenc, check_svp_plugins, check_vapoursynth, check_vspipe, file_identity,
                       find_ffmpeg, find_ffprobe, find_vspipe, get_clean_env, get_video_info)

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

SUPERSEDED = "SVP start was superseded"
TRANSITION_ID_TEXT = "transition_id must be a positive integer"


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
        identity = file_identity(session.file_path)
        if identity is not None and identity == noted[1]:
            return noted[2]
    return _source_for_session(session.file_path)


def processing_session_metadata(request):
    snapshot = load_manager_snapshot(request.graph)
    identity = file_identity(request.file_path)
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
