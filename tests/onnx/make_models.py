#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Writes small deterministic ONNX models for the ONNX host's tests and benchmarks.

Only python3-onnx and numpy: every model is built node by node, with constants
as initializers, and uses only operators that OpenCV 4.6's importer accepts
(no LSTM node, no Identity on shared weights).

    make_models.py OUT_DIR              the test models and their expectations
    make_models.py OUT_DIR --realistic  the models of realistic size for the benchmarks

Suppressor models (inputs "input" [1,2,257,8], "h0" and "c0" [2,1,192,1]):
  ns_linear.onnx       mask = 2 input + 0.25, h = 0.5 h0 + 0.0625 c0 (given back as [2,192]),
                       c = 0.5 c0 + h0; every product is exact, so a test can compute the
                       answers bit for bit from what the model was handed
  ns_wrong_name.onnx   the feature input is called "features"
  ns_wrong_shape.onnx  "h0" is [2,1,96,2]
  ns_nan.onnx          the mask is log(-1 - input^2): not a number everywhere
  ns_bad_output.onnx   "h" comes back flat, [384]
  ns_linear_open.onnx  ns_linear written the older way: an open batch dimension "N" on "input"
                       and the initializers listed among the graph inputs
Detector models (input "image" [1,3,544,416]):
  det_boxes.onnx       outputs that do not depend on the pixels and encode the boxes of
                       det_boxes.json (pixels of a 640 x 480 image)
  det_gated.onnx       the same boxes, every class logit raised by 8 v, v the cell's mean of
                       tensor plane 0 (empty cells at -100); metadata input_mean "10,20,30", input_scale
                       "0.5,0.25,0.125", channel_order "BGR"
  det_wrong_output.onnx  scores16 has 3 planes
  det_bad_metadata.onnx  channel_order "GBR"
  det_picture.png      a 640 x 480 picture to run them on (what det_boxes.onnx answers does not
                       depend on it)
