"""Whisper Subtitles Sidecar: generates subtitles while a video plays.

The video's audio is cut into chunks with ffmpeg, each chunk is transcribed (or translated) with
faster-whisper, the cues are appended to a growing WebVTT file and every cue and the progress are
sent as server-sent events. Finished subtitles can be kept beside the video so the next request for
the same video, language and task is answered at once.

faster-whisper and PyTorch are imported inside the job, so the app starts and serves without them.
Real transcription needs faster-whisper installed from the Python package index.
"""

import asyncio
import json
import logging
import os
import re
import shutil
import signal
import sys
import tempfile
import threading
import uuid
from typing import Optional

from fastapi import FastAPI
from fastapi.responses import JSONResponse, Response, StreamingResponse
from pydantic import BaseModel
from starlette.middleware.trustedhost import TrustedHostMiddleware

ADDON_ID = "whisper-subtitles"

logger = logging.getLogger(ADDON_ID)
if not logger.handlers:
    _handler = logging.StreamHandler(sys.stderr)
    _handler.setFormatter(logging.Formatter("%(asctime)s [%(name)s] %(message)s"))
    logger.addHandler(_handler)
    logger.setLevel(logging.INFO)
    logger.propagate = False

# Seconds of silence on an event stream before a keep-alive comment; tests shorten it.
KEEPALIVE_SECONDS = float(os.environ.get("WHISPER_KEEPALIVE_SECONDS", "30"))
SUBSCRIBER_QUEUE_SIZE = 256
MIN_CHUNK_SECONDS = 0.5
MIN_WAV_BYTES = 100
# Grace between asking a running ffmpeg to end and killing it.
TERMINATE_GRACE_SECONDS = 2.0
VTT_HEADER = "WEBVTT\n\n"
# The language ends up in a file name beside the video, so only tag-shaped codes are accepted.
LANGUAGE_CODE = re.compile(r"[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8})*")


# ---------------------------------------------------------------------------------------------
# Text helpers


def format_timestamp(seconds):
    """HH:MM:SS.mmm, rounded to whole milliseconds before it is split."""
    total_ms = int(round(seconds * 1000))
    hours, rest = divmod(total_ms, 3_600_000)
    minutes, rest = divmod(rest, 60_000)
    return f"{hours:02d}:{minutes:02d}:{rest / 1000:06.3f}"


def cached_vtt_path(video_path, language, task):
    stem, _ext = os.path.splitext(video_path)
    suffix = f".{language}.translated.vtt" if task == "translate" else f".{language}.vtt"
    return stem + suffix


def description_path(vtt_path):
    return vtt_path + ".tessara.json"


def valid_language(language):
    return language == "" or (isinstance(language, str) and LANGUAGE_CODE.fullmatch(language) is not None)


# ---------------------------------------------------------------------------------------------
# Model cache


def cuda_available():
    try:
        import torch

        return bool(torch.cuda.is_available())
    except Exception:
        return False


def resolve_device(device, compute_type):
    """The device and compute type a model is built with: "auto" picks CUDA when PyTorch sees it."""
    if device == "auto":
        device = "cuda" if cuda_available() else "cpu"
    if compute_type == "auto":
        compute_type = "float16" if device == "cuda" else "int8"
    return device, compute_type


class ModelCache:
    """At most one model, keyed by size and the device and compute type as requested."""

    def __init__(self):
        self._lock = threading.Lock()
        self.key = None
        self.model = None

    @property
    def loaded(self):
        return self.model is not None

    def get(self, model_size, device, compute_type):
        """Runs on a worker thread; the lock keeps two streams from building one model twice."""
        key = (model_size, device, compute_type)
        with self._lock:
            if self.model is not None and self.key == key:
                return self.model
            from faster_whisper import WhisperModel

            real_device, real_compute = resolve_device(device, compute_type)
            logger.info(f"Loading model: {model_size} ({real_device}, {real_compute})")
            model = WhisperModel(model_size, device=real_device, compute_type=real_compute)
            self.key, self.model = key, model
            logger.info("Model loaded successfully")
            return model

    def clear(self):
        with self._lock:
            self.key, self.model = None, None


model_cache = ModelCache()


# ---------------------------------------------------------------------------------------------
# Streams


async def run_capture(args):
    """Standard output of a tool found on PATH, or None when it cannot be run."""
    try:
        process = await asyncio.create_subprocess_exec(
            *args, stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.DEVNULL
        )
    except OSError:
        return None
    out, _ = await process.communicate()
    return out.decode("utf-8", errors="replace")


