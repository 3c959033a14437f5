"""The auto-tagger's rules in-process: thresholds, ratings, labels, model resolution, CUDA
fallbacks, profiles, the prediction limit and the pinned download."""

import hashlib
import os
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "test_support"))
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE / "standins"))
sys.path.insert(0, str(HERE.parent))

from sidecar_testing import LogLines, load_app  # noqa: E402
from tiny_model import write_model  # noqa: E402
import tagger_ratings as ratings  # noqa: E402

CUDA = "CUDAExecutionProvider"
CPU = "CPUExecutionProvider"
# With CUDA requested, a CPU run adds this to whatever warning the CPU session came with.
OBSERVED_CPU = " CUDA was requested but observed model execution used CPU only."


@pytest.fixture
def isolated(tmp_path, monkeypatch):
    """No model anywhere, profiles in a folder of the test's own."""
    for name in ("TAGGER_MODEL_DIR", "TESSARA_DATA_DIR", "TAGGER_MODEL", "TAGGER_REQUESTED_DEVICE", "TAGGER_ORT_DEBUG",
                 "ORT_STANDIN_PROVIDERS", "ORT_STANDIN_CUDA", "ORT_STANDIN_PROFILE", "ORT_STANDIN_PRELOAD",
                 "TESSARA_MODEL_HUB_URL"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.setenv("HF_STANDIN_SOURCE", str(tmp_path / "hub"))
    profiles = tmp_path / "profiles"
    profiles.mkdir()
    monkeypatch.setattr("tempfile.tempdir", str(profiles))
    return tmp_path


def fresh(monkeypatch, device=None):
    if device is not None:
        monkeypatch.setenv("TAGGER_REQUESTED_DEVICE", device)
    return load_app("auto-tagger")


def labelled(app, general=(), character=(), rating=()):
    """Label groups whose output indexes follow the order general, character, rating."""
    index = 0
    groups = []
    for names in (general, character, rating):
        group = []
        for name in names:
            group.append((index, name))
            index += 1
        groups.append(group)
    app.state.general_tags, app.state.character_tags, app.state.rating_tags = groups
    return index


def test_thresholds_are_inclusive_at_their_defaults(isolated, monkeypatch):
    app = fresh(monkeypatch)
    assert (app.GENERAL_THRESHOLD, app.CHARACTER_THRESHOLD) == (0.35, 0.75)
    labelled(app, general=["at", "below", "tie high", "tie"], character=["char_at", "char_below"], rating=["general"])
    probabilities = [0.35, 0.3499, 0.9, 0.9, 0.75, 0.7499, 1.0]
    general, character, rating, scores = app.tags_from_probabilities(probabilities)
    # Sorted by rounded confidence, ties in file order; spaces become underscores.
    assert [t["name"] for t in general] == ["tie_high", "tie", "at"]
    assert general[2] == {"name": "at", "confidence": 0.35, "category": "general"}
    assert [t["name"] for t in character] == ["char_at"]
    assert rating == "pg" and scores == {"general": 1.0}


@pytest.mark.parametrize(
    "base, names, expected",
    [
        ("r", ["nude"], "x"),
        ("xxx", [], "xxx"),
        ("xxx", ["navel"], "xxx"),
        ("pg", ["navel"], "pg13"),
        ("pg", ["navel", "school_uniform"], "pg"),
        ("pg", ["cleavage", "large_breasts"], "r"),
        ("x", ["cleavage", "large_breasts"], "x"),
        ("pg", ["Bikini"], "r"),
        ("pg", ["sex"], "xxx"),
        ("r", ["navel"], "r"),
        ("pg", ["long_hair"], "pg"),
        ("pg", ["see-through silhouette"], "pg13"),
    ],
)
def test_rating_adjustment_only_raises(isolated, monkeypatch, base, names, expected):
    app = fresh(monkeypatch)
    assert app.adjust_rating(base, names) == expected


@pytest.mark.parametrize(
    "scores, expected",
    [
        ({}, "pg"),
        ({"general": 0.2, "sensitive": 0.7, "questionable": 0.1, "explicit": 0.0}, "r"),
        ({"general": 0.5, "explicit": 0.5}, "pg"),  # a tie keeps the first label
        ({"questionable": 0.9}, "x"),
        ({"something_else": 0.9}, "pg"),
    ],
)
def test_base_rating(isolated, monkeypatch, scores, expected):
    assert fresh(monkeypatch).base_rating(scores) == expected


def test_indicator_sets_have_their_sizes_and_do_not_overlap():
    sets = [ratings.PG13_INDICATORS, ratings.R_INDICATORS, ratings.X_INDICATORS, ratings.XXX_INDICATORS,
            ratings.INNOCENT_CONTEXT]
    assert [len(s) for s in sets] == [34, 45, 24, 64, 23]
    assert len(set().union(*sets)) == sum(len(s) for s in sets)


def test_short_label_rows_keep_their_index(isolated, monkeypatch, tmp_path):
    app = fresh(monkeypatch)
    labels = tmp_path / "selected_tags.csv"
    labels.write_text("tag_id,name,category,count\n0,general,9,1\n1,broken\n2,long hair,0,5\n3,someone,4,2\n"
                      "4,lonely\n5,explicit,9,1\n", encoding="utf-8")
    general, character, rating = app.read_labels(labels)
    assert general == [(2, "long hair")]
    assert character == [(3, "someone")]
    assert rating == [(0, "general"), (5, "explicit")]


def test_model_folder_resolution_order(isolated, monkeypatch):
    root = isolated
    app = fresh(monkeypatch)
    configured = write_model(root / "configured", with_labels=False)  # lacks the label file: skipped
    monkeypatch.setenv("TAGGER_MODEL_DIR", str(configured))
    data = root / "data"
    monkeypatch.setenv("TESSARA_DATA_DIR", str(data))
    write_model(data / "models" / "tagger" / "vit-v3", with_labels=False)
    home = root / "home" / ".tessara" / "models" / "tagger"
    write_model(home / "swinv2-v3", with_labels=False)
    write_model(home / "eva02-large-v3", with_labels=False)
    # Home ids in their order, needing only the model file.
    assert app.resolve_model_dir() == home / "eva02-large-v3"
    write_model(data / "models" / "tagger" / "swinv2-v3")
    assert app.resolve_model_dir() == data / "models" / "tagger" / "swinv2-v3"
    write_model(configured)
    assert app.resolve_model_dir() == configured


def load_tiny(app, folder, monkeypatch):
    monkeypatch.setenv("TAGGER_MODEL_DIR", str(write_model(folder)))
    assert app.load_model() is True
    return folder / "model.onnx"


def blue_batch(app, tmp_path):
    from PIL import Image

    Image.new("RGB", (32, 32), (0, 0, 255)).save(tmp_path / "blue.png")
    return app.preprocess(tmp_path / "blue.png")


def test_preprocess_gives_bgr_floats_of_0_to_255(isolated, monkeypatch):
    app = fresh(monkeypatch)
    batch = blue_batch(app, isolated)
    assert batch.shape == (1, 448, 448, 3) and batch.dtype == np.float32 and batch.flags["C_CONTIGUOUS"]
    assert batch[0, 0, 0].tolist() == [255.0, 0.0, 0.0]


@pytest.mark.parametrize(
    "device, providers, mode, stage, warning, state, registered",
    [
        ("auto", "CUDAExecutionProvider,CPUExecutionProvider", "", None, None, "cuda",
         [CUDA, CPU]),
        ("auto", "CUDAExecutionProvider,CPUExecutionProvider", "fail_create", "session_creation",
         "CUDA provider initialization failed (CUDA failure 100: no CUDA-capable device is detected); "
         "using CPUExecutionProvider.", "cpu", [CPU]),
        ("cuda", "CUDAExecutionProvider,CPUExecutionProvider", "not_registered", "session_verification",
         "CUDA session verification failed: live providers and provider options must include "
         "CUDAExecutionProvider on device_id 0; using CPUExecutionProvider." + OBSERVED_CPU, "cpu", [CPU]),
        ("auto", "CUDAExecutionProvider,CPUExecutionProvider", "wrong_device", "session_verification",
         "CUDA session verification failed: live providers and provider options must include "
         "CUDAExecutionProvider on device_id 0; using CPUExecutionProvider.", "cpu", [CPU]),
        ("auto", "CUDAExecutionProvider,CPUExecutionProvider", "no_fallback_switch", "session_verification",
         "Unable to disable ONNX Runtime provider fallback (fallback switch is not available); "
         "using CPUExecutionProvider.", "cpu", [CPU]),
        ("cuda", "CUDAExecutionProvider,CPUExecutionProvider", "fail_run", "first_inference",
         "CUDA execution failed (CUDNN_STATUS_EXECUTION_FAILED while running Conv node); "
         "using CPUExecutionProvider." + OBSERVED_CPU, "cpu", [CPU]),
        ("auto", "CUDAExecutionProvider,CPUExecutionProvider", "cpu_nodes", "first_inference_verification",
         "CUDA was registered but observed model execution used CPU only.", "cpu", [CPU]),
        ("cuda", "CPUExecutionProvider", "", None,
         "CUDA was requested but is unavailable; using CPUExecutionProvider." + OBSERVED_CPU, "cpu", [CPU]),
        ("cpu", "CUDAExecutionProvider,CPUExecutionProvider", "", None, None, "cpu", [CPU]),
    ],
)
def test_cuda_problems_end_in_a_cpu_session_with_a_record(
        isolated, monkeypatch, device, providers, mode, stage, warning, state, registered):
    monkeypatch.setenv("ORT_STANDIN_PROVIDERS", providers)
    monkeypatch.setenv("ORT_STANDIN_CUDA", mode)
    app = fresh(monkeypatch, device)
    load_tiny(app, isolated / "model", monkeypatch)
    out = app.infer(blue_batch(app, isolated))
    assert out.shape == (1, 9)
    s = app.state
    assert (s.cuda_failure or {}).get("stage") == stage
    assert s.provider_warning == warning
    assert s.execution_state == state
    assert s.registered_providers == registered
    assert s.runtime_diagnostics["cuda_failure"] == s.cuda_failure
    if stage == "session_creation":
        assert s.cuda_failure["requested_providers"] == [CUDA, CPU]
        assert s.cuda_failure["preload"] == {"attempted": True, "succeeded": True, "error": None}
    if stage == "first_inference_verification":
        assert s.cuda_failure["error"] == "completed inference recorded zero CUDA model nodes"
        assert s.cuda_failure["provider_node_counts"] == {CPU: 5}
        assert s.cuda_failure["registered_providers"] == [CUDA, CPU]
        # The replacement keeps what was observed.
        assert s.provider_node_counts == {CPU: 5} and s.active_provider == CPU
    if state == "cuda":
        assert s.active_provider == CUDA and s.provider_node_counts == {CUDA: 5}
    # A second run goes straight to the session and leaves the state alone.
    app.infer(blue_batch(app, isolated))
    assert s.execution_state == state
    assert os.listdir(isolated / "profiles") == []


def test_a_failed_preload_is_a_warning_and_recorded(isolated, monkeypatch):
    monkeypatch.setenv("ORT_STANDIN_PRELOAD", "fail")
    app = fresh(monkeypatch, "auto")
    load_tiny(app, isolated / "model", monkeypatch)
    assert app.state.preload["succeeded"] is False
    assert app.state.provider_warning.startswith("Unable to preload packaged CUDA libraries: libcudnn.so.9")
    assert app.state.runtime_diagnostics["preload"] == app.state.preload


@pytest.mark.parametrize(
    "profile, state, warning_start",
    [
        ("garbage", "unknown", "Unable to read ONNX Runtime execution profile: "),
        ("list", "cpu", None),
    ],
)
def test_profile_forms(isolated, monkeypatch, profile, state, warning_start):
    monkeypatch.setenv("ORT_STANDIN_PROFILE", profile)
    app = fresh(monkeypatch)
    load_tiny(app, isolated / "model", monkeypatch)
    app.infer(blue_batch(app, isolated))
    assert app.state.execution_state == state
    if warning_start:
        assert app.state.profile_warning.startswith(warning_start)
        assert app.state.provider_node_counts == {} and app.state.active_provider is None
    else:
        assert app.state.profile_warning is None
    assert os.listdir(isolated / "profiles") == []


def test_ort_debug_report_is_kept_when_asked(isolated, monkeypatch):
    monkeypatch.setenv("TAGGER_ORT_DEBUG", "Yes")
    app = fresh(monkeypatch)
    load_tiny(app, isolated / "model", monkeypatch)
    assert app.state.runtime_diagnostics["ort_debug_output"] == "onnxruntime stand-in 1.23.2, build: OpenCV dnn importer"


def test_at_most_two_predictions_run_at_once(isolated, monkeypatch, tmp_path):
    app = fresh(monkeypatch)
    image = tmp_path / "x.png"
    image.write_bytes(b"not read")
    running, peak, lock = [0], [0], threading.Lock()
    release = threading.Event()

    def slow_prediction(path):
        with lock:
            running[0] += 1
            peak[0] = max(peak[0], running[0])
        release.wait(60)
        with lock:
            running[0] -= 1
        return {"tags": []}

    monkeypatch.setattr(app, "load_model", lambda: True)
    monkeypatch.setattr(app, "predict_image", slow_prediction)
    threads = [threading.Thread(target=app.predict, args=(app.PredictRequest(file_path=str(image)),))
               for _ in range(5)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 60
    while running[0] < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.2)  # room for a third to slip in if the limit were broken
    assert running[0] == 2
    release.set()
    for t in threads:
        t.join(60)
    assert peak[0] == 2


# ---- the pinned download fallback


def hub_file(root, repo, revision, name, data):
    path = root / "hub" / repo / revision / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return data


def pin_of(repo, revision, files):
    return {"repo_id": repo, "revision": revision,
            "files": {n: {"sha256": hashlib.sha256(d).hexdigest(), "bytes": len(d)} for n, d in files.items()}}


def test_a_download_that_matches_its_pins_loads(isolated, monkeypatch):
    model = write_model(isolated / "source")
    files = {n: (model / n).read_bytes() for n in ("model.onnx", "selected_tags.csv")}
    for name, data in files.items():
        hub_file(isolated, "owner/tagger", "rev1", name, data)
    monkeypatch.setenv("TESSARA_DATA_DIR", str(isolated / "data"))
    app = fresh(monkeypatch)
    app.MODEL_PINS["vit-v3"] = pin_of("owner/tagger", "rev1", files)
    with LogLines(app.logger) as log:
        assert app.load_model() is True
    target = isolated / "data" / "models" / "tagger" / "vit-v3"
    assert app.state.model_path == target / "model.onnx"
    assert (target / "model.onnx").read_bytes() == files["model.onnx"]
    assert not (target / "model.onnx").is_symlink()
    assert "Downloading tagger model from owner/tagger..." in log.texts()
    assert "Downloaded selected_tags.csv" in log.texts()
    assert log.texts("WARNING") == []


@pytest.mark.parametrize("damage", ["byte", "size"])
def test_a_download_that_misses_its_pin_is_refused_and_removed(isolated, monkeypatch, damage):
    model = write_model(isolated / "source")
    files = {n: (model / n).read_bytes() for n in ("model.onnx", "selected_tags.csv")}
    pin = pin_of("owner/tagger", "rev1", files)
    served = bytearray(files["model.onnx"])
    if damage == "byte":
        served[-1] ^= 1
    else:
        pin["files"]["model.onnx"]["bytes"] += 1
    hub_file(isolated, "owner/tagger", "rev1", "model.onnx", bytes(served))
    hub_file(isolated, "owner/tagger", "rev1", "selected_tags.csv", files["selected_tags.csv"])
    monkeypatch.setenv("TESSARA_DATA_DIR", str(isolated / "data"))
    app = fresh(monkeypatch)
    app.MODEL_PINS["vit-v3"] = pin
    with LogLines(app.logger) as log:
        assert app.load_model() is False
    expected = "SHA-256 mismatch for model.onnx" if damage == "byte" else "Size mismatch for model.onnx"
    assert any(t.startswith("Failed to download model: " + expected) for t in log.texts("ERROR")), log.messages
    assert os.listdir(isolated / "data" / "models" / "tagger" / "vit-v3") == []
    assert app.state.loaded is False


def test_unpinned_data_files_are_fetched_at_the_current_revision_with_a_warning(isolated, monkeypatch):
    model = write_model(isolated / "source")
    for name in ("model.onnx", "selected_tags.csv"):
        hub_file(isolated, "SmilingWolf/wd-eva02-large-tagger-v3", "main", name, (model / name).read_bytes())
    monkeypatch.setenv("TESSARA_DATA_DIR", str(isolated / "data"))
    monkeypatch.setenv("TAGGER_MODEL", "eva02-large-v3")
    app = fresh(monkeypatch)
    with LogLines(app.logger) as log:
        assert app.load_model() is True
    warnings = log.texts("WARNING")
    assert len(warnings) == 2
    assert warnings[0].startswith("Model file model.onnx of SmilingWolf/wd-eva02-large-tagger-v3 has no pinned "
                                  "revision, SHA-256, size")


def test_an_unknown_model_id_is_not_downloaded(isolated, monkeypatch):
    monkeypatch.setenv("TAGGER_MODEL", "vit-v9")
    app = fresh(monkeypatch)
    with LogLines(app.logger) as log:
        assert app.load_model() is False
    assert "Unknown tagger model: vit-v9" in log.texts("ERROR")
