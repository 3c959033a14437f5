"""Age Detector Sidecar: finds the faces in one image and estimates each face's age and gender.

Faces come from InsightFace when it loads, else from OpenCV's Haar cascade; YOLO finds bodies whose
crops help MiVOLO v2 estimate the age. The heavy packages are imported inside the loaders, so the
app starts and answers /health without them.
"""

import hashlib
import hmac
import logging
import os
import sys
import tempfile
import urllib.request
from pathlib import Path
from typing import Optional

from fastapi import FastAPI, Header, HTTPException
from pydantic import BaseModel
from starlette.middleware.trustedhost import TrustedHostMiddleware

ADDON_ID = "age-detector"

logger = logging.getLogger(ADDON_ID)
if not logger.handlers:
    _handler = logging.StreamHandler(sys.stderr)
    _handler.setFormatter(logging.Formatter("%(asctime)s [%(name)s] %(message)s"))
    logger.addHandler(_handler)
    logger.setLevel(logging.INFO)
    logger.propagate = False

DOWNLOAD_CAP = 52_428_800
FETCH_TIMEOUT_SECONDS = 30
USER_AGENT = "age-detector/1.0"
HAAR_CASCADE = "haarcascade_frontalface_default.xml"
# Where distributions install OpenCV's cascades when the cv2 module carries no data folder.
DISTRIBUTION_CASCADE_FOLDERS = ("/usr/share/opencv4/haarcascades", "/usr/share/opencv/haarcascades")
YOLO_WEIGHTS = "yolov8n.pt"
HASH_CHUNK = 1024 * 1024

# Remote code and pickled weights run with this process's rights, so they load only when pinned:
# MiVOLO's repository code at its revision, the YOLO weights when their SHA-256 and size match.
# The values are release inputs; until they are filled those backends stay off.
MODEL_PINS = {
    "mivolo": {"repo_id": "iitolstykh/mivolo_v2", "revision": None},
    "yolo": {"file": YOLO_WEIGHTS, "sha256": None, "bytes": None},
}


class DetectorUnavailable(Exception):
    """A backend that the detection needs is missing (503)."""


class ImageUnreadable(Exception):
    """The image cannot be decoded (404)."""


class Models:
    def __init__(self):
        self.face_detector = None
        self.face_kind = None  # "insightface", "opencv" or None
        self.body_detector = None
        self.mivolo = None
        self.processor = None
        self.device = None
        self.dtype = None
        self.loaded = False


models = Models()


# ---------------------------------------------------------------------------------------------
# Loading


def cascade_folder():
    try:
        import cv2

        folder = getattr(getattr(cv2, "data", None), "haarcascades", None)
    except ImportError:
        folder = None
    if folder:
        return folder
    for candidate in DISTRIBUTION_CASCADE_FOLDERS:
        if os.path.isfile(os.path.join(candidate, HAAR_CASCADE)):
            return candidate
    return DISTRIBUTION_CASCADE_FOLDERS[0]


def load_face_detector():
    try:
        from insightface.app import FaceAnalysis

        analysis = FaceAnalysis(name="buffalo_l", providers=["CPUExecutionProvider"])
        analysis.prepare(ctx_id=-1, det_size=(640, 640))
        models.face_detector, models.face_kind = analysis, "insightface"
        logger.info("InsightFace face detector loaded (CPU)")
        return
    except Exception as e:
        logger.warning("InsightFace not available (%s), trying OpenCV", e)
    try:
        import cv2

        cascade = cv2.CascadeClassifier(os.path.join(cascade_folder(), HAAR_CASCADE))
        if cascade.empty():
            raise RuntimeError(f"cannot load {HAAR_CASCADE} from {cascade_folder()}")
        models.face_detector, models.face_kind = cascade, "opencv"
        logger.info("OpenCV Haar Cascade face detector loaded")
    except Exception as e2:
        logger.error("No face detector available: %s", e2)


