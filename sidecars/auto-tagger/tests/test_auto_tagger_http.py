"""The auto-tagger under Debian's uvicorn on a free loopback port, talked to over HTTP."""

import hashlib
import os
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "test_support"))
sys.path.insert(0, str(HERE))

from sidecar_testing import UvicornApp, assert_loopback_hosts_only  # noqa: E402
from tiny_model import write_model  # noqa: E402

STANDINS = str(HERE / "standins")


def solid_png(path, rgb):
    from PIL import Image

    Image.new("RGB", (64, 40), rgb).save(path)
    return str(path)


def tagger_env(tmp_path, **extra):
    """An environment in which no model is found unless `extra` points at one."""
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    env = {
        "PYTHONPATH": STANDINS,
        "HOME": str(home),
        "TMPDIR": str(tmp_path / "tmp"),
        "HF_STANDIN_SOURCE": str(tmp_path / "hub"),
        "TESSARA_DATA_DIR": str(tmp_path / "data"),
        "TAGGER_MODEL_DIR": str(tmp_path / "data" / "models" / "tagger" / "vit-v3"),
    }
    (tmp_path / "tmp").mkdir(exist_ok=True)
    env.update(extra)
    return env


def test_without_a_model_health_is_empty_and_predict_refuses(tmp_path):
    png = solid_png(tmp_path / "blue.png", (0, 0, 255))
    with UvicornApp("auto-tagger", tagger_env(tmp_path), tmp_path / "log.txt") as app:
        assert app.wait_healthy(), app.log()

        status, health = app.request("GET", "/health")
        assert status == 200
        assert list(health)[:3] == ["status", "model_loaded", "requested_device"]
        assert health["model_loaded"] is False
        assert health["execution_state"] == "not_run"
        assert health["execution_verified"] is False
        assert health["runtime_diagnostics"] == {}
        assert health["model_identity"] is None
        assert health["cuda_failure"] is None
        assert health["available_providers"] == ["CPUExecutionProvider"]

        # The extension alone decides, before the path is looked at.
        assert app.request("POST", "/predict", {"file_path": "/nowhere/clip.MP4", "image_id": 7}) == (
            200, {"tags": [], "rating": "pg", "rating_scores": {}, "skipped": True, "reason": "video_file"})
        assert app.request("POST", "/predict", {"file_path": str(tmp_path / "gone.png")}) == (
            404, {"detail": "Image file not found"})
        assert app.request("POST", "/predict", {"file_path": png}) == (
            503, {"detail": "Tagger model not loaded. Check model directory."})
        status, body = app.request("POST", "/predict", {"image_id": 3})
        assert status == 422
        assert app.request("POST", "/runtime-diagnostic") == (503, {"detail": "No loaded Auto Tagger model to probe"})
        assert_loopback_hosts_only(app)

        log = app.log()
        assert "Failed to download model:" in log
        assert "No tagger model found. Set TAGGER_MODEL_DIR or place model in data dir." in log


def test_tiny_model_tags_follow_the_colour_and_health_shows_the_run(tmp_path):
    model_dir = write_model(tmp_path / "model")
    model_bytes = (model_dir / "model.onnx").read_bytes()
    env = tagger_env(
        tmp_path,
        TAGGER_MODEL_DIR=str(model_dir),
        TAGGER_DEPLOYMENT_RUNTIME="cpu",
        TAGGER_DEPLOYMENT_WARNING="GPU runtime probe failed",
        TAGGER_DEPLOYMENT_INSTALLED="",
    )
    blue = solid_png(tmp_path / "blue.png", (0, 0, 255))
    red = solid_png(tmp_path / "red.png", (255, 0, 0))
    with UvicornApp("auto-tagger", env, tmp_path / "log.txt") as app:
        assert app.wait_healthy(), app.log()
        status, answer = app.request("POST", "/predict", {"file_path": blue, "image_id": 1})
        assert status == 200, answer
        assert list(answer) == ["tags", "rating", "rating_scores", "general_count", "character_count", "timings_ms"]
        assert [(t["name"], t["category"]) for t in answer["tags"]] == [
            ("blue_theme", "general"), ("blue_hair_girl", "character")]
        assert answer["rating"] == "pg"
        assert set(answer["rating_scores"]) == {"general", "sensitive", "questionable", "explicit"}
        assert (answer["general_count"], answer["character_count"]) == (1, 1)
        assert list(answer["timings_ms"]) == ["preprocess", "inference", "postprocess", "total"]

        status, answer = app.request("POST", "/predict", {"file_path": red})
        assert status == 200, answer
        assert [t["name"] for t in answer["tags"]] == ["red_theme"]
        assert answer["rating"] == "r"

        status, health = app.request("GET", "/health")
        assert health["model_loaded"] is True
        assert health["execution_state"] == "cpu"
        assert health["execution_verified"] is True
        assert health["active_provider"] == "CPUExecutionProvider"
        assert health["registered_providers"] == ["CPUExecutionProvider"]
        assert health["provider_node_counts"] == {"CPUExecutionProvider": 5}
        assert health["model_identity"] == {
            "path": str((model_dir / "model.onnx").resolve()),
            "name": "model",
            "sha256": hashlib.sha256(model_bytes).hexdigest(),
            "bytes": len(model_bytes),
        }
        diagnostics = health["runtime_diagnostics"]
        assert diagnostics["onnxruntime_version"] == "1.23.2"
        assert diagnostics["packages"]["onnxruntime"] == "1.23.2"
        assert diagnostics["deployment"] == {
            "desired_revision": None, "installed_revision": None, "runtime": "cpu",
            "warning": "GPU runtime probe failed"}
        assert health["last_timings_ms"] == answer["timings_ms"]
        # The profiles of the run are gone.
        assert os.listdir(tmp_path / "tmp") == []
        assert "Loaded 3 general, 1 character, 4 rating tags" in app.log()


def test_home_folder_with_only_the_model_file_fails_with_the_servers_own_text(tmp_path):
    write_model(tmp_path / "home" / ".tessara" / "models" / "tagger" / "swinv2-v3", with_labels=False)
    png = solid_png(tmp_path / "img.png", (0, 255, 0))
    with UvicornApp("auto-tagger", tagger_env(tmp_path), tmp_path / "log.txt") as app:
        assert app.wait_healthy(), app.log()
        assert app.request("POST", "/predict", {"file_path": png}) == (500, "Internal Server Error")
        status, health = app.request("GET", "/health")
        assert health["model_loaded"] is False


@pytest.mark.parametrize("variable", ["TAGGER_THRESHOLD", "TAGGER_CHARACTER_THRESHOLD"])
def test_a_threshold_that_is_not_a_number_means_the_app_never_serves(tmp_path, variable):
    app = UvicornApp("auto-tagger", tagger_env(tmp_path, **{variable: "x"}), tmp_path / "log.txt")
    try:
        assert app.wait_healthy() is False
        assert app.process.wait(timeout=120) != 0
        assert "could not convert string to float: 'x'" in app.log()
    finally:
        app.stop()
