#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Multiply-adds per forward of an ONNX convolution network, counted from the graph itself.

    /usr/bin/python3 tools/eval/onnx_macs.py MODEL.onnx [--per-layer]

Shapes are inferred by onnx.shape_inference from the model's fixed input
shape. A Conv costs output elements x input channels per group x kernel area;
Gemm/MatMul their inner products. Element-wise operations (Add, Relu,
Resize) are not multiply-adds and are left out; the per-layer listing names
every counted node.
"""

import argparse
import sys

import numpy as np
import onnx
from onnx import shape_inference


def _shapes(model):
    inferred = shape_inference.infer_shapes(model)
    shapes = {}
    for v in list(inferred.graph.value_info) + list(inferred.graph.input) + list(inferred.graph.output):
        dims = [d.dim_value for d in v.type.tensor_type.shape.dim]
        shapes[v.name] = dims
    for init in model.graph.initializer:
        shapes[init.name] = list(init.dims)
    return shapes


def count(model):
    """[(node name, op, multiply-adds)] for every Conv, Gemm and MatMul of `model` (onnx.ModelProto)."""
    shapes = _shapes(model)
    rows = []
    for node in model.graph.node:
        if node.op_type == "Conv":
            out = shapes[node.output[0]]
            weight = shapes[node.input[1]]  # [cout, cin / group, kh, kw]
            if not out or 0 in out:
                raise ValueError(f"no shape for the output of {node.name}")
            rows.append((node.name, node.op_type, int(np.prod(out)) * int(np.prod(weight[1:]))))
        elif node.op_type in ("Gemm", "MatMul"):
            a, out = shapes[node.input[0]], shapes[node.output[0]]
            rows.append((node.name, node.op_type, int(np.prod(out)) * int(a[-1])))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("model")
    ap.add_argument("--per-layer", action="store_true")
    args = ap.parse_args()
    rows = count(onnx.load(args.model))
    if args.per_layer:
        for name, op, macs in rows:
            print(f"{name:<40}{op:<8}{macs / 1e6:10.2f} M")
    total = sum(r[2] for r in rows)
    print(f"{args.model}: {total / 1e6:.2f} M multiply-adds per forward in {len(rows)} layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
