"""Auto-Tagger Sidecar: tags and a content rating for one image file, from a WD tagger v3 model in
ONNX form. Served by uvicorn on 127.0.0.1; the task queue posts images to /predict.

numpy, Pillow, onnxruntime and huggingface_hub are imported where they are used, so the app
starts and answers /health without them.
"""

import csv
import glob
import logging
import os
import platform
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Optional

from fastapi import FastAPI, HTTPException
from pydantic import BaseModel
from starlette.middleware.trustedhost import TrustedHostMiddleware

# The probe script is deployed beside this file and shares its small helpers.
sys.path.insert(0, str(Path(__file__).resolve().parent))
import runtime_probe  # noqa: E402
from tagger_diagnostic import run_diagnostic  # noqa: E402
from tagger_models import LABEL_FILE, MODEL_FILE  # noqa: E402
from tagger_ratings import adjust_rating, base_rating  # noqa: E402
import tagger_models  # noqa: E402

ADDON_ID = "auto-tagger"

logger = logging.getLogger(ADDON_ID)
if not logger.handlers:
    _handler = logging.StreamHandler(sys.stderr)
    _handler.setFormatter(logging.Formatter("%(asctime)s [%(name)s] %(message)s"))
    logger.addHandler(_handler)
    logger.setLevel(logging.INFO)
    logger.propagate = False

# Read once at start. A threshold that is not a number stops the import, so the app never serves.
REQUESTED_DEVICE = os.environ.get("TAGGER_REQUESTED_DEVICE", "auto").lower()
GENERAL_THRESHOLD = float(os.environ.get("TAGGER_THRESHOLD", "0.35"))
CHARACTER_THRESHOLD = float(os.environ.get("TAGGER_CHARACTER_THRESHOLD", "0.75"))

CUDA_PROVIDER = runtime_probe.CUDA_PROVIDER
CPU_PROVIDER = runtime_probe.CPU_PROVIDER
MIXED_PROVIDERS = "MixedExecutionProviders"
VIDEO_EXTENSIONS = (".webm", ".mp4", ".mov", ".avi", ".mkv")
IMAGE_SIZE = 448
ORT_DEBUG_TAIL = 16000
PREDICTION_SLOTS = 2

# Download fallback: one hub repository per model id, pinned. Revision, SHA-256 and size are
# release inputs and are checked whenever set; a data file whose pin is not filled yet is fetched
# at the repository's current revision after a warning naming it.
MODEL_PINS = {
    "vit-v3": {
        "repo_id": "SmilingWolf/wd-vit-tagger-v3",
        "revision": None,
        "files": {MODEL_FILE: {"sha256": None, "bytes": None}, LABEL_FILE: {"sha256": None, "bytes": None}},
    },
    "eva02-large-v3": {
        "repo_id": "SmilingWolf/wd-eva02-large-tagger-v3",
        "revision": None,
        "files": {MODEL_FILE: {"sha256": None, "bytes": None}, LABEL_FILE: {"sha256": None, "bytes": None}},
    },
    "swinv2-v3": {
        "repo_id": "SmilingWolf/wd-swinv2-tagger-v3",
        "revision": None,
        "files": {MODEL_FILE: {"sha256": None, "bytes": None}, LABEL_FILE: {"sha256": None, "bytes": None}},
    },
}

CUDA_VERIFICATION_REASON = (
    "CUDA session verification failed: live providers and provider options must include "
    "CUDAExecutionProvider on device_id 0"
)


class TaggerState:
    """The one model of this process; a loaded model is never unloaded or reloaded."""

    def __init__(self):
        self.session = None
        self.model_path = None
        self.general_tags = []  # (index, name) in file order
        self.character_tags = []
        self.rating_tags = []
        self.loaded = False
        self.requested_device = REQUESTED_DEVICE
        self.available_providers = None
        self.registered_providers = []
        self.execution_state = "not_run"
        self.active_provider = None
        self.provider_node_counts = {}
        self.provider_duration_ms = {}
        self.last_timings_ms = None
        self.provider_warning = None
        self.profile_warning = None
        self.model_identity = None
        self.runtime_diagnostics = {}
        self.cuda_failure = None
        self.preload = {"attempted": False, "succeeded": None, "error": None}
        self.profile_prefix = None


state = TaggerState()
_load_lock = threading.Lock()
_first_run_lock = threading.Lock()
_prediction_slots = threading.BoundedSemaphore(PREDICTION_SLOTS)


