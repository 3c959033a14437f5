"""Test stand-in for faster-whisper: the models it builds and the calls it gets are recorded, and
`transcribe` measures the tone of the 16 kHz mono 16-bit WAV it is given, one segment per two
seconds of sound.

Environment:
- FAKE_WHISPER_RECORD: a file that gets one JSON line per model built and per transcription;
- FAKE_WHISPER_GATE: a folder; while it holds "model" no model is built, and while it holds
  "chunks" with a number, that many more transcriptions pass and the next ones wait.
"""

import array
import io
import json
import os
import sys
import time
import wave
from collections import namedtuple

Segment = namedtuple("Segment", "start end text")
TranscriptionInfo = namedtuple("TranscriptionInfo", "language duration")

SEGMENT_SECONDS = 2.0
SILENCE_RMS = 100.0
POLL_SECONDS = 0.02


def _record(entry):
    path = os.environ.get("FAKE_WHISPER_RECORD")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def _gate(name):
    folder = os.environ.get("FAKE_WHISPER_GATE")
    return os.path.join(folder, name) if folder else None


def _wait_for_model_gate():
    gate = _gate("model")
    while gate and os.path.exists(gate):
        time.sleep(POLL_SECONDS)


def _pass_chunk_gate():
    gate = _gate("chunks")
    while gate and os.path.exists(gate):
        try:
            with open(gate, encoding="utf-8") as f:
                left = int(f.read().strip() or "0")
        except (OSError, ValueError):
            left = 0
        if left > 0:
            with open(gate, "w", encoding="utf-8") as f:
                f.write(str(left - 1))
            return
        time.sleep(POLL_SECONDS)


def _tone_text(samples):
    if not samples:
        return ""
    rms = (sum(s * s for s in samples) / len(samples)) ** 0.5
    if rms < SILENCE_RMS:
        return ""
    crossings = sum(1 for a, b in zip(samples, samples[1:]) if (a < 0) != (b < 0))
    hertz = crossings / 2 / (len(samples) / 16000)
    return f"  tone {int(round(hertz / 10.0)) * 10} Hz "


class WhisperModel:
    def __init__(self, model_size_or_path, device="auto", compute_type="default", **kwargs):
        _wait_for_model_gate()
        self.args = {"model_size": model_size_or_path, "device": device, "compute_type": compute_type}
        _record({"model": self.args})

    def transcribe(self, audio, language=None, task="transcribe", beam_size=5, vad_filter=False,
                   suppress_tokens=(-1,), **kwargs):
        _pass_chunk_gate()
        data = audio.read() if hasattr(audio, "read") else open(audio, "rb").read()
        with wave.open(io.BytesIO(data)) as w:
            if (w.getframerate(), w.getnchannels(), w.getsampwidth()) != (16000, 1, 2):
                raise ValueError(
                    f"expected 16 kHz mono 16-bit, got {w.getframerate()} Hz, {w.getnchannels()} channels, "
                    f"{w.getsampwidth()} bytes"
                )
            frames = w.readframes(w.getnframes())
        samples = array.array("h")
        samples.frombytes(frames[: len(frames) // 2 * 2])
        if sys.byteorder == "big":
            samples.byteswap()
        seconds = len(samples) / 16000
        _record({"transcribe": {"language": language, "task": task, "beam_size": beam_size,
                                "vad_filter": vad_filter, "suppress_tokens": list(suppress_tokens or []),
                                "seconds": round(seconds, 3)}})
        segments = []
        start = 0.0
        step = int(SEGMENT_SECONDS * 16000)
        for first in range(0, len(samples), step):
            piece = samples[first:first + step]
            end = start + len(piece) / 16000
            segments.append(Segment(start, end, _tone_text(piece)))
            start = end
        return iter(segments), TranscriptionInfo(language or "en", seconds)