Realistic (benchmarks, and the check that OpenCV's kernels agree across builds):
  ns_gru2x192.onnx     2 recurrent layers of 192 units with explicit gates over the 8 frames
  det_small_conv.onnx  a small convolutional detector with the three output levels
  ns_gru2x192_*.npy    one 16-bit block for it (input, h0, c0 as int16 in Q14 / Q15 / Q5) and the
                       answers (mask, h, c as float32)
  det_small_conv_*.npy one 416 x 544 picture for it (image, [544,416,3] RGB as int16) and the six
                       answers (boxes8 ... scores32 as float32)
The answers are the saved model's nodes evaluated by numpy in double precision (evaluate below),
independently of OpenCV.
"""

import json
import struct
import sys
import zlib

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 11
BINS, FRAMES, CHANNELS = 257, 8, 2
GROUPS, UNITS = 2, 192
NET_W, NET_H = 416, 544
STRIDES = (8, 16, 32)
REG_BINS = 12
CLASS_IDS = (1, 2, 3, 6)
OFF_LOGIT = -20.0
EMPTY_BIN = -60.0


class Graph:
    """Collects nodes and initializers; names every intermediate value uniquely."""

    def __init__(self):
        self.nodes, self.inits, self.count = [], [], 0

    def const(self, value, name=None):
        self.count += 1
        name = name or f"const{self.count}"
        self.inits.append(numpy_helper.from_array(np.asarray(value, dtype=np.float32), name))
        return name

    def const_i64(self, value):
        self.count += 1
        name = f"shape{self.count}"
        self.inits.append(numpy_helper.from_array(np.asarray(value, dtype=np.int64), name))
        return name

    def op(self, op_type, inputs, out=None, **attrs):
        self.count += 1
        out = out or f"{op_type.lower()}{self.count}"
        self.nodes.append(helper.make_node(op_type, inputs, [out], name=f"n{self.count}_{op_type}", **attrs))
        return out

    def save(self, path, inputs, outputs, metadata=None, list_initializers=False):
        if list_initializers:  # as models of IR version 3 and older do
            inputs = inputs + [helper.make_tensor_value_info(t.name, t.data_type, t.dims) for t in self.inits]
        graph = helper.make_graph(self.nodes, "g", inputs, outputs, self.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                                  producer_name="make_models.py")
        model.ir_version = 7
        for key, value in (metadata or {}).items():
            entry = model.metadata_props.add()
            entry.key, entry.value = key, value
        onnx.checker.check_model(model)
        onnx.save(model, path)


def tensor(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


NS_INPUT = [1, CHANNELS, BINS, FRAMES]
NS_STATE = [GROUPS, 1, UNITS, 1]


def ns_inputs(input_name="input", h0_shape=NS_STATE, input_shape=NS_INPUT):
    return [tensor(input_name, input_shape), tensor("h0", h0_shape), tensor("c0", NS_STATE)]


def ns_linear(path, input_name="input", h0_shape=NS_STATE, flat_h=False, old_style=False):
    g = Graph()
    g.op("Add", [g.op("Mul", [input_name, g.const([2.0])]), g.const([0.25])], out="mask")
    h_sum = g.op("Add", [g.op("Mul", ["h0", g.const([0.5])]), g.op("Mul", ["c0", g.const([0.0625])])])
    h_shape = [GROUPS * UNITS] if flat_h else [GROUPS, UNITS]
    g.op("Reshape", [h_sum, g.const_i64(h_shape)], out="h")
    g.op("Add", [g.op("Mul", ["c0", g.const([0.5])]), "h0"], out="c")
    input_shape = ["N"] + NS_INPUT[1:] if old_style else NS_INPUT
    g.save(path, ns_inputs(input_name, h0_shape, input_shape),
           [tensor("mask", input_shape), tensor("h", h_shape), tensor("c", NS_STATE)], list_initializers=old_style)


def ns_nan(path):
    g = Graph()
    square = g.op("Mul", ["input", "input"])
    g.op("Log", [g.op("Sub", [g.const([-1.0]), square])], out="mask")
    g.op("Mul", ["h0", g.const([1.0])], out="h")
    g.op("Mul", ["c0", g.const([1.0])], out="c")
    g.save(path, ns_inputs(), [tensor("mask", NS_INPUT), tensor("h", NS_STATE), tensor("c", NS_STATE)])


# --- detector -----------------------------------------------------------------

def grid(level):
    s = STRIDES[level]
    return NET_H // s, NET_W // s


def encode_boxes(boxes, width, height):
    """Box tensors [1,48,H,W] and score tensors [1,4,H,W] per level for boxes in a width x height
    image: each box at the cell of the finest level holding its centre whose 12 bins reach all four
    sides, the weight of each side on the two bins around its distance, edges aimed at the middle
    of their image pixel (the detector truncates to whole pixels)."""
    box_t = [np.zeros((1, 4 * REG_BINS) + grid(l), np.float32) for l in range(3)]
    score_t = [np.full((1, 4) + grid(l), OFF_LOGIT, np.float32) for l in range(3)]
    cells = []
    sx, sy = NET_W / width, NET_H / height
    for b in boxes:
        x1, x2 = (b["left"] + 0.5) * sx, (b["right"] + 0.5) * sx
        y1, y2 = (b["top"] + 0.5) * sy, (b["bottom"] + 0.5) * sy
        cx, cy = (x1 + x2) / 2, (y1 + y2) / 2
        for level, s in enumerate(STRIDES):
            rows, cols = grid(level)
            c, r = min(cols - 1, int(cx / s)), min(rows - 1, int(cy / s))
            d = [c + 0.5 - x1 / s, r + 0.5 - y1 / s, x2 / s - c - 0.5, y2 / s - r - 0.5]
            if all(0 <= v <= REG_BINS - 1 for v in d) and (level, r, c) not in cells:
                break
        else:
            raise ValueError(f"box {b} fits no free cell")
        cells.append((level, r, c))
        for side, dist in enumerate(d):
            low = min(int(np.floor(dist)), REG_BINS - 2)
            high_w = dist - low
            planes = box_t[level][0, side * REG_BINS:(side + 1) * REG_BINS, r, c]
            planes[:] = EMPTY_BIN
            if 1 - high_w > 1e-9:
                planes[low] = np.log(1 - high_w)
            if high_w > 1e-9:
                planes[low + 1] = np.log(high_w)
        p = (b["confidence"] + 0.5) / 100
        score_t[level][0, CLASS_IDS.index(b["class_id"]), r, c] = np.log(p / (1 - p))
    return box_t, score_t, cells


DET_IMAGE = (640, 480)
DET_BOXES = [
    {"class_id": 1, "left": 40, "top": 60, "right": 200, "bottom": 400, "confidence": 91},
    {"class_id": 2, "left": 300, "top": 50, "right": 420, "bottom": 130, "confidence": 77},
    {"class_id": 3, "left": 500, "top": 300, "right": 530, "bottom": 330, "confidence": 64},
    {"class_id": 6, "left": 250, "top": 250, "right": 600, "bottom": 470, "confidence": 48},
]
GATE_GAIN = 8.0  # raise of the class logit per unit of the cell's mean of tensor plane 0
GATED_OFF_LOGIT = -100.0  # every cell is raised: the empty ones start lower
GATE_META = {"input_mean": "10,20,30", "input_scale": "0.5,0.25,0.125", "channel_order": "BGR"}
DET_OUTPUTS = ["boxes8", "scores8", "boxes16", "scores16", "boxes32", "scores32"]


def gate_conv(g, s):
    """GATE_GAIN times the mean of tensor plane 0 over each s x s cell, once per class plane
    (weights GATE_GAIN / s^2, powers of two: exact in float for a uniform image)."""
    w = np.zeros((len(CLASS_IDS), 3, s, s), np.float32)
    w[:, 0] = GATE_GAIN / (s * s)
    return g.op("Conv", ["image", g.const(w)], kernel_shape=[s, s], strides=[s, s])


def zero_conv(g, s, planes):
    """A convolution with zero weights: ties a constant output to the image."""
    return g.op("Conv", ["image", g.const(np.zeros((planes, 3, s, s), np.float32))],
                kernel_shape=[s, s], strides=[s, s])


def det_encoded(path, gated=False, score16_planes=4, metadata=None):
    box_t, score_t, cells = encode_boxes(DET_BOXES, *DET_IMAGE)
    g = Graph()
    outs = []
    for level, s in enumerate(STRIDES):
        g.op("Add", [zero_conv(g, s, 4 * REG_BINS), g.const(box_t[level])], out=f"boxes{s}")
        scores = score_t[level]
        if level == 1 and score16_planes != 4:
            scores = scores[:, :score16_planes]
        if gated:
            scores = np.where(scores == OFF_LOGIT, GATED_OFF_LOGIT, scores).astype(np.float32)
        source = gate_conv(g, s) if gated else zero_conv(g, s, scores.shape[1])
        g.op("Add", [source, g.const(scores)], out=f"scores{s}")
        rows, cols = grid(level)
        outs += [tensor(f"boxes{s}", [1, 4 * REG_BINS, rows, cols]),
                 tensor(f"scores{s}", [1, scores.shape[1], rows, cols])]
    g.save(path, [tensor("image", [1, 3, NET_H, NET_W])], outs, GATE_META if gated else metadata)


def write_png(path, rgb):
    """An 8-bit RGB PNG of rgb [height, width, 3]: one IDAT chunk, no filter."""
    height, width, _ = rgb.shape
    rows = b"".join(b"\x00" + rgb[y].astype(np.uint8).tobytes() for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def det_picture(path):
    width, height = DET_IMAGE
    y, x = np.mgrid[0:height, 0:width]
    write_png(path, np.stack([x * 255 // width, y * 255 // height, (x // 40 + y // 40) % 2 * 200], axis=-1))


# --- realistic models for the benchmarks -----------------------------------------

def ns_gru(path, seed=1):
    """Two recurrent layers of 192 units over the 8 frames of a block, gates written out
    (MatMul/Add/Sigmoid/Tanh/Mul), then a linear map to the 514 mask logits per frame."""
    rng = np.random.default_rng(seed)
    g = Graph()
    feat = CHANNELS * BINS
    # [1,2,257,8] -> [8, 514]: frames first.
    x = g.op("Reshape", [g.op("Transpose", ["input"], perm=[0, 3, 1, 2]), g.const_i64([FRAMES, feat])])
    states = {}
    for name in ("h0", "c0"):
        flat = g.op("Reshape", [name, g.const_i64([GROUPS, UNITS])])
        states[name] = [g.op("Slice", [flat, g.const_i64([l]), g.const_i64([l + 1]), g.const_i64([0])])
                        for l in range(GROUPS)]
    frames = [g.op("Slice", [x, g.const_i64([t]), g.const_i64([t + 1]), g.const_i64([0])]) for t in range(FRAMES)]
    h_out, c_out = [], []
    for layer in range(GROUPS):
        n_in = feat if layer == 0 else UNITS
        wx = g.const(rng.normal(0, 1 / np.sqrt(n_in), (n_in, 4 * UNITS)))
        wh = g.const(rng.normal(0, 1 / np.sqrt(UNITS), (UNITS, 4 * UNITS)))
        bias = g.const(rng.normal(0, 0.1, (1, 4 * UNITS)))
        h, c = states["h0"][layer], states["c0"][layer]
        outs = []
        for t in range(FRAMES):
            z = g.op("Add", [g.op("Add", [g.op("MatMul", [frames[t], wx]), g.op("MatMul", [h, wh])]), bias])
            i, f, o, u = (g.op("Slice", [z, g.const_i64([k * UNITS]), g.const_i64([(k + 1) * UNITS]),
                                         g.const_i64([1])]) for k in range(4))
            c = g.op("Add", [g.op("Mul", [g.op("Sigmoid", [f]), c]),
                             g.op("Mul", [g.op("Sigmoid", [i]), g.op("Tanh", [u])])])
            h = g.op("Mul", [g.op("Sigmoid", [o]), g.op("Tanh", [c])])
            outs.append(h)
        frames = outs
        h_out.append(h)
        c_out.append(c)
    wm = g.const(rng.normal(0, 1 / np.sqrt(UNITS), (UNITS, feat)))
    bm = g.const(rng.normal(0, 0.1, (1, feat)))
    logits = g.op("Concat", [g.op("Add", [g.op("MatMul", [f, wm]), bm]) for f in frames], axis=0)
    g.op("Transpose", [g.op("Reshape", [logits, g.const_i64([1, FRAMES, CHANNELS, BINS])])],
         out="mask", perm=[0, 2, 3, 1])
    g.op("Reshape", [g.op("Concat", h_out, axis=0), g.const_i64(NS_STATE)], out="h")
    g.op("Reshape", [g.op("Concat", c_out, axis=0), g.const_i64(NS_STATE)], out="c")
    g.save(path, ns_inputs(), [tensor("mask", NS_INPUT), tensor("h", NS_STATE), tensor("c", NS_STATE)])


def det_small_conv(path, seed=2):
    """Stride-2 3x3 convolutions with ReLU down to stride 32, 1x1 heads at strides 8, 16, 32."""
    rng = np.random.default_rng(seed)
    g = Graph()

    def conv(x, c_in, c_out, k, stride, out=None):
        w = g.const(rng.normal(0, np.sqrt(2.0 / (c_in * k * k)), (c_out, c_in, k, k)))
        b = g.const(rng.normal(0, 0.01, (c_out,)))
        return g.op("Conv", [x, w, b], out=out, kernel_shape=[k, k], strides=[stride, stride],
                    pads=[k // 2] * 4)

    x, c_in = "image", 3
    outs = []
    for width, stride in ((16, 2), (32, 2), (64, 2), (96, 2), (128, 2)):
        x = g.op("Relu", [conv(x, c_in, width, 3, stride)])
        x = g.op("Relu", [conv(x, width, width, 3, 1)])
        c_in = width
        s = {64: 8, 96: 16, 128: 32}.get(width)
        if s:
            conv(x, width, 4 * REG_BINS, 1, 1, out=f"boxes{s}")
            conv(x, width, 4, 1, 1, out=f"scores{s}")
            rows, cols = NET_H // s, NET_W // s
            outs += [tensor(f"boxes{s}", [1, 4 * REG_BINS, rows, cols]), tensor(f"scores{s}", [1, 4, rows, cols])]
    g.save(path, [tensor("image", [1, 3, NET_H, NET_W])], outs)


# --- numpy evaluation of a saved model (the reference answers) ------------------

def conv2d(x, w, b, strides, pads):
    n, c, height, width = x.shape
    k = w.shape[2]
    x = np.pad(x, ((0, 0), (0, 0), (pads[0], pads[2]), (pads[1], pads[3])))
    windows = np.lib.stride_tricks.sliding_window_view(x, (k, k), axis=(2, 3))[:, :, ::strides[0], ::strides[1]]
    out = np.einsum("nchwij,ocij->nohw", windows, w, optimize=True)
    return out if b is None else out + b.reshape(1, -1, 1, 1)


def slice_op(x, starts, ends, axes):
    index = [slice(None)] * x.ndim
    for s, e, a in zip(starts, ends, axes):
        index[int(a)] = slice(int(s), int(e))
    return x[tuple(index)]


def evaluate(model_path, feeds):
    """The model's outputs for feeds (name -> array), every node computed in float64 by numpy.
    Knows the operators these models use."""
    model = onnx.load(model_path)
    values = {t.name: numpy_helper.to_array(t).astype(np.float64) if t.data_type == TensorProto.FLOAT
              else numpy_helper.to_array(t) for t in model.graph.initializer}
    values.update({k: np.asarray(v, np.float64) for k, v in feeds.items()})
    unary = {"Sigmoid": lambda x: 1 / (1 + np.exp(-x)), "Tanh": np.tanh, "Relu": lambda x: np.maximum(x, 0)}
    binary = {"Add": np.add, "Mul": np.multiply, "Sub": np.subtract, "MatMul": np.matmul}
    for node in model.graph.node:
        ins = [values[i] for i in node.input]
        attrs = {a.name: helper.get_attribute_value(a) for a in node.attribute}
        if node.op_type in unary:
            out = unary[node.op_type](ins[0])
        elif node.op_type in binary:
            out = binary[node.op_type](ins[0], ins[1])
        elif node.op_type == "Reshape":
            out = ins[0].reshape([int(d) for d in ins[1]])
        elif node.op_type == "Transpose":
            out = ins[0].transpose(attrs["perm"])
        elif node.op_type == "Slice":
            out = slice_op(*ins)
        elif node.op_type == "Concat":
            out = np.concatenate(ins, axis=attrs["axis"])
        elif node.op_type == "Conv":
            out = conv2d(ins[0], ins[1], ins[2] if len(ins) > 2 else None, attrs["strides"], attrs["pads"])
        else:
            raise ValueError(f"evaluate: operator {node.op_type} unknown")
        values[node.output[0]] = out
    return {o.name: values[o.name] for o in model.graph.output}


NS_BITS = {"input": 14, "h0": 15, "c0": 5}


def ns_reference(model_path, prefix, seed=3):
    """A 16-bit block in the ranges the library hands over (features: magnitude in [0, 1],
    phase in about +-0.996; hidden state in (-1, 1); cell state within +-4) and the model's
    answers to what it sees, q / 2^bits."""
    rng = np.random.default_rng(seed)
    q = {"input": np.stack([rng.integers(0, 16385, (BINS, FRAMES)), rng.integers(-16319, 16320, (BINS, FRAMES))]),
         "h0": rng.integers(-32767, 32768, (GROUPS, UNITS)),
         "c0": rng.integers(-128, 129, (GROUPS, UNITS))}
    shapes = {"input": NS_INPUT, "h0": NS_STATE, "c0": NS_STATE}
    feeds = {k: (v / 2.0 ** NS_BITS[k]).reshape(shapes[k]) for k, v in q.items()}
    for k, v in q.items():
        np.save(f"{prefix}_{k}.npy", v.astype(np.int16))
    for k, v in evaluate(model_path, feeds).items():
        np.save(f"{prefix}_{k}.npy", v.astype(np.float32))


def det_reference(model_path, prefix, seed=4):
    """A 416 x 544 picture (no resize: smooth colour ramps, a few blocks, noise) and the model's
    answers to it under the default normalisation, pixel / 255."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:NET_H, 0:NET_W]
    rgb = np.stack([x * 255 / NET_W, y * 255 / NET_H, 128 + 100 * np.sin(x / 23.0) * np.cos(y / 31.0)], axis=-1)
    for _ in range(6):
        top, left = rng.integers(0, NET_H - 120), rng.integers(0, NET_W - 120)
        rgb[top:top + rng.integers(30, 120), left:left + rng.integers(30, 120)] = rng.integers(0, 256, 3)
    rgb = np.clip(np.rint(rgb + rng.normal(0, 12, rgb.shape)), 0, 255).astype(np.int16)
    np.save(f"{prefix}_image.npy", rgb)
    image = (rgb.astype(np.float32) * np.float32(1 / 255)).transpose(2, 0, 1)[None]
    for k, v in evaluate(model_path, {"image": image}).items():
        np.save(f"{prefix}_{k}.npy", v.astype(np.float32))


def main():
    if len(sys.argv) not in (2, 3) or (len(sys.argv) == 3 and sys.argv[2] != "--realistic"):
        sys.exit(__doc__)
    out = sys.argv[1]
    if len(sys.argv) == 3:
        ns_gru(f"{out}/ns_gru2x192.onnx")
        det_small_conv(f"{out}/det_small_conv.onnx")
        ns_reference(f"{out}/ns_gru2x192.onnx", f"{out}/ns_gru2x192")
        det_reference(f"{out}/det_small_conv.onnx", f"{out}/det_small_conv")
        return
    ns_linear(f"{out}/ns_linear.onnx")
    ns_linear(f"{out}/ns_wrong_name.onnx", input_name="features")
    ns_linear(f"{out}/ns_wrong_shape.onnx", h0_shape=[GROUPS, 1, 96, 2])
    ns_linear(f"{out}/ns_bad_output.onnx", flat_h=True)
    ns_linear(f"{out}/ns_linear_open.onnx", old_style=True)
    ns_nan(f"{out}/ns_nan.onnx")
    det_encoded(f"{out}/det_boxes.onnx")
    det_encoded(f"{out}/det_gated.onnx", gated=True)
    det_encoded(f"{out}/det_wrong_output.onnx", score16_planes=3)
    det_encoded(f"{out}/det_bad_metadata.onnx", metadata={"channel_order": "GBR"})
    det_picture(f"{out}/det_picture.png")
    with open(f"{out}/det_boxes.json", "w") as f:
        json.dump({"width": DET_IMAGE[0], "height": DET_IMAGE[1], "boxes": DET_BOXES,
                   "gate_gain": GATE_GAIN, "gate_metadata": GATE_META}, f, indent=1)


if __name__ == "__main__":
    main()