def _join_warning(current, text):
    return text if not current else f"{current} {text}"


def _cuda_wanted(device):
    return device in ("auto", "cuda")


# ---------------------------------------------------------------------------------------------
# Labels, identity, diagnostics


def read_labels(path):
    """The label file's three groups as (output index, name) lists; short rows keep their index."""
    general, character, rating = [], [], []
    with open(path, newline="", encoding="utf-8") as f:
        reader = csv.reader(f)
        next(reader, None)
        for index, row in enumerate(reader):
            if len(row) < 3:
                continue
            name, category = row[1], row[2].strip()
            if category == "9":
                rating.append((index, name))
            elif category == "4":
                character.append((index, name))
            else:
                general.append((index, name))
    return general, character, rating


def model_identity(model_path):
    path = Path(model_path).resolve()
    name = path.parent.name or path.name
    if not path.is_file():
        return {"path": str(path), "name": name}
    return runtime_probe.model_description(path)


def _env_or_none(name):
    value = os.environ.get(name)
    return value if value else None


def _ort_debug_enabled():
    return os.environ.get("TAGGER_ORT_DEBUG", "").lower() in ("1", "true", "yes")


def collect_runtime_diagnostics(ort, session):
    diagnostics = {
        "python_version": platform.python_version(),
        "python_executable": sys.executable,
        "onnxruntime_version": getattr(ort, "__version__", None),
        "platform": platform.platform(),
        "architecture": platform.machine(),
        "packages": runtime_probe.package_versions(),
        "provider_options": _provider_options(session)[0],
        "preload": dict(state.preload),
        "deployment": {
            "desired_revision": _env_or_none("TAGGER_DEPLOYMENT_DESIRED"),
            "installed_revision": _env_or_none("TAGGER_DEPLOYMENT_INSTALLED"),
            "runtime": _env_or_none("TAGGER_DEPLOYMENT_RUNTIME"),
            "warning": _env_or_none("TAGGER_DEPLOYMENT_WARNING"),
        },
        "ort_debug_output": None,
        "ort_debug_error": None,
        "cuda_failure": state.cuda_failure,
    }
    if _ort_debug_enabled():
        output, error = runtime_probe.runtime_debug_report(ort, ORT_DEBUG_TAIL)
        diagnostics["ort_debug_output"] = output
        diagnostics["ort_debug_error"] = error
    return diagnostics


# ---------------------------------------------------------------------------------------------
# Sessions


def _provider_options(session):
    try:
        return dict(session.get_provider_options()), None
    except Exception as exc:
        return None, str(exc)


def _registered(session):
    try:
        return list(session.get_providers()), None
    except Exception as exc:
        return None, str(exc)


def _new_options(ort):
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    options.intra_op_num_threads = 4
    options.enable_profiling = True
    prefix = os.path.join(tempfile.gettempdir(), f"tessara-ort-{os.getpid()}-{time.time_ns()}")
    options.profile_file_prefix = prefix
    return options, prefix


