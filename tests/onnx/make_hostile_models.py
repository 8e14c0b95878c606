#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Writes ONNX files whose stored tensors do not hold what they declare, for the host's checks.

Only python3-onnx: each model is y = x * W (x, y [1, 4] float) with W, or another stored tensor,
written wrong on purpose. onnx.checker would refuse most of them, so they are saved unchecked.

    make_hostile_models.py OUT_DIR

  init_huge_raw.onnx       W declares [1073741824] floats, raw data holds 1024 bytes (OpenCV 4.6's
                           importer copies 4 GB out of it: a heap overflow)
  init_short_floats.onnx   W declares [2, 150] floats, float_data holds 100
  init_short_int64.onnx    a Reshape target declares [4] int64, int64_data holds 2
  init_external.onnx       W keeps its values in an external file, weights.bin
  init_dims_overflow.onnx  W declares [2^40, 2^40] floats: more than 64 bits count
  init_negative_dim.onnx   W declares [4, -1]
  const_short.onnx         a Constant node's value declares [1000] floats, raw data holds 16 bytes
  typed_ok.onnx            as it should be, with typed fields (float_data, int64_data): loads
  unknown_op.onnx          a node of an operator nobody defines: OpenCV's importer logs an error
                           and throws
"""

import struct
import sys

import onnx
from onnx import TensorProto, helper

OPSET = 11


def save(path, nodes, inits):
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="make_hostile_models.py")
    model.ir_version = 7
    onnx.save(model, path)


def raw_tensor(name, dims, data):
    t = TensorProto(name=name, data_type=TensorProto.FLOAT, dims=dims)
    t.raw_data = data
    return t


def times(w):
    return [helper.make_node("Mul", ["x", w.name], ["y"], name="mul")], [w]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1] + "/"
    floats = struct.pack("<256f", *([0.5] * 256))
    save(out + "init_huge_raw.onnx", *times(raw_tensor("W", [1 << 30], floats)))
    # make_tensor checks the count, so the short one is cut after the fact.
    short = helper.make_tensor("W", TensorProto.FLOAT, [2, 150], [0.5] * 300)
    del short.float_data[100:]
    save(out + "init_short_floats.onnx", *times(short))

    shape = helper.make_tensor("shape", TensorProto.INT64, [4], [1, 4, 1, 1])
    del shape.int64_data[2:]
    w = helper.make_tensor("W", TensorProto.FLOAT, [1, 4], [0.5] * 4)
    save(out + "init_short_int64.onnx",
         [helper.make_node("Reshape", ["x", "shape"], ["r"], name="reshape"),
          helper.make_node("Flatten", ["r"], ["f"], name="flatten"),
          helper.make_node("Mul", ["f", "W"], ["y"], name="mul")], [shape, w])

    external = TensorProto(name="W", data_type=TensorProto.FLOAT, dims=[1, 4])
    external.data_location = TensorProto.EXTERNAL
    entry = external.external_data.add()
    entry.key, entry.value = "location", "weights.bin"
    save(out + "init_external.onnx", *times(external))

    save(out + "init_dims_overflow.onnx", *times(raw_tensor("W", [1 << 40, 1 << 40], floats[:4])))
    save(out + "init_negative_dim.onnx", *times(raw_tensor("W", [4, -1], floats[:16])))

    value = raw_tensor("", [1000], floats[:16])
    save(out + "const_short.onnx",
         [helper.make_node("Constant", [], ["W"], name="constant", value=value),
          helper.make_node("Mul", ["x", "W"], ["y"], name="mul")], [])

    good_shape = helper.make_tensor("shape", TensorProto.INT64, [2], [1, 4])
    good_w = helper.make_tensor("W", TensorProto.FLOAT, [1, 4], [0.5, 0.25, 2.0, 4.0])
    save(out + "typed_ok.onnx",
         [helper.make_node("Reshape", ["x", "shape"], ["r"], name="reshape"),
          helper.make_node("Mul", ["r", "W"], ["y"], name="mul")], [good_shape, good_w])

    save(out + "unknown_op.onnx", [helper.make_node("NoSuchOperator", ["x"], ["y"], name="nothing")], [])


if __name__ == "__main__":
    main()
