"""The age detector's detection rules in-process, with stand-ins for InsightFace, YOLO and MiVOLO
that give fixed boxes and ages."""

import hashlib
import json
import os
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "test_support"))
sys.path.insert(0, str(HERE / "standins"))

from sidecar_testing import LogLines, load_app  # noqa: E402

import transformers  # noqa: E402  (the stand-in)


@pytest.fixture
def env(tmp_path, monkeypatch):
    for name in ("AGE_STANDIN_FACES", "AGE_STANDIN_AGES", "AGE_STANDIN_GENDERS", "AGE_STANDIN_BODIES",
                 "AGE_STANDIN_INSIGHTFACE", "AGE_STANDIN_MIVOLO", "TESSARA_PACKAGES_DIR"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.chdir(tmp_path)
    transformers.CALLS.clear()
    transformers.LOADS.clear()
    return tmp_path


def picture(folder, width=400, height=300):
    import cv2
    import numpy as np

    path = str(folder / "people.png")
    cv2.imwrite(path, np.full((height, width, 3), 128, np.uint8))
    return path


def detector(monkeypatch, faces=None, ages=None, genders=None, bodies=None, mivolo_revision="rev-1", yolo=None):
    if faces is not None:
        monkeypatch.setenv("AGE_STANDIN_FACES", json.dumps(faces))
    if ages is not None:
        monkeypatch.setenv("AGE_STANDIN_AGES", ",".join(str(a) for a in ages))
    if genders is not None:
        monkeypatch.setenv("AGE_STANDIN_GENDERS", ",".join(str(g) for g in genders))
    if bodies is not None:
        monkeypatch.setenv("AGE_STANDIN_BODIES", json.dumps(bodies))
    app = load_app("age-detector")
    app.MODEL_PINS["mivolo"]["revision"] = mivolo_revision
    if yolo is not None:
        app.MODEL_PINS["yolo"].update(yolo)
    return app


def test_two_faces_largest_box_first(env, monkeypatch):
    # The small face is found first and is 12; the larger is 34.
    faces = [{"bbox": [10, 10, 50, 60], "score": 0.91234}, {"bbox": [100, 50, 200, 170], "score": 0.8}]
    app = detector(monkeypatch, faces=faces, ages=[12.4, 34.0], genders=[0, 1])
    result = app.detect(picture(env))
    assert result == {
        "num_faces": 2,
        "faces": [
            {"age": 34, "gender": "M", "confidence": 0.8, "bbox": [90, 38, 210, 182], "age_bracket": "30s"},
            {"age": 12, "gender": "F", "confidence": 0.912, "bbox": [6, 5, 54, 65], "age_bracket": "child"},
        ],
        "min_age": 12,
        "max_age": 34,
        "detected_ages": "34,12",
    }
    # MiVOLO was loaded at its pinned revision, code included.
    model_load = transformers.LOADS[0]
    assert model_load[1] == "iitolstykh/mivolo_v2"
    assert model_load[2]["revision"] == "rev-1" and model_load[2]["code_revision"] == "rev-1"
    assert model_load[2]["trust_remote_code"] is True


@pytest.mark.parametrize("raw, age", [(30.5, 30), (31.5, 32), (12.49, 12), (0.5, 0)])
def test_mivolo_ages_round_half_to_even(env, monkeypatch, raw, age):
    app = detector(monkeypatch, faces=[{"bbox": [100, 100, 160, 160]}], ages=[raw])
    assert app.detect(picture(env))["faces"][0]["age"] == age


def test_no_faces_is_an_empty_result(env, monkeypatch):
    app = detector(monkeypatch, faces=[])
    assert app.detect(picture(env)) == {"num_faces": 0, "faces": [], "min_age": None, "max_age": None,
                                        "detected_ages": ""}


def test_unpinned_mivolo_is_not_loaded_and_insightface_estimates(env, monkeypatch):
    faces = [{"bbox": [100, 100, 160, 160], "age": 33.9, "gender": 1}, {"bbox": [200, 100, 260, 160]}]
    app = detector(monkeypatch, faces=faces, mivolo_revision=None)
    with LogLines(app.logger) as log:
        result = app.detect(picture(env))
    assert transformers.LOADS == []
    assert any(t.startswith("MiVOLO not available: iitolstykh/mivolo_v2 has no pinned revision")
               for t in log.texts("ERROR"))
    # The face without an own estimate is skipped.
    assert result["detected_ages"] == "33" and result["faces"][0]["gender"] == "M"


def test_a_failing_mivolo_falls_back_per_face(env, monkeypatch):
    monkeypatch.setenv("AGE_STANDIN_MIVOLO", "fail")
    faces = [{"bbox": [100, 100, 160, 160], "age": 41.2, "gender": 0}, {"bbox": [200, 100, 260, 160]}]
    app = detector(monkeypatch, faces=faces)
    with LogLines(app.logger) as log:
        result = app.detect(picture(env))
    assert result["detected_ages"] == "41"
    assert log.texts("WARNING").count("MiVOLO failed: CUDA out of memory") == 2


def test_haar_without_faces_and_without_insightface(env, monkeypatch):
    monkeypatch.setenv("AGE_STANDIN_INSIGHTFACE", "missing")
    app = detector(monkeypatch)
    assert os.path.isfile(os.path.join(app.cascade_folder(), "haarcascade_frontalface_default.xml"))
    assert app.detect(picture(env))["num_faces"] == 0
    assert app.models.face_kind == "opencv" and app.models.mivolo is not None


FACE = (100, 100, 120, 120)  # centre (110, 110), area 400


@pytest.mark.parametrize(
    "bodies, expected",
    [
        ([(90, 100, 130, 200)], (90, 100, 130, 200)),  # area 4000: ratio 10
        ([(90, 50, 130, 150)], None),  # centre at 60 % of the height: below the top 40 %
        ([(0, 100, 400, 300)], None),  # ratio 200: more than 100 times the face
        ([(100, 105, 120, 165)], None),  # ratio 3: not above 3
        ([(105, 100, 125, 200)], (105, 100, 125, 200)),  # x range holds the centre
        ([(111, 100, 200, 200)], None),  # x range misses the centre
        # The ratio closest to 50 wins; on a tie the first.
        ([(90, 100, 130, 200), (50, 90, 250, 190)], (50, 90, 250, 190)),
        ([(50, 90, 250, 190), (40, 95, 240, 195)], (50, 90, 250, 190)),
    ],
)
def test_body_matching(env, monkeypatch, bodies, expected):
    assert load_app("age-detector").matching_body(FACE, bodies) == expected


def yolo_pin(data, **change):
    pin = {"sha256": hashlib.sha256(data).hexdigest(), "bytes": len(data)}
    pin.update(change)
    return pin


@pytest.mark.parametrize(
    "bodies, with_body",
    [
        ([[90, 90, 170, 400]], True),
        ([[90, 0, 170, 170]], False),  # the face centre lies low in this body
    ],
)
def test_body_crops_reach_mivolo_when_yolo_is_pinned(env, monkeypatch, bodies, with_body):
    weights = env / "weights-source.pt"
    weights.write_bytes(b"pickled weights")
    monkeypatch.setenv("AGE_STANDIN_YOLO_SOURCE", str(weights))
    app = detector(monkeypatch, faces=[{"bbox": [110, 110, 150, 150]}], bodies=bodies,
                   yolo=yolo_pin(b"pickled weights"))
    app.detect(picture(env))
    assert app.models.body_detector is not None
    assert [c["with_body"] for c in transformers.CALLS] == [with_body]


@pytest.mark.parametrize(
    "pin, refusal",
    [
        ({"sha256": None, "bytes": None}, "yolov8n.pt has no pinned SHA-256 and size"),
        (yolo_pin(b"pickled weightz"), "SHA-256 mismatch for yolov8n.pt"),
        (yolo_pin(b"pickled weights", bytes=16), "Size mismatch for yolov8n.pt"),
    ],
)
def test_yolo_weights_load_only_when_they_match_their_pin(env, monkeypatch, pin, refusal):
    weights = env / "weights-source.pt"
    weights.write_bytes(b"pickled weights")
    monkeypatch.setenv("AGE_STANDIN_YOLO_SOURCE", str(weights))
    app = detector(monkeypatch, faces=[], yolo=pin)
    with LogLines(app.logger) as log:
        app.load_models()
    assert app.models.body_detector is None
    assert any(t.startswith("YOLO not available: " + refusal) for t in log.texts("WARNING")), log.messages
    assert not (env / "yolov8n.pt").exists()


@pytest.mark.parametrize(
    "age, bracket",
    [(0, "child"), (12, "child"), (13, "teen"), (17, "teen"), (18, "20s"), (29, "20s"), (30, "30s"), (45, "40s"),
     (59, "50s"), (60, "60s"), (69, "60s"), (70, "elderly"), (99, "elderly")],
)
def test_age_brackets(env, age, bracket):
    assert load_app("age-detector").age_bracket(age) == bracket


def test_packages_dir_points_the_model_cache(env, monkeypatch):
    monkeypatch.setenv("TESSARA_PACKAGES_DIR", str(env / "packages"))
    monkeypatch.setenv("HF_HOME", "")
    monkeypatch.setenv("TRANSFORMERS_CACHE", "")
    monkeypatch.setattr(sys, "path", list(sys.path))
    app = detector(monkeypatch, faces=[])
    app.load_models()
    cache = str(env / "packages" / "huggingface")
    assert os.environ["HF_HOME"] == cache and os.environ["TRANSFORMERS_CACHE"] == cache
    assert sys.path[0] == cache
