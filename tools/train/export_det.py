#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Exports the trained detector to ONNX for the reference host (OpenCV 4.6 dnn).

    /usr/bin/python3 tools/train/export_det.py [--size small|large] [--checkpoint CHECKPOINT] [--out MODEL]

Batch normalisation is folded into the convolutions, the graph is opset 11
with one input `image` [1,3,544,416] and the six outputs boxes8, scores8,
boxes16, scores16, boxes32, scores32; the normalisation goes into
metadata_props. The export is checked by running the file through OpenCV and
comparing with PyTorch on generated scenes, and the torch outputs of a few
scenes go to tests/data/det_reference_input.png and, per layout,
det_small_reference_outputs.npz (models/det_example_small.onnx) or
det_reference_outputs.npz (models/det_example.onnx) for the check that runs
without torch (tests/eval/test_det_export.py).
"""

import argparse
import os
import sys

import numpy as np
import onnx
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import det_model  # noqa: E402
import det_scenes  # noqa: E402

OPSET = 11
OUTPUT_NAMES = ["boxes8", "scores8", "boxes16", "scores16", "boxes32", "scores32"]
INPUT_SCALE_TEXT = "0.00392156862745098"  # 1/255, the scale the training used
CHECK_SEEDS = (7, 11, 13)                 # held-out scenes for the export check
MAX_ABS_DIFF = 1e-4
# Stored reference: a scene at half resolution (small PNG), doubled back by pixel
# repetition, with the torch outputs: every class logit, and the 48 side planes
# at every REFERENCE_CELL_STEP-th cell and at every cell that passes the threshold.
REFERENCE_SEED = 10
REFERENCE_CELL_STEP = 13
SCORE_LOGIT_THRESH = float(np.log(0.3 / 0.7))

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def image_tensor(img):
    """RGB uint8 [544,416,3] -> the network input the host builds with the stored metadata."""
    return img.astype(np.float32).transpose(2, 0, 1)[None] * np.float32(1 / 255.0)


def reference_image():
    """Half-resolution scene (what gets stored) and its full-size pixel-doubled version."""
    import cv2
    img, _, _ = det_scenes.make_scene(REFERENCE_SEED)
    half = cv2.resize(img, (det_scenes.WIDTH // 2, det_scenes.HEIGHT // 2), interpolation=cv2.INTER_AREA)
    return half, half.repeat(2, 0).repeat(2, 1)


def write_reference(model, png_path, npz_path):
    """Stores the reference input and torch's outputs for the export check that runs without torch."""
    import cv2
    half, full = reference_image()
    with torch.no_grad():
        ref = [t.numpy()[0] for t in model(torch.from_numpy(image_tensor(full)))]
    stored = {}
    for level in range(len(det_model.STRIDES)):
        boxes = ref[2 * level].reshape(4 * det_model.REG_BINS, -1)
        scores = ref[2 * level + 1].reshape(det_model.NUM_CLASSES, -1)
        cells = np.arange(scores.shape[1])
        pick = (cells % REFERENCE_CELL_STEP == 0) | (scores.max(0) > SCORE_LOGIT_THRESH)
        stored[f"scores{level}"] = scores.astype(np.float32)
        stored[f"cells{level}"] = cells[pick].astype(np.int32)
        stored[f"boxes{level}"] = boxes[:, pick].astype(np.float32)
    os.makedirs(os.path.dirname(npz_path), exist_ok=True)
    if not cv2.imwrite(png_path, cv2.cvtColor(half, cv2.COLOR_RGB2BGR), [cv2.IMWRITE_PNG_COMPRESSION, 9]):
        raise SystemExit(f"cannot write {png_path}")
    np.savez_compressed(npz_path, **stored)
    print(f"wrote {png_path} ({os.path.getsize(png_path)} bytes), {npz_path} ({os.path.getsize(npz_path)} bytes)")


def add_metadata(model_proto, note):
    for key, value in (("input_mean", "0"), ("input_scale", INPUT_SCALE_TEXT), ("channel_order", "RGB"),
                       ("classes", "1:circle,2:rectangle,3:triangle,6:star"), ("training", note)):
        entry = model_proto.metadata_props.add()
        entry.key, entry.value = key, value


