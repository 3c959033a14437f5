"""Test stand-in for the few torch calls the age detector makes, over numpy."""

import contextlib

import numpy as np

float16 = "float16"
float32 = "float32"


class cuda:
    @staticmethod
    def is_available():
        return False


class Tensor:
    def __init__(self, array):
        self.array = np.asarray(array)

    def to(self, *args, dtype=None, device=None, **kwargs):
        return self

    def item(self):
        return self.array.item()

    def __getitem__(self, index):
        return Tensor(self.array[index])

    @property
    def shape(self):
        return self.array.shape


def zeros_like(tensor):
    return Tensor(np.zeros_like(tensor.array))


def no_grad():
    return contextlib.nullcontext()