def _remove_profile(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass
    except OSError as exc:
        logger.warning("Unable to remove ONNX Runtime profile %s: %s", path, exc)


def _remove_profiles(prefix):
    for path in glob.glob(glob.escape(prefix) + "*.json"):
        _remove_profile(path)


def _discard_profile(session, prefix):
    try:
        ended = session.end_profiling()
        if ended:
            _remove_profile(ended)
    except Exception:
        pass
    _remove_profiles(prefix)


def _create(ort, model_path, providers):
    """A session with the runtime's provider fallback off; a failed creation leaves no profile."""
    options, prefix = _new_options(ort)
    try:
        session = runtime_probe.strict_session_class(ort)(str(model_path), sess_options=options, providers=providers)
    except Exception:
        _remove_profiles(prefix)
        raise
    return session, prefix


def _create_cpu(ort, model_path):
    session, prefix = _create(ort, model_path, [CPU_PROVIDER])
    try:
        session.disable_fallback()
    except Exception:
        pass
    return session, prefix


def _failure_record(stage, error, session=None, **evidence):
    record = {"stage": stage, "error": error}
    if session is not None:
        registered, registered_error = _registered(session)
        options, options_error = _provider_options(session)
        record.update(
            registered_providers=registered,
            provider_options=options,
            providers_error=registered_error,
            provider_options_error=options_error,
        )
    record.update(evidence)
    return record


def _add_provider_warning(text):
    logger.warning("%s", text)
    state.provider_warning = _join_warning(state.provider_warning, text)


def _cuda_session_verified(session):
    registered, _ = _registered(session)
    options, _ = _provider_options(session)
    if not registered or CUDA_PROVIDER not in registered or not options or CUDA_PROVIDER not in options:
        return False
    cuda_options = options[CUDA_PROVIDER] or {}
    return str(cuda_options.get("device_id")) == "0"


def create_session(ort, model_path, device):
    """Creates the session for the requested device; CUDA problems end in a CPU session, a warning
    and a failure record."""
    wanted = _cuda_wanted(device)
    state.preload = {"attempted": wanted, "succeeded": None, "error": None}
    if wanted and hasattr(ort, "preload_dlls"):
        try:
            ort.preload_dlls(directory="")
            state.preload["succeeded"] = True
        except Exception as exc:
            state.preload["succeeded"] = False
            state.preload["error"] = str(exc)
            _add_provider_warning(f"Unable to preload packaged CUDA libraries: {exc}")

    available = list(ort.get_available_providers())
    state.available_providers = available
    logger.info("ONNX Runtime providers for requested device %s: %s", device, available)

    if wanted and CUDA_PROVIDER in available:
        providers = [(CUDA_PROVIDER, {"device_id": 0}), CPU_PROVIDER]
        try:
            session, prefix = _create(ort, model_path, providers)
        except Exception as exc:
            state.cuda_failure = _failure_record(
                "session_creation", str(exc),
                available_providers=available,
                requested_providers=[CUDA_PROVIDER, CPU_PROVIDER],
                preload=dict(state.preload),
            )
            _add_provider_warning(f"CUDA provider initialization failed ({exc}); using CPUExecutionProvider.")
            return _create_cpu(ort, model_path)
        if not _cuda_session_verified(session):
            state.cuda_failure = _failure_record("session_verification", CUDA_VERIFICATION_REASON, session)
            _add_provider_warning(f"{CUDA_VERIFICATION_REASON}; using CPUExecutionProvider.")
            _discard_profile(session, prefix)
            return _create_cpu(ort, model_path)
        try:
            session.disable_fallback()
        except Exception as exc:
            state.cuda_failure = _failure_record(
                "session_verification", f"Unable to disable ONNX Runtime provider fallback: {exc}", session
            )
            _add_provider_warning(f"Unable to disable ONNX Runtime provider fallback ({exc}); using CPUExecutionProvider.")
            _discard_profile(session, prefix)
            return _create_cpu(ort, model_path)
        return session, prefix

    if device == "cuda":
        _add_provider_warning("CUDA was requested but is unavailable; using CPUExecutionProvider.")
    return _create_cpu(ort, model_path)


def install_session(ort, session, prefix, model_path, keep_observed=False):
    state.session = session
    state.profile_prefix = prefix
    state.model_path = Path(model_path)
    state.loaded = True
    state.registered_providers = _registered(session)[0] or []
    if not keep_observed:
        state.execution_state = "not_run"
        state.active_provider = None
        state.provider_node_counts = {}
        state.provider_duration_ms = {}
        state.profile_warning = None
    state.model_identity = model_identity(model_path)
    state.runtime_diagnostics = collect_runtime_diagnostics(ort, session)


def resolve_model_dir():
    return tagger_models.resolve_model_dir(MODEL_PINS)


def load_model():
    """Loads the model once; a failure propagates and leaves the model unloaded."""
    if state.loaded:
        return True
    with _load_lock:
        if state.loaded:
            return True
        folder = resolve_model_dir()
        if folder is None:
            logger.error("No tagger model found. Set TAGGER_MODEL_DIR or place model in data dir.")
            return False
        import onnxruntime as ort

        model_path = folder / MODEL_FILE
        state.provider_warning = None
        state.cuda_failure = None
        session, prefix = create_session(ort, model_path, state.requested_device)
        try:
            general, character, rating = read_labels(folder / LABEL_FILE)
        except Exception:
            _discard_profile(session, prefix)
            raise
        state.general_tags, state.character_tags, state.rating_tags = general, character, rating
        install_session(ort, session, prefix, model_path)
        logger.info(
            "Loaded tagger model with registered providers %s; execution is unverified", state.registered_providers
        )
        logger.info("Loaded %d general, %d character, %d rating tags", len(general), len(character), len(rating))
        return True


# ---------------------------------------------------------------------------------------------
# Prediction


def preprocess(image_path):
    import numpy as np
    from PIL import Image

    with Image.open(image_path) as image:
        rgb = image.convert("RGB").resize((IMAGE_SIZE, IMAGE_SIZE), Image.LANCZOS)
    pixels = np.asarray(rgb, dtype=np.float32)[:, :, ::-1]
    return np.ascontiguousarray(np.expand_dims(pixels, 0))


def _run(session, batch):
    first_input = session.get_inputs()[0].name
    first_output = session.get_outputs()[0].name
    return session.run([first_output], {first_input: batch})[0]


def _replace_with_cpu(keep_observed=False):
    import onnxruntime as ort

    old, old_prefix = state.session, state.profile_prefix
    _discard_profile(old, old_prefix)
    session, prefix = _create_cpu(ort, state.model_path)
    install_session(ort, session, prefix, state.model_path, keep_observed=keep_observed)


def observe_execution(session):
    """Reads the first run's profile into the execution state; the profile file goes in every case."""
    profile_path = None
    try:
        profile_path = session.end_profiling()
        counts, durations = runtime_probe.provider_profile(profile_path)
    except Exception as exc:
        state.execution_state = "unknown"
        state.active_provider = None
        state.provider_node_counts = {}
        state.provider_duration_ms = {}
        state.profile_warning = _join_warning(state.profile_warning, f"Unable to read ONNX Runtime execution profile: {exc}")
        return
    finally:
        if profile_path:
            _remove_profile(profile_path)
        if state.profile_prefix:
            _remove_profiles(state.profile_prefix)
    state.provider_node_counts = counts
    state.provider_duration_ms = durations
    cuda_seen, cpu_seen = counts.get(CUDA_PROVIDER, 0) > 0, counts.get(CPU_PROVIDER, 0) > 0
    if cuda_seen and cpu_seen:
        state.execution_state, state.active_provider = "mixed", MIXED_PROVIDERS
    elif cuda_seen:
        state.execution_state, state.active_provider = "cuda", CUDA_PROVIDER
    elif cpu_seen:
        state.execution_state, state.active_provider = "cpu", CPU_PROVIDER
    else:
        state.execution_state, state.active_provider = "unknown", None
        state.profile_warning = _join_warning(
            state.profile_warning, "ONNX Runtime profiling did not identify which provider executed model nodes."
        )
    if state.execution_state == "cpu":
        if state.requested_device == "cuda":
            _add_provider_warning("CUDA was requested but observed model execution used CPU only.")
        elif state.requested_device == "auto" and CUDA_PROVIDER in state.registered_providers:
            _add_provider_warning("CUDA was registered but observed model execution used CPU only.")


def first_run(batch):
    with _first_run_lock:
        if state.execution_state != "not_run":
            return _run(state.session, batch)
        session = state.session
        try:
            output = _run(session, batch)
        except Exception as exc:
            registered = _registered(session)[0] or []
            if not (_cuda_wanted(state.requested_device) and registered and registered[0] == CUDA_PROVIDER):
                raise
            state.cuda_failure = _failure_record("first_inference", str(exc), session)
            _add_provider_warning(f"CUDA execution failed ({exc}); using CPUExecutionProvider.")
            _replace_with_cpu()
            session = state.session
            output = _run(session, batch)
        observe_execution(session)
        if (
            _cuda_wanted(state.requested_device)
            and CUDA_PROVIDER in state.registered_providers
            and state.execution_state == "cpu"
            and state.provider_node_counts.get(CUDA_PROVIDER, 0) == 0
        ):
            state.cuda_failure = _failure_record(
                "first_inference_verification",
                "completed inference recorded zero CUDA model nodes",
                session,
                state=state.execution_state,
                active_provider=state.active_provider,
                provider_node_counts=dict(state.provider_node_counts),
                provider_duration_ms=dict(state.provider_duration_ms),
            )
            _replace_with_cpu(keep_observed=True)
        return output


def infer(batch):
    if state.execution_state == "not_run":
        return first_run(batch)
    return _run(state.session, batch)


def _select(tags, probabilities, threshold, category):
    chosen = []
    for order, (index, name) in enumerate(tags):
        if index >= len(probabilities):
            continue
        probability = float(probabilities[index])
        if probability >= threshold:
            chosen.append((round(probability, 4), order, name.replace(" ", "_")))
    chosen.sort(key=lambda item: (-item[0], item[1]))
    return [{"name": name, "confidence": confidence, "category": category} for confidence, _, name in chosen]


def tags_from_probabilities(probabilities, general_threshold=None, character_threshold=None):
    general_threshold = GENERAL_THRESHOLD if general_threshold is None else general_threshold
    character_threshold = CHARACTER_THRESHOLD if character_threshold is None else character_threshold
    rating_scores = {name: float(probabilities[index]) for index, name in state.rating_tags if index < len(probabilities)}
    general = _select(state.general_tags, probabilities, general_threshold, "general")
    character = _select(state.character_tags, probabilities, character_threshold, "character")
    rating = adjust_rating(base_rating(rating_scores), [t["name"] for t in general + character])
    return general, character, rating, rating_scores


def predict_image(image_path):
    started = time.perf_counter()
    batch = preprocess(image_path)
    after_preprocess = time.perf_counter()
    probabilities = infer(batch)[0]
    after_inference = time.perf_counter()
    general, character, rating, rating_scores = tags_from_probabilities(probabilities)
    finished = time.perf_counter()
    timings = {
        "preprocess": round((after_preprocess - started) * 1000.0, 3),
        "inference": round((after_inference - after_preprocess) * 1000.0, 3),
        "postprocess": round((finished - after_inference) * 1000.0, 3),
        "total": round((finished - started) * 1000.0, 3),
    }
    state.last_timings_ms = timings
    logger.info(
        "Prediction timings (ms): preprocess=%.3f inference=%.3f postprocess=%.3f total=%.3f",
        timings["preprocess"], timings["inference"], timings["postprocess"], timings["total"],
    )
    return {
        "tags": general + character,
        "rating": rating,
        "rating_scores": rating_scores,
        "general_count": len(general),
        "character_count": len(character),
        "timings_ms": timings,
    }


# ---------------------------------------------------------------------------------------------
# HTTP


app = FastAPI(title="Auto-Tagger Sidecar")
# Only loopback names are served, so a web page cannot reach the sidecar through a rebound DNS name.
app.add_middleware(TrustedHostMiddleware, allowed_hosts=["127.0.0.1", "localhost"])


class PredictRequest(BaseModel):
    file_path: str
    image_id: Optional[int] = None


def _current_available_providers():
    if state.available_providers is not None:
        return state.available_providers
    try:
        import onnxruntime as ort

        return list(ort.get_available_providers())
    except Exception:
        return []


@app.get("/health")
async def health():
    execution_state = state.execution_state
    return {
        "status": "ok",
        "model_loaded": state.loaded,
        "requested_device": state.requested_device,
        "requested_provider": state.requested_device,
        "available_providers": _current_available_providers(),
        "registered_providers": state.registered_providers,
        "execution_state": execution_state,
        "execution_verified": execution_state in ("cuda", "cpu", "mixed"),
        "active_provider": state.active_provider,
        "provider_node_counts": state.provider_node_counts,
        "provider_duration_ms": state.provider_duration_ms,
        "last_timings_ms": state.last_timings_ms,
        "provider_warning": state.provider_warning,
        "profile_warning": state.profile_warning,
        "model_identity": state.model_identity,
        "runtime_diagnostics": state.runtime_diagnostics,
        "cuda_failure": state.cuda_failure,
    }


@app.post("/predict")
def predict(req: PredictRequest):
    if req.file_path.lower().endswith(VIDEO_EXTENSIONS):
        return {"tags": [], "rating": "pg", "rating_scores": {}, "skipped": True, "reason": "video_file"}
    if not os.path.exists(req.file_path):
        raise HTTPException(status_code=404, detail="Image file not found")
    with _prediction_slots:
        # A load failure is not caught here: the server answers it with its generic 500.
        if not load_model():
            raise HTTPException(status_code=503, detail="Tagger model not loaded. Check model directory.")
        try:
            return predict_image(req.file_path)
        except Exception as e:
            logger.exception("Prediction failed for %s: %s", req.file_path, e)
            raise HTTPException(status_code=500, detail=str(e))


_diagnostic_lock = threading.Lock()


@app.post("/runtime-diagnostic")
def runtime_diagnostic():
    model_path = state.model_path
    if model_path is None or not Path(model_path).is_file():
        raise HTTPException(status_code=503, detail="No loaded Auto Tagger model to probe")
    if not _diagnostic_lock.acquire(blocking=False):
        raise HTTPException(status_code=409, detail="CUDA diagnostic is already running")
    try:
        return run_diagnostic(model_path)
    finally:
        _diagnostic_lock.release()