def drop_identities(model_proto):
    """Reroutes every Identity node's consumers to its input (OpenCV 4.6 rejects Identity on initializers)."""
    graph = model_proto.graph
    alias = {n.output[0]: n.input[0] for n in graph.node if n.op_type == "Identity"}
    graph_outputs = {o.name for o in graph.output}
    keep = [n for n in graph.node if not (n.op_type == "Identity" and n.output[0] not in graph_outputs)]
    for n in keep:
        for i, name in enumerate(n.input):
            while name in alias and name not in graph_outputs:
                name = alias[name]
            n.input[i] = name
    del graph.node[:]
    graph.node.extend(keep)


def opencv_outputs(path, x):
    import cv2
    net = cv2.dnn.readNetFromONNX(path)
    net.setInput(x, "image")
    return [np.asarray(o).reshape(shape) for o, shape in
            zip(net.forward(OUTPUT_NAMES), expected_shapes())]


def expected_shapes():
    shapes = []
    for s in det_model.STRIDES:
        h, w = det_scenes.HEIGHT // s, det_scenes.WIDTH // s
        shapes += [(1, 4 * det_model.REG_BINS, h, w), (1, det_model.NUM_CLASSES, h, w)]
    return shapes

# The reference input is shared by both shipped detectors (it is drawn from a fixed seed); the outputs
# are each layout's own.
REFERENCE_OUTPUTS = {"small": "det_small_reference_outputs.npz", "large": "det_reference_outputs.npz"}


def export(model, out_path, note="", reference_dir=None, reference_name=REFERENCE_OUTPUTS["small"]):
    model = det_model.without_training_planes(model).eval()
    fused = det_model.fold_batchnorm(model).eval()
    dummy = torch.zeros(1, 3, det_scenes.HEIGHT, det_scenes.WIDTH)
    os.makedirs(os.path.dirname(os.path.abspath(out_path)), exist_ok=True)
    torch.onnx.export(fused, dummy, out_path, opset_version=OPSET, input_names=["image"],
                      output_names=OUTPUT_NAMES, do_constant_folding=True)
    proto = onnx.load(out_path)
    drop_identities(proto)
    add_metadata(proto, note)
    onnx.checker.check_model(proto)
    onnx.save(proto, out_path)
    ops = sorted({n.op_type for n in proto.graph.node})
    print(f"wrote {out_path}: {os.path.getsize(out_path)} bytes, ops {ops}")

    worst = 0.0
    with torch.no_grad():
        for seed in CHECK_SEEDS:
            x = image_tensor(det_scenes.make_scene(seed)[0])
            ref = [t.numpy() for t in model(torch.from_numpy(x))]
            got = opencv_outputs(out_path, x)
            for a, b in zip(ref, got):
                worst = max(worst, float(np.abs(a - b).max()))
    print(f"torch vs OpenCV: max |difference| {worst:.3g} over scenes {CHECK_SEEDS}")
    if worst > MAX_ABS_DIFF:
        raise SystemExit(f"export check failed: {worst} > {MAX_ABS_DIFF}")
    reference_dir = reference_dir or os.path.join(ROOT, "tests", "data")
    write_reference(model, os.path.join(reference_dir, "det_reference_input.png"),
                    os.path.join(reference_dir, reference_name))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--size", choices=sorted(det_model.LAYOUTS), default="small")
    ap.add_argument("--checkpoint", default=None,
                    help="default data/train_det/det_checkpoint.pt (small), data/train_det_large/... (large)")
    ap.add_argument("--out", default=None, help="default models/det_example_small.onnx or models/det_example.onnx")
    ap.add_argument("--reference-dir", default=None, help="where the export check's reference goes (tests/data)")
    args = ap.parse_args()
    args.checkpoint = args.checkpoint or os.path.join(ROOT, "data", det_model.WORK_DIR[args.size], "det_checkpoint.pt")
    args.out = args.out or os.path.join(ROOT, "models", det_model.SHIPPED_AS[args.size])
    torch.set_num_threads(4)
    ckpt = torch.load(args.checkpoint)
    extra = det_model.extra_planes_of(ckpt["model"])
    model = det_model.LAYOUTS[args.size](**({"extra_planes": extra} if extra else {}))
    model.load_state_dict(ckpt["model"])
    export(model.eval(), args.out, note=f"trained {ckpt['step']} steps in {ckpt['seconds']:.0f} s",
           reference_dir=args.reference_dir, reference_name=REFERENCE_OUTPUTS[args.size])


if __name__ == "__main__":
    main()