def collect_segments(model, wav, language, task, beam_size, vad_filter, suppress_nst):
    import io

    segments, _info = model.transcribe(
        io.BytesIO(wav),
        language=language or None,
        task=task,
        beam_size=beam_size,
        vad_filter=vad_filter,
        suppress_tokens=[-1] if suppress_nst else [],
    )
    return list(segments)


class SubtitleStream:
    def __init__(self, stream_id, video_path, settings):
        self.stream_id = stream_id
        self.video_path = video_path
        self.model_size = settings["model_size"]
        self.language = settings["language"]
        self.task = settings["task"]
        self.chunk_duration = settings["chunk_duration"]
        self.beam_size = settings["beam_size"]
        self.device = settings["device"]
        self.compute_type = settings["compute_type"]
        self.vad_filter = settings["vad_filter"]
        self.suppress_nst = settings["suppress_nst"]
        self.cache_subtitles = settings["cache_subtitles"]
        self.start_position = settings["start_position"]
        self.running = False
        self.job = None
        self.temp_dir = None
        self.vtt_path = None
        self.cached_path = None
        self.error = None
        self.completed = False
        self.duration = 0.0
        self.ffmpeg = None
        self.subscribers = []

    def log(self, message, warning=False):
        (logger.warning if warning else logger.info)(f"[{self.stream_id}] {message}")

    # Events never wait: a subscriber whose queue is full loses this one.
    def broadcast(self, event):
        for queue in list(self.subscribers):
            try:
                queue.put_nowait(event)
            except asyncio.QueueFull:
                pass

    def subscribe(self):
        queue = asyncio.Queue(maxsize=SUBSCRIBER_QUEUE_SIZE)
        self.subscribers.append(queue)
        return queue

    def unsubscribe(self, queue):
        if queue in self.subscribers:
            self.subscribers.remove(queue)

    def served_file(self):
        return self.cached_path or self.vtt_path

    async def start(self):
        cached = cached_vtt_path(self.video_path, self.language, self.task)
        if os.path.isfile(cached):
            self.log(f"Found cached VTT: {cached}")
            self.cached_path = cached
            self.completed = True
            self.broadcast({"type": "completed", "stream_id": self.stream_id, "cached": True})
            return True

        self.running = True
        self.temp_dir = tempfile.mkdtemp(prefix="whisper_")  # 0700
        self.vtt_path = os.path.join(self.temp_dir, "subtitles.vtt")
        with open(self.vtt_path, "w", encoding="utf-8") as f:
            f.write(VTT_HEADER)

        probe = await run_capture(
            ["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_type",
             "-of", "csv=p=0", self.video_path]
        )
        if probe is not None and not probe.strip():
            self.error = "No audio stream found in video"
            self.running = False
            self.log(self.error, warning=True)
            return False

        out = await run_capture(
            ["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", self.video_path]
        )
        try:
            if out and out.strip():
                self.duration = float(out.strip())
                self.log(f"Duration: {self.duration:.1f}s")
        except ValueError:
            self.duration = 0.0

        self.job = asyncio.get_running_loop().create_task(self.run())
        return True

    async def extract_chunk(self, offset, length):
        """The chunk's audio as 16 kHz mono WAV, or None. ffmpeg runs in its own process group so a
        stop can kill it with whatever it started."""
        args = ["ffmpeg", "-y", "-ss", f"{offset:.3f}", "-i", self.video_path, "-t", f"{length:.3f}",
                "-vn", "-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1", "-f", "wav", "pipe:1"]
        try:
            process = await asyncio.create_subprocess_exec(
                *args, stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE,
                stderr=asyncio.subprocess.DEVNULL, start_new_session=True
            )
        except OSError as e:
            self.log(f"ffmpeg could not be run: {e}", warning=True)
            return None
        self.ffmpeg = process
        try:
            wav, _ = await process.communicate()
        finally:
            self.ffmpeg = None
        return wav if len(wav) >= MIN_WAV_BYTES else None

    async def run(self):
        try:
            await self.transcribe_all()
        except asyncio.CancelledError:
            self.log("Cancelled")
        except ImportError as e:
            self.fail(f"faster-whisper not installed: {e}")
        except Exception as e:
            self.fail(str(e))
        finally:
            self.running = False

    def fail(self, text):
        self.error = text
        self.log(f"Error: {text}", warning=True)
        self.broadcast({"type": "error", "stream_id": self.stream_id, "error": text})

    async def transcribe_all(self):
        model = await asyncio.to_thread(model_cache.get, self.model_size, self.device, self.compute_type)
        self.broadcast({"type": "started", "stream_id": self.stream_id, "duration": self.duration})

        offset = float(self.start_position)
        chunk = 0
        while self.running and (self.duration == 0 or offset < self.duration):
            end = offset + self.chunk_duration
            if self.duration > 0:
                end = min(end, self.duration)
            if end - offset < MIN_CHUNK_SECONDS:
                break
            wav = await self.extract_chunk(offset, end - offset)
            if wav is None:
                if chunk == 0 and self.running:
                    self.fail("Failed to extract audio")
                break
            if not self.running:
                break
            segments = await asyncio.to_thread(
                collect_segments, model, wav, self.language, self.task, self.beam_size, self.vad_filter,
                self.suppress_nst,
            )
            if not self.running:
                break
            self.write_cues(offset, segments)
            progress = round(end / self.duration * 100, 1) if self.duration > 0 else 0
            self.broadcast({"type": "progress", "stream_id": self.stream_id, "chunk": chunk, "progress": progress,
                            "processed_time": end, "total_time": self.duration})
            offset = end
            chunk += 1

        if self.running and self.error is None:
            self.completed = True
            if self.cache_subtitles and float(self.start_position) == 0 and os.path.isfile(self.vtt_path):
                self.store_cached_copy()
            self.broadcast({"type": "completed", "stream_id": self.stream_id, "chunks_processed": chunk,
                            "cached": self.cache_subtitles, "cue_path": self.served_file(), "cue_format": "vtt",
                            "source_type": "whisper"})

    def write_cues(self, offset, segments):
        with open(self.vtt_path, "a", encoding="utf-8") as f:
            for segment in segments:
                text = segment.text.strip()
                if not text:
                    continue
                start, end = offset + segment.start, offset + segment.end
                f.write(f"{format_timestamp(start)} --> {format_timestamp(end)}\n{text}\n\n")
                f.flush()
                self.broadcast({"type": "cue", "stream_id": self.stream_id, "start": start, "end": end, "text": text})

    def store_cached_copy(self):
        target = cached_vtt_path(self.video_path, self.language, self.task)
        folder = os.path.dirname(target) or "."
        temps = []
        try:
            temp = os.path.join(folder, f".{os.path.basename(target)}.tmp-{uuid.uuid4().hex}")
            temps.append(temp)
            shutil.copy2(self.vtt_path, temp)
            os.replace(temp, target)
            description = description_path(target)
            temp = os.path.join(folder, f".{os.path.basename(description)}.tmp-{uuid.uuid4().hex}")
            temps.append(temp)
            with open(temp, "w", encoding="utf-8") as f:
                json.dump({"source_type": "whisper", "cue_format": "vtt", "language": self.language,
                           "task": self.task, "model_size": self.model_size}, f, ensure_ascii=False)
            os.replace(temp, description)
            self.cached_path = target
            self.log(f"Cached VTT to {target}")
        except Exception as e:
            for temp in temps:
                try:
                    os.unlink(temp)
                except OSError:
                    pass
            self.log(f"Failed to cache VTT: {e}", warning=True)

    async def stop(self):
        self.running = False
        # Cancelled first, so the job never takes the killed ffmpeg's missing audio for a failure.
        if self.job is not None and not self.job.done():
            self.job.cancel()
        process = self.ffmpeg
        if process is not None and process.returncode is None:
            await kill_process_group(process)
        if self.temp_dir:
            shutil.rmtree(self.temp_dir, ignore_errors=True)
        self.broadcast({"type": "stopped", "stream_id": self.stream_id})
        if streams.get(self.stream_id) is self:
            del streams[self.stream_id]

    def state(self):
        if self.error is not None:
            return "failed"
        if self.completed:
            return "completed"
        return "generating" if self.running else "pending"


