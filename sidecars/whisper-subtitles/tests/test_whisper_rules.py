"""The subtitle sidecar's rules in process: cue times, cached file names, the settings of one
generation, the device choice and the model cache over the faster-whisper stand-in, and event
delivery to full subscriber queues."""

import asyncio
import json
import sys
import types
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "test_support"))
sys.path.insert(0, str(HERE / "standins"))
from sidecar_testing import load_app  # noqa: E402


@pytest.fixture
def app():
    return load_app("whisper-subtitles")


@pytest.mark.parametrize(
    "seconds, text",
    [(0, "00:00:00.000"), (59.9996, "00:01:00.000"), (65.25, "00:01:05.250"), (3725.25, "01:02:05.250"),
     (0.0004, "00:00:00.000"), (36000.5, "10:00:00.500")],
)
def test_cue_times_are_rounded_to_milliseconds_before_splitting(app, seconds, text):
    assert app.format_timestamp(seconds) == text


@pytest.mark.parametrize(
    "video, language, task, cached",
    [("/v/clip.mp4", "ja", "translate", "/v/clip.ja.translated.vtt"),
     ("/v/clip.mp4", "ja", "transcribe", "/v/clip.ja.vtt"),
     ("/v/clip.part.mkv", "en", "transcribe", "/v/clip.part.en.vtt"),
     ("/v.d/clip", "de", "translate", "/v.d/clip.de.translated.vtt")],
)
def test_cached_file_names(app, video, language, task, cached):
    assert app.cached_vtt_path(video, language, task) == cached
    assert app.description_path(cached) == cached + ".tessara.json"


@pytest.mark.parametrize(
    "language, valid",
    [("ja", True), ("", True), ("yue", True), ("zh-Hant", True), ("en-US-x1", True), ("en-x", False), ("../x", False),
     ("e", False), ("ja/..", False), ("en-", False), ("ja\n", False)],
)
def test_language_codes(app, language, valid):
    assert app.valid_language(language) is valid


def test_settings_come_from_the_request_then_the_config_then_the_defaults(app):
    R = app.GenerateRequest
    defaults = app.resolve_settings(R(file_path="/v.mp4"))
    assert defaults == {"language": "ja", "task": "translate", "model_size": "medium", "beam_size": 8,
                        "device": "auto", "compute_type": "auto", "vad_filter": True, "suppress_nst": True,
                        "cache_subtitles": True, "chunk_duration": 30, "start_position": 0}
    config = {"language": "de", "task": "transcribe", "model_size": "tiny", "beam_size": 2, "vad_filter": False,
              "start_position": 7, "chunk_duration": 5}
    from_config = app.resolve_settings(R(file_path="/v.mp4", config=config))
    assert (from_config["language"], from_config["task"], from_config["model_size"]) == ("de", "transcribe", "tiny")
    assert (from_config["start_position"], from_config["vad_filter"], from_config["chunk_duration"]) == (7, False, 5)
    # The request wins when it has a non-empty value; an empty text or a zero start falls back.
    own = app.resolve_settings(R(file_path="/v.mp4", language="fr", task="translate", start_position=3,
                                 config=config))
    assert (own["language"], own["task"], own["start_position"]) == ("fr", "translate", 3)
    empty = app.resolve_settings(R(file_path="/v.mp4", language="", task="", start_position=0, config=config))
    assert (empty["language"], empty["task"], empty["start_position"]) == ("de", "transcribe", 7)
    # An empty configured language means detection.
    assert app.resolve_settings(R(file_path="/v.mp4", config={"language": ""}))["language"] == ""


def test_auto_device_follows_what_pytorch_reports(app, monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", None)  # not importable
    assert app.resolve_device("auto", "auto") == ("cpu", "int8")
    assert app.cuda_available() is False
    cuda = types.SimpleNamespace(cuda=types.SimpleNamespace(is_available=lambda: True))
    monkeypatch.setitem(sys.modules, "torch", cuda)
    assert app.resolve_device("auto", "auto") == ("cuda", "float16")
    assert app.resolve_device("cpu", "auto") == ("cpu", "int8")
    assert app.resolve_device("auto", "float32") == ("cuda", "float32")


def test_one_model_is_kept_per_key(app, monkeypatch, tmp_path):
    record = tmp_path / "record.jsonl"
    monkeypatch.setenv("FAKE_WHISPER_RECORD", str(record))
    monkeypatch.setitem(sys.modules, "torch", None)

    def built():
        if not record.exists():
            return []
        return [json.loads(line)["model"] for line in record.read_text().splitlines()]

    first = app.model_cache.get("tiny", "auto", "auto")
    assert app.model_cache.get("tiny", "auto", "auto") is first
    assert built() == [{"model_size": "tiny", "device": "cpu", "compute_type": "int8"}]
    # The key is the device as requested: "cpu" is another key than "auto" even where they meet.
    other = app.model_cache.get("tiny", "cpu", "auto")
    assert other is not first and len(built()) == 2
    app.model_cache.get("small", "cpu", "auto")
    assert built()[-1] == {"model_size": "small", "device": "cpu", "compute_type": "int8"}
    assert app.model_cache.get("small", "cpu", "auto") is not other and len(built()) == 3


def test_a_full_subscriber_queue_loses_the_event_for_that_subscriber_only(app):
    stream = app.SubtitleStream("s1", "/v.mp4", app.resolve_settings(app.GenerateRequest(file_path="/v.mp4")))
    full = stream.subscribe()
    for i in range(app.SUBSCRIBER_QUEUE_SIZE):
        full.put_nowait({"type": "cue", "n": i})
    fresh = stream.subscribe()
    stream.broadcast({"type": "progress"})
    assert full.qsize() == app.SUBSCRIBER_QUEUE_SIZE
    assert fresh.get_nowait() == {"type": "progress"}
    stream.unsubscribe(full)
    stream.broadcast({"type": "stopped"})
    assert fresh.get_nowait() == {"type": "stopped"}
    assert full.qsize() == app.SUBSCRIBER_QUEUE_SIZE


def test_a_missing_transcription_library_ends_the_stream_with_an_error(app, monkeypatch):
    monkeypatch.setitem(sys.modules, "faster_whisper", None)  # not importable
    stream = app.SubtitleStream("s2", "/v.mp4", app.resolve_settings(app.GenerateRequest(file_path="/v.mp4")))

    async def run():
        queue = stream.subscribe()
        stream.running = True
        await stream.run()
        return queue.get_nowait()

    event = asyncio.run(run())
    assert event["type"] == "error" and event["error"].startswith("faster-whisper not installed: ")
    assert stream.error == event["error"] and stream.state() == "failed" and not stream.running
