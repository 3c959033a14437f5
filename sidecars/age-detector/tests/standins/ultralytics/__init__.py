"""Test stand-in for ultralytics.YOLO: person boxes from $AGE_STANDIN_BODIES, a JSON list of
[x1, y1, x2, y2]; the weights must exist (attempt_download_asset copies $AGE_STANDIN_YOLO_SOURCE)."""

import json
import os
from pathlib import Path
from types import SimpleNamespace

import numpy as np


class YOLO:
    def __init__(self, weights):
        if not Path(weights).is_file():
            raise FileNotFoundError(weights)
        self.weights = weights

    def __call__(self, image, verbose=True):
        boxes = json.loads(os.environ.get("AGE_STANDIN_BODIES", "[]"))
        xyxy = np.array(boxes, dtype=np.float32).reshape(-1, 4)
        return [SimpleNamespace(boxes=SimpleNamespace(xyxy=xyxy, cls=np.zeros(len(xyxy), dtype=np.float32)))]
