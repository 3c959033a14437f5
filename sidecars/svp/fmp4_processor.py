"""The producer of one session generation: decode -> vspipe (the Manager graph) -> encode to
fragmented MP4, split into parts and published one by one as room in the session's store allows."""

import math
import os
import shutil
import subprocess
import tempfile
import threading
import time
from fractions import Fraction
from pathlib import Path

from fmp4_stream import Fmp4Error, fragment_decode_time, iter_fragmented_mp4, read_video_track
from processing_session import init_segment_name, media_segment_name, write_segment_file
from session_protocol import (
    TIME_TOLERANCE,
    InitSegmentDescriptor,
    SegmentDescriptor,
    SessionProtocolError,
)

ROOM_POLL_SECONDS = 0.02
PROCESS_EXIT_WAIT_SECONDS = 10.0
TERMINATE_WAIT_SECONDS = 2.0
THREAD_JOIN_SECONDS = 5.0


class _Stopped(Exception):
    pass


class Fmp4SessionProcessor:
    """`script_builder(fps_num, fps_den, frames, target_fps)` gives the VapourSynth script text."""

    def __init__(self, session, script_builder, ffmpeg, vspipe, env):
        self.session = session
        self.script_builder = script_builder
        self.ffmpeg = ffmpeg
        self.vspipe = vspipe
        self.env = env
        self.stopped = threading.Event()
        self.processes = []
        self.process_lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, name=f"svp-fmp4-{session.session_id}", daemon=True)

    def start(self):
        self.thread.start()
        return self

    # -- stopping -----------------------------------------------------------------------------

    def stop(self):
        self.stopped.set()
        self._terminate()
        if threading.current_thread() is not self.thread and self.thread.is_alive():
            self.thread.join(THREAD_JOIN_SECONDS)

    def _terminate(self):
        with self.process_lock:
            processes = list(reversed(self.processes))  # encoder, vspipe, decoder
        for process in processes:
            if process.poll() is None:
                try:
                    process.terminate()
                    process.wait(TERMINATE_WAIT_SECONDS)
                except subprocess.TimeoutExpired:
                    process.kill()
                    try:
                        process.wait(TERMINATE_WAIT_SECONDS)
                    except subprocess.TimeoutExpired:
                        pass
                except ProcessLookupError:
                    pass

    # -- the run ------------------------------------------------------------------------------

    def _argvs(self, start, remaining, script, target_fps):
        path = str(self.session.file_path)
        seek = ["-ss", str(start)] if start > 0 else []
        decode = [self.ffmpeg, "-hide_banner", "-loglevel", "error", "-threads", "0", *seek, "-i", path, "-an", "-sn",
                  "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"]
        vspipe = [self.vspipe, "--requests", "1", "-c", "y4m", str(script), "-"]
        fps = str(target_fps)
        encode = [self.ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "yuv4mpegpipe", "-i", "-", *seek, "-i", path,
                  "-map", "0:v", "-map", "1:a?", "-t", str(remaining), "-c:v", "libx264", "-preset", "ultrafast",
                  "-tune", "zerolatency", "-profile:v", "high", "-level:v", "5.2", "-pix_fmt", "yuv420p", "-g", fps,
                  "-keyint_min", fps, "-sc_threshold", "0", "-c:a", "aac", "-b:a", "192k", "-shortest", "-movflags",
                  "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", "-"]
        return decode, vspipe, encode

    def _spawn(self, argv, stdin, stdout, stderr):
        process = subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=stderr, env=self.env,
                                   start_new_session=True)
        with self.process_lock:
            self.processes.append(process)
        if self.stopped.is_set():
            raise _Stopped()
        return process

    def _wait_for_room(self, generation, byte_length, duration):
        while not self.stopped.is_set():
            if not self.session.is_current(generation):
                raise SessionProtocolError("generation_conflict", "processing generation is no longer current")
            if self.session.would_accept(generation, byte_length, duration):
                return
            time.sleep(ROOM_POLL_SECONDS)
        raise SessionProtocolError("generation_conflict", "processing generation was stopped")

    def _publish_media(self, generation, sequence, data, source_start, duration):
        if duration <= 0:
            raise Fmp4Error("fragment duration is not positive")
        self._wait_for_room(generation, len(data), duration)
        name = media_segment_name(generation, sequence)
        write_segment_file(self.session.folder, name, data)
        descriptor = SegmentDescriptor(generation=generation, sequence=sequence, source_start=source_start,
                                       duration=duration, byte_length=len(data), filename=name, independent=True,
                                       av_drift_ms=0.0)
        if not self.session.publish_segment(descriptor):
            raise Fmp4Error("fragment exceeded the configured buffer limit")

    def _run(self):
        session = self.session
        with session.lock:
            generation = session.generation
            start = session.start_position
        metadata = session.metadata
        remaining = metadata.source_duration - start
        folder = None
        errors = {}
        try:
            if remaining <= 0:
                self._finish(generation)
                return
            rate = Fraction(metadata.source_fps).limit_denominator(100000)
            frames = max(1, math.ceil(remaining * rate))
            target_fps = max(1, round(metadata.output_fps))
            folder = tempfile.mkdtemp(prefix="tessara-fmp4-")
            script = Path(folder, "processor.vpy")
            script.write_text(self.script_builder(rate.numerator, rate.denominator, frames, target_fps),
                              encoding="utf-8")
            decode_argv, vspipe_argv, encode_argv = self._argvs(start, remaining, script, target_fps)
            for name in ("decode", "vspipe", "encode"):
                errors[name] = open(Path(folder, f"{name}.stderr"), "w+b")
            raw_read, raw_write = os.pipe()
            y4m_read, y4m_write = os.pipe()
            try:
                self._spawn(decode_argv, subprocess.DEVNULL, raw_write, errors["decode"])
                self._spawn(vspipe_argv, raw_read, y4m_write, errors["vspipe"])
                encoder = self._spawn(encode_argv, y4m_read, subprocess.PIPE, errors["encode"])
            finally:
                for fd in (raw_read, raw_write, y4m_read, y4m_write):
                    os.close(fd)
            self._consume(encoder.stdout, generation, start, metadata.source_duration)
            encoder.stdout.close()
            codes = []
            for process in list(self.processes):
                try:
                    codes.append(process.wait(PROCESS_EXIT_WAIT_SECONDS))
                except subprocess.TimeoutExpired:
                    codes.append(None)
            if self.stopped.is_set():
                return
            if any(code != 0 for code in codes):
                outputs = []
                for name in ("decode", "vspipe", "encode"):
                    errors[name].seek(0)
                    text = errors[name].read().decode("utf-8", errors="replace")
                    if text.strip():
                        outputs.append(text[-2000:])
                raise Fmp4Error(f"processing pipeline exited with {codes}: " + " | ".join(outputs))
            self._finish(generation)
        except (SessionProtocolError, _Stopped):
            pass  # a seek, a stop or a state change took this generation over
        except Exception as error:
            if not self.stopped.is_set() and session.is_current(generation):
                try:
                    session.fail(generation, "fmp4_pipeline_failed", str(error))
                except SessionProtocolError:
                    pass
        finally:
            self._terminate()
            for handle in errors.values():
                handle.close()
            if folder:
                shutil.rmtree(folder, ignore_errors=True)

    def _finish(self, generation):
        if not self.stopped.is_set() and self.session.is_current(generation):
            self.session.end(generation)

    def _consume(self, stdout, generation, start, source_duration):
        track = None
        held = None  # (bytes, source start) of the part whose duration the next part tells
        sequence = 0
        for part in iter_fragmented_mp4(stdout):
            if self.stopped.is_set():
                raise _Stopped()
            if part.kind == "init":
                track = read_video_track(part.data)
                self._wait_for_room(generation, len(part.data), 0.0)
                name = init_segment_name(generation)
                write_segment_file(self.session.folder, name, part.data)
                descriptor = InitSegmentDescriptor(generation=generation, byte_length=len(part.data), filename=name)
                if not self.session.publish_init(descriptor):
                    raise Fmp4Error("fragment exceeded the configured buffer limit")
                continue
            if track is None:
                raise Fmp4Error("media fragment arrived before initialization")
            source_start = start + fragment_decode_time(part.data, track.track_id) / track.timescale
            if held is not None:
                self._publish_media(generation, sequence, held[0], held[1], source_start - held[1])
                sequence += 1
            held = (part.data, source_start)
        if held is not None:
            duration = source_duration - held[1]
            if duration > TIME_TOLERANCE:
                self._publish_media(generation, sequence, held[0], held[1], duration)