def verify_pinned_file(path, sha256, size):
    """Raises unless the file matches its pin; an unset pin refuses."""
    if sha256 is None or size is None:
        raise ValueError(f"{path.name} has no pinned SHA-256 and size")
    actual = path.stat().st_size
    if actual != size:
        raise ValueError(f"Size mismatch for {path.name}: expected {size} bytes, got {actual}")
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(HASH_CHUNK), b""):
            digest.update(chunk)
    if digest.hexdigest() != sha256.lower():
        raise ValueError(f"SHA-256 mismatch for {path.name}: expected {sha256.lower()}, got {digest.hexdigest()}")


def load_body_detector():
    try:
        pin = MODEL_PINS["yolo"]
        if pin["sha256"] is None or pin["bytes"] is None:
            raise ValueError(f"{pin['file']} has no pinned SHA-256 and size; it is not loaded")
        from ultralytics import YOLO
        from ultralytics.utils.downloads import attempt_download_asset

        weights = Path(attempt_download_asset(pin["file"]))
        try:
            verify_pinned_file(weights, pin["sha256"], pin["bytes"])
        except Exception:
            weights.unlink(missing_ok=True)
            raise
        models.body_detector = YOLO(str(weights))
        logger.info("YOLO body detector loaded")
    except Exception as e:
        logger.warning("YOLO not available: %s", e)


def load_mivolo():
    try:
        pin = MODEL_PINS["mivolo"]
        if not pin["revision"]:
            raise ValueError(f"{pin['repo_id']} has no pinned revision; its repository code is not loaded")
        packages_dir = os.environ.get("TESSARA_PACKAGES_DIR")
        if packages_dir:
            cache = os.path.join(packages_dir, "huggingface")
            os.environ["HF_HOME"] = cache
            os.environ["TRANSFORMERS_CACHE"] = cache
            if cache not in sys.path:
                sys.path.insert(0, cache)
        import torch
        from transformers import AutoImageProcessor, AutoModelForImageClassification

        device = "cuda" if torch.cuda.is_available() else "cpu"
        dtype = torch.float16 if device == "cuda" else torch.float32
        logger.info("Loading MiVOLO v2 on %s...", device)
        pinned = {"revision": pin["revision"], "code_revision": pin["revision"], "trust_remote_code": True}
        model = AutoModelForImageClassification.from_pretrained(pin["repo_id"], torch_dtype=dtype, **pinned)
        model = model.to(device)
        model.eval()
        processor = AutoImageProcessor.from_pretrained(pin["repo_id"], **pinned)
        models.mivolo, models.processor, models.device, models.dtype = model, processor, device, dtype
        logger.info("MiVOLO v2 loaded successfully")
    except Exception as e:
        logger.error("MiVOLO not available: %s", e)


def load_models():
    if models.loaded:
        return
    try:
        load_face_detector()
        load_body_detector()
        load_mivolo()
    finally:
        models.loaded = True


# ---------------------------------------------------------------------------------------------
# Detection


def age_bracket(age):
    if age < 13:
        return "child"
    if age < 18:
        return "teen"
    if age < 30:
        return "20s"
    if age < 40:
        return "30s"
    if age < 50:
        return "40s"
    if age < 60:
        return "50s"
    if age < 70:
        return "60s"
    return "elderly"


def padded_box(box, width, height):
    x1, y1, x2, y2 = box
    pad_x, pad_y = int((x2 - x1) * 0.1), int((y2 - y1) * 0.1)
    return max(0, x1 - pad_x), max(0, y1 - pad_y), min(width, x2 + pad_x), min(height, y2 + pad_y)


def matching_body(face_box, bodies):
    """The body whose x range holds the face centre, whose top 40 % holds it in y and whose area is
    between 3 and 100 times the face's; the closest to 50 times wins, the first on a tie."""
    x1, y1, x2, y2 = face_box
    cx, cy = (x1 + x2) / 2, (y1 + y2) / 2
    face_area = (x2 - x1) * (y2 - y1)
    best, best_score = None, None
    for body in bodies:
        bx1, by1, bx2, by2 = body
        if not (bx1 <= cx <= bx2 and by1 <= cy <= by1 + 0.4 * (by2 - by1)):
            continue
        ratio = (bx2 - bx1) * (by2 - by1) / face_area if face_area > 0 else 0
        if not 3 < ratio < 100:
            continue
        score = min(ratio, 50) / 50
        if best_score is None or score > best_score:
            best, best_score = body, score
    return best


