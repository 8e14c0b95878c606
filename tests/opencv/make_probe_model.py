#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Writes a tiny ONNX model for the OpenCV dnn probe, and its outputs as NumPy
computes them, so that a native and a cross-built run can each be checked
against the same independent values.

Graph (input "x" [1, 2, 6, 5]):
  "y" = Sigmoid(Conv3x3(x, W, b, pads 1))                 [1, 3, 6, 5]
  "z" = Tanh(Flatten(x) @ M + c) * Sigmoid(Flatten(x) @ G) [1, 4]
The second output is a gated unit written with MatMul/Add/Tanh/Sigmoid/Mul,
the form the recurrent networks use.

Usage: make_probe_model.py OUT_DIR   -> probe.onnx, probe_expected.f32
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SHAPE = (1, 2, 6, 5)
FEATURES = 2 * 6 * 5


def probe_input():
    """Exact binary fractions, so the C++ side builds the same tensor."""
    i = np.arange(FEATURES, dtype=np.int64)
    return (((i * 37) % 101 - 50) / 64.0).astype(np.float32).reshape(SHAPE)


def weights():
    rng = np.random.default_rng(2024)
    w = (rng.standard_normal((3, 2, 3, 3)) * 0.4).astype(np.float32)
    b = (rng.standard_normal(3) * 0.1).astype(np.float32)
    m = (rng.standard_normal((FEATURES, 4)) * 0.2).astype(np.float32)
    c = (rng.standard_normal(4) * 0.1).astype(np.float32)
    g = (rng.standard_normal((FEATURES, 4)) * 0.2).astype(np.float32)
    return w, b, m, c, g


def model(w, b, m, c, g):
    init = [numpy_helper.from_array(a, n) for a, n in ((w, "W"), (b, "B"), (m, "M"), (c, "C"), (g, "G"))]
    nodes = [
        helper.make_node("Conv", ["x", "W", "B"], ["conv"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
        helper.make_node("Sigmoid", ["conv"], ["y"]),
        helper.make_node("Flatten", ["x"], ["flat"], axis=1),
        helper.make_node("MatMul", ["flat", "M"], ["lin"]),
        helper.make_node("Add", ["lin", "C"], ["pre"]),
        helper.make_node("Tanh", ["pre"], ["cand"]),
        helper.make_node("MatMul", ["flat", "G"], ["gate_pre"]),
        helper.make_node("Sigmoid", ["gate_pre"], ["gate"]),
        helper.make_node("Mul", ["cand", "gate"], ["z"]),
    ]
    graph = helper.make_graph(
        nodes, "probe",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(SHAPE))],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 6, 5]),
         helper.make_tensor_value_info("z", TensorProto.FLOAT, [1, 4])],
        init)
    # Opset 11: well inside what OpenCV 4.6's importer reads.
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])


def sigmoid(v):
    return 1.0 / (1.0 + np.exp(-v))


def expected(x, w, b, m, c, g):
    """The same graph in double precision, straight from the definitions."""
    xd = x.astype(np.float64)[0]
    padded = np.pad(xd, ((0, 0), (1, 1), (1, 1)))
    conv = np.zeros((3, 6, 5))
    for o in range(3):
        for r in range(6):
            for col in range(5):
                conv[o, r, col] = np.sum(padded[:, r:r + 3, col:col + 3] * w[o]) + b[o]
    flat = xd.reshape(-1)
    z = np.tanh(flat @ m + c) * sigmoid(flat @ g)
    return np.concatenate([sigmoid(conv).reshape(-1), z]).astype("<f4")


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    w, b, m, c, g = weights()
    onnx_model = model(w, b, m, c, g)
    onnx.checker.check_model(onnx_model)
    onnx.save(onnx_model, os.path.join(out, "probe.onnx"))
    expected(probe_input(), w, b, m, c, g).tofile(os.path.join(out, "probe_expected.f32"))


if __name__ == "__main__":
    main()
