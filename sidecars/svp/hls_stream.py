"""Legacy HLS streams: FFmpeg decodes, vspipe interpolates and a second FFmpeg writes an HLS
playlist the page plays while it is written."""

import asyncio
import logging
import os
import shutil
import subprocess
import tempfile
import uuid
from pathlib import Path

from svp_tools import (GPU_FAILURE_MARKERS, check_nvenc, detect_audio_gain, find_ffmpeg, find_vspipe,
                       generate_vspipe_stdin_script, get_clean_env, get_video_info)

logger = logging.getLogger("svp")

STDERR_KEEP_BYTES = 12000
STOP_WAIT_SECONDS = 2.0
WATCH_INTERVAL_SECONDS = 0.5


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
