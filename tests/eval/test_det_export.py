# SPDX-License-Identifier: BSD-3-Clause
"""Both shipped detectors (models/det_example.onnx and det_example_small.onnx), run by OpenCV, give
what PyTorch gave at export.

tools/train/export_det.py stores a reference input (a scene at half size,
doubled back by pixel repetition) and torch's outputs for it: every class
logit, and the side planes at a sample of cells and at every cell that passes
the library's threshold; one outputs file per model, the input shared. No torch
needed here.
"""

import os

import numpy as np
import pytest

cv2 = pytest.importorskip("cv2")

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DATA = os.path.join(ROOT, "tests", "data")
# model file -> its stored torch outputs for the shared reference input
MODELS = {
    os.path.join(ROOT, "models", "det_example.onnx"): os.path.join(DATA, "det_reference_outputs.npz"),
    os.path.join(ROOT, "models", "det_example_small.onnx"): os.path.join(DATA, "det_small_reference_outputs.npz"),
}
SMALL_MODEL = os.path.join(ROOT, "models", "det_example_small.onnx")
OUTPUT_NAMES = ["boxes8", "scores8", "boxes16", "scores16", "boxes32", "scores32"]
GRIDS = [(68, 52), (34, 26), (17, 13)]  # rows, columns at strides 8, 16, 32
MAX_ABS_DIFF = 1e-4
SCORE_LOGIT_THRESH = np.log(0.3 / 0.7)


@pytest.fixture(scope="module", params=sorted(MODELS), ids=os.path.basename)
def model(request):
    return request.param


@pytest.fixture(scope="module")
def outputs(model):
    half = cv2.cvtColor(cv2.imread(os.path.join(DATA, "det_reference_input.png")), cv2.COLOR_BGR2RGB)
    image = half.repeat(2, 0).repeat(2, 1)
    assert image.shape == (544, 416, 3)
    net = cv2.dnn.readNetFromONNX(model)
    net.setInput(image.astype(np.float32).transpose(2, 0, 1)[None] * np.float32(1 / 255.0), "image")
    return net.forward(OUTPUT_NAMES)


@pytest.fixture(scope="module")
def reference(model):
    return np.load(MODELS[model])


def test_outputs_have_the_library_layout(outputs):
    for level, (rows, cols) in enumerate(GRIDS):
        assert outputs[2 * level].shape == (1, 48, rows, cols)
        assert outputs[2 * level + 1].shape == (1, 4, rows, cols)


@pytest.mark.parametrize("level", range(3))
def test_opencv_agrees_with_torch(outputs, reference, level):
    rows, cols = GRIDS[level]
    scores = outputs[2 * level + 1].reshape(4, rows * cols)
    boxes = outputs[2 * level].reshape(48, rows * cols)
    cells = reference[f"cells{level}"]
    assert np.abs(scores - reference[f"scores{level}"]).max() <= MAX_ABS_DIFF
    assert np.abs(boxes[:, cells] - reference[f"boxes{level}"]).max() <= MAX_ABS_DIFF
    # The stored cells include every candidate, so the comparison covers all boxes the library decodes.
    candidates = np.nonzero(scores.max(0) > SCORE_LOGIT_THRESH)[0]
    assert np.isin(candidates, cells).all()


def test_reference_scene_has_candidates(reference):
    # Guards the comparison above against a reference in which no cell passes the threshold.
    best = np.concatenate([reference[f"scores{level}"].max(0) for level in range(3)])
    assert (best > SCORE_LOGIT_THRESH).sum() >= 3


def test_normalisation_is_declared_in_the_model(model):
    onnx = pytest.importorskip("onnx")
    props = {p.key: p.value for p in onnx.load(model).metadata_props}
    assert props["input_mean"] == "0"
    assert float(props["input_scale"]) == pytest.approx(1 / 255.0, rel=1e-12)
    assert props["channel_order"] == "RGB"


# The board budget: 100 M armhf instructions per frame on the NEON host, at about 0.95 instructions per
# multiply-add for plain convolutions, with a margin for the element-wise layers and narrow channels.
BOARD_MACS = 75e6


def onnx_macs():
    import sys
    sys.path.insert(0, os.path.join(ROOT, "tools", "eval"))
    import onnx_macs as counter
    return counter


def test_mac_counter_on_a_hand_worked_graph():
    onnx = pytest.importorskip("onnx")
    from onnx import TensorProto, helper
    w1 = helper.make_tensor("w1", TensorProto.FLOAT, [8, 3, 3, 3], [0.0] * 216)
    w2 = helper.make_tensor("w2", TensorProto.FLOAT, [8, 2, 1, 1], [0.0] * 16)
    nodes = [helper.make_node("Conv", ["x", "w1"], ["a"], strides=[2, 2], pads=[1, 1, 1, 1], name="stem"),
             helper.make_node("Relu", ["a"], ["b"]),
             helper.make_node("Conv", ["b", "w2"], ["y"], group=4, name="grouped")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 10, 12])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], [w1, w2])
    rows = onnx_macs().count(helper.make_model(graph))
    # stem: 8 x 5 x 6 outputs of 3 x 3 x 3 products; grouped: 8 x 5 x 6 outputs of 2 inputs each; Relu: none
    assert rows == [("stem", "Conv", 240 * 27), ("grouped", "Conv", 240 * 2)]


def test_small_detector_fits_the_board_budget():
    # Only the small network is meant for the board; the default one is 0.80 G.
    onnx = pytest.importorskip("onnx")
    total = sum(r[2] for r in onnx_macs().count(onnx.load(SMALL_MODEL)))
    assert 10e6 < total <= BOARD_MACS
