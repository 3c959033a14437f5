"""Test stand-in for insightface.app.FaceAnalysis: fixed faces from $AGE_STANDIN_FACES, a JSON list
of {"bbox": [x1, y1, x2, y2], "score": s, "age": a or null, "gender": 0 or 1}. With
$AGE_STANDIN_INSIGHTFACE set to "missing" it fails to load, as when the package is absent."""

import json
import os
from types import SimpleNamespace

import numpy as np


class FaceAnalysis:
    def __init__(self, name="buffalo_l", providers=None, **kwargs):
        if os.environ.get("AGE_STANDIN_INSIGHTFACE") == "missing":
            raise ImportError("No module named 'onnxruntime'")
        self.name = name
        self.providers = providers

    def prepare(self, ctx_id=0, det_size=(640, 640)):
        self.det_size = det_size

    def get(self, image):
        faces = []
        for f in json.loads(os.environ.get("AGE_STANDIN_FACES", "[]")):
            faces.append(SimpleNamespace(bbox=np.array(f["bbox"], dtype=np.float32), det_score=f.get("score", 0.99),
                                         age=f.get("age"), gender=f.get("gender", 0)))
        return faces
