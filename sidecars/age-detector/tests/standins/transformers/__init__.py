"""Test stand-in for the MiVOLO v2 model: ages from $AGE_STANDIN_AGES and gender classes from
$AGE_STANDIN_GENDERS (comma-separated, one per face in call order). Every call is kept in CALLS
with whether a body crop was given; LOADS keeps the from_pretrained arguments."""

import os
from types import SimpleNamespace

import numpy as np

import torch

CALLS = []
LOADS = []


def _values(name, default):
    text = os.environ.get(name, "")
    return [float(v) for v in text.split(",") if v] or [default]


class _Model:
    dtype = torch.float32
    device = "cpu"

    def to(self, device):
        self.device = device
        return self

    def eval(self):
        return self

    def __call__(self, faces_input, body_input):
        if os.environ.get("AGE_STANDIN_MIVOLO") == "fail":
            raise RuntimeError("CUDA out of memory")
        n = len(CALLS)
        ages = _values("AGE_STANDIN_AGES", 30.0)
        genders = _values("AGE_STANDIN_GENDERS", 0.0)
        CALLS.append({"with_body": bool(np.any(body_input.array)), "face_shape": faces_input.shape})
        return SimpleNamespace(age_output=torch.Tensor([ages[n % len(ages)]]),
                               gender_class_idx=torch.Tensor([int(genders[n % len(genders)])]))


class _Processor:
    def __call__(self, images):
        return {"pixel_values": torch.Tensor(np.stack([np.ones((3, 8, 8), np.float32) for _ in images]))}


class AutoModelForImageClassification:
    @staticmethod
    def from_pretrained(repo_id, **kwargs):
        LOADS.append(("model", repo_id, kwargs))
        return _Model()


class AutoImageProcessor:
    @staticmethod
    def from_pretrained(repo_id, **kwargs):
        LOADS.append(("processor", repo_id, kwargs))
        return _Processor()
