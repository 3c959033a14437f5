"""Writes a tiny tagger model and its label file into a folder: python3 tiny_model.py FOLDER

The model takes the tagger's input, [1, 448, 448, 3] float32 in BGR order with values 0 to 255,
averages each channel and scores the labels below from the averages. A blue picture gives
"blue_theme" and the character "blue_hair_girl"; a red one "red_theme" and the rating "sensitive".
A model fed RGB, or values scaled to 0-1, gives other tags.
"""

import sys
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# (name, category, weights for the B, G and R averages, bias); None marks a short label row.
LABELS = [
    ("general", "9", (0.0, 0.0, 0.0), 2.0),
    ("sensitive", "9", (0.0, 0.0, 0.05), -8.0),
    ("questionable", "9", (0.0, 0.0, 0.0), -9.0),
    ("explicit", "9", (0.0, 0.0, 0.0), -9.0),
    ("blue_theme", "0", (0.05, 0.0, 0.0), -6.0),
    None,
    ("red_theme", "0", (0.0, 0.0, 0.05), -6.0),
    ("blue_hair_girl", "4", (0.05, 0.0, 0.0), -5.0),
    ("monochrome", "0", (0.0, 0.0, 0.0), -3.0),
]


def label_csv():
    lines = ["tag_id,name,category,count"]
    for index, label in enumerate(LABELS):
        if label is None:
            lines.append(f"{index},broken_row")
        else:
            lines.append(f"{index},{label[0]},{label[1]},100")
    return "\n".join(lines) + "\n"


def model_bytes():
    weights = np.zeros((len(LABELS), 3), np.float32)
    bias = np.full((len(LABELS),), -20.0, np.float32)
    for index, label in enumerate(LABELS):
        if label is not None:
            weights[index] = label[2]
            bias[index] = label[3]
    nodes = [
        helper.make_node("Transpose", ["input"], ["nchw"], perm=[0, 3, 1, 2]),
        helper.make_node("GlobalAveragePool", ["nchw"], ["pooled"]),
        helper.make_node("Flatten", ["pooled"], ["flat"]),
        helper.make_node("Gemm", ["flat", "weights", "bias"], ["scores"], transB=1),
        helper.make_node("Sigmoid", ["scores"], ["output"]),
    ]
    graph = helper.make_graph(
        nodes,
        "tiny-tagger",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 448, 448, 3])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, len(LABELS)])],
        [numpy_helper.from_array(weights, "weights"), numpy_helper.from_array(bias, "bias")],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model.SerializeToString()


def write_model(folder, with_labels=True):
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "model.onnx").write_bytes(model_bytes())
    if with_labels:
        (folder / "selected_tags.csv").write_text(label_csv(), encoding="utf-8")
    return folder


if __name__ == "__main__":
    write_model(sys.argv[1])