def _crop(image, box):
    x1, y1, x2, y2 = (max(0, int(v)) for v in box)
    crop = image[y1:y2, x1:x2]
    return crop if crop.size else None


def detect_bodies(image):
    if models.body_detector is None:
        return []
    try:
        bodies = []
        for result in models.body_detector(image, verbose=False):
            classes = result.boxes.cls.tolist()
            corners = result.boxes.xyxy.tolist()
            for cls, box in zip(classes, corners):
                if int(cls) == 0:
                    bodies.append(tuple(int(v) for v in box))
        return bodies
    except Exception as e:
        logger.warning("YOLO detection failed: %s", e)
        return []


def detect_faces(image):
    """(box, confidence, own estimate or None) per face, in detection order."""
    import cv2

    faces = []
    if models.face_kind == "insightface":
        for face in models.face_detector.get(image):
            box = tuple(int(v) for v in face.bbox)
            own = None
            if getattr(face, "age", None) is not None:
                own = (int(face.age), "M" if face.gender == 1 else "F")
            faces.append((box, float(face.det_score), own))
        return faces
    grey = cv2.cvtColor(image, cv2.COLOR_BGR2GRAY)
    smallest = max(50, min(image.shape[:2]) // 15)
    found = models.face_detector.detectMultiScale(grey, scaleFactor=1.1, minNeighbors=8, minSize=(smallest, smallest))
    for x, y, w, h in (found if len(found) else []):
        faces.append(((int(x), int(y), int(x + w), int(y + h)), 0.9, None))
    return faces


def estimate_with_mivolo(face_crop, body_crop):
    import cv2
    import torch

    faces = models.processor(images=[cv2.cvtColor(face_crop, cv2.COLOR_BGR2RGB)])["pixel_values"]
    faces = faces.to(dtype=models.dtype, device=models.device)
    if body_crop is not None:
        bodies = models.processor(images=[cv2.cvtColor(body_crop, cv2.COLOR_BGR2RGB)])["pixel_values"]
        bodies = bodies.to(dtype=models.dtype, device=models.device)
    else:
        bodies = torch.zeros_like(faces)
    with torch.no_grad():
        output = models.mivolo(faces_input=faces, body_input=bodies)
    age = round(float(output.age_output[0].item()))  # a half goes to the even neighbour
    gender = "M" if int(output.gender_class_idx[0].item()) == 1 else "F"
    return age, gender


def empty_result():
    return {"num_faces": 0, "faces": [], "min_age": None, "max_age": None, "detected_ages": ""}


def detect(image_path):
    import cv2

    load_models()
    if models.face_detector is None:
        raise DetectorUnavailable("No face detector available")
    if models.face_kind == "opencv" and models.mivolo is None:
        raise DetectorUnavailable("MiVOLO required for age estimation with OpenCV detector")
    image = cv2.imread(str(image_path), cv2.IMREAD_COLOR)
    if image is None:
        raise ImageUnreadable(f"Failed to load image: {image_path}")
    height, width = image.shape[:2]
    bodies = detect_bodies(image)
    faces = detect_faces(image)
    if not faces:
        return empty_result()

    records = []
    for box, confidence, own in faces:
        padded = padded_box(box, width, height)
        face_crop = _crop(image, padded)
        if face_crop is None:
            continue
        body = matching_body(box, bodies)
        body_crop = _crop(image, body) if body is not None else None
        estimate = own
        if models.mivolo is not None:
            try:
                estimate = estimate_with_mivolo(face_crop, body_crop)
            except Exception as e:
                logger.warning("MiVOLO failed: %s", e)
                estimate = own
        if estimate is None:
            continue
        age, gender = estimate
        records.append({
            "age": age,
            "gender": gender,
            "confidence": round(confidence, 3),
            "bbox": [int(v) for v in padded],
            "age_bracket": age_bracket(age),
        })
    records.sort(key=lambda r: -((r["bbox"][2] - r["bbox"][0]) * (r["bbox"][3] - r["bbox"][1])))
    ages = [r["age"] for r in records]
    return {
        "num_faces": len(records),
        "faces": records,
        "min_age": min(ages) if ages else None,
        "max_age": max(ages) if ages else None,
        "detected_ages": ",".join(str(a) for a in ages),
    }


# ---------------------------------------------------------------------------------------------
# URL mode


def _opener():
    """HTTP and HTTPS only: a URL must not reach local files or other schemes."""
    opener = urllib.request.OpenerDirector()
    for handler in (
        urllib.request.ProxyHandler(),
        urllib.request.HTTPHandler(),
        urllib.request.HTTPSHandler(),
        urllib.request.HTTPRedirectHandler(),
        urllib.request.HTTPDefaultErrorHandler(),
        urllib.request.HTTPErrorProcessor(),
    ):
        opener.add_handler(handler)
    return opener


def fetch_image(url):
    """Downloads the URL into a new temporary .img file and returns its path."""
    try:
        request = urllib.request.Request(url, headers={"User-Agent": USER_AGENT})
        with _opener().open(request, timeout=FETCH_TIMEOUT_SECONDS) as response:
            data = response.read(DOWNLOAD_CAP + 1)
    except Exception as e:
        raise HTTPException(status_code=502, detail=f"Failed to fetch image: {e}")
    if len(data) > DOWNLOAD_CAP:
        raise HTTPException(status_code=413, detail="Image exceeds size cap")
    if not data:
        raise HTTPException(status_code=502, detail="Empty image response")
    handle, path = tempfile.mkstemp(suffix=".img")
    try:
        with os.fdopen(handle, "wb") as f:
            f.write(data)
    except Exception:
        os.unlink(path)
        raise
    return path


# ---------------------------------------------------------------------------------------------
# HTTP


app = FastAPI(title="Age Detector Sidecar")
# Only loopback names are served, so a web page cannot reach the sidecar through a rebound DNS name.
app.add_middleware(TrustedHostMiddleware, allowed_hosts=["127.0.0.1", "localhost"])


class DetectRequest(BaseModel):
    file_path: Optional[str] = None
    url: Optional[str] = None


@app.get("/health")
async def health():
    return {
        "status": "ok",
        "backends": {
            "insightface": models.face_kind == "insightface",
            "mivolo": models.mivolo is not None,
            "opencv": models.face_kind == "opencv",
        },
    }


def _secret_accepted(given):
    secret = os.environ.get("AGE_SCAN_SECRET")
    if not secret:
        return True
    return given is not None and hmac.compare_digest(given.encode("utf-8"), secret.encode("utf-8"))


def _run_detection(image_path, failure_prefix):
    try:
        return detect(image_path)
    except ImageUnreadable as e:
        raise HTTPException(status_code=404, detail=str(e))
    except DetectorUnavailable as e:
        raise HTTPException(status_code=503, detail=str(e))
    except Exception as e:
        logger.exception("%s: %s", failure_prefix, e)
        raise HTTPException(status_code=500, detail=str(e))


# Runs on the event loop on purpose: one detection at a time, and model loading happens inside it.
@app.post("/detect")
async def detect_route(req: DetectRequest, x_scan_secret: Optional[str] = Header(None)):
    if not _secret_accepted(x_scan_secret):
        raise HTTPException(status_code=401, detail="Invalid scan secret")
    if req.url:
        path = fetch_image(req.url)
        try:
            return _run_detection(path, f"Detection failed for url {req.url}")
        finally:
            try:
                os.unlink(path)
            except OSError:
                pass
    if not req.file_path:
        raise HTTPException(status_code=422, detail="file_path or url required")
    if not os.path.exists(req.file_path):
        raise HTTPException(status_code=404, detail="Image file not found")
    return _run_detection(req.file_path, f"Detection failed for {req.file_path}")