async def kill_process_group(process):
    """SIGTERM to the group, then SIGKILL when it is still there after the grace."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            return
        try:
            await asyncio.wait_for(process.wait(), TERMINATE_GRACE_SECONDS)
            if sig == signal.SIGTERM:
                # The leader is gone; anything it left in the group goes too.
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            return
        except asyncio.TimeoutError:
            continue


streams = {}


async def stop_all_streams():
    for stream in list(streams.values()):
        await stream.stop()


# ---------------------------------------------------------------------------------------------
# Settings of one generation


def resolve_settings(req):
    cfg = req.config if isinstance(req.config, dict) else {}

    def cfg_value(key, default):
        return cfg[key] if key in cfg else default

    language = req.language if isinstance(req.language, str) and req.language else cfg_value("language", "ja")
    if language is None:
        language = ""
    task = req.task if isinstance(req.task, str) and req.task else cfg_value("task", "translate")
    if req.start_position is not None and req.start_position != 0:
        start_position = req.start_position
    else:
        start_position = cfg_value("start_position", 0)
    return {
        "language": language,
        "task": task,
        "model_size": cfg_value("model_size", "medium"),
        "beam_size": cfg_value("beam_size", 8),
        "device": cfg_value("device", "auto"),
        "compute_type": cfg_value("compute_type", "auto"),
        "vad_filter": cfg_value("vad_filter", True),
        "suppress_nst": cfg_value("suppress_nst", True),
        "cache_subtitles": cfg_value("cache_subtitles", True),
        "chunk_duration": cfg_value("chunk_duration", 30),
        "start_position": start_position or 0,
    }


# ---------------------------------------------------------------------------------------------
# HTTP


app = FastAPI(title="Whisper Subtitles Sidecar")
# Only loopback names are served, so a web page cannot reach the sidecar through a rebound DNS name.
app.add_middleware(TrustedHostMiddleware, allowed_hosts=["127.0.0.1", "localhost"])


@app.on_event("shutdown")
async def _stop_streams_at_exit():
    await stop_all_streams()


class GenerateRequest(BaseModel):
    file_path: str
    stream_id: Optional[str] = None
    image_id: Optional[int] = None  # accepted, not used
    language: Optional[str] = None
    task: Optional[str] = None
    start_position: Optional[float] = None
    config: Optional[dict] = None


@app.get("/health")
async def health():
    return {"status": "ok", "cuda_available": cuda_available(), "model_loaded": model_cache.loaded}


@app.post("/whisper/generate")
async def generate(req: GenerateRequest):
    if not os.path.exists(req.file_path):
        return JSONResponse({"detail": "Video file not found"}, status_code=404)
    stream_id = req.stream_id or str(uuid.uuid4())
    settings = resolve_settings(req)
    if not valid_language(settings["language"]):
        return JSONResponse({"detail": "Invalid language code"}, status_code=422)

    stream = SubtitleStream(stream_id, req.file_path, settings)
    streams[stream_id] = stream
    if not await stream.start():
        return JSONResponse({"detail": stream.error or "Failed to start"}, status_code=500)
    served = stream.served_file()
    return {
        "stream_id": stream_id,
        "cached": stream.cached_path is not None,
        "completed": stream.completed,
        "cue_path": str(served) if served else None,
        "cue_format": "vtt",
        "source_type": "whisper",
    }


@app.post("/whisper/stop")
async def stop():
    await stop_all_streams()
    return {"success": True, "message": "All streams stopped"}


@app.get("/whisper/vtt/{stream_id}/subtitles.vtt")
async def vtt(stream_id: str):
    stream = streams.get(stream_id)
    path = stream.served_file() if stream is not None else None
    if path is None or not os.path.isfile(path):
        return JSONResponse({"detail": "VTT not found"}, status_code=404)
    with open(path, "rb") as f:
        content = f.read()
    return Response(
        content,
        media_type="text/vtt",
        headers={"Cache-Control": "no-cache, no-store, must-revalidate", "Access-Control-Allow-Origin": "*"},
    )


@app.get("/whisper/status/{stream_id}")
async def status(stream_id: str):
    stream = streams.get(stream_id)
    if stream is None:
        return JSONResponse({"detail": "Stream not found"}, status_code=404)
    return {
        "stream_id": stream_id,
        "state": stream.state(),
        "error": stream.error,
        "cue_path": stream.served_file(),
        "cue_format": "vtt",
        "source_type": "whisper",
        "language": stream.language,
        "progress": 100.0 if stream.completed else None,
    }


FINAL_EVENTS = ("completed", "error", "stopped")


@app.get("/whisper/events/{stream_id}")
async def events(stream_id: str):
    stream = streams.get(stream_id)
    if stream is None:
        return JSONResponse({"detail": "Stream not found"}, status_code=404)
    queue = stream.subscribe()

    async def frames():
        try:
            while True:
                try:
                    event = await asyncio.wait_for(queue.get(), KEEPALIVE_SECONDS)
                except asyncio.TimeoutError:
                    yield ": keepalive\n\n"
                    continue
                yield f"data: {json.dumps(event)}\n\n"
                if event.get("type") in FINAL_EVENTS:
                    return
        finally:
            stream.unsubscribe(queue)

    return StreamingResponse(
        frames(),
        media_type="text/event-stream",
        headers={"Cache-Control": "no-cache", "Connection": "keep-alive", "Access-Control-Allow-Origin": "*"},
    )
